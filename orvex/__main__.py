"""The `orvex` command: a readable summary of FBX files, and the subcommands.

    orvex FILE...              summary of each file
    orvex --json FILE...       the same as JSON (one object per file, in a list)
    orvex --check-textures FILE...
                               the texture files that cannot be found (exit status 1 when any)
    orvex --sample OUT.fbx     write the small sample scene (--ascii for text FBX)
    orvex plot FILE --node NAME [--out curves.png]
                               draw a node's animated channels (needs orvex[plot])
    orvex scan PATH... [--out report.parquet]
                               audit FBX libraries, one row per file (needs orvex[scan])
    orvex convert IN.fbx OUT.glb [--embed-images]
                               convert to glTF 2.0 (.glb, or .gltf with a .bin)
    orvex view FILE            show the scene in the browser (local server; needs libjs-three)

A file that cannot be loaded gives a one-line error on stderr; the other
files are still summarised, and the exit status is 1. A file the loader
repaired loads: its summary counts and lists the warnings.
"""

from __future__ import annotations

from typing import Any
import argparse
import importlib
import json
import math
import os
import sys

import orvex
from orvex._cli import CommandParser
from orvex._scene import ELEMENT_LISTS

PROJECTION = {0: "perspective", 1: "orthographic"}


# ---------------------------------------------------------------------------
# What a summary holds: plain data, shared by the text and the JSON output.


def summarize(scene: orvex.Scene, file: str = "") -> dict:
    meta = scene.metadata
    application = " ".join(p for p in (meta.application_vendor, meta.application_name, meta.application_version) if p)
    return {
        "file": file or meta.file_name,
        "fbx_version": meta.version,
        "format": "ascii" if meta.ascii else "binary",
        "creator": meta.creator,
        "application": application,
        "axes": {"up": meta.up_axis, "front": meta.front_axis, "coord": meta.coord_axis},
        "unit_scale_cm": meta.unit_scale,
        "frame_rate": meta.frame_rate,
        "counts": {name: n for name in ELEMENT_LISTS if (n := len(getattr(scene, name)))},
        "nodes": node_table(scene),
        "cameras": [camera_summary(camera) for camera in scene.cameras],
        "anim_stacks": [stack_summary(stack) for stack in scene.anim_stacks],
        "warning_count": scene.warning_count,
        "warnings": scene.warnings,
    }


def node_table(scene: orvex.Scene) -> list[dict]:
    """Every node, parents before children: name, parent index, attribute kind."""
    rows: list[dict] = []
    stack: list[tuple[Any, int | None]] = [(scene.root_node, None)]
    while stack:  # depth-first without recursion: hierarchies can be deep
        node, parent = stack.pop()
        kind = node.attrib_type
        rows.append({"name": node.name, "parent": parent, "attribute": kind.name.lower() if kind else None})
        index = len(rows) - 1
        stack.extend((child, index) for child in reversed(node.children))
    return rows


def camera_summary(camera) -> dict:
    projection = PROJECTION.get(camera.projection_mode, str(camera.projection_mode))
    summary = {
        "name": camera.name,
        "nodes": [node.name for node in camera.instances],
        "projection": projection,
        "focal_length_mm": camera.focal_length_mm,
        "field_of_view_deg": list(camera.field_of_view_deg),
        "film_size_inch": list(camera.film_size_inch),
        "near_plane": camera.near_plane,
        "far_plane": camera.far_plane,
    }
    if projection == "orthographic":
        summary["orthographic_size"] = list(camera.orthographic_size)
    return summary


def stack_summary(stack) -> dict:
    layers = list(stack.layers)
    curves = sum(1 for layer in layers for prop in layer.anim_props for curve in prop.curves if curve is not None)
    return {
        "name": stack.name,
        "time_begin": stack.time_begin,
        "time_end": stack.time_end,
        "layers": [layer.name for layer in layers],
        "curves": curves,
    }


# ---------------------------------------------------------------------------
# Text


def number(x: float) -> str:
    return f"{x:.6g}" if math.isfinite(x) else str(x)


def pair(values) -> str:
    return " x ".join(number(v) for v in values)


def plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def format_summary(s: dict) -> str:
    lines = [s["file"]]
    add = lines.append
    add(f"  FBX {s['fbx_version']} {s['format']}, created by {s['creator'] or '?'}"
        + (f" ({s['application']})" if s["application"] else ""))
    axes = s["axes"]
    add(f"  axes: up {axes['up']}, front {axes['front']}, coord {axes['coord']}; "
        f"1 unit = {number(s['unit_scale_cm'])} cm; {number(s['frame_rate'])} fps")
    counts = [f"{name} {n}" for name, n in s["counts"].items()] or ["none"]
    line = "  elements:"
    for i, item in enumerate(counts):
        item += "," if i + 1 < len(counts) else ""
        if len(line) + 1 + len(item) > 100:
            add(line)
            line = "   "
        line += " " + item
    add(line)

    add("  nodes:")
    depth: list[int] = []
    for row in s["nodes"]:
        level = 0 if row["parent"] is None else depth[row["parent"]] + 1
        depth.append(level)
        name = row["name"] or ("(root)" if row["parent"] is None else "(unnamed)")
        kind = f" [{row['attribute']}]" if row["attribute"] else ""
        add("    " + "  " * level + name + kind)

    for cam in s["cameras"]:
        where = f" (node {', '.join(cam['nodes'])})" if cam["nodes"] and cam["nodes"] != [cam["name"]] else ""
        if cam["projection"] == "orthographic":
            lens = f"orthographic {pair(cam['orthographic_size'])}"
        else:
            lens = (f"{cam['projection']} {number(cam['focal_length_mm'])} mm, "
                    f"field of view {pair(cam['field_of_view_deg'])} deg")
        add(f"  camera {cam['name']}{where}: {lens}, film {pair(cam['film_size_inch'])} in, "
            f"clip {number(cam['near_plane'])}..{number(cam['far_plane'])}")

    for st in s["anim_stacks"]:
        frames = (st["time_end"] - st["time_begin"]) * s["frame_rate"]
        add(f"  anim stack {st['name']}: {number(st['time_begin'])} s .. {number(st['time_end'])} s "
            f"({number(frames)} frames), {plural(len(st['layers']), 'layer')}, {plural(st['curves'], 'curve')}")

    add(f"  warnings: {s['warning_count']}")
    lines.extend(f"    {text}" for text in s["warnings"])
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Command


