"""Node matrices (local, world, geometry), the scene's and a stack's world
matrices, and axis and unit conversion at load, on generated files."""

import numpy as np
import pytest

import orvex
from scene.fbx_scenes import KTIME, Doc, curve, model

LINEAR = 0x4


def rotation(degrees):
    """Euler angles in degrees, X applied first (FBX order XYZ): Rz @ Ry @ Rx."""
    x, y, z = np.radians(degrees)
    rx = np.array([[1, 0, 0], [0, np.cos(x), -np.sin(x)], [0, np.sin(x), np.cos(x)]])
    ry = np.array([[np.cos(y), 0, np.sin(y)], [0, 1, 0], [-np.sin(y), 0, np.cos(y)]])
    rz = np.array([[np.cos(z), -np.sin(z), 0], [np.sin(z), np.cos(z), 0], [0, 0, 1]])
    return rz @ ry @ rx


def trs(t=(0, 0, 0), r=(0, 0, 0), s=(1, 1, 1)):
    m = np.eye(4)
    m[:3, :3] = rotation(r) @ np.diag(s)
    m[:3, 3] = t
    return m


def quat_matrix(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def sample_matrix(sample):
    """T * R * S of an evaluated TransformSample."""
    t, q, s = (np.array(list(v), float) for v in sample)
    m = np.eye(4)
    m[:3, :3] = quat_matrix(q) @ np.diag(s)
    m[:3, 3] = t
    return m


def child_world(mode, parent_world, parent_scale, t, linear):
    """A child's world matrix under a parent (itself under the root), written as each
    mode is defined: 0 the plain product; 1 the parent's scale per axis after the
    child's rotation; 2 the parent's own scale taken back out (scale compensation).
    `linear` is the child's rotation times its scale."""
    local = np.eye(4)
    local[:3, :3], local[:3, 3] = linear, t
    if mode == 0:
        return parent_world @ local
    compensate = np.diag([*(1 / np.asarray(parent_scale, float)), 1])
    if mode == 2:
        return parent_world @ trs(t) @ compensate @ np.linalg.inv(trs(t)) @ local
    world = np.eye(4)
    world[:3, :3] = (parent_world @ compensate)[:3, :3] @ linear @ np.diag(parent_scale)
    world[:3, 3] = (parent_world @ [*t, 1])[:3]
    return world


PARENT = dict(t=(1.0, 2.0, 3.0), r=(0.0, 0.0, 30.0), s=(2.0, 1.0, 0.5))
CHILD = dict(t=(4.0, -1.0, 2.0), r=(45.0, 10.0, 0.0), s=(1.0, 3.0, 1.0))


def chain(mode, form="binary", animate=False):
    """root > parent (non-uniform scale) > child (InheritType `mode`) > tip (normal)."""
    doc = Doc()
    props = lambda p, extra=None: {"Lcl Translation": p["t"], "Lcl Rotation": p["r"], "Lcl Scaling": p["s"],
                                   **(extra or {})}
    parent = model(doc, "parent", props(PARENT))
    child = model(doc, "child", props(CHILD, {"InheritType": mode}), parent)
    model(doc, "tip", {"Lcl Translation": (0.0, 5.0, 0.0)}, child)
    if animate:  # the parent's X scale grows, the child turns about Y
        stack = doc.add("AnimationStack", "Take 001", "", {"LocalStart": 0, "LocalStop": 2 * KTIME})
        layer = doc.add("AnimationLayer", "BaseLayer", "")
        doc.connect(layer, stack)
        for target, prop, defaults, keys in [
            (parent, "Lcl Scaling", PARENT["s"], [(0.0, 0.5), (2.0, 3.0)]),
            (child, "Lcl Rotation", CHILD["r"], [(0.0, 0.0), (2.0, 270.0)]),
        ]:
            value = doc.add("AnimationCurveNode", prop[4], "", dict(zip(("d|X", "d|Y", "d|Z"), defaults)))
            doc.connect(value, layer)
            doc.connect(value, target, prop)
            driven = "d|X" if prop == "Lcl Scaling" else "d|Y"
            doc.connect(curve(doc, [(t, v, LINEAR, 0, 0, 0, 0) for t, v in keys], form), value, driven)
    return doc.write(form)


@pytest.mark.parametrize("mode", [0, 1, 2], ids=["RrSs", "RSrs", "Rrs"])
def test_inheritance_modes_at_rest(mode):
    scene = orvex.load_bytes(chain(mode))
    parent, child, tip = (scene.find_node(n) for n in ("parent", "child", "tip"))
    parent_world = trs(**PARENT)
    local = trs(**CHILD)
    expected = child_world(mode, parent_world, PARENT["s"], CHILD["t"], local[:3, :3])
    assert np.allclose(parent.world_matrix, parent_world, atol=1e-12)
    assert np.allclose(child.local_matrix, trs(**CHILD), atol=1e-12)
    assert np.allclose(child.world_matrix, expected, atol=1e-12)
    assert np.allclose(tip.world_matrix, expected @ trs((0, 5, 0)), atol=1e-12)
    if mode == 1:  # no shear: the world axes stay perpendicular
        axes = child.world_matrix[:3, :3]
        gram = axes.T @ axes
        assert np.allclose(gram, np.diag(np.diag(gram)), atol=1e-12)
    everything = scene.world_matrices()
    assert everything.shape == (len(scene.nodes), 4, 4) and everything.dtype == np.float64
    assert np.array_equal(everything, np.stack([n.world_matrix for n in scene.nodes]))


def test_matrix_arrays_are_read_only_copies():
    scene = orvex.load_bytes(chain(0))
    node = scene.find_node("child")
    for array in (node.local_matrix, node.world_matrix, node.geometry_matrix, scene.world_matrices()):
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[..., 0, 0] = 1.0
    world = node.world_matrix
    scene.close()
    assert world[3, 3] == 1.0  # a copy: still readable after close()


def test_geometry_matrix_applies_to_the_attribute_only():
    doc = Doc()
    node = model(doc, "shape", {"Lcl Translation": (1.0, 0.0, 0.0), "GeometricTranslation": (0.0, 2.0, 0.0),
                                "GeometricRotation": (0.0, 90.0, 0.0), "GeometricScaling": (3.0, 3.0, 3.0)})
    model(doc, "child", {"Lcl Translation": (0.0, 0.0, 1.0)}, node)
    scene = orvex.load_bytes(doc.binary())
    shape, child = scene.find_node("shape"), scene.find_node("child")
    assert np.allclose(shape.geometry_matrix, trs((0, 2, 0), (0, 90, 0), (3, 3, 3)), atol=1e-12)
    assert np.allclose(child.world_matrix, trs((1, 0, 1)), atol=1e-12)
    assert np.array_equal(child.geometry_matrix, np.eye(4))
    assert np.array_equal(scene.root_node.local_matrix, np.eye(4))


@pytest.mark.parametrize("mode", [0, 1, 2], ids=["RrSs", "RSrs", "Rrs"])
@pytest.mark.parametrize("form", ["binary", "ascii"])
def test_stack_world_matrices_compose_evaluate_transform(mode, form):
    scene = orvex.load_bytes(chain(mode, form, animate=True))
    stack = scene.anim_stacks[0]
    times = [1.5, 0.0, 0.25, 2.0, 3.0, 0.25, -1.0]  # unsorted, repeated, outside the keys
    worlds = stack.world_matrices(times)
    assert worlds.shape == (len(times), len(scene.nodes), 4, 4) and not worlds.flags.writeable
    ids = {n.name: n.typed_id for n in scene.nodes}
    for i, time in enumerate(times):
        parent = stack.evaluate_transform(scene.find_node("parent"), time)
        child = stack.evaluate_transform(scene.find_node("child"), time)
        parent_world = sample_matrix(parent)
        local = sample_matrix(child)
        expected = child_world(mode, parent_world, list(parent.scale), list(child.translation), local[:3, :3])
        assert np.allclose(worlds[i, ids["parent"]], parent_world, atol=1e-9)
        assert np.allclose(worlds[i, ids["child"]], expected, atol=1e-9), (time, mode)
        assert np.array_equal(worlds[i], scene.world_matrices(stack, time))
    # The default stack serves a time without a stack.
    assert np.array_equal(scene.world_matrices(time=0.25), worlds[2])


def backward_keys():
    """A node turned by a curve whose keys go back in time halfway (kept as stored)."""
    doc = Doc()
    node = model(doc, "node", {"Lcl Translation": (1.0, 0.0, 0.0)})
    model(doc, "tip", {"Lcl Translation": (0.0, 2.0, 0.0)}, node)
    stack = doc.add("AnimationStack", "Take 001", "", {"LocalStart": 0, "LocalStop": 3 * KTIME})
    layer = doc.add("AnimationLayer", "BaseLayer", "")
    doc.connect(layer, stack)
    value = doc.add("AnimationCurveNode", "R", "", {"d|X": 0.0, "d|Y": 0.0, "d|Z": 0.0})
    doc.connect(value, layer)
    doc.connect(value, node, "Lcl Rotation")
    keys = [(t, 9.0 * t) for t in np.linspace(0.0, 3.0, 31)]
    keys.insert(20, (0.55, -40.0))  # where a time lands depends on where the search starts
    doc.connect(curve(doc, [(t, v, LINEAR, 0, 0, 0, 0) for t, v in keys], "binary"), value, "d|Z")
    return doc.write("binary")


@pytest.mark.parametrize("data", [lambda: chain(1, animate=True), backward_keys], ids=["chain", "backward_keys"])
def test_many_times_at_once_match_each_time_alone(data):
    # Enough times that the sweep is split over threads: every time's matrices
    # are those of that time alone, whatever order the times come in.
    scene = orvex.load_bytes(data())
    stack = scene.anim_stacks[0]
    times = np.random.default_rng(5).permutation(np.linspace(-0.5, 3.5, 60_001))
    worlds = stack.world_matrices(times)
    for i in [*range(0, len(times), 2_000), len(times) - 1]:
        assert np.array_equal(worlds[i], scene.world_matrices(stack, times[i])), times[i]
    ordered = np.argsort(times, kind="stable")
    assert np.array_equal(stack.world_matrices(times[ordered]), worlds[ordered])


def test_world_matrices_of_no_times_and_bad_arguments():
    scene = orvex.load_bytes(chain(0, animate=True))
    other = orvex.load_bytes(chain(0, animate=True))
    stack = scene.anim_stacks[0]
    assert stack.world_matrices([]).shape == (0, len(scene.nodes), 4, 4)
    assert stack.world_matrices(np.float32([0.5])).shape == (1, len(scene.nodes), 4, 4)
    for times, error in [([[0.0]], ValueError), (0.5, ValueError), ([float("nan")], ValueError),
                         ([0.0, float("inf")], ValueError), (["x"], TypeError), (None, TypeError)]:
        with pytest.raises(error):
            stack.world_matrices(times)
    with pytest.raises(TypeError, match="needs a time"):
        scene.world_matrices(stack)
    with pytest.raises(ValueError, match="another scene"):
        scene.world_matrices(other.anim_stacks[0], 0.0)
    with pytest.raises(TypeError):
        scene.world_matrices(scene.nodes[1], 0.0)
    with pytest.raises(ValueError):
        scene.world_matrices(None, float("nan"))


# --- axis and unit conversion ------------------------------------------------------

# 3ds Max's system: Z up, -Y front, X to the side; centimetres.
Z_UP_CM = {"UpAxis": 2, "UpAxisSign": 1, "FrontAxis": 1, "FrontAxisSign": -1, "CoordAxis": 0,
           "CoordAxisSign": 1, "UnitScaleFactor": 1.0}


def z_up_file():
    doc = Doc(global_settings=Z_UP_CM)
    top = model(doc, "top", {"Lcl Translation": (0.0, 0.0, 100.0)})          # 1 m up
    model(doc, "ahead", {"Lcl Translation": (0.0, -200.0, 0.0), "InheritType": 2}, top)  # 2 m to the front
    return doc.binary()


def test_z_up_centimetres_to_y_up_metres():
    plain = orvex.load_bytes(z_up_file())
    scene = orvex.load_bytes(z_up_file(), up_axis="+Y", front_axis="+Z", unit_meters=1.0)
    top, ahead = scene.find_node("top"), scene.find_node("ahead")
    assert np.allclose(top.world_matrix[:3, 3], [0, 1, 0], atol=1e-12)
    assert np.allclose(ahead.world_matrix[:3, 3], [0, 1, 2], atol=1e-12)
    # Sizes shrink with the unit, whatever the node's inheritance mode.
    assert np.allclose(np.linalg.norm(ahead.world_matrix[:3, :3], axis=0), 0.01)
    # The root carries the conversion; the children keep their stored transforms.
    conversion = scene.root_node.local_matrix
    assert np.allclose(conversion @ [0, 0, 1, 0], [0, 0.01, 0, 0]) and np.allclose(conversion @ [0, -1, 0, 0], [0, 0, 0.01, 0])
    assert np.array_equal(top.local_matrix, plain.find_node("top").local_matrix)
    assert np.allclose(scene.world_matrices(), conversion @ plain.world_matrices(), atol=1e-12)
    t, r, s = scene.root_node.local_transform.translation, scene.root_node.local_transform.rotation, \
        scene.root_node.local_transform.scale
    assert np.allclose(sample_matrix((t, r, s)), conversion, atol=1e-12)

    meta, before = scene.metadata, plain.metadata
    assert (meta.up_axis, meta.front_axis, meta.unit_scale) == ("+Z", "-Y", 1.0)
    assert (meta.target_up_axis, meta.target_front_axis, meta.target_coord_axis, meta.target_unit_meters) == \
        ("+Y", "+Z", "+X", 1.0)
    assert before.target_up_axis is None and before.target_unit_meters is None
    assert tuple(before)[:16] == tuple(meta)[:16]


@pytest.mark.parametrize("options, position, scale", [
    ({"unit_meters": 0.01}, [0, 100, 200], 1.0),                 # defaults +Y up, +Z front; centimetres
    ({"up_axis": "+Z", "front_axis": "-Y"}, [0, -2, 1], 0.01),     # the file's own axes, in metres
    ({"up_axis": "-x", "front_axis": "+y"}, [-1, 2, 0], 0.01),    # side = up x front = -Z
])
def test_conversion_keywords(options, position, scale):
    node = orvex.load_bytes(z_up_file(), **options).find_node("ahead")
    assert np.allclose(node.world_matrix[:3, 3], position, atol=1e-12)
    assert np.isclose(np.linalg.det(node.world_matrix[:3, :3]), scale ** 3)


def test_conversion_from_a_file(tmp_path):
    path = tmp_path / "z_up.fbx"
    path.write_bytes(z_up_file())
    node = orvex.load_file(path, up_axis="+Y").find_node("top")
    assert np.allclose(node.world_matrix[:3, 3], [0, 1, 0])


@pytest.mark.parametrize("options, error", [
    ({"up_axis": "+Y", "front_axis": "-Y"}, ValueError),
    ({"up_axis": "+Z"}, ValueError),               # front stays +Z
    ({"up_axis": "Y"}, ValueError),
    ({"up_axis": "+W"}, ValueError),
    ({"front_axis": "+Z "}, ValueError),
    ({"up_axis": 1}, TypeError),
    ({"unit_meters": 0.0}, ValueError),
    ({"unit_meters": float("inf")}, ValueError),
    ({"unit_meters": "1"}, TypeError),
    ({"up_axiz": "+Y"}, TypeError),
])
def test_bad_conversion_keywords(options, error):
    with pytest.raises(error):
        orvex.load_bytes(z_up_file(), **options)
