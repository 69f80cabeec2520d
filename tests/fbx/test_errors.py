"""Broken input: every malformed file, made by the writer, gives one clear
FBXError that names the problem and where it is; limits refuse early."""

import struct
import zlib

import numpy as np
import pytest

from fbx_trees import sample_nodes, tree_of

import orvex
import orvex.fbx as fbx
from orvex.fbx.writer import Node, Typed, Verbatim, write_ascii, write_binary

HEADER = b"; FBX 7.5.0 project file\n"


def binary(*values, version=7500, children=()):
    return write_binary([Node("A", list(values), list(children))], version=version)


def patched(data, at, fmt, value):
    out = bytearray(data)
    struct.pack_into(fmt, out, at, value)
    return bytes(out)


def deep(depth):
    node = Node("N", [1])
    for _ in range(depth - 1):
        node = Node("N", [], [node])
    return [node]


def deep_text(depth):
    return HEADER + b"N: {\n" * (depth - 1) + b"N: 1\n" + b"}\n" * (depth - 1)


GOOD = binary(1, children=[Node("B", [np.arange(4.0)])])
A_END, A_COUNT = 27, 35  # the 64-bit fields of the first record
B_END = GOOD.index(b"\x01B") - 24
Z = zlib.compress(np.arange(4.0).tobytes())

BROKEN = {
    # name: (input, message pattern)
    "empty": (b"", r"^empty input: not an FBX file$"),
    "garbage": (b"\x00\x01\x02\x03 junk", r"^not an FBX file: neither the binary header nor FBX text at line 1$"),
    "bad magic": (patched(GOOD, 21, "B", 0x1B), r"^bad binary FBX magic at byte 0$"),
    "byte order flag": (patched(GOOD, 22, "B", 2), r"^bad byte-order flag 2 at byte 22$"),
    "old version": (binary(1, version=5800), r"^unsupported binary FBX version 5800 \(this reader takes 6100 and later\) at byte 23$"),
    "header cut": (GOOD[:24], r"^binary header cut short \(24 bytes\) at byte 24$"),
    "end offset backwards": (patched(GOOD, A_END, "<Q", 40), r"^node 'A' has end offset 40, pointing back before its own header ends at byte 53 at byte 27$"),
    "end offset past the input": (patched(GOOD, A_END, "<Q", len(GOOD) + 1), r"^node 'A' has end offset \d+, past the end of the input \(\d+ bytes; truncated file\?\) at byte 27$"),
    "child past its parent": (patched(GOOD, B_END, "<Q", B_END + 200), rf"^node 'B' has end offset {B_END + 200}, past the end of its parent at byte \d+ at byte {B_END}$"),
    "nesting too deep": (write_binary(deep(fbx.MAX_DEPTH + 1)), r"^nodes nested deeper than 64 levels at byte \d+$"),
    "value count beyond the value bytes": (patched(GOOD, A_COUNT, "<Q", 1000), r"^node 'A' claims 1000 values in 5 bytes at byte 27$"),
    "value bytes beyond the value count": (patched(GOOD, A_COUNT, "<Q", 0), r"^values of node 'A' end before its value-list length says \(5 bytes\) at byte 53$"),
    "unknown value type": (binary(Verbatim(b"Q1234")), r"^unknown value type code 0x51 at byte 53$"),
    "value cut short": (binary(Verbatim(b"D123")), r"^value of type 'D' cut short at byte 53$"),
    "string past its list": (binary(Verbatim(b"S" + struct.pack("<I", 1000) + b"abc")), r"^string of 1000 bytes runs past the end of its value list at byte 53$"),
    "raw array count disagrees with its bytes": (binary(Typed("d", np.arange(4.0), count=5)), r"^array of 5 items of 8 bytes holds 32 bytes at byte 53$"),
    "array bytes past its list": (binary(Verbatim(b"d" + struct.pack("<III", 4, 0, 10**6) + bytes(32))), r"^array data \(1000000 bytes\) runs past the end of its value list \(32 bytes left\) at byte 53$"),
    "array count no stream can hold": (binary(Typed("d", np.arange(4.0), compress=True, count=10**9)), rf"^compressed array declares 8000000000 bytes, more than {len(Z)} compressed bytes can hold at byte 53$"),
    "inflates short": (binary(Typed("d", np.arange(4.0), compress=True, count=5)), r"^compressed array inflates to fewer bytes than the 40 its header declares at byte 53$"),
    "inflates long": (binary(Typed("d", np.arange(4.0), compress=True, count=3)), r"^compressed array inflates to more than the 24 bytes its header declares at byte 53$"),
    "corrupt deflate": (binary(Verbatim(b"d" + struct.pack("<III", 4, 1, len(Z)) + Z[:2] + bytes(len(Z) - 2))), r"^corrupt deflate stream in compressed array at byte 53$"),
    "truncated deflate": (binary(Verbatim(b"d" + struct.pack("<III", 4, 1, len(Z) - 6) + Z[:-6])), r"^corrupt deflate stream in compressed array at byte 53$"),
    "unknown encoding": (binary(Verbatim(b"d" + struct.pack("<III", 4, 2, 32) + bytes(32))), r"^unknown array encoding 2 at byte 53$"),
    "no end-of-list record": (GOOD[: GOOD.index(b"orvex fbx writer") - 25], r"^file ends before the end of the top-level node list \(truncated file\) at byte \d+$"),
    "footer cut": (GOOD[:-1], r"^footer after the last node is cut short or damaged \(truncated file\) at byte \d+$"),
    # Text
    "unterminated string": (HEADER + b'A: "abc\nB: 1\n', r"^unterminated string at line 2$"),
    "unterminated block": (HEADER + b"A: {\n  B: 1\n", r"^block of node 'A' is never closed \(missing '}'\) at line 2$"),
    "unmatched brace": (HEADER + b"A: 1\n}\n", r"^'}' without a matching '{' at line 3$"),
    "missing colon": (HEADER + b"A 1\n", r"^expected ':' after node name 'A' at line 2$"),
    "malformed number": (HEADER + b"A: 1,\n 1.5x\n", r"^malformed number at line 3$"),
    "missing comma": (HEADER + b'A: 1 "x"\n', r"^expected ',' between the values of node 'A' at line 2$"),
    "control byte": (HEADER + b"A: \x01\n", r"^unexpected byte 0x01 where a value should be at line 2$"),
    "array too short": (HEADER + b"A: *3 {\n a: 1,2\n}\n", r"^array of node 'A' declares 3 items but holds 2 at line 2$"),
    "array too long": (HEADER + b"A: *1 {\n a: 1,\n 2\n}\n", r"^array of node 'A' holds more than the 1 items it declares at line 4$"),
    "array count cannot fit": (HEADER + b"A: *999999999 {a: 1}\n", r"^array of 999999999 items cannot fit in the 8 bytes left at line 2$"),
    "array never closed": (HEADER + b"A: *2 {\n a: 1,2\n", r"^array block of node 'A' is never closed at line 2$"),
    "array item not a number": (HEADER + b"A: *2 {a: 1,x}\n", r"^array item 'x' is not a number at line 2$"),
    "text nesting too deep": (deep_text(fbx.MAX_DEPTH + 1), r"^nodes nested deeper than 64 levels at line 66$"),
    "no version": (b"A: 1\n", r"^no FBX version: .* at line 1$"),
    "text cut inside a node": (HEADER + b"A: 1,2", r"^input ends inside node 'A' \(truncated file\?\) at line 2$"),
    "text cut inside a comment": (HEADER + b"A: 1\n; comm", r"^input ends inside a comment \(truncated file\?\) at line 3$"),
    "old text version": (b"; FBX 5.0.0 project file\nA: 1\n", r"^unsupported ASCII FBX version 5000 .* at line 1$"),
}


