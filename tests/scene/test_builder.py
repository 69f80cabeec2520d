"""The scene builder on documents made by the FBX writer: names and text,
templates, the node transform stack, cameras, key tangents, FBX 6.x takes,
and the files that parse but make no sound scene."""

import math
import os

import numpy as np
import pytest

import orvex
from fbx_scenes import (KTIME, P, Doc, animated, channel, curve, document_6x, letter, model, model_6x, packed,
                        property_6x)
from scene_dump import dump_bytes

from orvex.fbx.writer import Node, Typed, write_ascii, write_binary

FORMS = ["binary", "ascii"]


def node(scene, name):
    (found,) = [n for n in scene["nodes"] if n["name"] == name]
    return found


def anim_prop(scene, element, prop):
    (layer,) = scene["anim_layers"]
    (found,) = [p for p in layer["anim_props"] if (p["element"], p["prop"]) == (element, prop)]
    return found


# ---------------------------------------------------------------------------
# Names, text and templates


@pytest.mark.parametrize("form", FORMS)
def test_names_lose_class_and_separator(tmp_path, form):
    doc = Doc()
    model(doc, "Cube")
    model(doc, "rig:arm::x")  # only the first class separator counts
    scene = dump_bytes(doc.write(form), tmp_path)
    assert sorted(n["name"] for n in scene["nodes"]) == ["", "Cube", "rig:arm::x"]
    assert node(scene, "Cube")["parent"] == ""


def bad_text_scene():
    doc = Doc()
    model(doc, b"bad\xff\x80name", props=[P("note", "KString", b"x\xe2\x82", flags="")])
    return doc.binary()


def test_invalid_utf8_is_replaced_by_default(tmp_path):
    scene = dump_bytes(bad_text_scene(), tmp_path)
    # Each ill-formed sequence (a lone byte, a truncated sequence) becomes one U+FFFD.
    assert "bad\ufffd\ufffdname" in [n["name"] for n in scene["nodes"]]


@pytest.mark.parametrize("policy, outcome", [("strict", "error"), ("keep", "bad\udcff\udc80name")])
def test_invalid_utf8_other_policies(tmp_path, policy, outcome):
    scene = dump_bytes(bad_text_scene(), tmp_path, text=policy)
    if outcome == "error":
        assert scene["error"].startswith("invalid UTF-8 in a") and "at byte" in scene["error"]
    else:
        assert outcome in [n["name"] for n in scene["nodes"]]


@pytest.mark.parametrize("form", FORMS)
def test_template_values_sit_under_the_objects_own(tmp_path, form):
    doc = Doc()
    doc.template("Model", "FbxNode", {"Lcl Scaling": (2, 2, 2), "Lcl Translation": (9, 9, 9)})
    doc.template("NodeAttribute", "FbxCamera", {"FocalLength": 50.0, "FilmWidth": 2.0})
    doc.template("NodeAttribute", "FbxLight", {"FocalLength": 10.0})
    cam = doc.add("NodeAttribute", "cam", "Camera", {"FilmWidth": 1.0})
    shot = model(doc, "shot", {"Lcl Translation": (1, 2, 3)}, sub="Camera")
    doc.connect(cam, shot)
    scene = dump_bytes(doc.write(form), tmp_path)
    assert node(scene, "shot")["translation"] == [1, 2, 3]  # own value
    assert node(scene, "shot")["scale"] == [2, 2, 2]  # from FbxNode
    (camera,) = scene["cameras"]
    assert camera["focal_length_mm"] == 50.0  # FbxCamera, not FbxLight
    assert camera["film_size_inch"][0] == 1.0
    assert camera["instances"] == ["shot"]


# ---------------------------------------------------------------------------
# Local transforms


def axis_matrix(axis: int, degrees: float) -> np.ndarray:
    c, s = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    i, j = [(1, 2), (2, 0), (0, 1)][axis]
    m = np.eye(4)
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m


