"""Scene.bake_anim and BakedAnim / BakedNode: key lists sampled from a stack,
their flags, key reduction, element properties, and lifetime."""

import gc
import math
import os

import numpy as np
import pytest

import orvex.core.vectra as vectra
from anim_scenes import (ADDITIVE, CONSTANT, CONSTANT_NEXT, CUBIC, LINEAR, OVERRIDE, AnimScene, euler_quat,
                         interpolate, same_rotation, values)
from orvex.animation.baked import KEYFRAME, STEP_BEGIN, STEP_END, BakedAnim, BakedNode


def scene_with_everything():
    """A cube with cubic translation, a rotation through 180 degrees, stepped
    scale, and an animated custom property on a second node."""
    s = AnimScene(end=2.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {
        "X": s.curve([(0, 0, CUBIC, 20, 0), (0.7, 3, CUBIC, 0, -5), (2, 1, CUBIC, 0, 0)]),
        "Y": s.curve([(0, 0, LINEAR), (2, 4, LINEAR)]),
    })
    s.animate(s.base, box, "Lcl Rotation", {"Z": s.curve([(0, 150, LINEAR), (2, 210, LINEAR)])})
    s.animate(s.base, box, "Lcl Scaling", {"X": s.curve([(0, 1, CONSTANT), (1, 2, CONSTANT_NEXT), (1.5, 3, LINEAR)])},
              defaults={"Y": 1, "Z": 1})
    lamp = s.node("lamp")
    s.animate(s.base, lamp, "Visibility", {"X": s.curve([(0, 1, CONSTANT), (0.5, 0, CONSTANT)])})
    s.node("still")
    return s.load()


def test_baked_lists_reach_numpy_in_their_dtypes():
    scene = scene_with_everything()
    baked = scene.bake_anim()
    assert type(baked) is BakedAnim
    assert (baked.time_begin, baked.time_end, baked.sample_rate, baked.tolerance) == (0.0, 2.0, 30.0, 1e-6)
    assert [n.name for n in baked.nodes] == ["box"]  # nodes whose transform is animated
    node = baked.find_node("box")
    assert type(node) is BakedNode and repr(node) == "<BakedNode name='box'>"
    assert node.typed_id == 1 and scene.nodes[node.typed_id].name == "box" and baked.find_node("still") is None
    assert node.translation_keys.dtype == vectra.baked_vec3_dtype
    assert node.rotation_keys.dtype == vectra.baked_quat_dtype and node.scale_keys.dtype == vectra.baked_vec3_dtype
    assert node.translation_keys is not node.translation_keys  # a fresh copy each time
    assert (node.constant_translation, node.constant_rotation, node.constant_scale) == (False, False, False)


def test_unreduced_keys_are_the_evaluated_transform_on_the_grid_and_at_every_key():
    scene = scene_with_everything()
    stack, box = scene.anim_stacks[0], scene.find_node("box")
    node = scene.bake_anim(key_reduction=False, sample_rate=10).find_node("box")
    t = node.translation_keys
    grid = np.arange(21) / 10
    assert set(np.round(grid, 12)) <= set(np.round(t["time"], 12))
    assert {0.7} <= set(t["time"])  # a key off the grid, exactly
    for key, quat in zip(t, node.rotation_keys):
        sample = stack.evaluate_transform(box, key["time"])
        if not key["flags"] & (STEP_BEGIN | STEP_END):
            assert np.allclose(list(key["value"]), list(sample.translation), atol=1e-12)
            assert same_rotation(list(quat["value"]), sample.rotation)
    keyframes = t["time"][t["flags"] & KEYFRAME != 0]
    assert list(keyframes) == [0.0, 0.7, 2.0]


@pytest.mark.parametrize("reduction", [False, True])
def test_lists_nothing_animates_hold_the_static_value(reduction):
    s = AnimScene(end=2.0)
    arm = s.node("arm", rotation=(10.0, 20.0, 30.0), scale=(1.0, 2.0, 3.0))
    s.animate(s.base, arm, "Lcl Translation", {"X": s.curve([(0, 0, CUBIC, 20, 0), (0.7, 3, CUBIC, 0, -5), (2, 1, CUBIC, 0, 0)])})
    scene = s.load()
    node = scene.bake_anim(key_reduction=reduction, sample_rate=10).find_node("arm")
    t, r, sc = node.translation_keys, node.rotation_keys, node.scale_keys
    rest = scene.anim_stacks[0].evaluate_transform(scene.find_node("arm"), 0.0)
    times = [0.0, 2.0] if reduction else list(t["time"])
    assert list(r["time"]) == times and list(sc["time"]) == times
    assert not r["flags"].any() and not sc["flags"].any()
    assert np.array_equal(values(r), np.tile(list(rest.rotation), (len(times), 1)))
    assert np.array_equal(values(sc), np.tile([1.0, 2.0, 3.0], (len(times), 1)))
    assert node.constant_rotation and node.constant_scale and not node.constant_translation


