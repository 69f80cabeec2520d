"""How the builder reads animation keys beyond the plain cases: the slope and
weight modes of FBX 6.x take keys and their extrapolation, TCB keys, the
overshoot limit of progressively clamped automatic tangents, keys whose
times go backwards, and a stack's time span from its take."""

import gc

import numpy as np
import pytest
from fbx_scenes import KTIME, Doc, animated, channel, curve, document_6x, letter, model, model_6x, packed
from scene_dump import dump_bytes

import orvex
from orvex.fbx.writer import Node, Typed, write_ascii, write_binary
from orvex.sample import KEY_CUBIC_USER, SceneWriter

CONSTANT, LINEAR, CUBIC = 0x2, 0x4, 0x8
AUTO, TCB, USER, CLAMP_PROGRESSIVE = 0x100, 0x200, 0x400, 0x4000
WEIGHTED = 0x3000000
DEFAULT = packed(1 / 3, 1 / 3)
THIRD = 0.333333  # the default tangent weight, as the SDK has it
NAN = float("nan")


def key(seconds, value, *items):
    """A 6.x key's list items: time in ticks, value, then letters (one-character
    strings) and numbers."""
    return (Typed("L", round(seconds * KTIME)), float(value),
            *(letter(i) if isinstance(i, str) else float(i) for i in items))


def take_document(x: Node, form: str = "ascii", take_children=()) -> bytes:
    """A 6.1 file whose take "Walk" animates the X translation of model Box by channel `x`."""
    walk = Node("Take", ["Walk"], [
        Node("LocalTime", [Typed("L", 0), Typed("L", 2 * KTIME)]),
        *take_children,
        Node("Model", ["Model::Box"], [channel("Transform", children=[channel("T", children=[x])])]),
    ])
    tree = document_6x([model_6x("Box", "Null")], [("Model::Box", "Model::Scene")], [walk])
    return write_binary(tree, version=6100) if form == "binary" else write_ascii(tree, version=6100)


def x_keys(scene: dict) -> list:
    (layer,) = scene["anim_layers"]
    (prop,) = [p for p in layer["anim_props"] if p["prop"] == "Lcl Translation"]
    return prop["curves"][0]


def slopes(keys: list) -> list:
    """(left slope, right slope) of each key, NaN for a side without a span."""
    return [(k[4] / k[3] if k[3] else NAN, k[6] / k[5] if k[5] else NAN) for k in keys]


def flat(pairs) -> list:
    return [x for pair in pairs for x in pair]


# ---------------------------------------------------------------------------
# FBX 6.x keys

# The middle key of (0, 0) (1, 2) (2, 3), the outer ones user keys with flat slopes.
# middle: its list items after time and value; then the middle key's left and
# right slope, the last key's left slope, the middle key's right weight and the
# last key's left weight.
SLOPE_MODES = {
    "s, weight mode n": (4005, ["U", "s", 1.5, -0.5, "n"], (0, 1.5, -0.5), (THIRD, THIRD)),
    "s, no weight mode (KeyVer 4003)": (4003, ["U", "s", 1.5, -0.5], (0, 1.5, -0.5), (THIRD, THIRD)),
    "b as s": (4005, ["U", "b", 1.5, -0.5, "n"], (0, 1.5, -0.5), (THIRD, THIRD)),
    "s, both weights": (4005, ["U", "s", 1.5, -0.5, "a", 0.25, 0.5], (0, 1.5, -0.5), (0.25, 0.5)),
    "s, right weight": (4005, ["U", "s", 1.5, -0.5, "r", 0.25], (0, 1.5, -0.5), (0.25, THIRD)),
    "s, next-left weight": (4005, ["U", "s", 1.5, -0.5, "l", 0.5], (0, 1.5, -0.5), (THIRD, 0.5)),
    "s, weight mode c": (4005, ["U", "s", 1.5, -0.5, "c"], (0, 1.5, -0.5), (THIRD, THIRD)),
    # Automatic: the secant through the neighbours, (3 - 0) / 2; the next key's left side flat.
    "a (KeyVer 4004)": (4004, ["U", "a"], (1.5, 1.5, 0), (THIRD, THIRD)),
    "a, weight mode n": (4005, ["U", "a", "n"], (1.5, 1.5, 0), (THIRD, THIRD)),
    "a, both weights": (4005, ["U", "a", "a", 0.25, 0.5], (1.5, 1.5, 0), (0.25, 0.5)),
    "p (KeyVer 4004)": (4004, ["U", "p", 7, 8, "n"], (1.5, 1.5, 0), (THIRD, THIRD)),
    "p, two weight modes": (4005, ["U", "p", 7, 8, "n", "n"], (1.5, 1.5, 0), (THIRD, THIRD)),
    "q, two weight modes": (4005, ["U", "q", 7, 8, "r", 0.25, "n"], (1.5, 1.5, 0), (0.25, THIRD)),
    "t": (4005, ["U", "t", 0.1, 0.2, 0.3], (1.5, 1.5, 0), (THIRD, THIRD)),
    "d": (4005, ["U", "d", 5], (1.5, 1.5, 0), (THIRD, THIRD)),
}