# FBX rotation orders list the axes in the order they apply to a point.
ORDERS = {0: "XYZ", 1: "XZY", 2: "YZX", 3: "YXZ", 4: "ZXY", 5: "ZYX"}


def euler_matrix(degrees, order: int = 0) -> np.ndarray:
    m = np.eye(4)
    for axis_name in ORDERS[order]:
        axis = "XYZ".index(axis_name)
        m = axis_matrix(axis, degrees[axis]) @ m
    return m


def quat_matrix(q) -> np.ndarray:
    x, y, z, w = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), 0],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), 0],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), 0],
        [0, 0, 0, 1],
    ])


def shift(v) -> np.ndarray:
    m = np.eye(4)
    m[:3, 3] = v
    return m


@pytest.mark.parametrize("order", sorted(ORDERS))
def test_each_rotation_order(tmp_path, order):
    doc = Doc()
    model(doc, "n", {"Lcl Rotation": (30, 45, 60), "RotationOrder": order})
    q = node(dump_bytes(doc.binary(), tmp_path), "n")["rotation"]
    assert math.isclose(sum(c * c for c in q), 1.0, rel_tol=1e-12)
    np.testing.assert_allclose(quat_matrix(q), euler_matrix((30, 45, 60), order), atol=1e-12)


def test_angles_lose_whole_turns_exactly(tmp_path):
    """Whole quarter turns come off an angle in degrees before it becomes
    radians: half turns are exact, whole turns drop out bit for bit, and
    every angle stays within an ulp or two of the true rotation."""
    doc = Doc()
    angles = {"half": (0, 0, 180), "quarter": (90, 0, 0), "a": (30, -45, 10), "a plus turns": (360030, -45 - 720, 10),
              "odd": (12.345, 271.5, -33.3)}
    for name, degrees in angles.items():
        model(doc, name, {"Lcl Rotation": degrees})
    dump = dump_bytes(doc.binary(), tmp_path)
    assert [abs(c) for c in node(dump, "half")["rotation"]] == [0.0, 0.0, 1.0, 0.0]
    assert node(dump, "quarter")["rotation"][0] == pytest.approx(math.sqrt(0.5), rel=2.3e-16)
    assert node(dump, "a plus turns")["rotation"] == node(dump, "a")["rotation"]
    np.testing.assert_allclose(quat_matrix(node(dump, "odd")["rotation"]), euler_matrix(angles["odd"]), atol=1e-15)


def test_full_transform_stack(tmp_path):
    p = {"Lcl Translation": (1, 2, 3), "Lcl Rotation": (10, 20, 30), "Lcl Scaling": (2, 3, 4),
         "RotationOffset": (0.5, -1, 2), "RotationPivot": (1, 1, -2), "ScalingOffset": (-3, 0.25, 1),
         "ScalingPivot": (0.5, 2, 1), "PreRotation": (90, 0, 15), "PostRotation": (-20, 35, 5),
         "RotationOrder": 2}
    doc = Doc()
    model(doc, "n", p)
    got = node(dump_bytes(doc.binary(), tmp_path), "n")
    rotation = euler_matrix(p["PreRotation"]) @ euler_matrix(p["Lcl Rotation"], 2) @ np.linalg.inv(
        euler_matrix(p["PostRotation"]))
    scale = np.diag([*p["Lcl Scaling"], 1.0])
    local = (shift(p["Lcl Translation"]) @ shift(p["RotationOffset"]) @ shift(p["RotationPivot"]) @ rotation
             @ np.linalg.inv(shift(p["RotationPivot"])) @ shift(p["ScalingOffset"]) @ shift(p["ScalingPivot"])
             @ scale @ np.linalg.inv(shift(p["ScalingPivot"])))
    np.testing.assert_allclose(got["translation"], local[:3, 3], atol=1e-12)
    np.testing.assert_allclose(quat_matrix(got["rotation"]), rotation, atol=1e-12)
    assert got["scale"] == [2, 3, 4]