@pytest.mark.parametrize("layer", [None, ("over", 40.0, OVERRIDE), ("add", 100.0, ADDITIVE)])
def test_a_node_moved_by_its_translation_alone_bakes_its_evaluated_transform_exactly(layer):
    s = AnimScene(end=2.0)
    arm = s.node("arm", translation=(1, 2, 3), rotation=(10, 20, 30), scale=(1, 2, 3), props={
        "RotationOffset": (0.5, 0, -1), "RotationPivot": (1, 2, 3), "ScalingOffset": (0, 1, 0),
        "ScalingPivot": (-1, 0, 2), "PreRotation": (0, 0, 45), "PostRotation": (5, 0, 0)})
    s.animate(s.layer(layer[0], weight=layer[1], blend_mode=layer[2]) if layer else s.base, arm, "Lcl Translation", {"X": s.curve([(0, -1, CUBIC, 20, 0), (2, 1, CUBIC, 0, 0)]),
                                               "Y": s.curve([(0, 0, CONSTANT), (1, 2, LINEAR), (2, -0.0, LINEAR)])})
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("arm")
    baked = scene.bake_anim(key_reduction=False, sample_rate=10).find_node("arm")
    keys = baked.translation_keys
    assert any(keys["flags"] & STEP_BEGIN)
    for key in keys[keys["flags"] & (STEP_BEGIN | STEP_END) == 0]:  # not a limit from one side
        want = np.array(list(stack.evaluate_transform(node, key["time"]).translation))
        assert np.array(list(key["value"])).tobytes() == want.tobytes(), key  # bit for bit
    rest = stack.evaluate_transform(node, 0.0)
    assert np.array_equal(values(baked.rotation_keys)[-1], list(rest.rotation))
    assert np.array_equal(values(baked.scale_keys)[-1], list(rest.scale))


