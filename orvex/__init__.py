"""orvex: read FBX scenes from Python, fast and safely.

    scene = orvex.load_file("shot.fbx")
    scene.metadata.version, scene.metadata.up_axis
    for camera in scene.cameras:
        print(camera.name, camera.focal_length_mm)
    node = scene.find_node("pCube1")

Objects handed out by a scene stay valid while you hold them, even once the
Scene itself is gone; `scene.close()` (or leaving a `with` block) frees the
scene at once, after which they raise ReferenceError.
"""

from orvex._errors import FBXError

__all__ = ["FBXError", "Scene", "SceneMetadata", "load_bytes", "load_file", "scan", "scan_dask"]

# The loader is imported on first use, so that the package's submodules (the
# FBX reader, the wrapper modules) import without it; the scanner likewise,
# whose optional dependencies (pyarrow, dask) it imports only when called.
_FROM_SCENE = {"Scene", "SceneMetadata", "load_bytes", "load_file"}
_FROM_SCANNER = {"scan", "scan_dask"}


def __getattr__(name):
    if name in _FROM_SCENE or name in _FROM_SCANNER:
        if name in _FROM_SCENE:
            from orvex import _scene as module
        else:
            from orvex import scanner as module
        value = getattr(module, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'orvex' has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | _FROM_SCENE | _FROM_SCANNER)
