"""The reader's tree: every value type in every binary layout and in text,
zero-copy arrays and their lifetime, checked conversions, the Python API."""

import gc
import struct
import threading
import time
import zlib

import numpy as np
import pytest

from fbx_trees import sample_nodes, tree_of

import orvex
import orvex.fbx as fbx
from orvex.fbx.writer import Node, Typed, Verbatim, write_ascii, write_binary

# Binary layouts: 32-bit record headers before 7500, 64-bit from 7500 on;
# both byte orders; arrays stored raw or deflated.
BINARY_LAYOUTS = [
    pytest.param(version, big_endian, compress, id=f"{version}-{'be' if big_endian else 'le'}-{'z' if compress else 'raw'}")
    for version in (6100, 7400, 7500, 7700)
    for big_endian in (False, True)
    for compress in (False, True)
]


@pytest.mark.parametrize("version,big_endian,compress", BINARY_LAYOUTS)
def test_binary_layouts_read_back_every_value(version, big_endian, compress):
    nodes = sample_nodes()
    doc = fbx.parse_bytes(write_binary(nodes, version=version, big_endian=big_endian, compress=compress))
    assert (doc.version, doc.binary, doc.big_endian, doc.format) == (version, True, big_endian, "binary")
    assert [n.name for n in doc] == ["FBXHeaderExtension", "Scalars", "Arrays", "Empty", "Nested"]

    scalars = doc.find("Scalars")
    assert scalars.value_types == "CCZYILFDSR"
    assert scalars.values == [1, ord("T"), 200, -32768, -(2**31), 2**62 + 1, 1.5, -0.1,
                              b"Cube\x00\x01Model\xff", b"\x00raw\x01"]
    arrays = {n.name: n.values[0] for n in doc.find("Arrays")}
    expected = {n.name: n.values[0] for n in nodes[2].children}
    for code, items in expected.items():
        got = arrays[code]
        assert got.dtype.newbyteorder("=") == items.dtype, code
        assert got.tolist() == items.tolist(), code
    # Every layout gives the same tree.
    reference = fbx.parse_bytes(write_binary(nodes, version=7500))
    assert tree_of(doc.root) == tree_of(reference.root)


@pytest.mark.parametrize("big_endian", [False, True])
@pytest.mark.parametrize("compress", [False, True])
def test_c_arrays_hold_one_byte_per_item_like_b(big_endian, compress):
    items = [0, 1, 200, 255]
    data = write_binary([Node("C", [Typed("c", items, compress=compress)]), Node("B", [Typed("b", items)])],
                        big_endian=big_endian)
    doc = fbx.parse_bytes(data)
    c, b = doc.find("C"), doc.find("B")
    assert (c.value_types, b.value_types) == ("c", "b")
    assert c.values[0].dtype == np.uint8 and c.values[0].tolist() == b.values[0].tolist() == items
    assert c.array("i4").tolist() == c.array("f8").tolist() == items


def test_text_reads_back_like_binary():
    nodes = sample_nodes()
    binary = fbx.parse_bytes(write_binary(nodes, version=7500))
    for version, wrap in ((7500, 0), (7500, 7), (6100, 5)):
        doc = fbx.parse_bytes(write_ascii(nodes, version=version, wrap=wrap))
        assert (doc.binary, doc.big_endian, doc.format) == (False, False, "ascii")
        # Text knows no widths: integers read as L, other numbers as D, and a
        # one-letter word as C holding the letter.
        scalars = doc.find("Scalars")
        assert scalars.value_types == "LCLLLLDDSS"
        assert scalars.values[:8] == [1, ord("T"), 200, -32768, -(2**31), 2**62 + 1, 1.5, -0.1]
        assert scalars.values[8] == b"Cube\x00\x01Model\xff"
        for node in doc.find("Arrays"):
            expected = binary.find("Arrays").find(node.name).values[0]
            assert node.array("f8").tolist() == expected.astype("f8").tolist(), (version, node.name)
        assert tree_of(doc.find("Nested")) == ("Nested", "L", [1], [("Deeper", "L", [2], [("Deepest", "S", [b"leaf"], [])])])


def test_text_arrays_are_int64_until_a_float_appears():
    doc = fbx.parse_bytes(b"; FBX 7.5.0 project file\nA: *3 {a: 1,2,3}\nB: *3 {a: 1,2.5,3}\nC: *0 {a: }\n")
    a, b, c = (doc.find(n).values[0] for n in "ABC")
    assert (a.dtype, a.tolist()) == (np.dtype("i8"), [1, 2, 3])
    assert (b.dtype, b.tolist()) == (np.dtype("f8"), [1.0, 2.5, 3.0])
    assert c.size == 0


