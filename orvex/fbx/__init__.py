"""The FBX document tree: what a file holds, node by node, before any scene.

    >>> doc = orvex.fbx.parse_file("cube.fbx")
    >>> doc.version, doc.binary, doc.big_endian
    (7500, True, False)
    >>> geometry = doc.find("Objects").find("Geometry")
    >>> geometry.values
    [1907663133312, b'Cube\\x00\\x01Geometry', b'Mesh']
    >>> geometry.find("Vertices").values[0]      # a read-only view, no copy
    array([-0.5, -0.5,  0.5, ...])
    >>> geometry.find("PolygonVertexIndex").array("i4")   # checked conversion

Binary and ASCII files give the same shape of tree. Values are ints (type
codes C Z Y I L), floats (F D), bytes (S R: kept exactly as stored, which may
be invalid UTF-8 or hold "\\x00\\x01" separators) and numpy arrays (f d l i
b c; `b` and `c` arrays are uint8). `Node.value_types` gives the code of each value.
ASCII values map onto the same codes: integers L, other numbers D, strings S,
one-letter words such as T or Y are C holding the letter, *N arrays l or d.

Malformed input raises `orvex.FBXError` (a ValueError) naming the problem and
where it is; a missing or unreadable file raises the usual OSError.
"""

import os

import numpy as np

from orvex._errors import FBXError
from orvex.fbx import _reader

__all__ = ["parse_file", "parse_bytes", "Document", "Node", "FBXError", "DEFAULT_LIMITS", "MAX_DEPTH",
           "DEFLATE_LIBRARY"]

#: Limits every parse applies unless told otherwise (bytes): `max_file_size`
#: (input), `max_array_bytes` (one decoded array), `max_memory` (everything
#: the document allocates besides the input).
DEFAULT_LIMITS = dict(_reader.DEFAULT_LIMITS)
#: Nodes nested deeper than this are refused.
MAX_DEPTH = _reader.MAX_DEPTH
#: The deflate library compressed arrays are inflated with, e.g. "libdeflate 1.14".
DEFLATE_LIBRARY = _reader.DEFLATE_LIBRARY

_ARRAY_DTYPES = {
    (code, big): np.dtype(kind).newbyteorder(">" if big else "<")
    for code, kind in {"d": "f8", "f": "f4", "l": "i8", "i": "i4", "b": "u1", "c": "u1"}.items()
    for big in (False, True)
}
_CONVERSIONS = {np.dtype(k): k for k in ("f8", "f4", "i8", "i4")}


def _limit_values(limits):
    unknown = sorted(set(limits) - DEFAULT_LIMITS.keys())
    if unknown:
        raise TypeError(f"unknown limit {unknown[0]!r}; the limits are {', '.join(DEFAULT_LIMITS)}")
    values = []
    for key, default in DEFAULT_LIMITS.items():
        value = limits.get(key)
        if value is None:
            value = default
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise ValueError(f"{key} must be a non-negative int, not {value!r}")
        values.append(value)
    return values


def parse_bytes(data, **limits):
    """Parses a binary or ASCII FBX document held in memory.

    `data` is any bytes-like object; anything but `bytes` is copied once so
    that the document's views cannot change under it. Keyword limits:
    max_file_size, max_array_bytes, max_memory (see DEFAULT_LIMITS).
    """
    values = _limit_values(limits)
    if not isinstance(data, bytes):
        data = bytes(memoryview(data))
    return Document(_reader.parse(data, *values))


def parse_file(path, **limits):
    """Reads and parses an FBX file; the same limits as parse_bytes.

    A file larger than max_file_size is refused before it is read.
    """
    values = _limit_values(limits)
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        if size > values[0]:
            raise FBXError(f"{os.fsdecode(path)}: file of {size} bytes is larger than max_file_size ({values[0]})")
        data = f.read()
    try:
        native = _reader.parse(data, *values)
    except FBXError as e:
        raise FBXError(f"{os.fsdecode(path)}: {e}") from None
    return Document(native)


