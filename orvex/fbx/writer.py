"""A small FBX writer: binary (32- and 64-bit record headers, either byte
order, raw or compressed arrays) and ASCII (6.x and 7.x forms).

It makes test fixtures, the inputs of the README demo and the benchmark's
large files. It writes what it is given, including versions and counts a
reader must refuse, so broken files can be generated too.

    from orvex.fbx.writer import Node, Typed, write_binary, write_ascii

    tree = [
        Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 7500)])]),
        Node("Objects", children=[
            Node("Geometry", [1000, b"Cube\\x00\\x01Geometry", "Mesh"], [
                Node("Vertices", [np.zeros(24)]),
            ]),
        ]),
    ]
    data = write_binary(tree, version=7500, compress=True)
    text = write_ascii(tree, version=7500)

Plain Python values map to types as follows: bool -> C, int -> I (or L when
it does not fit 32 bits), float -> D, str and bytes -> S, numpy arrays by
dtype (float64 d, float32 f, int64 l, int32 i, bool and uint8 b). `Typed`
names the type explicitly; `Verbatim` writes bytes as one value unchanged.
"""

import base64
import math
import struct
import zlib
from dataclasses import dataclass, field

import numpy as np

__all__ = ["Node", "Typed", "Verbatim", "write_binary", "write_ascii", "ARRAY_CODES"]

BINARY_MAGIC = b"Kaydara FBX Binary  \x00\x1a"
FOOTER_MAGIC = bytes.fromhex("f85a8c6adef5d97eece90ce3758f290b")

#: Array type code -> numpy item type.
ARRAY_CODES = {"f": "f4", "d": "f8", "l": "i8", "i": "i4", "b": "u1", "c": "u1"}
_SCALAR_FORMATS = {"Y": "h", "I": "i", "L": "q", "F": "f", "D": "d"}
# uint8 and bool arrays are written as 'b'; 'c' (the same bytes) only when Typed asks for it.
_DTYPE_CODES = {np.dtype(v): k for k, v in ARRAY_CODES.items() if k != "c"} | {np.dtype(bool): "b"}


@dataclass
class Node:
    name: str | bytes
    values: list = field(default_factory=list)
    children: list = field(default_factory=list)
    #: Write an empty child list (`{ }`) when there are no children, as
    #: exporters do for every object; some readers require it.
    scope: bool = False


@dataclass
class Typed:
    """A value with an explicit type code.

    `code` is one of C Z Y I L F D S R f d l i b c. For C, `value` may be a bool,
    an int or a one-letter str ("T"). For arrays, `value` is any sequence;
    `compress` overrides the writer's default and `count` overrides the item
    count written in the array header (to make inconsistent files).
    """

    code: str
    value: object
    compress: bool | None = None
    count: int | None = None


@dataclass
class Verbatim:
    """Bytes written as one binary value exactly as given (type code included)."""

    data: bytes


def _typed(value):
    if isinstance(value, (Typed, Verbatim)):
        return value
    if isinstance(value, bool):
        return Typed("C", value)
    if isinstance(value, int):
        return Typed("I" if -(2**31) <= value < 2**31 else "L", value)
    if isinstance(value, float):
        return Typed("D", value)
    if isinstance(value, (str, bytes)):
        return Typed("S", value)
    if isinstance(value, np.ndarray):
        code = _DTYPE_CODES.get(value.dtype.newbyteorder("="))
        if code is None:
            raise TypeError(f"no FBX array type for dtype {value.dtype}")
        return Typed(code, value)
    raise TypeError(f"cannot write {type(value).__name__} as an FBX value; wrap it in Typed")


def _text(value):
    return value.encode("utf-8") if isinstance(value, str) else bytes(value)


def _char(value):
    if isinstance(value, str):
        return ord(value)
    return int(value)


# ---------------------------------------------------------------------------
# Binary


class _BinaryWriter:
    def __init__(self, version, big_endian, compress, level, stream_log):
        self.out = bytearray()
        self.order = ">" if big_endian else "<"
        self.wide = version >= 7500
        self.compress = compress
        self.level = level
        self.stream_log = stream_log
        self.field = "Q" if self.wide else "I"
        self.record_size = 25 if self.wide else 13

    def pack(self, fmt, *args):
        self.out += struct.pack(self.order + fmt, *args)

    def null_record(self):
        self.out += bytes(self.record_size)

    def node(self, node):
        start = len(self.out)
        name = _text(node.name)
        if len(name) > 255:
            raise ValueError(f"node name longer than 255 bytes: {name[:40]!r}...")
        self.out += bytes(self.record_size - 1)  # end offset, value count and size: patched below
        self.out.append(len(name))
        self.out += name
        values_start = len(self.out)
        for value in node.values:
            self.value(_typed(value))
        values_size = len(self.out) - values_start
        for child in node.children:
            self.node(child)
        # A list of children ends with a null record; so does a node with nothing in it.
        if node.children or not node.values or node.scope:
            self.null_record()
        struct.pack_into(self.order + 3 * self.field, self.out, start, len(self.out), len(node.values), values_size)

    def value(self, v):
        if isinstance(v, Verbatim):
            self.out += v.data
            return
        code = v.code
        if code in ("C", "Z"):
            self.out += code.encode() + bytes([_char(v.value) & 0xFF])
        elif code in _SCALAR_FORMATS:
            self.out += code.encode()
            self.pack(_SCALAR_FORMATS[code], v.value)
        elif code in ("S", "R"):
            data = _text(v.value)
            self.out += code.encode()
            self.pack("I", len(data))
            self.out += data
        elif code in ARRAY_CODES:
            items = np.asarray(v.value, dtype=np.dtype(ARRAY_CODES[code]).newbyteorder(self.order))
            payload = items.tobytes()
            compress = self.compress if v.compress is None else v.compress
            if compress:
                payload = zlib.compress(payload, self.level)
                if self.stream_log is not None:
                    self.stream_log.append(payload)
            count = len(items) if v.count is None else v.count
            self.out += code.encode()
            self.pack("III", count, 1 if compress else 0, len(payload))
            self.out += payload
        else:
            raise ValueError(f"unknown FBX value type {code!r}")