@pytest.mark.parametrize("form", ["ascii", "binary"])
@pytest.mark.parametrize("mode", sorted(SLOPE_MODES))
def test_take_slope_and_weight_modes(tmp_path, mode, form):
    key_ver, middle, (left, right, next_left), (right_weight, next_left_weight) = SLOPE_MODES[mode]
    keys = [key(0, 0, "U", "s", 0, 0, "n"), key(1, 2, *middle), key(2, 3, "U", "s", 0, 0, "n")]
    got = x_keys(dump_bytes(take_document(channel("X", keys=keys, key_ver=key_ver), form), tmp_path))
    assert [k[:3] for k in got] == [[0, 0, 3], [1, 2, 3], [2, 3, 3]]
    assert slopes(got)[1] == pytest.approx((left, right), abs=1e-6)
    assert slopes(got)[2][0] == pytest.approx(next_left, abs=1e-6)
    assert (got[1][5], got[2][3]) == pytest.approx((right_weight, next_left_weight), rel=1e-6)


def test_automatic_take_keys_are_flat_at_the_ends(tmp_path):
    keys = [key(0, 0, "U", "a", "n"), key(1, 2, "U", "a", "n"), key(2, 3, "U", "a", "n")]
    got = x_keys(dump_bytes(take_document(channel("X", keys=keys)), tmp_path))
    assert flat(slopes(got)) == pytest.approx([NAN, 0, 1.5, 1.5, 0, NAN], abs=1e-6, nan_ok=True)


EXTRAPOLATION = {  # Type: value at -0.25 (before), at 1.25 (after) of the keys (0, 0) (1, 1), linear
    "C": (0, 1),
    "R": (0.75, 0.25),
    "A": (-0.25, 1.25),
    "M": (0.25, 0.75),
    "K": (-0.25, 1.25),
}


@pytest.mark.parametrize("letter_", sorted(EXTRAPOLATION))
def test_take_channels_extrapolate(letter_):
    ends = [Node(side, children=[Node("Type", [letter(letter_)]), Node("Repetition", [-1])])
            for side in ("Pre-Extrapolation", "Post-Extrapolation")]
    x = channel("X", keys=[key(0, 0, "L"), key(1, 1, "L")], extra=ends)
    (layer,) = orvex.load_bytes(take_document(x)).anim_layers
    (curve_,) = [c for c in layer.anim_props[0].curves if c]
    assert (curve_.evaluate(-0.25), curve_.evaluate(1.25)) == pytest.approx(EXTRAPOLATION[letter_], abs=1e-12)


def test_take_repetitions_end_a_repeating_extrapolation():
    post = Node("Post-Extrapolation", children=[Node("Type", [letter("R")]), Node("Repetition", [1])])
    x = channel("X", keys=[key(0, 0, "L"), key(1, 1, "L")], extra=[post])
    (layer,) = orvex.load_bytes(take_document(x)).anim_layers
    (curve_,) = [c for c in layer.anim_props[0].curves if c]
    assert [curve_.evaluate(t) for t in (1.5, 2.5)] == pytest.approx([0.5, 1.0])


# ---------------------------------------------------------------------------
# FBX 7.x keys


def curve_keys(tmp_path, keys) -> list:
    doc = Doc()
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve(doc, keys, "binary")})
    return x_keys(dump_bytes(doc.binary(), tmp_path))


def bits(x: float) -> int:
    return int(np.float32(x).view(np.uint32))


def tcb(t, v, tension, continuity, bias, flags=0):
    """A TCB key: tension, continuity and bias in the slope, slope and weight words."""
    return (t, v, CUBIC | TCB | flags, tension, continuity, bits(bias), 0)


def test_tcb_keys_blend_the_neighbouring_secants(tmp_path):
    # Secants -8 and 28. Inside, each side blends both secants at half; at an
    # end the one secant counts in full.
    got = curve_keys(tmp_path, [tcb(0, 0, -0.5, 0.5, 0.75), tcb(0.25, -2, -1, 1, -1), tcb(0.5, 5, -1, 0, 1)])
    assert flat(slopes(got)) == pytest.approx([
        NAN, 1.5 * 0.5 * 0.25 * -8,        # (1-t)(1-c)(1-b) of the secant after
        0.5 * 2 * 2 * 2 * 28, 0,           # (1-t)(1+c)(1-b) after; (1-t)(1+c)(1+b) before, none after
        2 * 1 * 2 * 28, NAN,               # (1-t)(1-c)(1+b) of the secant before
    ], rel=1e-6, abs=1e-6, nan_ok=True)
    assert [k[3] for k in got[1:]] == pytest.approx([0.25 * THIRD] * 2, rel=1e-6)