def test_rotations_take_the_shortest_path():
    node = scene_with_everything().bake_anim(key_reduction=False).find_node("box")
    q = values(node.rotation_keys)
    assert np.all(np.einsum("ij,ij->i", q[1:], q[:-1]) > 0)  # neighbours less than 180 degrees apart
    assert same_rotation(q[len(q) // 2], euler_quat((0, 0, 180)))
    assert np.allclose(np.linalg.norm(q, axis=1), 1)


def test_jumps_are_two_keys_at_one_time():
    node = scene_with_everything().bake_anim(key_reduction=False).find_node("box")
    s = node.scale_keys
    jumps = [(k["time"], k["value"]["x"], k["flags"]) for k in s if k["flags"] & (STEP_BEGIN | STEP_END)]
    assert jumps == [
        (1.0, 1.0, STEP_BEGIN),                   # constant up to the key...
        (1.0, 2.0, STEP_END | STEP_BEGIN | KEYFRAME),  # the key, then constant-next...
        (1.0, 3.0, STEP_END),                     # ...takes the next key's value at once
    ]
    assert interpolate(s, 0.99)[0] == 1.0 and interpolate(s, 1.0)[0] == 2.0 and interpolate(s, 1.2)[0] == 3.0


def test_reduction_keeps_within_tolerance_and_keeps_keyframes_and_jumps():
    scene = scene_with_everything()
    full = scene.bake_anim(key_reduction=False, sample_rate=60).find_node("box")
    for tolerance in (1e-6, 1e-3, 0.1):
        reduced = scene.bake_anim(sample_rate=60, tolerance=tolerance).find_node("box")
        for name in ("translation_keys", "rotation_keys", "scale_keys"):
            before, after = getattr(full, name), getattr(reduced, name)
            assert len(after) <= len(before)
            kept = before[before["flags"] != 0]
            assert all(k in after for k in kept)  # keyframes and jumps stay, exactly
            for key in before[before["flags"] == 0]:
                got, want = interpolate(after, key["time"]), values(before[before["time"] == key["time"]])[0]
                error = min(np.abs(got - want).max(), np.abs(got + want).max())
                assert error <= tolerance + 1e-12, (name, tolerance, key)
    # A straight line needs only its ends.
    y = scene.bake_anim(sample_rate=60).find_node("box").translation_keys["value"]["y"]
    assert len(scene.bake_anim(sample_rate=60, tolerance=0.1).find_node("box").translation_keys) < len(y)


def test_constant_lists_and_element_properties():
    s = AnimScene()
    box = s.node("box", translation=(1, 2, 3))
    s.animate(s.base, box, "Lcl Translation", {"X": s.curve([(0, 1, LINEAR), (2, 1, LINEAR)])},
              defaults={"Y": 2, "Z": 3})
    s.animate(s.base, box, "Visibility", {"X": s.curve([(0, 1, CONSTANT), (3, 0, CONSTANT)])})
    top = s.layer("top", blend_mode=OVERRIDE)
    s.animate(top, top, "Weight", {"Weight": s.curve([(0, 0, LINEAR), (4, 100, LINEAR)])})
    baked = s.load().bake_anim()
    node = baked.nodes[0]
    assert (node.constant_translation, node.constant_rotation, node.constant_scale) == (True, True, True)
    assert len(node.translation_keys) == 3  # ends and the keyframe at 2 s
    props = {(p.element_name, p.prop_name): p for p in baked.props}
    assert list(props) == [("box", "Visibility"), ("top", "Weight")]
    visibility = props["box", "Visibility"]
    assert visibility.element_id == node.element_id and not visibility.constant
    assert [(k["time"], k["value"]["x"], k["flags"]) for k in visibility.keys] == [
        (0.0, 1.0, KEYFRAME), (3.0, 1.0, STEP_BEGIN), (3.0, 0.0, STEP_END | KEYFRAME), (4.0, 0.0, 0)]
    weight = props["top", "Weight"].keys
    assert list(weight["time"]) == [0.0, 4.0] and list(weight["value"]["x"]) == [0.0, 100.0]


def test_stack_choice_span_and_argument_errors():
    s = AnimScene(end=2.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {"X": s.curve([(0, 0, LINEAR), (2, 2, LINEAR)])})
    other_stack, other_layer = s.w.anim_stack("Second", 5.0, 5.0)  # an empty span: the keys' span
    s.animate(other_layer, box, "Lcl Translation", {"X": s.curve([(1, 7, LINEAR), (3, 9, LINEAR)])})
    scene, elsewhere = s.load(), s.load()
    second = scene.anim_stacks[1]
    baked = scene.bake_anim(second, sample_rate=1.0)
    assert (baked.time_begin, baked.time_end) == (1.0, 3.0)
    assert list(baked.nodes[0].translation_keys["value"]["x"]) == [7.0, 9.0]
    assert scene.bake_anim(sample_rate=1.0, key_reduction=0).nodes[0].translation_keys["time"].tolist() == [0, 1, 2]
    with pytest.raises(ValueError, match="belongs to another scene"):
        elsewhere.bake_anim(second)
    with pytest.raises(TypeError, match="must be AnimStack or None"):
        scene.bake_anim(box)
    for bad in ({"sample_rate": 0}, {"sample_rate": float("inf")}, {"tolerance": -1}, {"sample_rate": 1e12}):
        with pytest.raises(ValueError):
            scene.bake_anim(**bad)
    with pytest.raises(TypeError, match="unexpected keyword argument 'rate'"):
        scene.bake_anim(rate=1)
    with pytest.raises(TypeError, match="at most 4 positional arguments"):
        scene.bake_anim(None, 1, True, 0.1, 5)


def test_baked_data_outlive_the_scene_and_close_on_their_own():
    scene = scene_with_everything()
    baked = scene.bake_anim()
    nodes, node = baked.nodes, baked.nodes[0]
    expected = node.translation_keys
    scene.close()
    del scene
    gc.collect()
    assert np.array_equal(node.translation_keys, expected)  # independent of the scene
    with baked:
        assert len(baked.props) == 1
    assert len(nodes) == 0  # lists read as empty once closed
    for obj, attr in ((baked, "nodes"), (node, "scale_keys"), (node, "name")):
        if attr == "name":
            assert node.name == "None"
            continue
        with pytest.raises(ReferenceError, match="object is not bound to a scene record"):
            getattr(obj, attr)
    assert expected["time"][0] == 0.0  # arrays taken before stay valid
    baked.close()  # twice: nothing


def long_scene():
    """Ten seconds baked at 12 kHz (120 001 samples per list): cubic keys, a
    cluster of steps and keys sharing times around the middle, a rotation
    through two turns keyed only at its ends, stepped scale, a repeating
    curve and an animated property."""
    s = AnimScene(end=10.0)
    box = s.node("box", rotation=(0.0, 30.0, 0.0))
    cubic = [(t / 10, math.sin(t / 7), CUBIC, 0.5, -0.5) for t in range(49)]
    steps = [(4.99 + i / 1000, (-1) ** i * i, CONSTANT if i % 3 else CONSTANT_NEXT) for i in range(21)]
    s.animate(s.base, box, "Lcl Translation", {
        "X": s.curve([*cubic, *steps, (5.02, 1.0, LINEAR), (5.02, 2.0, LINEAR), (10, -3, LINEAR)]),
        "Y": s.curve([(0, 0, LINEAR), (10, 1, LINEAR)]),
        "Z": s.curve([(0, 2, LINEAR), (10, -1, LINEAR)]),  # keyed with Y
    })
    s.animate(s.base, box, "Lcl Rotation", {"Z": s.curve([(0, 0, LINEAR), (10, 720, LINEAR)])})
    s.animate(s.base, box, "Lcl Scaling", {"Y": s.curve([(0, 1, CONSTANT), (5.0, 2, CONSTANT), (9, 3, LINEAR)])},
              defaults={"X": 1, "Z": 1})
    swing = s.node("swing")
    s.animate(s.base, swing, "Lcl Translation", {"Z": s.curve([(0, 0, CUBIC, 3, 3), (0.5, 1, CUBIC, 0, 0),
                                                                 (1, 0, LINEAR)], post=("R", -1))})
    s.animate(s.base, swing, "Visibility", {"X": s.curve([(0, 1, CONSTANT), (5.0, 0, LINEAR), (10, 1, LINEAR)])})
    return s.load()


def bits(keys) -> bytes:
    """Baked keys' times, values and flags, bit for bit."""
    return b"".join(keys[f].tobytes() for f in ("time", "flags")) + values(keys).tobytes()


def baked_lists(baked):
    """Every list of a baked animation, named, with its constant flag."""
    lists = {}
    for n in baked.nodes:
        for kind in ("translation", "rotation", "scale"):
            lists[n.name, kind] = (getattr(n, f"constant_{kind}"), getattr(n, f"{kind}_keys"))
    for p in baked.props:
        lists[p.element_name, p.prop_name] = (p.constant, p.keys)
    return lists


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two cores to bake a list in parts")
@pytest.mark.parametrize("options", [{}, {"key_reduction": False}, {"tolerance": 1e-3}])
def test_long_lists_baked_in_parts_are_what_one_sweep_gives(options):
    scene = long_scene()
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})  # one core: every list in one part
    try:
        one = baked_lists(scene.bake_anim(sample_rate=12_000, **options))
    finally:
        os.sched_setaffinity(0, cores)
    parts = baked_lists(scene.bake_anim(sample_rate=12_000, **options))
    assert list(parts) == list(one)
    for name, (constant, keys) in parts.items():
        assert constant == one[name][0] and len(keys) == len(one[name][1]), name
        assert bits(keys) == bits(one[name][1]), name
    translation, rotation = parts["box", "translation"][1], parts["box", "rotation"][1]
    if options.get("key_reduction") is False:
        assert len(translation) > 120_001  # every sample, and the steps' extra keys
    q = values(rotation)
    assert np.all(np.einsum("ij,ij->i", q[1:], q[:-1]) > 0)  # one shortest path across the parts


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 2,
                    reason="needs two cores to bake nodes side by side")
