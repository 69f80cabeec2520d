"""AnimCurve.evaluate: interpolation between keys and extrapolation outside
them, on curves laid out record by record."""

import math

import numpy as np
import pytest

from orvex.animation.anim import AnimCurve
from scene_records import Raw

CONSTANT_PREV, CONSTANT_NEXT, LINEAR, CUBIC = range(4)
CONSTANT, REPEAT, MIRROR, SLOPE, REPEAT_RELATIVE = range(5)


def make_curve(arena, keys, pre=CONSTANT, post=CONSTANT, pre_repetitions=-1, post_repetitions=-1):
    """keys: (time, value, interpolation[, left (dx, dy), right (dx, dy)])."""
    items = [{"time": k[0], "value": k[1], "interpolation": k[2], "left": k[3] if len(k) > 3 else (0, 0),
              "right": k[4] if len(k) > 4 else (0, 0)} for k in keys]
    first = arena.array("keyframe", items) if items else 0
    record = arena.record("anim_curve", keyframes=Raw(arena.addr(first) if items else 0, len(items)),
                          pre_extrapolation=pre, post_extrapolation=post, pre_repetitions=pre_repetitions,
                          post_repetitions=post_repetitions)
    return arena.bind(AnimCurve(), record)


def bezier(a, b, t):
    """The cubic span from key a to key b at t, solved independently (numpy roots)."""
    f32 = lambda v: float(np.float32(v))  # tangents are stored as float32
    span = b[0] - a[0]
    x1, x2 = f32(a[4][0]) / span, 1 - f32(b[3][0]) / span
    u = (t - a[0]) / span
    roots = np.roots([1 - 3 * x2 + 3 * x1, 3 * x2 - 6 * x1, 3 * x1, -u])
    s = min((r.real for r in roots if abs(r.imag) < 1e-9 and -1e-9 <= r.real <= 1 + 1e-9), key=lambda r: abs(r - u))
    y0, y1, y2, y3 = a[1], a[1] + f32(a[4][1]), b[1] - f32(b[3][1]), b[1]
    return (1 - s) ** 3 * y0 + 3 * (1 - s) ** 2 * s * y1 + 3 * (1 - s) * s * s * y2 + s ** 3 * y3


# A curve with every kind of span: linear, constant-previous, constant-next,
# cubic (tangents that bend the time axis too), then linear again.
KEYS = [
    (0.0, 0.0, LINEAR),
    (1.0, 10.0, CONSTANT_PREV),
    (2.0, 20.0, CONSTANT_NEXT),
    (3.0, 30.0, CUBIC, (0.1, 1.0), (0.5, 8.0)),
    (4.0, -5.0, LINEAR, (0.2, -3.0), (0.0, 0.0)),
    (5.0, 5.0, LINEAR),
]


@pytest.mark.parametrize("time, expected", [
    (0.25, 2.5),                      # linear
    (1.0, 10.0), (1.5, 10.0),         # a key; constant-previous holds it
    (1.999, 10.0), (2.0, 20.0),       # jumps at the next key
    (2.001, 30.0), (2.5, 30.0),       # constant-next takes the next key's value at once
    (3.0, 30.0), (4.0, -5.0), (5.0, 5.0),
    (3.1, bezier(KEYS[3], KEYS[4], 3.1)), (3.5, bezier(KEYS[3], KEYS[4], 3.5)),
    (3.97, bezier(KEYS[3], KEYS[4], 3.97)),
    (4.5, 0.0),
])
def test_interpolation(arena, time, expected):
    assert make_curve(arena, KEYS).evaluate(time) == pytest.approx(expected, abs=1e-9)


def test_keys_sharing_a_time_and_degenerate_curves(arena):
    jump = make_curve(arena, [(0.0, 0.0, LINEAR), (1.0, 1.0, LINEAR), (1.0, 5.0, LINEAR), (2.0, 7.0, LINEAR)])
    assert [jump.evaluate(t) for t in (0.5, 1.0, 1.5)] == [0.5, 5.0, 6.0]  # the last key of a time counts
    single = make_curve(arena, [(1.0, 3.0, CUBIC)], pre=REPEAT, post=SLOPE)
    assert [single.evaluate(t) for t in (-5, 1, 7)] == [3.0, 3.0, 3.0]
    assert make_curve(arena, []).evaluate(1.0) == 0.0
    assert math.isnan(make_curve(arena, KEYS).evaluate(math.nan))
    assert make_curve(arena, KEYS).evaluate(3) == 30.0  # ints are times too