def test_tcb_key_next_to_a_key_at_its_time_counts_one_secant_in_full(tmp_path):
    got = curve_keys(tmp_path, [(0, 0, LINEAR, 0, 0, DEFAULT, 0), tcb(1, 1, 0, 0, 0), (1, 3, LINEAR, 0, 0, DEFAULT, 0)])
    assert slopes(got)[1][0] == pytest.approx(1.0, rel=1e-6)


def test_the_key_after_a_tcb_key_gets_a_flat_left_side_of_default_weight(tmp_path):
    # The TCB key's continuity and bias words would read as a next-left slope of 0.9 and weights.
    got = curve_keys(tmp_path, [tcb(0, 0, 0, 0.9, 0.5, flags=WEIGHTED), (1, 1, CUBIC | USER, 0, 0, DEFAULT, 0)])
    assert got[1][3:5] == pytest.approx([THIRD, 0], rel=1e-6)
    assert got[0][5] == pytest.approx(THIRD, rel=1e-6)


def test_progressive_clamp_keeps_the_tangent_within_the_neighbours(tmp_path):
    # The secant (10 - 0) / 6 would lift the left control point of the middle
    # key 5/3 above the key before, which is only 1 lower: the slope stops at 1.
    keys = [(t, v, CUBIC | AUTO | CLAMP_PROGRESSIVE, 0, 0, DEFAULT, 0) for t, v in [(0, 0), (3, 1), (6, 10)]]
    got = curve_keys(tmp_path, keys)
    assert slopes(got)[1] == pytest.approx((1, 1), rel=1e-5)
    assert got[1][4] == pytest.approx(1.0, rel=1e-7)


def test_first_key_before_time_zero_has_no_left_tangent(tmp_path):
    got = curve_keys(tmp_path, [(-2, 0, CUBIC | USER, 1, 1, DEFAULT, 0), (1, 1, CUBIC | USER, 0, 0, DEFAULT, 0)])
    assert got[0][3:5] == [0, 0]


# ---------------------------------------------------------------------------
# Keys whose times go backwards or repeat


def backwards_7x() -> bytes:
    doc = Doc()
    keys = [(1, 1, LINEAR, 0, 0, DEFAULT, 0), (0.5, 2, LINEAR, 0, 0, DEFAULT, 0), (2, 3, LINEAR, 0, 0, DEFAULT, 0)]
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve(doc, keys, "binary")})
    return doc.binary()


def backwards_6x() -> bytes:
    return take_document(channel("X", keys=[key(1, 1, "L"), key(0.5, 2, "L"), key(2, 3, "L")]))


@pytest.mark.parametrize("make, where", [(backwards_7x, "animation curve"), (backwards_6x, "take channel")])
def test_keys_going_backwards_are_kept_with_a_warning(make, where):
    scene = orvex.load_bytes(make())
    (warning,) = scene.warnings
    assert where in warning and "backwards" in warning
    (curve_,) = [c for c in scene.anim_layers[0].anim_props[0].curves if c]
    assert [k.time for k in curve_.keyframes] == [1, 0.5, 2]
    for t in np.linspace(-1, 3, 41):  # evaluates and bakes without faults
        assert np.isfinite(curve_.evaluate(t))
    stack = scene.anim_stacks[0]
    scene.bake_anim(stack, sample_rate=10)
    stack.evaluate_transform(scene.find_node("n" if make is backwards_7x else "Box"), 0.75)


def test_keys_sharing_a_time_are_no_warning():
    scene = orvex.load_bytes(take_document(channel("X", keys=[key(0, 1, "L"), key(1, 2, "L"), key(1, 5, "L")])))
    assert scene.warnings == []
    (curve_,) = [c for c in scene.anim_layers[0].anim_props[0].curves if c]
    assert curve_.evaluate(1) == 5


# ---------------------------------------------------------------------------
# A stack's time span


