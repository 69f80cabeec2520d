"""orvex: read FBX scenes from Python, fast and safely."""
from orvex._errors import FBXError as FBXError
from orvex._scene import Scene as Scene
from orvex._scene import SceneMetadata as SceneMetadata
from orvex._scene import load_bytes as load_bytes
from orvex._scene import load_file as load_file
from orvex.scanner import scan as scan
from orvex.scanner import scan_dask as scan_dask

__all__ = ["FBXError", "Scene", "SceneMetadata", "load_bytes", "load_file", "scan", "scan_dask"]

def __dir__() -> list[str]: ...
