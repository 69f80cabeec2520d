"""Small FBX documents for the scene builder's tests, written with
orvex.fbx.writer: objects, connections, templates and (6.x) takes."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from orvex.fbx.writer import Node, Typed, write_ascii, write_binary

KTIME = 46186158000  # FBX time ticks per second


def P(name: str, type_: str, *values, flags: str = "A") -> Node:
    """A Properties70 entry."""
    return Node("P", [name, type_, "", flags, *values])


def props70(entries: dict | list) -> Node:
    """Properties70 from {name: value(s)} (numbers -> Number / Vector3D, str -> KString) or P nodes."""
    if isinstance(entries, list):
        return Node("Properties70", children=entries)
    children = []
    for name, value in entries.items():
        if isinstance(value, str):
            children.append(P(name, "KString", value, flags=""))
        elif isinstance(value, (tuple, list)):
            children.append(P(name, "Vector3D", *map(float, value)))
        elif isinstance(value, int) and not isinstance(value, bool):
            children.append(P(name, "enum", value, flags=""))
        else:
            children.append(P(name, "Number", float(value)))
    return Node("Properties70", children=children)


@dataclass
class Doc:
    """An FBX 7.x document: objects (class, name, sub type, children), connections, templates."""

    version: int = 7500
    objects: list = field(default_factory=list)
    connections: list = field(default_factory=list)
    templates: list = field(default_factory=list)
    next_id: int = 1000
    #: GlobalSettings properties ({"UpAxis": 2, "UnitScaleFactor": 1.0, ...}); none written when empty.
    global_settings: dict = field(default_factory=dict)

    def add(self, cls: str, name: str | bytes, sub: str = "", props=None, children=()) -> int:
        self.next_id += 1
        kids = ([props70(props)] if props is not None else []) + list(children)
        self.objects.append((self.next_id, cls, name, sub, kids))
        return self.next_id

    def connect(self, src: int, dst: int, prop: str | None = None) -> None:
        self.connections.append(Node("C", ["OO", src, dst] if prop is None else ["OP", src, dst, prop]))

    def template(self, object_type: str, name: str, props) -> None:
        self.templates.append(Node("ObjectType", [object_type], [Node("PropertyTemplate", [name], [props70(props)])]))

    def nodes(self, ascii: bool) -> list[Node]:
        def full_name(cls, name):
            raw = name.encode() if isinstance(name, str) else name
            return cls.encode() + b"::" + raw if ascii else raw + b"\x00\x01" + cls.encode()

        objects = [Node(cls, [Typed("L", id_), full_name(cls, name), sub], kids)
                   for id_, cls, name, sub, kids in self.objects]
        settings = [Node("GlobalSettings", children=[props70(self.global_settings)])] if self.global_settings else []
        return [
            Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", self.version)])]),
            *settings,
            Node("Definitions", children=self.templates),
            Node("Objects", children=objects),
            Node("Connections", children=self.connections),
        ]

    def binary(self) -> bytes:
        return write_binary(self.nodes(ascii=False), version=self.version)

    def ascii(self) -> bytes:
        return write_ascii(self.nodes(ascii=True), version=self.version)

    def write(self, form: str) -> bytes:
        return self.binary() if form == "binary" else self.ascii()


def model(doc: Doc, name: str, props=None, parent: int = 0, sub: str = "Null") -> int:
    node = doc.add("Model", name, sub, props)
    doc.connect(node, parent)
    return node


def packed(low: float, high: float) -> int:
    """Two tangent weights (or velocities) packed as KeyAttrDataFloat stores them."""
    return int(round(high * 10000)) << 16 | int(round(low * 10000))


def curve(doc: Doc, keys: list[tuple], form: str) -> int:
    """An AnimationCurve from (time_s, value, flags, right_slope, next_left_slope, weights, velocities)."""
    times = np.array([round(k[0] * KTIME) for k in keys], dtype=np.int64)
    values = np.array([k[1] for k in keys], dtype=np.float32)
    flags = np.array([k[2] for k in keys], dtype=np.int32)
    data = np.zeros((len(keys), 4), dtype=np.float32)
    data[:, 0] = [k[3] for k in keys]
    data[:, 1] = [k[4] for k in keys]
    bits = data.view(np.uint32)
    bits[:, 2] = [k[5] for k in keys]
    bits[:, 3] = [k[6] for k in keys]
    # Binary files store the floats; ASCII files write each one's bits as an integer.
    attr = data.ravel() if form == "binary" else bits.ravel().astype(np.int32).astype(np.int64)
    return doc.add("AnimationCurve", "", "", None, [
        Node("Default", [0.0]),
        Node("KeyVer", [4009]),
        Node("KeyTime", [times]),
        Node("KeyValueFloat", [values]),
        Node("KeyAttrFlags", [flags]),
        Node("KeyAttrDataFloat", [attr]),
        Node("KeyAttrRefCount", [np.ones(len(keys), dtype=np.int32)]),
    ])


def animated(doc: Doc, target: int, prop: str, curves: dict[str, int], take: str = "Take 001") -> None:
    """A stack with one layer whose value drives `prop` of `target` through `curves` ({"d|X": curve_id})."""
    stack = doc.add("AnimationStack", take, "", {"LocalStart": 0, "LocalStop": 2 * KTIME})
    layer = doc.add("AnimationLayer", "BaseLayer", "")
    value = doc.add("AnimationCurveNode", prop[4] if prop.startswith("Lcl ") else prop, "",
                    {"d|X": 0.0, "d|Y": 0.0, "d|Z": 0.0})
    doc.connect(layer, stack)
    doc.connect(value, layer)
    doc.connect(value, target, prop)
    for component, curve_id in curves.items():
        doc.connect(curve_id, value, component)


# --- FBX 6.x -------------------------------------------------------------------


def letter(c: str) -> Typed:
    return Typed("C", c)


def document_6x(objects: list[Node], connections: list[tuple[str, str]], takes: list[Node] = ()) -> list[Node]:
    """A 6.1 document: objects named "Class::name", connections by name, and takes."""
    return [
        Node("FBXHeaderExtension", children=[Node("FBXVersion", [Typed("I", 6100)])]),
        Node("Objects", children=objects),
        Node("Connections", children=[Node("Connect", ["OO", src, dst]) for src, dst in connections]),
        Node("Takes", children=[Node("Current", [takes[0].values[0]]), *takes] if takes else []),
    ]


def model_6x(name: str, sub: str, properties: list[Node] = ()) -> Node:
    return Node("Model", [f"Model::{name}", sub], [Node("Version", [232]),
                                                  Node("Properties60", children=list(properties))])


def property_6x(name: str, type_: str, *values) -> Node:
    return Node("Property", [name, type_, "A", *values])


def channel(name: str, *, default: float = 0.0, keys: list[tuple] = (), children: list[Node] = (),
            key_ver: int = 4005, extra: list[Node] = ()) -> Node:
    """A take channel: a container of `children`, or a leaf with its default and
    keys, each key a tuple of its list items (time in ticks, value, letters, numbers);
    `extra` nodes follow the keys (e.g. Pre-Extrapolation)."""
    if children:
        return Node("Channel", [name], list(children))
    body = [Node("Default", [float(default)]), Node("KeyVer", [key_ver]), Node("KeyCount", [len(keys)])]
    if keys:
        body.append(Node("Key", [item for key in keys for item in key]))
    return Node("Channel", [name], body + list(extra))
