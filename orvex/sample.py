"""The sample scene, and a small writer of FBX 7 scenes it is made with.

    python -m orvex --sample sample.fbx       # or: orvex.sample.write_sample(path)
    orvex sample.fbx

The sample holds two cameras (perspective and orthographic), a light, an
animated node, a mesh skinned to two bones and a display layer. It is written
by the project's own FBX writer, so it needs no other software.

`SceneWriter` collects objects (models, node attributes, geometry,
deformers, animation) and their connections as an FBX 7 file lays them out,
and writes binary or ASCII FBX. The benchmarks use it for large scenes.
"""

from __future__ import annotations

from collections.abc import Sequence
import os

import numpy as np

from orvex.fbx.writer import Node, Typed, write_ascii, write_binary

TICKS_PER_SECOND = 46_186_158_000  # FBX time unit

# Key attribute flags of animation curves.
KEY_LINEAR = 0x4
KEY_CUBIC_USER = 0x8 | 0x400  # cubic, tangents as given
DEFAULT_WEIGHTS = 218434821  # two packed default weights (1/3), stored in a float's bits

IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


def ktime(seconds: float) -> Typed:
    return Typed("L", round(seconds * TICKS_PER_SECOND))


def prop(name: str, type_name: str, label: str, flags: str, *values) -> Node:
    """One property (a P node of Properties70)."""
    return Node("P", [name, type_name, label, flags, *values])


def int_prop(name: str, value: int, type_name: str = "int") -> Node:
    return prop(name, type_name, "Integer" if type_name == "int" else "", "", Typed("I", value))


def real_prop(name: str, value: float, type_name: str = "double") -> Node:
    return prop(name, type_name, "Number", "", float(value))


def vector_prop(name: str, value, type_name: str = "Vector3D") -> Node:
    return prop(name, type_name, "Vector" if type_name == "Vector3D" else "", "A", *map(float, value))