@pytest.mark.parametrize("name", BROKEN)
def test_broken_input_raises_a_clear_error(name):
    data, pattern = BROKEN[name]
    with pytest.raises(orvex.FBXError, match=pattern):
        fbx.parse_bytes(data)


def test_depth_limit_is_inclusive():
    assert fbx.parse_bytes(write_binary(deep(fbx.MAX_DEPTH))).version == 7500
    assert fbx.parse_bytes(deep_text(fbx.MAX_DEPTH)).version == 7500


def test_the_footer_may_be_missing_but_not_cut():
    # Nothing after the end record loses nothing; a cut footer means a cut file.
    assert fbx.parse_bytes(write_binary([Node("A", [1])], footer=False)).find("A").values == [1]


LIMITS = {
    "file size": (GOOD, {"max_file_size": len(GOOD) - 1}, rf"^input of {len(GOOD)} bytes is larger than max_file_size \({len(GOOD) - 1}\)$"),
    "deflated array": (binary(Typed("d", np.zeros(1000), compress=True)), {"max_array_bytes": 7999},
                       r"^array of 8000 bytes is larger than max_array_bytes \(7999\) at byte 53$"),
    "text array": (HEADER + b"A: *1000 {a: " + b"0," * 1000 + b"}\n", {"max_array_bytes": 7999},
                   r"^array of 8000 bytes is larger than max_array_bytes \(7999\) at line 2$"),
    "document memory": (write_binary([Node("N", [i]) for i in range(5000)]), {"max_memory": 100_000},
                        r"^document needs more than max_memory \(100000 bytes\) at byte \d+$"),
}


@pytest.mark.parametrize("name", LIMITS)
def test_limits_refuse_what_exceeds_them(name):
    data, limits, pattern = LIMITS[name]
    with pytest.raises(orvex.FBXError, match=pattern):
        fbx.parse_bytes(data, **limits)
    fbx.parse_bytes(data)  # the defaults let it through


def test_decoded_arrays_count_against_the_memory_limit():
    data = write_binary([Node("A", [np.zeros(100_000)])], compress=True)
    with pytest.raises(orvex.FBXError, match="max_memory"):
        fbx.parse_bytes(data, max_memory=500_000)
    assert fbx.parse_bytes(data, max_memory=1_000_000).memory_used >= 800_000


def cuts(data):
    return sorted({len(data) * k // 64 for k in range(64)})


@pytest.mark.parametrize("version,big_endian,compress", [(6100, False, False), (7500, True, True), (7700, False, True)])
def test_binary_cut_anywhere_is_an_error(version, big_endian, compress):
    nodes = sample_nodes()
    data = write_binary(nodes, version=version, big_endian=big_endian, compress=compress)
    for cut in cuts(data):
        with pytest.raises(orvex.FBXError):
            fbx.parse_bytes(data[:cut])


def test_text_cut_anywhere_is_an_error_or_a_clean_prefix():
    # Text has no end marker: a cut between top-level nodes leaves a shorter
    # but well-formed document, which must then read as that prefix.
    nodes = sample_nodes()
    data = write_ascii(nodes, version=7500, wrap=3)
    full = [tree_of(n) for n in fbx.parse_bytes(data)]
    prefixes = 0
    for cut in cuts(data):
        try:
            doc = fbx.parse_bytes(data[:cut])
        except orvex.FBXError:
            continue
        prefixes += 1
        assert [tree_of(n) for n in doc] == full[: len(doc)]
    assert prefixes < 8