class Node:
    """One node of a document: name, values and children.

    Iterating a node walks its children; len() counts them.
    """

    __slots__ = ("_doc", "_id")

    def __init__(self, doc, node_id):
        self._doc = doc
        self._id = node_id

    @property
    def name(self):
        """The node's name (bytes that are not UTF-8 come back as surrogate escapes)."""
        return self._doc.name(self._id)

    @property
    def values(self):
        """The values in file order: int, float, bytes or a read-only numpy array."""
        out = self._doc.values(self._id)
        for i, v in enumerate(out):
            if type(v) is tuple:
                code, count, big_endian, buffer, offset = v
                out[i] = np.frombuffer(buffer, _ARRAY_DTYPES[code, big_endian], count, offset)
        return out

    @property
    def value_types(self):
        """One type code per value, e.g. 'LSS' or 'd'."""
        return self._doc.value_types(self._id)

    @property
    def children(self):
        first, count = self._doc.children(self._id)
        return tuple(Node(self._doc, i) for i in range(first, first + count))

    @property
    def location(self):
        """Where the node starts: 'byte N' (binary) or 'line N' (ASCII)."""
        return self._doc.location(self._id)

    def find(self, name):
        """The first child called `name`, or None."""
        for child in self:
            if child.name == name:
                return child
        return None

    def find_all(self, name):
        """Every child called `name`, in order."""
        return [child for child in self if child.name == name]

    def array(self, dtype="f8"):
        """The node's numbers as a new array of `dtype` (f8, f4, i8 or i4).

        Works for a node holding one array and for a node whose values are all
        numbers (FBX 6.x text writes arrays that way). Conversions are checked:
        a value that does not fit (1.5 to an integer, 1e300 to float32, 2**40
        to int32) raises FBXError.
        """
        kind = _CONVERSIONS.get(np.dtype(dtype))
        if kind is None:
            raise ValueError(f"dtype must be float64, float32, int64 or int32, not {np.dtype(dtype)}")
        return np.frombuffer(self._doc.array(self._id, kind), kind)

    def __iter__(self):
        first, count = self._doc.children(self._id)
        return (Node(self._doc, i) for i in range(first, first + count))

    def __len__(self):
        return self._doc.children(self._id)[1]

    def __getitem__(self, index):
        return self.children[index]

    def __eq__(self, other):
        return isinstance(other, Node) and other._doc is self._doc and other._id == self._id

    def __hash__(self):
        return hash((id(self._doc), self._id))

    def __repr__(self):
        return f"<orvex.fbx.Node {self.name!r} values={self.value_types!r} children={len(self)} at {self.location}>"


class Document:
    """A parsed FBX document. Iterating it walks the top-level nodes."""

    __slots__ = ("_native", "root")

    def __init__(self, native):
        self._native = native
        #: The unnamed root node; its children are the top-level nodes.
        self.root = Node(native, native.root)

    @property
    def version(self):
        """The FBX version, e.g. 7500."""
        return self._native.version

    @property
    def binary(self):
        """True for binary FBX, False for ASCII."""
        return self._native.binary

    @property
    def format(self):
        return "binary" if self._native.binary else "ascii"

    @property
    def big_endian(self):
        """True for a big-endian binary file."""
        return self._native.big_endian

    @property
    def memory_used(self):
        """Bytes the document allocated besides its input."""
        return self._native.memory_used

    @property
    def children(self):
        return self.root.children

    def find(self, name):
        return self.root.find(name)

    def find_all(self, name):
        return self.root.find_all(name)

    def __iter__(self):
        return iter(self.root)

    def __len__(self):
        return len(self.root)

    def __repr__(self):
        return f"<orvex.fbx.Document {self.format} FBX {self.version}, {len(self)} top-level nodes>"