@pytest.mark.parametrize("stack_props, span", [
    (None, (0.5, 1.5)),                                  # from the take of its name
    ({"LocalStart": 0, "LocalStop": 2 * KTIME}, (0, 2)),  # its own wins
])
def test_stack_without_its_span_takes_the_take_of_its_name(tmp_path, stack_props, span):
    doc = Doc()
    doc.add("AnimationStack", "Walk", "", stack_props)
    doc.add("AnimationStack", "Run", "")  # no take of its name: no span
    takes = Node("Takes", children=[
        Node("Current", ["Walk"]),
        Node("Take", ["Run0"], [Node("LocalTime", [Typed("L", 0), Typed("L", 9 * KTIME)])]),
        Node("Take", ["Walk"], [Node("LocalTime", [Typed("L", KTIME // 2), Typed("L", 3 * KTIME // 2)])]),
    ])
    scene = dump_bytes(write_binary([*doc.nodes(ascii=False), takes], version=doc.version), tmp_path)
    stacks = {s["name"]: (s["time_begin"], s["time_end"]) for s in scene["anim_stacks"]}
    assert stacks == {"Walk": span, "Run": (0, 0)}


def test_slopes_beyond_float_range_are_held_at_the_largest_float():
    # Key data written as doubles: slopes of 1e300 cannot be floats.
    doc = Doc()
    data = np.zeros((2, 4), dtype=np.float64)
    data[0, :2] = 1e300, 1e300  # the first key's right and the next key's left slope
    data[:, 2] = np.array([DEFAULT], dtype=np.uint32).view(np.float32)[0]
    curve_id = doc.add("AnimationCurve", "", "", None, [
        Node("Default", [0.0]), Node("KeyVer", [4009]),
        Node("KeyTime", [np.array([0, KTIME], dtype=np.int64)]),
        Node("KeyValueFloat", [np.array([0, 1], dtype=np.float32)]),
        Node("KeyAttrFlags", [np.array([CUBIC | USER] * 2, dtype=np.int32)]),
        Node("KeyAttrDataFloat", [data.ravel()]),
        Node("KeyAttrRefCount", [np.ones(2, dtype=np.int32)]),
    ])
    animated(doc, model(doc, "n"), "Lcl Translation", {"d|X": curve_id})
    with orvex.load_bytes(doc.binary()) as scene:
        (anim_curve,) = scene.anim_curves
        first, last = anim_curve.keyframes_array()
        largest = float(np.finfo(np.float32).max)
        for dx, dy in ((first["right_dx"], first["right_dy"]), (last["left_dx"], last["left_dy"])):
            assert 0 < dx < 1 and float(dy) / float(dx) == pytest.approx(largest, rel=1e-6)


def test_keyframes_array_views_the_key_records_and_outlives_the_scene():
    w = SceneWriter(time_span=(0.0, 1.0))
    _, layer = w.anim_stack("Take 001", 0.0, 1.0)
    w.animate(layer, w.model("joint"), "Lcl Translation", {"X": ([0.0, 0.5, 1.0], [1.0, 2.0, 4.0], KEY_CUBIC_USER)}, "T")
    scene = orvex.load_bytes(w.to_bytes())
    (curve,) = scene.anim_curves
    a, b = curve.keyframes_array(), curve.keyframes_array()
    assert a.ctypes.data == b.ctypes.data and not a.flags.owndata and not a.flags.writeable
    with pytest.raises(ValueError):
        a["value"][0] = 0.0
    expected = [(k.time, k.value) for k in curve.keyframes]
    scene.close()
    del scene, curve, b
    gc.collect()
    assert list(zip(a["time"].tolist(), a["value"].tolist())) == expected  # the memory stays with the array


# ---------------------------------------------------------------------------
# Large curves: keys read straight from the document's arrays, whose decoded
# copies are given back once read


@pytest.mark.parametrize("compress", [True, False], ids=["deflated", "raw"])
def test_large_curves_keep_every_key_and_leave_the_input_alone(compress):
    n = 150_000  # arrays of 1.2 MB of times and 0.6 MB of values per curve
    times = np.arange(n) / 30.0
    rng = np.random.default_rng(5)
    values = {axis: rng.standard_normal(n).astype(np.float32) for axis in "XYZ"}
    w = SceneWriter(time_span=(0.0, n / 30))
    _, layer = w.anim_stack("Take 001", 0.0, n / 30)
    w.animate(layer, w.model("joint"), "Lcl Translation",
              {axis: (times, values[axis], KEY_CUBIC_USER) for axis in "XYZ"}, "T")
    data = bytearray(w.to_bytes(compress=compress))
    original = bytes(data)
    ticks = np.rint(times * KTIME).astype(np.int64) / KTIME
    for _ in range(2):  # a second load of the same bytes reads what the first read
        with orvex.load_bytes(data) as scene:
            curves = scene.anim_layers[0].anim_props[0].curves
            for axis, curve in zip("XYZ", curves):
                keys = curve.keyframes_array()
                np.testing.assert_array_equal(keys["time"], ticks)
                np.testing.assert_array_equal(keys["value"], values[axis].astype(np.float64))
                assert (keys["interpolation"] == 3).all()
                assert keys["right_dy"][:-1].tolist() == [0.0] * (n - 1)  # flat tangents as written
    assert bytes(data) == original