class SceneWriter:
    """An FBX 7 scene built object by object, written with orvex.fbx.writer."""

    def __init__(self, creator: str = "orvex sample writer", frame_rate_mode: int = 11,
                 time_span: tuple[float, float] = (0.0, 1.0)):
        self.creator = creator
        self.frame_rate_mode = frame_rate_mode  # GlobalSettings TimeMode; 11 is 24 fps
        self.time_span = time_span
        self.objects: list[tuple[str, int, str, str, list[Node], str]] = []
        self.connections: list[list] = []
        self._next_id = 1_000_000

    # -- objects -------------------------------------------------------------

    def add(self, cls: str, name: str, sub: str, children: Sequence[Node] = (), name_class: str | None = None) -> int:
        """Adds an object; returns its id. `name_class` is the class written in its name."""
        self._next_id += 1
        self.objects.append((cls, self._next_id, name, sub, list(children), name_class or cls))
        return self._next_id

    def connect(self, child: int, parent: int, prop_name: str | None = None) -> None:
        """Object-object connection (child to parent), or object-property when `prop_name` is given."""
        # Object ids are 64-bit (L) in files, as exporters write them.
        ids = [Typed("L", child), Typed("L", parent)]
        if prop_name is None:
            self.connections.append(["OO", *ids])
        else:
            self.connections.append(["OP", *ids, prop_name])

    def model(self, name: str, sub: str = "Null", parent: int | None = 0, translation=(0, 0, 0),
              rotation=(0, 0, 0), scale=(1, 1, 1), attribute: list[Node] | None = None) -> int:
        """A node, its attribute (when `sub` names a kind that has one) and its place in the
        tree: under `parent` (0 is the root; None leaves it unconnected)."""
        props = [int_prop("InheritType", 1, "enum"),
                 prop("Lcl Translation", "Lcl Translation", "", "A", *map(float, translation)),
                 prop("Lcl Rotation", "Lcl Rotation", "", "A", *map(float, rotation)),
                 prop("Lcl Scaling", "Lcl Scaling", "", "A", *map(float, scale))]
        node = self.add("Model", name, sub, [Node("Version", [232]), Node("Properties70", children=props)])
        if parent is not None:
            self.connect(node, parent)
        if sub in ("Null", "Camera", "Light", "LimbNode"):
            flags = {"Null": "Null", "Camera": "Camera", "Light": "Light", "LimbNode": "Skeleton"}[sub]
            body = [Node("Properties70", children=attribute or []), Node("TypeFlags", [flags])]
            self.connect(self.add("NodeAttribute", name, sub, body), node)
        return node

    def camera(self, name: str, parent: int = 0, focal_length_mm: float = 35.0, film_inch=(1.417, 0.945),
               resolution=(1920, 1080), orthographic: bool = False, ortho_zoom: float = 1.0, **transform) -> int:
        attribute = [
            real_prop("AspectWidth", resolution[0]), real_prop("AspectHeight", resolution[1]),
            prop("FilmWidth", "Number", "", "A", float(film_inch[0])),
            prop("FilmHeight", "Number", "", "A", float(film_inch[1])),
            int_prop("ApertureMode", 3, "enum"), int_prop("GateFit", 3, "enum"),
            prop("FocalLength", "Number", "", "A", float(focal_length_mm)),
            real_prop("NearPlane", 1.0), real_prop("FarPlane", 10000.0),
            int_prop("CameraProjectionType", 1 if orthographic else 0, "enum"),
            real_prop("OrthoZoom", ortho_zoom),
        ]
        return self.model(name, "Camera", parent, attribute=attribute, **transform)

    def mesh(self, name: str, vertices, polygons: list[list[int]], parent: int = 0, **transform) -> tuple[int, int]:
        """A mesh node and its geometry; returns (node id, geometry id)."""
        index = []
        for polygon in polygons:  # the last index of each polygon is stored as ~index
            index += polygon[:-1] + [~polygon[-1]]
        geometry = self.add("Geometry", name, "Mesh", [
            Node("Vertices", [np.asarray(vertices, dtype=np.float64).ravel()]),
            Node("PolygonVertexIndex", [np.asarray(index, dtype=np.int32)]),
            Node("GeometryVersion", [124]),
        ])
        node = self.model(name, "Mesh", parent, **transform)
        self.connect(geometry, node)
        return node, geometry

    def skin(self, geometry: int, name: str, clusters: list[tuple[int, list[int], list[float]]]) -> int:
        """A skin deformer on `geometry`: one cluster per (bone node, vertex indices, weights)."""
        skin = self.add("Deformer", name, "Skin", [Node("Version", [101]), Node("SkinningType", ["Linear"])])
        self.connect(skin, geometry)
        for bone, indexes, weights in clusters:
            cluster = self.add("Deformer", f"{name}_{bone}", "Cluster", [
                Node("Version", [100]),
                Node("Indexes", [np.asarray(indexes, dtype=np.int32)]),
                Node("Weights", [np.asarray(weights, dtype=np.float64)]),
                Node("Transform", [np.asarray(IDENTITY)]),
                Node("TransformLink", [np.asarray(IDENTITY)]),
            ], name_class="SubDeformer")
            self.connect(cluster, skin)
            self.connect(bone, cluster)
        return skin

    def display_layer(self, name: str, members: list[int], color=(1.0, 0.5, 0.0), visible: bool = True) -> int:
        layer = self.add("CollectionExclusive", name, "DisplayLayer", [Node("Properties70", children=[
            vector_prop("Color", color, "ColorRGB"),
            prop("Show", "bool", "", "", Typed("I", int(visible))),
            prop("Freeze", "bool", "", "", Typed("I", 0)),
        ])], name_class="DisplayLayer")
        for member in members:
            self.connect(member, layer)
        return layer

    # -- animation -----------------------------------------------------------

    def anim_stack(self, name: str, begin: float, end: float) -> tuple[int, int]:
        """An animation stack with one layer; returns (stack id, layer id)."""
        stack = self.add("AnimationStack", name, "", [Node("Properties70", children=[
            prop("LocalStart", "KTime", "Time", "", ktime(begin)),
            prop("LocalStop", "KTime", "Time", "", ktime(end)),
        ])], name_class="AnimStack")
        layer = self.add("AnimationLayer", "BaseLayer", "", name_class="AnimLayer")
        self.connect(layer, stack)
        return stack, layer

    def animate(self, layer: int, node: int, prop_name: str, curves: dict[str, tuple], short: str) -> int:
        """Animates `prop_name` of `node`: one curve per component ("X", "Y", "Z") as (times, values, flags)."""
        value = self.add("AnimationCurveNode", short, "", [Node("Properties70", children=[
            prop(f"d|{axis}", "Number", "", "A", 0.0) for axis in "XYZ"
        ])], name_class="AnimCurveNode")
        self.connect(value, layer)
        self.connect(value, node, prop_name)
        for axis, (times, values, flags) in curves.items():
            self.connect(self.curve(times, values, flags), value, f"d|{axis}")
        return value

    def curve(self, times, values, flags: int = KEY_LINEAR) -> int:
        ticks = np.rint(np.asarray(times, dtype=np.float64) * TICKS_PER_SECOND).astype(np.int64)
        return self.add("AnimationCurve", "", "", [
            Node("Default", [0.0]),
            Node("KeyVer", [4009]),
            Node("KeyTime", [ticks]),
            Node("KeyValueFloat", [np.asarray(values, dtype=np.float32)]),
            # One flag group for every key: flat (zero-slope) tangents when cubic.
            Node("KeyAttrFlags", [np.asarray([flags], dtype=np.int32)]),
            Node("KeyAttrDataFloat", [np.asarray([0.0, 0.0, 0.0, 0.0], dtype=np.float32)
                                      if flags == KEY_LINEAR else
                                      np.frombuffer(np.asarray([0, 0, DEFAULT_WEIGHTS, 0], np.int32).tobytes(),
                                                    np.float32)]),
            Node("KeyAttrRefCount", [np.asarray([len(ticks)], dtype=np.int32)]),
        ], name_class="AnimCurve")

    # -- output --------------------------------------------------------------

    def tree(self, ascii: bool) -> list[Node]:
        def object_name(name: str, cls: str):
            return f"{cls}::{name}" if ascii else name.encode() + b"\x00\x01" + cls.encode()

        begin, end = self.time_span
        return [
            Node("FBXHeaderExtension", children=[
                Node("FBXHeaderVersion", [1003]),
                Node("FBXVersion", [7500]),
                Node("Creator", [self.creator]),
                Node("SceneInfo", [object_name("GlobalInfo", "SceneInfo"), "UserData"], [
                    Node("Type", ["UserData"]),
                    Node("Properties70", children=[
                        prop("Original|ApplicationVendor", "KString", "", "", "orvex"),
                        prop("Original|ApplicationName", "KString", "", "", "orvex.sample"),
                        prop("Original|ApplicationVersion", "KString", "", "", "1"),
                    ]),
                ]),
            ]),
            Node("Creator", [self.creator]),
            Node("GlobalSettings", children=[Node("Version", [1000]), Node("Properties70", children=[
                int_prop("UpAxis", 1), int_prop("UpAxisSign", 1), int_prop("FrontAxis", 2),
                int_prop("FrontAxisSign", 1), int_prop("CoordAxis", 0), int_prop("CoordAxisSign", 1),
                int_prop("OriginalUpAxis", 1), int_prop("OriginalUpAxisSign", 1),
                real_prop("UnitScaleFactor", 1.0), real_prop("OriginalUnitScaleFactor", 1.0),
                int_prop("TimeMode", self.frame_rate_mode, "enum"),
                prop("TimeSpanStart", "KTime", "Time", "", ktime(begin)),
                prop("TimeSpanStop", "KTime", "Time", "", ktime(end)),
                real_prop("CustomFrameRate", -1.0),
            ])]),
            Node("Objects", children=[
                Node(cls, [Typed("L", object_id), object_name(name, name_class), sub], children if not ascii else
                     [ascii_key_data(child) for child in children], scope=True)
                for cls, object_id, name, sub, children, name_class in self.objects
            ]),
            Node("Connections", children=[Node("C", c) for c in self.connections]),
        ]

    def to_bytes(self, ascii: bool = False, compress: bool = True) -> bytes:
        if ascii:
            return write_ascii(self.tree(ascii=True), version=7500)
        return write_binary(self.tree(ascii=False), version=7500, compress=compress)

    def write(self, path, ascii: bool = False) -> None:
        with open(path, "wb") as f:
            f.write(self.to_bytes(ascii=ascii))