def test_hierarchy_and_unparented_nodes(tmp_path):
    doc = Doc()
    arm = model(doc, "arm")
    model(doc, "hand", parent=arm)
    doc.add("Model", "loose", "Null")  # no connection: hangs under the root
    scene = dump_bytes(doc.binary(), tmp_path)
    assert {n["name"]: n["parent"] for n in scene["nodes"]} == {"": None, "arm": "", "hand": "arm", "loose": ""}


def test_a_scene_of_many_nodes_is_built_whole(tmp_path):
    # Enough nodes for the scene's memory to come in blocks of many megabytes,
    # whose pages a second thread faults in ahead of the builder.
    doc = Doc()
    parent = 0
    for i in range(12_000):
        parent = model(doc, f"n{i}", {"Lcl Translation": (i, 1.0, 2.0)}, parent=parent if i % 100 else 0)
    threads = len(os.listdir("/proc/self/task"))
    scene = orvex.load_bytes(doc.binary())
    assert len(os.listdir("/proc/self/task")) == threads  # no helper thread stays behind
    assert len(scene.nodes) == 12_001
    for i in (0, 1, 99, 100, 6_543, 11_999):
        n = scene.find_node(f"n{i}")
        assert tuple(n.local_transform.translation) == (i, 1.0, 2.0)
        assert n.parent.name == ("" if i % 100 == 0 else f"n{i - 1}")
    # The last node of a chain of 100 sits at the sum of its chain's translations.
    assert scene.find_node("n11999").world_matrix[:3, 3].tolist() == [sum(range(11_900, 12_000)), 100.0, 200.0]


# ---------------------------------------------------------------------------
# Cameras

# Film 1.0 x 0.5 inch (aspect 2) rendered at 400 x 300 (aspect 4/3).
APERTURE_BY_GATE_FIT = {
    0: ((1.0, 0.5), (30, 30)),            # none: the film as it is
    1: ((2 / 3, 0.5), (40, 30)),          # vertical: keep the film height
    2: ((1.0, 0.75), (30, 22.5)),         # horizontal: keep the film width
    3: ((2 / 3, 0.5), (40, 30)),          # fill: the film is wider, so vertical
    4: ((1.0, 0.75), (30, 22.5)),         # overscan: horizontal
    5: ((1.0, 0.5), (30, 30)),            # stretch
}
INCH_PER_MM = 0.0393700787


def tan_half(degrees):
    return math.tan(math.radians(degrees) / 2)


def camera_scene(tmp_path, aperture_mode, gate_fit, ortho=False):
    doc = Doc()
    cam = doc.add("NodeAttribute", "cam", "Camera", {
        "AspectWidth": 400.0, "AspectHeight": 300.0, "FilmWidth": 1.0, "FilmHeight": 0.5,
        "ApertureMode": aperture_mode, "GateFit": gate_fit, "FocalLength": 50.0, "FieldOfView": 40.0,
        "FieldOfViewX": 60.0, "FieldOfViewY": 30.0, "CameraProjectionType": int(ortho), "OrthoZoom": 1.0})
    doc.connect(cam, model(doc, "shot", sub="Camera"))
    (camera,) = dump_bytes(doc.binary(), tmp_path)["cameras"]
    return camera


