"""`orvex convert IN.fbx OUT.glb`: an FBX file to glTF 2.0."""

__all__ = ["main"]

def main(argv: list[str] | None = None) -> int: ...