def ascii_key_data(node: Node) -> Node:
    """ASCII FBX writes key attribute data as the integers of the floats' bits."""
    if node.name != "KeyAttrDataFloat":
        return node
    return Node(node.name, [np.asarray(node.values[0], dtype=np.float32).view(np.int32)])


# ---------------------------------------------------------------------------
# The sample scene


def sample_scene() -> SceneWriter:
    w = SceneWriter(time_span=(0.0, 2.0))
    w.camera("shotCam", translation=(0, 150, 600), focal_length_mm=35.0)
    w.camera("topCam", translation=(0, 1000, 0), rotation=(-90, 0, 0), orthographic=True, ortho_zoom=2.0,
             resolution=(1024, 1024), film_inch=(1.0, 1.0))
    w.model("keyLight", "Light", translation=(300, 400, 300), attribute=[
        vector_prop("Color", (1.0, 0.95, 0.9), "Color"), prop("Intensity", "Number", "", "A", 100.0)])

    # A spinning, travelling node: linear translation, eased rotation.
    spinner = w.model("spinner", translation=(-200, 50, 0))
    stack, layer = w.anim_stack("Take 001", 0.0, 2.0)
    times = np.linspace(0.0, 2.0, 5)
    w.animate(layer, spinner, "Lcl Translation",
              {"X": (times, np.linspace(-200, 200, 5), KEY_LINEAR)}, "T")
    w.animate(layer, spinner, "Lcl Rotation",
              {"Y": ([0.0, 2.0], [0.0, 360.0], KEY_CUBIC_USER)}, "R")

    # A box skinned to a two-bone chain, in a display layer.
    rig = w.model("character")
    hip = w.model("hip", "LimbNode", rig, translation=(0, 0, 0))
    knee = w.model("knee", "LimbNode", hip, translation=(0, 100, 0))
    box = [(x, y, z) for y in (0, 200) for z in (-25, 25) for x in (-25, 25)]
    faces = [[0, 1, 3, 2], [4, 6, 7, 5], [0, 4, 5, 1], [2, 3, 7, 6], [0, 2, 6, 4], [1, 5, 7, 3]]
    body, geometry = w.mesh("body", box, faces, rig)
    w.skin(geometry, "bodySkin", [(hip, [0, 1, 2, 3, 4, 5, 6, 7], [1, 1, 1, 1, 0.5, 0.5, 0.5, 0.5]),
                                  (knee, [4, 5, 6, 7], [0.5, 0.5, 0.5, 0.5])])
    w.display_layer("characterLayer", [body, hip, knee])
    return w


def write_sample(path, ascii: bool = False) -> None:
    """Writes the sample scene to `path` (binary FBX 7.5, or ASCII)."""
    sample_scene().write(os.fspath(path), ascii=ascii)


__all__ = ["SceneWriter", "sample_scene", "write_sample", "ktime", "prop", "KEY_LINEAR", "KEY_CUBIC_USER"]