def write_binary(nodes, version=7500, big_endian=False, compress=False, level=6, footer=True, stream_log=None):
    """Binary FBX bytes for the top-level `nodes`.

    version: written as given (records use 64-bit headers from 7500 on).
    compress: deflate every array (a Typed value's own `compress` wins).
    level: zlib compression level. footer: write the closing footer.
    stream_log: a list that receives each compressed stream written.
    """
    w = _BinaryWriter(version, big_endian, compress, level, stream_log)
    w.out += BINARY_MAGIC + (b"\x01" if big_endian else b"\x00")
    w.pack("I", version)
    for node in nodes:
        w.node(node)
    w.null_record()
    if footer:
        w.out += b"orvex fbx writer"
        w.out += bytes(-len(w.out) % 16)
        w.pack("II", 0, version)
        w.out += bytes(120) + FOOTER_MAGIC
    return bytes(w.out)


# ---------------------------------------------------------------------------
# ASCII


def _ascii_string(data):
    return b'"' + data.replace(b'"', b"&quot;").replace(b"\n", b"&lf;").replace(b"\r", b"&cr;") + b'"'


def _ascii_number(x):
    if isinstance(x, float) or isinstance(x, np.floating):
        x = float(x)
        if math.isnan(x):
            return "nan"
        if math.isinf(x):
            return "inf" if x > 0 else "-inf"
        return repr(x)
    return str(int(x))


def _ascii_scalar(v):
    if isinstance(v, Verbatim):
        return v.data
    code = v.code
    if code == "C" and isinstance(v.value, str):
        return v.value.encode()
    if code in ("C", "Z", "Y", "I", "L"):
        return str(int(v.value)).encode()
    if code in ("F", "D"):
        return _ascii_number(float(v.value)).encode()
    if code == "S":
        return _ascii_string(_text(v.value))
    if code == "R":
        return _ascii_string(base64.b64encode(_text(v.value)))
    raise ValueError(f"unknown FBX value type {code!r}")


def _ascii_items(items, wrap, continuation):
    items = np.asarray(items)
    if items.dtype == bool:
        items = items.astype(np.uint8)
    # repr of a Python float is its shortest exact form ("nan" and "inf" included).
    texts = list(map(repr, items.tolist()))
    if not wrap:
        return ",".join(texts).encode()
    lines = [",".join(texts[i : i + wrap]) for i in range(0, len(texts), wrap)]
    return continuation.join(lines).encode()


def _write_ascii_node(out, node, depth, arrays_7x, wrap):
    tab = b"\t" * depth
    out += tab + _text(node.name) + b": "
    values = [_typed(v) for v in node.values]
    is_array = len(values) == 1 and not isinstance(values[0], Verbatim) and values[0].code in ARRAY_CODES
    if is_array and arrays_7x:
        items = np.asarray(values[0].value)
        count = len(items) if values[0].count is None else values[0].count
        out += b"*%d {\n" % count
        body = _ascii_items(items, wrap, ",\n" + "\t" * (depth + 1))
        out += tab + b"\ta: " + body + b"\n" + tab + b"}\n"
        return
    parts = []
    for v in values:
        if not isinstance(v, Verbatim) and v.code in ARRAY_CODES:
            # 6.x text writes an array as plain values; long ones continue on
            # lines that start with a comma.
            parts.append(_ascii_items(v.value, wrap, "\n" + "\t" * (depth + 1) + ","))
        else:
            parts.append(_ascii_scalar(v))
    out += b",".join(parts)
    if node.children:
        out += b" {\n"
        for child in node.children:
            _write_ascii_node(out, child, depth + 1, arrays_7x, wrap)
        out += tab + b"}\n"
    elif not values or node.scope:
        out += b" {\n" + tab + b"}\n"
    else:
        out += b"\n"


def write_ascii(nodes, version=7500, wrap=0):
    """ASCII FBX bytes for the top-level `nodes`.

    version: named in the first comment line; from 7000 on, arrays take the
    `*N { a: ... }` form, before that they are plain value lists.
    wrap: put at most this many array items on a line (0: one line).
    """
    major, minor, patch = version // 1000, version // 100 % 10, version // 10 % 10
    out = bytearray(b"; FBX %d.%d.%d project file\n" % (major, minor, patch))
    out += b"; written by orvex.fbx.writer\n; ----------------------------------------------------\n\n"
    for node in nodes:
        _write_ascii_node(out, node, 0, version >= 7000, wrap)
    return bytes(out)
