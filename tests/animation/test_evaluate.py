"""AnimStack.evaluate_transform / evaluate_prop and the Scene's shortcuts, on
scenes written with the project's FBX writer: layers and their blending,
extrapolation as the file sets it, rotations through +-180 degrees,
constant keys."""

import gc

import numpy as np
import pytest

from anim_scenes import (ADD, ADDITIVE, BY_CHANNEL, BY_LAYER, CONSTANT, CONSTANT_NEXT, LINEAR, MULTIPLY, OVERRIDE,
                         OVERRIDE_PASSTHROUGH, AnimScene, euler_quat, quat_mul, same_rotation)
from orvex.animation.takeset import AnimStack, TransformSample
from orvex.core.vectra import QuatProperty, Vec3Property
from orvex.generated.elements import Node


def ramp(s, start, end, t0=0.0, t1=4.0):
    return s.curve([(t0, start, LINEAR), (t1, end, LINEAR)])


def single(s, value):
    return s.curve([(0.0, value, LINEAR)])


def test_result_is_a_transform_sample_of_vector_values():
    s = AnimScene()
    box = s.node("box", translation=(1, 2, 3), rotation=(0, 0, 90), scale=(2, 2, 2))
    s.animate(s.base, box, "Lcl Translation", {"X": ramp(s, 0, 10)}, defaults={"Y": 2, "Z": 3})
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    sample = stack.evaluate_transform(node, 1.0)
    assert type(sample) is TransformSample
    translation, rotation, scale = sample
    assert (type(translation), type(rotation), type(scale)) == (Vec3Property, QuatProperty, Vec3Property)
    assert sample.translation is translation and sample.scale is scale
    assert translation.as_tuple() == (2.5, 2.0, 3.0)  # the curve; Y and Z from the value's defaults
    assert same_rotation(rotation, euler_quat((0, 0, 90)))  # not animated: the node's own
    assert scale.as_tuple() == (2.0, 2.0, 2.0)
    # Keyword arguments, the default stack, and the static transform where nothing animates.
    assert scene.evaluate_transform(node=node, time=1.0).translation.as_tuple() == (2.5, 2.0, 3.0)
    root = stack.evaluate_transform(scene.root_node, 1.0)
    assert root.translation.as_tuple() == (0, 0, 0) and root.rotation.as_tuple() == (0, 0, 0, 1)


@pytest.mark.parametrize("blend_mode, weight, expected", [
    (ADDITIVE, 100, 5 + 4),
    (ADDITIVE, 50, 5 + 4 * 0.5),
    (ADDITIVE, 0, 5),
    (OVERRIDE, 100, 4),
    (OVERRIDE, 25, 5 + (4 - 5) * 0.25),
    (OVERRIDE_PASSTHROUGH, 25, 5 + (4 - 5) * 0.25),
])
def test_layer_blend_modes_and_weights(blend_mode, weight, expected):
    s = AnimScene()
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {"X": ramp(s, 0, 10)})
    top = s.layer("top", weight=weight, blend_mode=blend_mode)
    s.animate(top, box, "Lcl Translation", {"X": single(s, 4)})
    scene = s.load()
    x = scene.anim_stacks[0].evaluate_transform(scene.find_node("box"), 2.0).translation.x
    assert x == pytest.approx(expected, abs=1e-12)


def test_animated_layer_weight_and_layers_above_one_that_does_not_animate():
    s = AnimScene()
    box = s.node("box", translation=(1, 0, 0))
    middle = s.layer("middle", weight=0, blend_mode=ADDITIVE)
    s.animate(middle, box, "Lcl Translation", {"X": single(s, 8)})
    s.animate(middle, middle, "Weight", {"Weight": ramp(s, 0, 100)})  # 0 -> 100 % over the span
    top = s.layer("top", weight=50, blend_mode=OVERRIDE)
    s.animate(top, box, "Lcl Translation", {"Y": single(s, 6)})
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    # The bottom layer does not animate it: the node's own value (x 1), plus 8 at the middle
    # layer's weight; the top layer's value is (0, 6, 0) (the value's default where no curve).
    assert stack.evaluate_transform(node, 1.0).translation.as_tuple() == pytest.approx((1.5, 3.0, 0.0))
    assert stack.evaluate_transform(node, 3.0).translation.as_tuple() == pytest.approx((3.5, 3.0, 0.0))
    assert stack.evaluate_prop(scene.anim_layers[1], "Weight", 3.0) == pytest.approx(75.0)