@pytest.mark.parametrize("gate_fit", sorted(APERTURE_BY_GATE_FIT))
@pytest.mark.parametrize("aperture_mode", [0, 1, 2, 3])
def test_camera_in_each_aperture_mode_and_gate_fit(tmp_path, aperture_mode, gate_fit):
    camera = camera_scene(tmp_path, aperture_mode, gate_fit)
    aperture, ortho_size = APERTURE_BY_GATE_FIT[gate_fit]
    assert camera["aperture_size_inch"] == pytest.approx(aperture, rel=1e-12)
    assert camera["orthographic_size"] == pytest.approx(ortho_size, rel=1e-12)
    assert camera["aspect_ratio"] == pytest.approx(4 / 3, rel=1e-15)
    assert (camera["aperture_mode"], camera["gate_fit"]) == (aperture_mode, gate_fit)
    expected_tan = {
        0: (tan_half(60), tan_half(30)),                             # both angles given
        1: (tan_half(40), tan_half(40) * 3 / 4),                    # horizontal angle
        2: (tan_half(40) * 4 / 3, tan_half(40)),                    # vertical angle
        3: tuple(a / 2 / (50 * INCH_PER_MM) for a in aperture),     # from the focal length
    }[aperture_mode]
    assert camera["field_of_view_tan"] == pytest.approx(expected_tan, rel=1e-12)
    assert camera["field_of_view_deg"] == pytest.approx([2 * math.degrees(math.atan(t)) for t in expected_tan],
                                                        rel=1e-12)
    assert camera["projection_plane"] == camera["field_of_view_tan"]


def test_orthographic_camera_projects_onto_its_size(tmp_path):
    camera = camera_scene(tmp_path, 3, 2, ortho=True)
    assert camera["projection_mode"] == 1
    assert camera["projection_plane"] == camera["orthographic_size"] == [30, 22.5]


# ---------------------------------------------------------------------------
# Keys and tangents

CONSTANT, LINEAR, CUBIC = 0x2, 0x4, 0x8
AUTO, USER, CLAMP, CLAMP_PROGRESSIVE = 0x100, 0x400, 0x1000, 0x4000
WEIGHTED, VELOCITY = 0x3000000, 0x30000000
DEFAULT = packed(1 / 3, 1 / 3)

#  time, value, flags, right slope, next-left slope, weights, velocities
KEYS = [
    (0.0, 0.0, CUBIC | USER | WEIGHTED, 2.0, 4.0, packed(0.5, 0.25), 0),
    (1.0, 1.0, LINEAR, 0.0, 0.0, DEFAULT, 0),
    (2.0, 3.0, CONSTANT, 9.0, 9.0, DEFAULT, 0),
    (3.0, 5.0, CONSTANT | AUTO, 0.0, 0.0, DEFAULT, 0),  # constant, holding the next value
    (4.0, 7.0, CUBIC | AUTO, 9.0, 9.0, DEFAULT, 0),
    (6.0, 6.0, CUBIC | AUTO, 0.0, 0.0, DEFAULT, 0),
]
# time, value, interpolation, left dx, left dy, right dx, right dy: the Bezier
# control points around each key, dx = weight * span, dy = dx * slope.
EXPECTED_KEYS = [
    [0, 0, 3, 0, 0, 0.5, 1.0],              # user slope 2, right weight 0.5
    [1, 1, 2, 0.25, 1.0, 1 / 3, 2 / 3],     # left: the previous key's next-left slope 4 and weight 0.25
    [2, 3, 0, 1 / 3, 2 / 3, 1 / 3, 0],      # left: straight from the linear span; right: flat
    [3, 5, 1, 1 / 3, 0, 1 / 3, 0],          # constant spans are flat
    [4, 7, 3, 1 / 3, 0, 2 / 3, 2 / 9],      # automatic slope through the neighbours: (6 - 5) / (6 - 3)
    [6, 6, 3, 2 / 3, -1 / 3, 0, 0],         # one-sided at the end: (6 - 7) / (6 - 4)
]


@pytest.mark.parametrize("form", FORMS)
def test_every_interpolation_and_its_tangents(tmp_path, form):
    doc = Doc()
    target = model(doc, "n")
    animated(doc, target, "Lcl Translation", {"d|X": curve(doc, KEYS, form)})
    prop = anim_prop(dump_bytes(doc.write(form), tmp_path), "n", "Lcl Translation")
    assert prop["curves"][1:] == [None, None]
    keys = prop["curves"][0]
    assert len(keys) == len(EXPECTED_KEYS)
    for got, expected in zip(keys, EXPECTED_KEYS):
        # The default weight is the SDK's 0.333333, not exactly a third.
        assert got == pytest.approx(expected, rel=2e-6, abs=1e-7)


