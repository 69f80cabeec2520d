"""World matrices of an animated skeleton over many times, against numpy's
matmul over the same number of 4x4 products, side by side in one run.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_world.py [--small] [--rounds N]

The skeleton: 100 joints in a tree (joint i hangs from joint (i - 1) // 2, so
the deepest chain has 7 joints), every joint's rotation animated by three
cubic curves of 240 keys (10 s at 24 fps), the root's translation too.
stack.world_matrices(times) for 10^4 evenly spaced times (--small: 10^3)
against np.matmul of two (T * 100, 4, 4) float64 stacks.
Goal: at most 3x.
"""

from __future__ import annotations

import numpy as np

import orvex
from orvex.sample import KEY_CUBIC_USER, SceneWriter
from timing import benchmark_parser, side_by_side

GOAL = 3.0
JOINTS = 100
KEYS = 240


def skeleton() -> bytes:
    end = KEYS / 24
    w = SceneWriter(time_span=(0.0, end))
    _, layer = w.anim_stack("Take 001", 0.0, end)
    times = np.arange(KEYS) / 24.0
    rng = np.random.default_rng(11)
    joints = []
    for i in range(JOINTS):
        parent = joints[(i - 1) // 2] if i else 0
        joints.append(w.model(f"joint{i}", "LimbNode", parent, translation=(0.0, 10.0, 0.0)))
        curves = {axis: (times, 30.0 * rng.standard_normal(KEYS), KEY_CUBIC_USER) for axis in "XYZ"}
        w.animate(layer, joints[-1], "Lcl Rotation", curves, "R")
    w.animate(layer, joints[0], "Lcl Translation",
              {axis: (times, 5.0 * rng.standard_normal(KEYS), KEY_CUBIC_USER) for axis in "XYZ"}, "T")
    return w.to_bytes()


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="10^3 times instead of 10^4").parse_args()
    samples = 1_000 if args.small else 10_000
    scene = orvex.load_bytes(skeleton())
    stack = scene.anim_stacks[0]
    times = np.linspace(stack.time_begin, stack.time_end, samples)
    products = samples * len(scene.nodes)
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal((2, products, 4, 4))
    out = np.empty_like(a)

    def world():
        stack.world_matrices(times)

    def matmul():
        np.matmul(a, b, out=out)

    t = side_by_side({"world": world, "matmul": matmul}, args.rounds, 0.5)
    ratio = t["world"] / t["matmul"]
    print(f"orvex world matrices (medians of {args.rounds} interleaved rounds)\n")
    print(f"stack.world_matrices: {len(scene.nodes)} nodes ({JOINTS} animated joints and the root) at {samples:,} times")
    print(f"  world_matrices         {t['world'] * 1e3:9.1f} ms   {t['world'] / products * 1e9:6.1f} ns per node and time")
    print(f"  numpy matmul           {t['matmul'] * 1e3:9.1f} ms   ({products:,} 4x4 products)")
    print(f"  ratio                  {ratio:9.2f}      (goal <= {GOAL})")


if __name__ == "__main__":
    main()