# A ramp from 0 to 10 over [0, 2]: one period of 2, ends that differ.
RAMP = [(0.0, 0.0, LINEAR), (2.0, 10.0, LINEAR)]


@pytest.mark.parametrize("pre, post, cases", [
    (CONSTANT, CONSTANT, [(-1, 0), (3, 10)]),
    (REPEAT, REPEAT, [(-0.5, 7.5), (-2, 0), (2.5, 2.5), (4, 10), (4.5, 2.5), (-3.5, 2.5)]),
    (MIRROR, MIRROR, [(2.5, 7.5), (4.5, 2.5), (-0.5, 2.5), (-2.5, 7.5)]),
    (REPEAT_RELATIVE, REPEAT_RELATIVE, [(2.5, 12.5), (5, 25), (-0.5, -2.5), (-4, -20)]),
    (SLOPE, SLOPE, [(-1, -5), (3, 15), (12, 60)]),
])
def test_extrapolation(arena, pre, post, cases):
    curve = make_curve(arena, RAMP, pre=pre, post=post)
    for time, expected in cases:
        assert curve.evaluate(time) == pytest.approx(expected, abs=1e-12), time


def test_repetition_counts_end_in_the_value_reached(arena):
    once = make_curve(arena, RAMP, pre=REPEAT, post=REPEAT_RELATIVE, pre_repetitions=1, post_repetitions=1)
    assert [once.evaluate(t) for t in (-1, -2, -3, -100)] == [5, 0, 0, 0]
    assert [once.evaluate(t) for t in (3, 4, 5, 100)] == [15, 20, 20, 20]
    mirrored = make_curve(arena, RAMP, post=MIRROR, post_repetitions=1)
    assert [mirrored.evaluate(t) for t in (3, 4, 9)] == [5, 0, 0]
    never = make_curve(arena, RAMP, post=REPEAT, post_repetitions=0)
    assert never.evaluate(3) == 10


def test_slope_of_cubic_and_constant_ends(arena):
    # Cubic ends leave along their tangents: dy / dx of the end key's tangent.
    cubic = make_curve(arena, [(0.0, 1.0, CUBIC, (0, 0), (0.25, 0.5)), (1.0, 2.0, CUBIC, (0.5, -1.0), (0, 0))],
                       pre=SLOPE, post=SLOPE)
    assert cubic.evaluate(-1) == pytest.approx(1.0 - 2.0)
    assert cubic.evaluate(2) == pytest.approx(2.0 - 2.0)
    flat = make_curve(arena, [(0.0, 1.0, CONSTANT_PREV), (1.0, 2.0, CONSTANT_PREV)], pre=SLOPE, post=SLOPE)
    assert (flat.evaluate(-1), flat.evaluate(2)) == (1.0, 2.0)


def test_errors(arena):
    with pytest.raises(ReferenceError, match="^AnimCurve object is not bound to a scene record$"):
        AnimCurve().evaluate(0.0)
    curve = make_curve(arena, RAMP)
    with pytest.raises(TypeError, match=r"evaluate\(\) takes exactly 1 positional argument \(0 given\)"):
        curve.evaluate()
    with pytest.raises(TypeError):
        curve.evaluate("1")
    assert curve.evaluate(time=1.0) == 5.0
    arena.close()
    with pytest.raises(ReferenceError):
        curve.evaluate(1.0)


@pytest.mark.parametrize("pre, post", [(CONSTANT, CONSTANT), (REPEAT, MIRROR), (REPEAT_RELATIVE, SLOPE)])
def test_evaluate_many_agrees_with_evaluate_bit_for_bit(arena, pre, post):
    curve = make_curve(arena, KEYS, pre=pre, post=post)
    rng = np.random.default_rng(7)
    times = np.concatenate([rng.uniform(-12.0, 17.0, 300), [k[0] for k in KEYS], [math.inf, -math.inf, math.nan]])
    many = curve.evaluate_many(times)
    assert many.dtype == np.float64 and many.shape == times.shape
    one_by_one = np.array([curve.evaluate(float(t)) for t in times])
    assert many.tobytes() == one_by_one.tobytes()  # unsorted times, NaN included
    # A sweep (each span taken straight away), then one that turns back, over keys sharing a time.
    twin = make_curve(arena, KEYS[:3] + [(2.0, 25.0, CUBIC, (0.1, 1.0), (0.5, 8.0))] + KEYS[3:], pre=pre, post=post)
    for sweep in (np.sort(times), np.concatenate([np.linspace(-1, 6, 200), np.linspace(0.5, 4.5, 100)])):
        for c in (curve, twin):
            assert c.evaluate_many(sweep).tobytes() == np.array([c.evaluate(float(t)) for t in sweep]).tobytes()
    # Long arrays split into runs over the cores, each finding its own place among the keys.
    long = np.concatenate([np.sort(rng.uniform(-12.0, 17.0, 70_000)), rng.uniform(-12.0, 17.0, 70_000)])
    for c in (curve, twin):
        assert c.evaluate_many(long).tobytes() == np.array([c.evaluate(float(t)) for t in long]).tobytes()
    assert curve.evaluate_many([0.25, 3]).tolist() == [2.5, 30.0]  # any sequence of numbers
    assert make_curve(arena, []).evaluate_many(times[:4]).tolist() == [0.0] * 4
    assert curve.evaluate_many(np.empty(0)).shape == (0,)