def test_nodes_baked_side_by_side_are_what_one_thread_gives():
    """Enough nodes to bake on every core: each node's lists, and the order of
    the nodes (still ones among them left out), are those of one thread."""
    s = AnimScene(end=4.0)
    for i in range(60):
        node = s.node(f"n{i}", translation=(i, 0, 0))
        if i % 7 == 3:
            continue  # nothing animates it
        keys = [(t / 2, math.sin(i + t), CUBIC if (i + t) % 3 else LINEAR) for t in range(9)]
        s.animate(s.base, node, "Lcl Translation", {"X": s.curve(keys)})
        if i % 2:
            s.animate(s.base, node, "Lcl Rotation", {"Y": s.curve([(0, i, LINEAR), (4, 10 * i, CONSTANT)])})
    scene = s.load()
    cores = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cores)})
    try:
        one = baked_lists(scene.bake_anim(sample_rate=24))
    finally:
        os.sched_setaffinity(0, cores)
    side_by_side = baked_lists(scene.bake_anim(sample_rate=24))
    assert list(side_by_side) == list(one)
    assert [name for name, kind in one if kind == "translation"] == [f"n{i}" for i in range(60) if i % 7 != 3]
    for name, (constant, keys) in side_by_side.items():
        assert constant == one[name][0] and bits(keys) == bits(one[name][1]), name