def jsonable(value):
    """Non-finite floats as the strings "nan", "inf", "-inf" (JSON has no such numbers)."""
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    return value


def error_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())  # one line, whatever the message holds
    return f"orvex: {text}" if text else f"orvex: {type(exc).__name__}"


# ---------------------------------------------------------------------------
# Texture check


def check_textures(scene: orvex.Scene, path: str) -> list[str]:
    """The files the scene's textures name that exist neither at their
    resolved name, nor at their absolute name, nor at their relative name
    from the FBX file's folder. Images the FBX file embeds count as present."""
    folder = os.path.dirname(path)
    embedded = {t.filename for t in scene.textures if t.content is not None}
    missing = []
    for tex in scene.texture_files:
        if tex.filename in embedded:
            continue
        candidates = [tex.filename, tex.absolute_filename.replace("\\", "/"),
                      os.path.join(folder, tex.relative_filename.replace("\\", "/")) if tex.relative_filename else ""]
        if not any(name and os.path.isfile(name) for name in candidates):
            missing.append(tex.filename or tex.absolute_filename or tex.relative_filename)
    return missing


# ---------------------------------------------------------------------------
# Command
#
# Subcommands: `orvex NAME ...` runs main(argv) of the module, which parses
# its own arguments (orvex._cli.CommandParser, prog "orvex NAME") and returns
# the exit status. A new subcommand is one row here.

SUBCOMMANDS: dict[str, tuple[str, str]] = {
    "plot": ("orvex.plot", "draw a node's animated channels over time (needs orvex[plot])"),
    "scan": ("orvex.scanner", "audit FBX libraries, one row per file (needs orvex[scan])"),
    "convert": ("orvex.convert", "convert an FBX file to glTF 2.0 (.glb, or .gltf with a .bin)"),
    "view": ("orvex.viewer", "show an FBX file in the browser (a local server on 127.0.0.1)"),
}


def command_list() -> str:
    rows = [("FILE...", "summarise FBX files (--json, --check-textures; --sample OUT.fbx writes a sample)")]
    rows += [(name, text) for name, (_, text) in SUBCOMMANDS.items()]
    width = max(len(name) for name, _ in rows) + 2
    lines = ["commands:"] + [f"  orvex {name:<{width}}{text}" for name, text in rows]
    return "\n".join(lines + ["", "`orvex COMMAND --help` describes each command."])


def run_subcommand(name: str, argv: list[str]) -> int:
    module_name = SUBCOMMANDS[name][0]
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as exc:
        if exc.name != module_name:
            raise
        print(f"orvex {name}: not available in this version of orvex", file=sys.stderr)
        return 2
    return module.main(argv)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    try:
        if argv[:1] and argv[0] in SUBCOMMANDS:
            return run_subcommand(argv[0], argv[1:])
        return summary_command(argv)
    except KeyboardInterrupt:
        return 130


def summary_command(argv: list[str]) -> int:
    parser = CommandParser(prog="orvex", description="Summarise FBX files, or run one of the commands below.",
                           epilog=command_list(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", metavar="FILE", help="FBX files to summarise")
    parser.add_argument("--json", action="store_true", help="print the summaries as JSON")
    parser.add_argument("--check-textures", action="store_true",
                        help="list the texture files that cannot be found instead (exit status 1 when any)")
    parser.add_argument("--sample", metavar="OUT", help="write the sample scene to OUT and exit")
    parser.add_argument("--ascii", action="store_true", help="with --sample: write ASCII FBX")
    args = parser.parse_args(argv)

    if args.sample:
        from orvex import sample

        try:
            sample.write_sample(args.sample, ascii=args.ascii)
        except OSError as exc:
            print(error_line(exc), file=sys.stderr)
            return 1
        return 0
    if not args.files:
        parser.error("give one or more FBX files (or --sample OUT.fbx, or a command: orvex --help)")

    status = 0
    results: list[Any] = []
    for path in args.files:
        try:
            with orvex.load_file(path) as scene:
                result: Any = check_textures(scene, path) if args.check_textures else summarize(scene, path)
        except (OSError, orvex.FBXError, UnicodeDecodeError, MemoryError) as exc:
            print(error_line(exc), file=sys.stderr)
            status = 1
            continue
        if args.check_textures:
            status = 1 if result else status
            if args.json:
                results.append({"file": path, "missing_textures": result})
            else:
                print(f"{path}: {plural(len(result), 'missing texture')}" + "".join(f"\n  {m}" for m in result),
                      flush=True)
        elif args.json:
            results.append(jsonable(result))
        else:
            print(format_summary(result) + "\n", flush=True)
    if args.json:
        json.dump(results, sys.stdout, indent=1, allow_nan=False)
        sys.stdout.write("\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