def test_unweighted_cubic_spans_many_times_at_once(arena):
    """Spans whose tangents reach a third of the span (as unweighted tangents
    do, up to float rounding, or weights written with six or four digits)
    are solved in vector lanes by evaluate_many and alone by evaluate: the
    same bits, and the span's true value."""
    rng = np.random.default_rng(11)
    n = 400
    times = np.cumsum(rng.choice([1e-3, 0.5, 1.0, 40.0, 3e4], n))
    keys = []
    for i, t in enumerate(times):
        before = t - times[i - 1] if i else 1.0
        after = times[i + 1] - t if i + 1 < n else 1.0
        # Unweighted, six and four written digits, and weighted (the general search).
        third = (1 / 3, 1 / 3, 0.333333, 0.3333, 0.1)[i % 5]
        keys.append((float(t), float(rng.uniform(-5, 5)), CUBIC if i % 11 else LINEAR,
                     (before * third, float(rng.uniform(-2, 2))), (after * third, float(rng.uniform(-2, 2)))))
    curve = make_curve(arena, keys)
    inside = np.sort(rng.uniform(times[0], times[-1], 60_000))  # long enough to split over the cores
    samples = np.concatenate([inside, times, np.nextafter(times, np.inf), np.nextafter(times, -np.inf)])
    for sweep in (inside, np.sort(samples)):
        assert curve.evaluate_many(sweep).tobytes() == np.array([curve.evaluate(float(t)) for t in sweep]).tobytes()
    for t in inside[::997]:
        i = int(np.searchsorted(times, t, side="right")) - 1
        if keys[i][2] == CUBIC:
            assert curve.evaluate(float(t)) == pytest.approx(bezier(keys[i], keys[i + 1], float(t)), rel=1e-12,
                                                             abs=1e-12)


def test_keys_one_a_frame_many_times_at_once(arena):
    """Keys one a frame (each time's span guessed from the spacing) with
    times between keys, on keys, outside them and in any order, and a curve
    whose spacing strays: evaluate_many gives evaluate's bits."""
    rng = np.random.default_rng(5)
    frames = np.arange(3000) / 30.0
    kinds = (CUBIC, CUBIC, CUBIC, LINEAR, CONSTANT_PREV, CONSTANT_NEXT)
    keys = [(float(t), float(rng.uniform(-5, 5)), kinds[i % 6 if i % 97 else 0], (1 / 90, 0.3), (1 / 90, -0.2))
            for i, t in enumerate(frames)]
    strayed = [(t + (0.02 if i % 50 == 7 else 0.0), *rest) for i, (t, *rest) in enumerate(keys)]
    between = np.sort(rng.uniform(-1.0, 101.0, 40_000))
    for curve in (make_curve(arena, keys, pre=REPEAT, post=SLOPE), make_curve(arena, strayed)):
        for times in (between, rng.permutation(between), np.sort(np.concatenate([between, frames])),
                      np.concatenate([frames[:1000] + 1 / 60, [math.nan, -math.inf], frames[1000:]])):
            assert curve.evaluate_many(times).tobytes() == np.array([curve.evaluate(float(t)) for t in times]).tobytes()