def test_raw_arrays_view_the_input_and_decoded_arrays_keep_the_document_alive():
    items = np.arange(1000, dtype="f8")
    nodes = [Node("Raw", [Typed("d", items, compress=False)]), Node("Deflated", [Typed("d", items, compress=True)])]
    data = write_binary(nodes)
    doc = fbx.parse_bytes(data)
    raw = doc.find("Raw").values[0]
    assert raw.base is data and not raw.flags.writeable
    deflated = doc.find("Deflated").values[0]
    assert not deflated.flags.writeable
    with pytest.raises(ValueError):
        deflated[0] = 1.0
    del doc
    gc.collect()
    assert deflated.tolist() == items.tolist() and raw.tolist() == items.tolist()


def test_bytes_likes_are_copied_so_later_changes_do_not_reach_the_document():
    data = bytearray(write_binary([Node("A", [np.arange(4, dtype="f8")])]))
    doc = fbx.parse_bytes(data)
    view = fbx.parse_bytes(memoryview(data)).find("A").values[0]
    data[-200:] = bytes(200)
    assert doc.find("A").values[0].tolist() == [0.0, 1.0, 2.0, 3.0] == view.tolist()
    with pytest.raises(TypeError):
        fbx.parse_bytes("text is not bytes")


CONVERSIONS = [
    # (values of a node, dtype, expected or None when the conversion must fail)
    ([np.array([1.0, -2.0, 3.0])], "i4", [1, -2, 3]),
    ([np.array([1.5])], "i8", None),
    ([np.array([float("nan")])], "i4", None),
    ([np.array([2.0**31])], "i4", None),
    ([np.array([-(2.0**31)])], "i4", [-(2**31)]),
    ([np.array([2**40])], "i4", None),
    ([np.array([2**40])], "f8", [2.0**40]),
    ([np.array([1e300])], "f4", None),
    ([np.array([float("inf"), 0.1])], "f4", [float("inf"), np.float32(0.1)]),
    ([np.array([3, 4], dtype="i4")], "f4", [3.0, 4.0]),
    ([np.array([1, 0], dtype="u1")], "i8", [1, 0]),
    ([Typed("I", 1), 2.0, Typed("C", True)], "i4", [1, 2, 1]),  # 6.x text writes arrays as plain values
    ([Typed("D", 2.5)], "i4", None),
    ([1, "text"], "f8", None),
    ([np.arange(3.0), np.arange(3.0)], "f8", None),
    ([], "f8", []),
]


@pytest.mark.parametrize("values,dtype,expected", CONVERSIONS)
def test_checked_conversions(values, dtype, expected):
    for big_endian in (False, True):
        node = fbx.parse_bytes(write_binary([Node("N", values)], big_endian=big_endian)).find("N")
        if expected is None:
            with pytest.raises(orvex.FBXError, match=r"node 'N' at byte \d+"):
                node.array(dtype)
        else:
            got = node.array(dtype)
            assert got.dtype == np.dtype(dtype) and got.flags.writeable
            assert got.tolist() == expected


def test_node_and_document_helpers():
    nodes = [Node("Objects", children=[Node("Model", [1]), Node("Geometry", [2]), Node("Model", [3])])]
    doc = fbx.parse_bytes(write_binary(nodes))
    objects = doc.find("Objects")
    assert len(doc) == 1 and list(doc) == [objects] and doc.children == (objects,)
    assert len(objects) == 3 and objects[1].name == "Geometry"
    assert [m.values for m in objects.find_all("Model")] == [[1], [3]]
    assert objects.find("Missing") is None and doc.find_all("Missing") == []
    assert objects.find("Model") == objects[0] != objects[2]
    assert repr(objects) == "<orvex.fbx.Node 'Objects' values='' children=3 at byte 27>"
    assert repr(doc) == "<orvex.fbx.Document binary FBX 7500, 1 top-level nodes>"
    assert doc.root.name == "" and doc.memory_used > 0
    text = fbx.parse_bytes(write_ascii(nodes))
    assert text.find("Objects").find_all("Model")[1].location == "line 8"
    with pytest.raises(ValueError, match="dtype"):
        objects.array("u2")