@pytest.mark.parametrize("flags, values, slopes", [
    (CUBIC | AUTO, [0, 6, 6, 8], [6, 3, 1, 2]),                      # secant through the neighbours
    (CUBIC | AUTO | CLAMP, [0, 6, 6, 8], [6, 0, 0, 2]),              # clamped: flat next to an equal value
    (CUBIC | AUTO | CLAMP_PROGRESSIVE, [0, 6, 2, 8], [0, 0, 0, 0]),  # flat at the ends and at extremes
    (CUBIC | AUTO | CLAMP_PROGRESSIVE, [0, 2, 4, 8], [0, 2, 3, 0]),
])
def test_automatic_tangents(tmp_path, flags, values, slopes):
    keys = [(t, v, flags, 0, 0, DEFAULT, 0) for t, v in enumerate(values)]
    doc = Doc()
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve(doc, keys, "binary")})
    got = anim_prop(dump_bytes(doc.binary(), tmp_path), "n", "Lcl Translation")["curves"][0]
    right_slopes = [k[6] / k[5] if k[5] else None for k in got[:-1]]
    assert right_slopes == pytest.approx(slopes[:-1], rel=1e-6, abs=1e-6)
    assert got[-1][4] / got[-1][3] == pytest.approx(slopes[-1], rel=1e-6, abs=1e-6)


def test_velocity_shortens_the_tangent_height(tmp_path):
    keys = [(0, 0, CUBIC | USER | WEIGHTED | VELOCITY, 2.0, 0, packed(0.5, 1 / 3), packed(0.25, 0)),
            (1, 1, CUBIC | USER, 0, 0, DEFAULT, 0)]
    doc = Doc()
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve(doc, keys, "binary")})
    first = anim_prop(dump_bytes(doc.binary(), tmp_path), "n", "Lcl Translation")["curves"][0][0]
    assert first[5:] == pytest.approx([0.5, 0.5], rel=1e-4)  # slope 2 over (1 - 0.25 / 0.5) of dx


def test_keys_at_one_time_make_a_step_with_finite_tangents(tmp_path):
    keys = [(0, 0, LINEAR, 0, 0, DEFAULT, 0), (1, 1, LINEAR, 0, 0, DEFAULT, 0), (1, 5, LINEAR, 0, 0, DEFAULT, 0),
            (2, 5, CUBIC | AUTO | VELOCITY | WEIGHTED, 0, 0, 0, packed(0.5, 0.5))]
    doc = Doc()
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve(doc, keys, "binary")})
    got = anim_prop(dump_bytes(doc.binary(), tmp_path), "n", "Lcl Translation")["curves"][0]
    assert all(isinstance(x, (int, float)) and math.isfinite(x) for key in got for x in key)
    assert got[1][5:] == [0, 0] and got[2][3:5] == [0, 0]  # the zero-length span


def test_layers_drive_properties_and_are_weighted(tmp_path):
    doc = Doc()
    target = model(doc, "n")
    animated(doc, target, "Lcl Rotation", {"d|Y": curve(doc, [(0, 1, CUBIC | AUTO, 0, 0, DEFAULT, 0)], "binary")})
    scene = dump_bytes(doc.binary(), tmp_path)
    assert scene["anim_stacks"][0]["layers"] == ["BaseLayer"]
    assert (scene["anim_stacks"][0]["time_begin"], scene["anim_stacks"][0]["time_end"]) == (0, 2)
    assert anim_prop(scene, "n", "Lcl Rotation")["curves"][0] is None
    assert anim_prop(scene, "n", "Lcl Rotation")["curves"][1] == [[0, 1, 3, 0, 0, 0, 0]]