def slerp(a, b, t):
    a, b = np.asarray(a), np.asarray(b)
    if a @ b < 0:
        b = -b
    angle = np.arccos(min(1.0, a @ b))
    return (np.sin((1 - t) * angle) * a + np.sin(t * angle) * b) / np.sin(angle)


@pytest.mark.parametrize("rotation_mode, blend_mode, expected", [
    (BY_LAYER, OVERRIDE, slerp(euler_quat((0, 0, 90)), euler_quat((90, 0, 0)), 0.5)),
    # additive by layer: the base rotation, then half of the layer's, composed
    (BY_LAYER, ADDITIVE, quat_mul(euler_quat((0, 0, 90)), euler_quat((45, 0, 0)))),
    (BY_CHANNEL, OVERRIDE, euler_quat((45, 0, 45))),
    (BY_CHANNEL, ADDITIVE, euler_quat((45, 0, 90))),
])
def test_rotation_accumulation(rotation_mode, blend_mode, expected):
    s = AnimScene()
    box = s.node("box")
    s.animate(s.base, box, "Lcl Rotation", {"Z": single(s, 90)})
    top = s.layer("top", weight=50, blend_mode=blend_mode, rotation_mode=rotation_mode)
    s.animate(top, box, "Lcl Rotation", {"X": single(s, 90)})
    scene = s.load()
    rotation = scene.anim_stacks[0].evaluate_transform(scene.find_node("box"), 1.0).rotation
    assert same_rotation(rotation, expected)


@pytest.mark.parametrize("scale_mode, blend_mode, weight, expected", [
    (MULTIPLY, ADDITIVE, 100, 6.0),
    (MULTIPLY, ADDITIVE, 50, 2 * 3 ** 0.5),
    (MULTIPLY, OVERRIDE, 50, 2 ** 0.5 * 3 ** 0.5),
    (ADD, ADDITIVE, 50, 2 + 3 * 0.5),
    (ADD, OVERRIDE, 50, 2.5),
])
def test_scale_accumulation(scale_mode, blend_mode, weight, expected):
    s = AnimScene()
    box = s.node("box")
    s.animate(s.base, box, "Lcl Scaling", {"X": single(s, 2)}, defaults={"Y": 1, "Z": 1})
    top = s.layer("top", weight=weight, blend_mode=blend_mode, scale_mode=scale_mode)
    s.animate(top, box, "Lcl Scaling", {"X": single(s, 3)}, defaults={"Y": 1, "Z": 1})
    scene = s.load()
    assert scene.anim_stacks[0].evaluate_transform(scene.find_node("box"), 1.0).scale.x == pytest.approx(expected)


def test_extrapolation_as_the_file_sets_it():
    s = AnimScene(end=10.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {
        "X": s.curve([(1, 0, LINEAR), (3, 10, LINEAR)], pre=("M", -1), post=("R", -1)),
        "Y": s.curve([(1, 0, LINEAR), (3, 10, LINEAR)], pre=("K", -1), post=("A", 2)),
        "Z": s.curve([(1, 0, LINEAR), (3, 10, LINEAR)]),  # constant both ways
    })
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    at = lambda t: stack.evaluate_transform(node, t).translation.as_tuple()
    assert at(0.0) == pytest.approx((5.0, -5.0, 0.0))   # mirrored; along the slope
    assert at(3.5) == pytest.approx((2.5, 12.5, 10.0))  # repeated; repeated with the change added
    assert at(8.0) == pytest.approx((5.0, 30.0, 10.0))  # two relative repetitions, then held
    assert at(9.0)[0] == pytest.approx(10.0)  # where two repetitions meet, the earlier one's end
    curve = scene.anim_layers[0].anim_props[0].curves[0]
    assert curve.evaluate(3.5) == 2.5


def test_rotation_through_180_degrees():
    s = AnimScene(end=2.0)
    box = s.node("box")
    s.animate(s.base, box, "Lcl Rotation", {"Z": ramp(s, 170, 190, 0, 2)})
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    for t, degrees in [(0.0, 170), (0.5, 175), (1.0, 180), (1.5, 185), (2.0, 190)]:
        assert same_rotation(stack.evaluate_transform(node, t).rotation, euler_quat((0, 0, degrees)))


