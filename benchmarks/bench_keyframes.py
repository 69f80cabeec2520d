"""Cost of iterating a KeyframeList and reading each key's time.

The reference is the cheapest Python equivalent: a list of prebuilt objects
whose `time` is declared in __slots__, iterated the same way. A KeyframeList
makes a new Keyframe per key (through wrap_keyframe, which binds it and
tracks it in the lifetime registry) and frees it again, so the extra rows
split that cost: iterating without reading, and reading `time` from
prebuilt bound keys. Each case is timed in rounds, interleaved with the
others; medians are reported.

Goal: iterating 10**6 keys and reading `time` costs at most 2 times the
reference.

The bulk paths of an AnimCurve over the same keys are measured beside the
per-key ones: keyframes_array() against iterating `curve.keyframes` and
reading `time`, and evaluate_many(times) against evaluate(t) in a loop, at
one time per key, spread over the keys' span. Goal: each at least 20 times
faster per key (per time).

    PYTHONPATH=<stage> python benchmarks/bench_keyframes.py [--rounds N] [--keys N]
"""

from __future__ import annotations

import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import orvex  # noqa: E402
from orvex import _testing  # noqa: E402
from orvex.animation.anim import AnimCurve  # noqa: E402
from orvex.sample import KEY_CUBIC_USER, KEY_LINEAR, SceneWriter  # noqa: E402
from scene_records import Arena  # noqa: E402
from timing import benchmark_parser, side_by_side  # noqa: E402

GOAL = 2.0
BULK_GOAL = 20.0
KEY = np.dtype([("time", "<f8"), ("value", "<f8"), ("interpolation", "<i4"), ("left", "<f4", 2),
                ("right", "<f4", 2), ("pad", "<u4")])


class SlotKey:
    __slots__ = ("time",)

    def __init__(self, t):
        self.time = t


def read_times(keys):
    for k in keys:
        k.time


def iterate(keys):
    for k in keys:
        pass


def evaluate_each(curve, times):
    for t in times:
        curve.evaluate(t)


def loaded_curve(keys, flags: int) -> AnimCurve:
    """The keys' times and values as a curve of a loaded scene (kept alive by the curve)."""
    end = float(keys["time"][-1])
    w = SceneWriter(time_span=(0.0, end))
    _, layer = w.anim_stack("Take 001", 0.0, end)
    w.animate(layer, w.model("joint"), "Lcl Translation", {"X": (keys["time"], keys["value"], flags)}, "T")
    scene = orvex.load_bytes(w.to_bytes())
    return scene.anim_curves[0]


def bench_bulk(keys, rounds: int) -> bool:
    """keyframes_array() and evaluate_many() against their per-key equivalents,
    on the keys as cubic and as linear curves of a loaded scene (both sides of
    each pair read the same curve)."""
    n = len(keys)
    times = np.linspace(-1.0, n + 1.0, n)
    time_list = times.tolist()
    ok = True
    for kind, flags in (("cubic", KEY_CUBIC_USER), ("linear", KEY_LINEAR)):
        curve = loaded_curve(keys, flags)
        cases = {
            "iterating curve.keyframes, .time": lambda: read_times(curve.keyframes),
            "curve.keyframes_array()": curve.keyframes_array,
            "evaluate(t) in a loop": lambda: evaluate_each(curve, time_list),
            "evaluate_many(times)": lambda: curve.evaluate_many(times),
        }
        cost = {name: c / n for name, c in side_by_side(cases, rounds, 0.05).items()}
        for bulk, single in (("curve.keyframes_array()", "iterating curve.keyframes, .time"),
                             ("evaluate_many(times)", "evaluate(t) in a loop")):
            if kind == "linear" and bulk == "curve.keyframes_array()":
                continue  # the same view
            speedup = cost[single] / cost[bulk]
            verdict = "meets" if speedup >= BULK_GOAL else "MISSES"
            print(f"  {kind:<6} {bulk:<24} {cost[bulk] * 1e9:6.2f} ns   {single:<33} {cost[single] * 1e9:6.1f} ns"
                  f"   {speedup:5.1f}x faster: {verdict} the goal of >= {BULK_GOAL:.0f}x")
            ok &= speedup >= BULK_GOAL
        curve = None
    return ok


def main() -> int:
    parser = benchmark_parser(__doc__, 11)
    parser.add_argument("--keys", type=int, default=10**6)
    args = parser.parse_args()
    n = args.keys

    arena = Arena(size=n * KEY.itemsize + 4096)
    offset = arena.alloc(n * KEY.itemsize)
    keys = arena.buffer[offset:offset + n * KEY.itemsize].view(KEY)
    keys["time"] = np.arange(n, dtype=np.float64)
    keys["value"] = np.sin(keys["time"] * 0.1)
    keys["interpolation"] = 3  # cubic spans, the common and the costliest kind to evaluate
    keys["left"] = keys["right"] = (1 / 3, 0.05)
    keyframes = _testing.keyframe_list(arena.buffer, offset, n)
    reference = [SlotKey(float(i)) for i in range(n)]
    # Few distinct keys, so the registry stays as small as while iterating.
    some = keyframes[:1000]
    prebuilt = [some[i % len(some)] for i in range(n)]

    cases = {
        "reference: __slots__ objects, .time": (read_times, reference),
        "KeyframeList, .time": (read_times, keyframes),
        "KeyframeList, iteration only": (iterate, keyframes),
        "reference, iteration only": (iterate, reference),
        "prebuilt Keyframes, .time": (read_times, prebuilt),
    }
    samples: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, (fn, data) in cases.items():
            start = time.perf_counter()
            fn(data)
            samples[name].append((time.perf_counter() - start) / n)

    cost = {name: statistics.median(s) for name, s in samples.items()}
    ref = cost["reference: __slots__ objects, .time"]
    print(f"per key, {n} keys; medians of {args.rounds} interleaved rounds")
    for name, c in cost.items():
        print(f"  {name:<38} {c * 1e9:7.1f} ns   {c / ref:5.2f}x reference")
    ratio = cost["KeyframeList, .time"] / ref
    verdict = "meets" if ratio <= GOAL else "MISSES"
    print(f"KeyframeList iteration + .time / reference = {ratio:.2f}x: {verdict} the goal of <= {GOAL}x")
    print(f"bulk paths of an AnimCurve over the same {n} keys, per key; medians of {args.rounds} alternating rounds")
    bulk_ok = bench_bulk(keys, args.rounds)
    return 0 if ratio <= GOAL and bulk_ok else 1


if __name__ == "__main__":
    sys.exit(main())
