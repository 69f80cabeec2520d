"""The native stage of the glTF export: face corners into vertices. Not public API."""
from typing import Any

from orvex.generated.elements import Mesh

def split_mesh(mesh: Mesh, /) -> dict[str, Any]: ...