# ---------------------------------------------------------------------------
# FBX 6.x takes


def take_document(form):
    def key(seconds, value, *rest):
        return (Typed("L", round(seconds * KTIME)), float(value), *rest)

    box = model_6x("Box", "Mesh", [property_6x("Lcl Translation", "Lcl Translation", 1.0, 2.0, 3.0)])
    cam = model_6x("Eye", "Camera", [property_6x("FocalLength", "Number", 20.0)])
    walk = Node("Take", ["Walk"], [
        Node("FileName", ["Walk.tak"]),
        Node("LocalTime", [Typed("L", 0), Typed("L", 2 * KTIME)]),
        Node("Model", ["Model::Box"], [
            Node("Version", [1.1]),
            channel("Transform", children=[
                channel("T", children=[
                    channel("X", default=1, keys=[key(0, 1, letter("L")), key(1, 5, letter("C"), letter("n"))]),
                    channel("Y", default=2),
                    channel("Z", default=3, keys=[key(0, 3, letter("U"), letter("s"), 2.0, -1.0, letter("a"),
                                                      0.5, 0.25),
                                                  key(2, 4, letter("U"), letter("s"), 0.0, 0.0, letter("n"))]),
                ]),
            ]),
            channel("Visibility", default=1, keys=[key(0.5, 1, letter("C"), letter("s"))]),
        ]),
        Node("Model", ["Model::Gone"], [channel("Visibility", default=1)]),  # names no object: skipped
    ])
    tree = document_6x([box, cam], [("Model::Box", "Model::Scene")], [walk])
    return write_binary(tree, version=6100) if form == "binary" else write_ascii(tree, version=6100)


@pytest.mark.parametrize("form", FORMS)
def test_takes_become_stacks(tmp_path, form):
    scene = dump_bytes(take_document(form), tmp_path)
    counts = scene["element_counts"]
    # Box and Eye, each with its attribute split off; one stack and layer; two values, three curves.
    assert counts == {"1": 3, "2": 1, "4": 1, "29": 1, "30": 1, "31": 2, "32": 3}
    assert node(scene, "Eye")["attrib_type"] == 4 and node(scene, "Eye")["parent"] == ""
    assert scene["cameras"][0]["name"] == "Eye" and scene["cameras"][0]["focal_length_mm"] == 20
    assert scene["anim_stacks"] == [{"name": "Walk", "element_type": 29, "time_begin": 0, "time_end": 2,
                                     "layers": ["BaseLayer"]}]
    x, y, z = anim_prop(scene, "Box", "Lcl Translation")["curves"]
    assert y is None
    expected = {
        # linear to a constant-next key: straight, default weights
        "x": [[0, 1, 2, 0, 0, 1 / 3, 4 / 3], [1, 5, 1, 1 / 3, 4 / 3, 0, 0]],
        # cubic with slopes 2 and -1 and weights 0.5 and 0.25 over a span of 2
        "z": [[0, 3, 3, 0, 0, 1.0, 2.0], [2, 4, 3, 0.5, -0.5, 0, 0]],
        "visibility": [[0.5, 1, 0, 1 / 6, 0, 0, 0]],
    }
    got = {"x": x, "z": z, "visibility": anim_prop(scene, "Box", "Visibility")["curves"][0]}
    for name, keys in expected.items():
        assert len(got[name]) == len(keys)
        for row, want in zip(got[name], keys):
            assert row == pytest.approx(want, rel=2e-6, abs=1e-7), name


# ---------------------------------------------------------------------------
# Documents that parse but make no sound scene


def doc_with(fault):
    doc = Doc()
    a = model(doc, "a")
    b = model(doc, "b", parent=a)
    fault(doc, a, b)
    return doc.binary()