def test_parse_file_limits_and_os_errors(tmp_path):
    path = tmp_path / "a.fbx"
    path.write_bytes(write_binary([Node("A", [1])]))
    assert fbx.parse_file(path).find("A").values == [1]
    assert fbx.parse_file(str(path), max_memory=None).version == 7500
    with pytest.raises(FileNotFoundError):
        fbx.parse_file(tmp_path / "missing.fbx")
    with pytest.raises(IsADirectoryError):
        fbx.parse_file(tmp_path)
    with pytest.raises(TypeError, match="unknown limit 'max_nodes'"):
        fbx.parse_file(path, max_nodes=3)
    for bad in (-1, 1.5, True, "1"):
        with pytest.raises(ValueError, match="max_array_bytes must be a non-negative int"):
            fbx.parse_bytes(b"", max_array_bytes=bad)
    with pytest.raises(orvex.FBXError, match=r"a\.fbx: file of \d+ bytes is larger than max_file_size \(10\)"):
        fbx.parse_file(path, max_file_size=10)
    assert issubclass(orvex.FBXError, ValueError) and fbx.FBXError is orvex.FBXError
    assert set(fbx.DEFAULT_LIMITS) == {"max_file_size", "max_array_bytes", "max_memory"}


def test_the_parse_releases_the_gil():
    # Text numbers take a while to parse: while the worker is inside the
    # native parse, the main thread must keep running for most of that time.
    text = write_ascii([Node("A", [np.linspace(0, 1, 500_000)])])
    limits = list(fbx.DEFAULT_LIMITS.values())
    window = []

    def work():
        start = time.perf_counter()
        fbx._reader.parse(text, *limits)
        window.extend((start, time.perf_counter()))

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = window
    inside = [t for t in ticks if start < t < end]
    assert inside and inside[-1] - inside[0] > 0.5 * (end - start)


# Enough deflated data (about 6 MB inflated) that the arrays inflate on several threads.
MANY_ARRAYS = [np.arange(i * 100_000, (i + 1) * 100_000, dtype=np.float64) for i in range(8)]


def damaged_array(count):
    """A compressed array whose stream breaks after its first two bytes."""
    stream = zlib.compress(np.arange(float(count)).tobytes())
    return Verbatim(b"d" + struct.pack("<III", count, 1, len(stream)) + stream[:2] + bytes(len(stream) - 2))


@pytest.mark.parametrize("big_endian", [False, True], ids=["le", "be"])
def test_many_large_deflated_arrays_read_back(big_endian):
    nodes = [Node(f"A{i}", [a]) for i, a in enumerate(MANY_ARRAYS)] + [Node("I", [np.arange(50_000, dtype=np.int32)])]
    doc = fbx.parse_bytes(write_binary(nodes, big_endian=big_endian, compress=True))
    for i, items in enumerate(MANY_ARRAYS):
        assert np.array_equal(doc.find(f"A{i}").values[0], items)
    assert np.array_equal(doc.find("I").values[0], np.arange(50_000, dtype=np.int32))


def test_the_first_damaged_array_in_the_file_is_the_one_reported():
    nodes = [Node(f"A{i}", [a]) for i, a in enumerate(MANY_ARRAYS)]
    nodes[3] = Node("bad3", [damaged_array(100_000)])
    nodes[6] = Node("bad6", [damaged_array(100_000)])
    data = write_binary(nodes, compress=True)
    with pytest.raises(orvex.FBXError, match=rf"^corrupt deflate stream in compressed array at byte {data.index(b'bad3') + 4}$"):
        fbx.parse_bytes(data)


@pytest.mark.parametrize("write", [write_binary, write_ascii], ids=["binary", "text"])
def test_tables_that_outgrow_several_buffers_keep_every_node_and_value(write):
    # 150 000 nodes of three values: the node and value tables cross from
    # small buffers into mapped ones and grow several times after that.
    count = 150_000
    nodes = [Node("Group", [], [Node(f"N{i}", [i, float(i) / 4, f"s{i}"]) for i in range(j, j + 1000)])
             for j in range(0, count, 1000)]
    doc = fbx.parse_bytes(write(nodes))
    groups = list(doc)
    assert len(groups) == count // 1000
    for i in (0, 1, 999, 1000, 74_321, count - 1):
        node = groups[i // 1000].children[i % 1000]
        assert (node.name, node.values) == (f"N{i}", [i, float(i) / 4, f"s{i}".encode()])
    assert sum(len(g.children) for g in groups) == count
