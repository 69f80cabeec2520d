"""Writes the fuzzers' seed inputs into a folder: the shared FBX corpus (when
it is beside the checkout), the sample scene and small documents made with
orvex.fbx.writer in every form it writes (binary 32- and 64-bit headers,
either byte order, raw and compressed arrays, ASCII 6.x and 7.x), and the
regression inputs of tests/fuzz_regressions.

    python scripts/fuzz_seeds.py OUT_DIR
"""

import shutil
import sys
from pathlib import Path

import numpy as np

from orvex.fbx.writer import Node, Typed, write_ascii, write_binary
from orvex.sample import sample_scene

ROOT = Path(__file__).resolve().parent.parent
SHARED_FBX = ROOT.parent / "shared" / "fbx"
REGRESSIONS = ROOT / "tests" / "fuzz_regressions"


def document_7x() -> list[Node]:
    """Every value type, templates, objects of several kinds and connections."""
    props = Node("Properties70", children=[
        Node("P", ["Lcl Translation", "Lcl Translation", "", "A", 1.0, 2.0, 3.0]),
        Node("P", ["Visibility", "Visibility", "", "A", 1.0]),
        Node("P", ["Name", "KString", "", "", "x\xff"]),
        Node("P", ["Flag", "bool", "", "", 1]),
        Node("P", ["Count", "int", "Integer", "", Typed("I", -4)]),
    ])
    keys = [Node("KeyTime", [np.array([0, 46186158000], dtype="i8")]),
            Node("KeyValueFloat", [np.array([0.0, 1.0], dtype="f4")]),
            Node("KeyAttrFlags", [np.array([8456], dtype="i4")]),
            Node("KeyAttrDataFloat", [np.zeros(4, dtype="f4")]),
            Node("KeyAttrRefCount", [np.array([2], dtype="i4")])]
    return [
        Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 7500)])]),
        Node("GlobalSettings", children=[Node("Properties70", children=[
            Node("P", ["UpAxis", "int", "Integer", "", 1]),
            Node("P", ["UnitScaleFactor", "double", "Number", "", 2.5])])]),
        Node("Definitions", children=[Node("ObjectType", ["Model"], [
            Node("PropertyTemplate", ["FbxNode"], [props])])]),
        Node("Objects", children=[
            Node("Model", [Typed("L", 10), b"a\x00\x01Model", "Null"], [props]),
            Node("Model", [Typed("L", 11), b"b\x00\x01Model", "Camera"], []),
            Node("NodeAttribute", [Typed("L", 12), b"b\x00\x01NodeAttribute", "Camera"], [
                Node("Properties70", children=[Node("P", ["FocalLength", "Number", "", "A", 35.0])])]),
            Node("Geometry", [Typed("L", 13), b"g\x00\x01Geometry", "Mesh"], [
                Node("Vertices", [np.arange(12, dtype="f8")]),
                Node("PolygonVertexIndex", [np.array([0, 1, 2, -4], dtype="i4")])]),
            Node("AnimationStack", [Typed("L", 20), b"Take\x00\x01AnimStack", ""], []),
            Node("AnimationLayer", [Typed("L", 21), b"Base\x00\x01AnimLayer", ""], []),
            Node("AnimationCurveNode", [Typed("L", 22), b"T\x00\x01AnimCurveNode", ""], [
                Node("Properties70", children=[Node("P", ["d|X", "Number", "", "A", 0.0])])]),
            Node("AnimationCurve", [Typed("L", 23), b"\x00\x01AnimCurve", ""], [
                Node("Default", [0.0]), Node("KeyVer", [4009]), *keys]),
        ]),
        Node("Connections", children=[
            Node("C", ["OO", Typed("L", 10), Typed("L", 0)]),
            Node("C", ["OO", Typed("L", 11), Typed("L", 10)]),
            Node("C", ["OO", Typed("L", 12), Typed("L", 11)]),
            Node("C", ["OO", Typed("L", 13), Typed("L", 10)]),
            Node("C", ["OO", Typed("L", 21), Typed("L", 20)]),
            Node("C", ["OO", Typed("L", 22), Typed("L", 21)]),
            Node("C", ["OP", Typed("L", 22), Typed("L", 10), "Lcl Translation"]),
            Node("C", ["OP", Typed("L", 23), Typed("L", 22), "d|X"]),
        ]),
        Node("Scalars", [Typed("C", True), Typed("Y", -3), Typed("F", 1.5), Typed("R", b"\x00raw")]),
    ]


def document_6x() -> list[Node]:
    """A 6.1 document: named objects, connections by name and a take."""
    key = [Typed("L", 0), 0.0, "L", Typed("L", 46186158000), 5.0, "C", "n"]
    return [
        Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 6100)])]),
        Node("Objects", children=[
            Node("Model", ["Model::cam", "Camera"], [Node("Version", [232]), Node("Properties60", children=[
                Node("Property", ["Lcl Translation", "Lcl Translation", "A", 1.0, 2.0, 3.0]),
                Node("Property", ["FocalLength", "Number", "A", 50.0])])]),
            Node("Model", ["Model::child", "Null"], [Node("Version", [232])]),
        ]),
        Node("Connections", children=[Node("Connect", ["OO", "Model::cam", "Model::Scene"]),
                                      Node("Connect", ["OO", "Model::child", "Model::cam"])]),
        Node("Takes", children=[Node("Current", ["Take 001"]), Node("Take", ["Take 001"], [
            Node("Model", ["Model::cam"], [Node("Channel", ["Transform"], [Node("Channel", ["T"], [
                Node("Channel", ["X"], [Node("Default", [0.0]), Node("KeyVer", [4005]),
                                        Node("KeyCount", [2]), Node("Key", key)])])])])])]),
    ]


def writer_inputs() -> dict[str, bytes]:
    out = {}
    sample = sample_scene()
    out["sample_binary.fbx"] = sample.to_bytes(ascii=False, compress=True)
    out["sample_binary_raw.fbx"] = sample.to_bytes(ascii=False, compress=False)
    out["sample_ascii.fbx"] = sample.to_bytes(ascii=True)
    tree = document_7x()
    for version in (7400, 7500):
        for big in (False, True):
            for compress in (False, True):
                name = f"doc_{version}_{'be' if big else 'le'}_{'z' if compress else 'raw'}.fbx"
                out[name] = write_binary(tree, version=version, big_endian=big, compress=compress)
    out["doc_7500_ascii.fbx"] = write_ascii(tree, version=7500)
    out["doc_6100_binary.fbx"] = write_binary(document_6x(), version=6100)
    out["doc_6100_ascii.fbx"] = write_ascii(document_6x(), version=6100)
    return out


def main(out_dir: str) -> None:
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    for name, data in writer_inputs().items():
        (out / name).write_bytes(data)
    for source in (SHARED_FBX, REGRESSIONS):
        if source.is_dir():
            for path in sorted(source.iterdir()):
                if path.is_file() and path.suffix != ".md":
                    shutil.copyfile(path, out / f"{source.name}_{path.name}")


if __name__ == "__main__":
    main(sys.argv[1])
