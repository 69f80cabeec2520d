"""glTF 2.0 export of a loaded scene: `scene.export_gltf(path)` and `orvex convert`."""
import os

from orvex._scene import Scene

__all__ = ["export_gltf", "glb_bytes", "load_for_gltf"]

def export_gltf(scene: Scene, path: str | os.PathLike[str], embed_images: bool = False) -> list[str]: ...
def glb_bytes(scene: Scene, embed_images: bool = True) -> bytes: ...
def load_for_gltf(path: str | os.PathLike[str]) -> Scene: ...