def test_loaded_curve_with_keys_going_back(tmp_path):
    """The loader notes whether a curve's keys are in time order; a curve whose
    keys go back evaluates each time on its own, as evaluate does."""
    import orvex
    from orvex.sample import KEY_CUBIC_USER, SceneWriter

    w = SceneWriter(time_span=(0.0, 4.0))
    _, layer = w.anim_stack("Take 001", 0.0, 4.0)
    node = w.model("joint")
    w.animate(layer, node, "Lcl Translation", {"X": ([0.0, 1.0, 3.0, 2.0, 4.0], [0, 1, 5, 2, 3], KEY_CUBIC_USER),
                                               "Y": ([0.0, 1.0, 2.0, 3.0, 4.0], [0, 1, 5, 2, 3], KEY_CUBIC_USER)},
              "T")
    scene = orvex.load_bytes(w.to_bytes())
    times = np.linspace(-0.5, 4.5, 70_001)
    for curve in scene.anim_curves:
        assert curve.evaluate_many(times).tobytes() == np.array([curve.evaluate(float(t)) for t in times]).tobytes()


def test_keyframes_array_agrees_with_the_keys(arena):
    curve = make_curve(arena, KEYS + [(6.0, 1e300, CUBIC, (1e-45, -3.4e38), (0.1, 2.0))])
    array = curve.keyframes_array()
    assert array.dtype.names == ("time", "value", "interpolation", "left_dx", "left_dy", "right_dx", "right_dy")
    assert [array.dtype[name] for name in array.dtype.names] == [np.dtype("<f8")] * 2 + [np.dtype("<i4")] + \
        [np.dtype("<f4")] * 4
    keys = list(curve.keyframes)
    assert len(array) == len(keys)
    for row, k in zip(array, keys):
        read = (k.time, k.value, int(k.interpolation), *k.left, *k.right)
        assert all(np.float64(a).tobytes() == np.float64(b).tobytes() for a, b in zip(tuple(row), read))
    assert make_curve(arena, []).keyframes_array().shape == (0,)


def test_bulk_methods_errors(arena):
    for call in (lambda c: c.keyframes_array(), lambda c: c.evaluate_many([0.0])):
        with pytest.raises(ReferenceError, match="^AnimCurve object is not bound to a scene record$"):
            call(AnimCurve())
    curve = make_curve(arena, RAMP)
    with pytest.raises(TypeError, match=r"keyframes_array\(\) takes exactly 0 positional arguments \(1 given\)"):
        curve.keyframes_array(1)
    with pytest.raises(TypeError, match="must be a sequence of numbers"):
        curve.evaluate_many("ab")
    with pytest.raises(ValueError, match="one-dimensional"):
        curve.evaluate_many([[0.0]])
    arena.close()
    with pytest.raises(ReferenceError):
        curve.keyframes_array()


BOTH_BUILDS = """
import hashlib, sys
import numpy as np
import orvex
from orvex.sample import KEY_CUBIC_USER, KEY_LINEAR, SceneWriter

rng = np.random.default_rng(3)
w = SceneWriter(time_span=(0.0, 40.0))
_, layer = w.anim_stack("Take 001", 0.0, 40.0)
frames = np.arange(1200) / 30.0
uneven = np.cumsum(rng.uniform(0.01, 0.1, 500))
for i, (times, flags) in enumerate([(frames, KEY_CUBIC_USER), (frames, KEY_LINEAR), (uneven, KEY_CUBIC_USER)]):
    w.animate(layer, w.model(f"n{i}"), "Lcl Translation",
              {axis: (times, rng.uniform(-9, 9, len(times)), flags) for axis in "XYZ"}, "T")
scene = orvex.load_bytes(w.to_bytes())
digest = hashlib.sha256()
samples = np.concatenate([np.sort(rng.uniform(-1, 41, 30_000)), rng.uniform(-1, 41, 3000), frames])
for curve in scene.anim_curves:
    digest.update(curve.evaluate_many(samples).tobytes())
    digest.update(np.array([curve.evaluate(float(t)) for t in samples[::37]]).tobytes())
stack = scene.anim_stacks[0]
for node in scene.nodes:
    for t in samples[::997]:
        digest.update(repr(tuple(stack.evaluate_transform(node, float(t)))).encode())
print(digest.hexdigest())
"""


def test_vector_lanes_give_the_baseline_builds_bits(tmp_path):
    """Curve values worked out in AVX2 lanes and in the baseline build's
    (ORVEX_DISABLE_AVX2) are the same bits."""
    import os
    import subprocess
    import sys

    def digest(**env):
        done = subprocess.run([sys.executable, "-c", BOTH_BUILDS], env={**os.environ, **env}, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    assert digest(ORVEX_DISABLE_AVX2="1") == digest(ORVEX_DISABLE_AVX2="")
