"""Animation evaluation and baking, measured side by side in one run.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_evaluate.py [--small] [--rounds N]

Every figure is a median over rounds in which the cases alternate:
  - evaluate_transform(node, t) of a node whose translation, rotation and
    scale are animated (nine cubic curves of 100 keys, one layer), against
    reading translation, rotation and scale of a bound Transform (the node's
    local_transform). Goal: at most 2x. The same with three layers (the bottom
    one and two additive ones, one of them with an animated weight) against
    one layer. Goal: at most 2x.
  - bake_anim() of every node of a scene with 3 * 10^6 keys (1000 nodes, nine
    cubic curves of 333 keys each; --small: a tenth), then every key list
    copied into numpy (one call per list), against loading that scene.
    Goal: baking at most the time of loading.
"""

from __future__ import annotations

import tempfile
import time
from pathlib import Path

import numpy as np

import orvex
from orvex.sample import KEY_CUBIC_USER, SceneWriter
from timing import benchmark_parser, side_by_side

EVALUATE_GOAL = 2.0
LAYERS_GOAL = 2.0
BAKE_GOAL = 1.0


def animated_scene(nodes: int, keys: int, extra_layers: bool = False) -> SceneWriter:
    """`nodes` nodes with cubic translation, rotation and scale curves of `keys` keys each."""
    end = keys / 24
    w = SceneWriter(time_span=(0.0, end))
    stack, base = w.anim_stack("Take 001", 0.0, end)
    times = np.arange(keys) / 24.0
    rng = np.random.default_rng(7)
    layers = [base]
    if extra_layers:
        for name in ("detail", "fade"):
            layers.append(w.add("AnimationLayer", name, "", name_class="AnimLayer"))
            w.connect(layers[-1], stack)
        w.animate(layers[-1], layers[-1], "Weight", {"X": ([0.0, end], [0.0, 100.0], KEY_CUBIC_USER)}, "Weight")
    for i in range(nodes):
        node = w.model(f"joint{i}")
        for layer in layers:
            for prop, short, spread, offset in (("Lcl Translation", "T", 10.0, 0.0), ("Lcl Rotation", "R", 90.0, 0.0),
                                                ("Lcl Scaling", "S", 0.1, 1.0)):
                curves = {axis: (times, offset + spread * rng.standard_normal(keys), KEY_CUBIC_USER) for axis in "XYZ"}
                w.animate(layer, node, prop, curves, short)
    return w


def cached(name: str, make) -> Path:
    """The generated file, written once into the temp folder."""
    folder = Path(tempfile.gettempdir()) / "orvex-bench-evaluate"
    folder.mkdir(exist_ok=True)
    path = folder / f"{name}.fbx"
    if not path.exists():
        start = time.perf_counter()
        tmp = path.with_suffix(".tmp")
        tmp.write_bytes(make().to_bytes())
        tmp.replace(path)
        print(f"  (generated {path} in {time.perf_counter() - start:.1f} s)")
    return path


def evaluate(rounds: int) -> None:
    print("evaluate_transform against reading a bound Transform (translation, rotation, scale),")
    print("and three layers against one, all measured side by side")
    loops = {}
    read = None
    for label, layers in (("one layer", False), ("three layers", True)):
        scene = orvex.load_bytes(animated_scene(1, 100, layers).to_bytes())
        stack, node = scene.anim_stacks[0], scene.find_node("joint0")
        times = np.linspace(stack.time_begin, stack.time_end, 64).tolist()
        stack.evaluate_transform(node, times[1])  # resolves the classes it returns

        def evaluate_many(stack=stack, node=node, times=times, scene=scene):
            for t in times:
                stack.evaluate_transform(node, t)

        loops[label] = evaluate_many
        if read is None:
            transform = node.local_transform

            def read(transform=transform, times=times):
                for _ in times:
                    transform.translation, transform.rotation, transform.scale

    t = side_by_side({**loops, "read": read}, rounds, 0.2)
    per = 64
    one, three, base = t["one layer"] / per, t["three layers"] / per, t["read"] / per
    print(f"  one layer, 9 cubic curves            {one * 1e6:7.2f} us   Transform read {base * 1e6:5.2f} us"
          f"   ratio {one / base:5.2f}  (goal <= {EVALUATE_GOAL})")
    print(f"  three layers, 27 curves + weight     {three * 1e6:7.2f} us   against one layer"
          f"          ratio {three / one:5.2f}  (goal <= {LAYERS_GOAL})")


def bake(small: bool, rounds: int) -> None:
    nodes = 100 if small else 1000
    path = cached(f"keys_{nodes * 9 * 333}", lambda: animated_scene(nodes, 333))
    scene = orvex.load_file(path)
    keys = sum(len(c.keyframes) for p in scene.anim_layers[0].anim_props for c in p.curves if c is not None)

    def load():
        orvex.load_file(path).close()

    def bake_to_numpy():
        baked = scene.bake_anim()
        for node in baked.nodes:
            node.translation_keys, node.rotation_keys, node.scale_keys
        baked.close()

    def bake_only():
        scene.bake_anim().close()

    t = side_by_side({"load": load, "bake": bake_only, "bake+numpy": bake_to_numpy}, rounds, 0.5)
    baked = scene.bake_anim()
    lists = [(n.translation_keys, n.rotation_keys, n.scale_keys) for n in baked.nodes]
    baked_keys = sum(len(a) for three in lists for a in three)
    print(f"\nbake_anim() of every node against loading the scene ({keys:,} keys in {path.stat().st_size / 1e6:.1f} MB,"
          f" {len(baked.nodes)} nodes, {baked_keys:,} baked keys)")
    print(f"  load_file              {t['load'] * 1e3:9.1f} ms")
    print(f"  bake_anim              {t['bake'] * 1e3:9.1f} ms   ratio {t['bake'] / t['load']:.2f}"
          f"  (goal <= {BAKE_GOAL})")
    print(f"  bake_anim + numpy      {t['bake+numpy'] * 1e3:9.1f} ms   ratio {t['bake+numpy'] / t['load']:.2f}"
          f"  ({3 * len(baked.nodes)} one-call copies, no object per key)")


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="a tenth of the keys for the baking case").parse_args()
    print(f"orvex animation evaluation and baking (medians of {args.rounds} interleaved rounds)\n")
    evaluate(args.rounds)
    bake(args.small, args.rounds)


if __name__ == "__main__":
    main()
