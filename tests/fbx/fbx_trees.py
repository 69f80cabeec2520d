"""Trees the FBX reader tests write and compare."""

import math

import numpy as np

from orvex.fbx.writer import Node, Typed

def sample_nodes():
    """A small document holding every binary value type."""
    values = [
        Typed("C", True), Typed("C", "T"), Typed("Z", 200), Typed("Y", -32768), Typed("I", -(2**31)),
        Typed("L", 2**62 + 1), Typed("F", 1.5), Typed("D", -0.1), Typed("S", b"Cube\x00\x01Model\xff"),
        Typed("R", b"\x00raw\x01"),
    ]
    arrays = {
        "d": np.array([0.5, -1e300, math.inf, 3.0]),
        "f": np.array([0.25, -2.0, 7.0], dtype="f4"),
        "l": np.array([-(2**63), 2**63 - 1, 0]),
        "i": np.arange(-3, 1000, dtype="i4"),
        "b": np.array([1, 0, 1], dtype="u1"),
        "e": np.zeros(0),
    }
    return [
        Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 7500)])]),
        Node("Scalars", values),
        Node("Arrays", children=[Node(code, [items]) for code, items in arrays.items()]),
        Node("Empty"),
        Node("Nested", [1], [Node("Deeper", [2], [Node("Deepest", ["leaf"])])]),
    ]


def _plain(value):
    if isinstance(value, np.ndarray):
        return value.dtype.newbyteorder("="), value.tolist()
    return value


def tree_of(node):
    """A parsed node as nested tuples (name, value types, values, children), for comparison."""
    return (node.name, node.value_types, [_plain(v) for v in node.values], [tree_of(c) for c in node])
