"""`orvex convert IN.fbx OUT.glb`: an FBX file to glTF 2.0 (see orvex/gltf.py).

    orvex convert shot.fbx shot.glb [--embed-images]    binary glTF
    orvex convert shot.fbx shot.gltf                    JSON with shot.bin beside it

What glTF cannot carry is listed on stderr, one `note:` line each
(--quiet leaves them out). Errors are one line on stderr, status 1 (2 for
bad arguments).
"""

from __future__ import annotations

from pathlib import Path
import sys

from orvex._cli import CommandParser
from orvex.gltf import export_gltf, load_for_gltf

__all__ = ["main"]


def main(argv: list[str] | None = None) -> int:
    import orvex

    parser = CommandParser(prog="orvex convert", description="Convert an FBX file to glTF 2.0 "
                                     "(.glb binary, or .gltf JSON with a .bin beside it).")
    parser.add_argument("input", metavar="IN.fbx", help="the FBX file to convert")
    parser.add_argument("output", metavar="OUT", help="the glTF file to write: OUT.glb or OUT.gltf")
    parser.add_argument("--embed-images", action="store_true",
                        help="put images into the binary buffer (default: copy them beside the output)")
    parser.add_argument("--quiet", action="store_true", help="do not list what glTF could not carry")
    args = parser.parse_args(argv)
    if Path(args.output).suffix.lower() not in (".glb", ".gltf"):
        print(f"orvex convert: {args.output}: the output must end in .glb or .gltf", file=sys.stderr)
        return 2
    try:
        with load_for_gltf(args.input) as scene:
            notes = export_gltf(scene, args.output, embed_images=args.embed_images)
    except (OSError, orvex.FBXError, ValueError, MemoryError) as exc:
        text = " ".join(str(exc).split())
        print(f"orvex convert: {text or type(exc).__name__}", file=sys.stderr)
        return 1
    if not args.quiet:
        for note in notes:
            print(f"orvex convert: note: {note}", file=sys.stderr)
    return 0