def bad_curve(**nodes):
    def fault(doc, a, b):
        children = [Node("KeyTime", [np.array([0, KTIME], dtype=np.int64)]),
                    Node("KeyValueFloat", [np.zeros(2, dtype=np.float32)]),
                    Node("KeyAttrFlags", [np.array([8], dtype=np.int32)]),
                    Node("KeyAttrDataFloat", [np.zeros(4, dtype=np.float32)]),
                    Node("KeyAttrRefCount", [np.array([2], dtype=np.int32)])]
        replaced = {n.name: n for n in children} | {k: Node(k, [v]) for k, v in nodes.items()}
        doc.add("AnimationCurve", "", "", None, list(replaced.values()))
    return fault


def line(points, indices):
    def fault(doc, a, b):
        doc.connect(doc.add("Geometry", "", "Line", None, [Node("Points", [np.array(points, dtype=float)]),
                                                        Node("PointsIndex", [np.array(indices, dtype=np.int32)])]),
                    a)
    return fault


def cluster(doc, a, b):
    skin = doc.add("Deformer", "", "Skin")
    piece = doc.add("Deformer", "", "Cluster", None, [Node("Indexes", [np.arange(3, dtype=np.int32)]),
                                                    Node("Weights", [np.ones(2)])])
    doc.connect(piece, skin)


FAULTS = {
    "cycle": (lambda doc, a, b: doc.connections.__setitem__(0, Node("C", ["OO", a, b])), "Cyclic node hierarchy"),
    "self connection": (lambda doc, a, b: doc.connect(b, b), "connects an object to itself"),
    "root as child": (lambda doc, a, b: doc.connections.append(Node("C", ["OO", 0, a])), "root node a child"),
    "unknown connection kind": (lambda doc, a, b: doc.connections.append(Node("C", ["XY", a, b])), "unknown kind"),
    "property connection without name": (lambda doc, a, b: doc.connections.append(Node("C", ["OP", a, b])),
                                         "without a property name"),
    "key values and times": (bad_curve(KeyValueFloat=np.zeros(3, dtype=np.float32)), "2 key times but 3 values"),
    "key reference counts": (bad_curve(KeyAttrRefCount=np.array([1], dtype=np.int32)), "reference counts cover"),
    "key attributes": (bad_curve(KeyAttrRefCount=np.array([1, 1], dtype=np.int32)), "fewer key attributes"),
    "line point index": (line([0, 0, 0, 1, 1, 1], [0, 1, -3]), "point index 2 of line"),
    "line points": (line([0, 0, 0, 1], [0]), "not whole 3-vectors"),
    "skin weights": (cluster, "3 vertex indices but 2 weights"),
}


@pytest.mark.parametrize("fault", sorted(FAULTS))
def test_unsound_documents_fail_with_the_reason(tmp_path, fault):
    make, message = FAULTS[fault]
    scene = dump_bytes(doc_with(make), tmp_path)
    assert message in scene.get("error", "loaded")


def test_take_key_count_must_match(tmp_path):
    walk = Node("Take", ["Walk"], [Node("Model", ["Model::Box"], [
        channel("Visibility", keys=[(Typed("L", 0), 1.0, letter("L"))])])])
    walk.children[0].children[0].children[2] = Node("KeyCount", [2])
    tree = document_6x([model_6x("Box", "Null")], [], [walk])
    assert "counts 2 keys but lists 1" in dump_bytes(write_ascii(tree, version=6100), tmp_path)["error"]


def test_scene_memory_counts_against_the_limit(tmp_path):
    doc = Doc()
    for i in range(3000):
        doc.add("Model", f"n{i}", "Null")
    path = tmp_path / "many.fbx"
    path.write_bytes(doc.binary())
    # The document needs about a megabyte; 3000 node records need over three.
    from scene_dump import dump_file
    assert "error" not in dump_file(path, max_memory=8 << 20)
    assert "the scene needs more than" in dump_file(path, max_memory=5 << 19)["error"]