def test_constant_keys():
    s = AnimScene()
    box = s.node("box")
    s.animate(s.base, box, "Lcl Translation", {
        "X": s.curve([(0, 0, CONSTANT_NEXT), (1, 5, CONSTANT), (2, 7, LINEAR)]),
    })
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    xs = [stack.evaluate_transform(node, t).translation.x for t in (0.0, 0.5, 1.0, 1.5, 2.0, 3.0)]
    assert xs == [0.0, 5.0, 5.0, 5.0, 7.0, 7.0]


def test_evaluate_prop():
    s = AnimScene()
    box = s.node("box", translation=(1, 2, 3))
    s.animate(s.base, box, "Visibility", {"X": s.curve([(0, 1, CONSTANT), (2, 0, CONSTANT)])})
    s.animate(s.base, box, "Lcl Translation", {"Y": ramp(s, 0, 4)}, defaults={"X": 1, "Z": 3})
    scene = s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    assert [stack.evaluate_prop(node, "Visibility", t) for t in (1.0, 3.0)] == [1.0, 0.0]
    translation = stack.evaluate_prop(node, "Lcl Translation", 2.0)
    assert type(translation) is Vec3Property and translation.as_tuple() == (1.0, 2.0, 3.0)
    # Not animated: the property's own value.
    assert stack.evaluate_prop(node, "Lcl Scaling", 2.0).as_tuple() == (1.0, 1.0, 1.0)
    assert stack.evaluate_prop(node, "InheritType", 2.0) == 1.0
    assert scene.evaluate_prop(node, "Visibility", 3.0) == 0.0
    with pytest.raises(KeyError, match="NoSuchProperty"):
        stack.evaluate_prop(node, "NoSuchProperty", 0.0)


def test_argument_errors_and_lifetime():
    s = AnimScene()
    s.node("box")
    scene, other = s.load(), s.load()
    stack, node = scene.anim_stacks[0], scene.find_node("box")
    with pytest.raises(TypeError, match=r"argument 'node' must be Node, not orvex.animation.takeset.AnimStack"):
        stack.evaluate_transform(stack, 0.0)
    with pytest.raises(TypeError, match="must be a scene element, not int"):
        stack.evaluate_prop(3, "Visibility", 0.0)
    with pytest.raises(TypeError):
        stack.evaluate_transform(node, "soon")
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        stack.evaluate_transform(node)
    with pytest.raises(ReferenceError, match="^Node object is not bound to a scene record$"):
        stack.evaluate_transform(Node(), 0.0)
    with pytest.raises(ReferenceError, match="^AnimStack object is not bound to a scene record$"):
        AnimStack().evaluate_transform(node, 0.0)
    with pytest.raises(ValueError, match="belongs to another scene"):
        other.anim_stacks[0].evaluate_transform(node, 0.0)
    with pytest.raises(ValueError, match="belongs to another scene"):
        other.evaluate_prop(node, "Visibility", 0.0)
    del scene
    gc.collect()
    assert stack.evaluate_transform(node, 0.0).scale.as_tuple() == (1, 1, 1)  # they keep the scene alive
    other.close()
    with pytest.raises(ReferenceError):
        other.evaluate_transform(node, 0.0)


def test_a_node_evaluated_again_follows_its_scene():
    # Nodes evaluated before keep what was resolved for them; a scene loaded
    # in place of a closed or dropped one (often at the very same addresses)
    # must never see the other's curves, and the same node in two live
    # scenes gives each its own. Times go back and forth.
    def scene_of(end):
        s = AnimScene()
        box = s.node("box")
        s.animate(s.base, box, "Lcl Translation", {"X": ramp(s, 0, end)})
        top = s.layer("top", weight=50, blend_mode=ADDITIVE, rotation_mode=BY_LAYER)
        s.animate(top, box, "Lcl Rotation", {"Z": ramp(s, 0, 90)})
        return s.load()

    def x_at(scene):
        stack, node = scene.anim_stacks[0], scene.find_node("box")
        return [stack.evaluate_transform(node, t).translation.x for t in (1.0, 3.0, 0.5, 5.0)]

    def expected(end):
        return [end / 4, end * 3 / 4, end / 8, end]

    for end in (4.0, 8.0, 4.0):
        scene = scene_of(end)
        assert x_at(scene) == x_at(scene) == expected(end)
        scene.close()
    kept = [scene_of(4.0), scene_of(8.0)]
    assert [x_at(s) for s in kept + kept] == [expected(4.0), expected(8.0)] * 2
    del kept
    gc.collect()
    assert x_at(scene_of(8.0)) == expected(8.0)
