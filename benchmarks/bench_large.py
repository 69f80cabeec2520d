"""Large scenes against assimp: an animation-heavy scene and a scene of many nodes.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_large.py [--small] [--rounds N]

Two generated scenes (cached in the temp folder; --small: a tenth of each):
  - keys: one node whose Lcl Translation X, Y and Z are three cubic curves of
    10^6 keys each, key times 1/30 s apart, arrays deflated (26 MB).
  - nodes: 100 000 nodes in a tree of fan-out 8, every tenth a camera (48 MB).

Figures, each beside its goal:
  - load time: orvex.load_file in this process against the import time that
    `assimp info FILE -r -s` measures and prints itself, rounds alternating
    which goes first; medians. Goal on keys: at least 3x faster; on nodes: at
    most 0.30 s (0.8x a fast C loader's 0.38 s on this machine kind) and
    faster than assimp.
  - peak resident memory of a fresh Python that imports orvex and loads the
    file (getrusage of the child). Goal: keys at most 180 MB, nodes at most
    330 MB.
  - keys only: bake_anim() of every node against load_file of the scene, in
    alternating rounds; medians. Goal: at most 1.0.
Without the `assimp` command the assimp columns are left out.
"""

from __future__ import annotations

import shutil
import statistics
import time

import numpy as np

import orvex
from orvex.fbx.writer import Node
from orvex.sample import KEY_CUBIC_USER, SceneWriter, prop
from bench_assimp import Assimp, orvex_peak
from bench_load import MB, cached
from timing import benchmark_parser

KEYS_SPEED_GOAL = 3.0      # assimp's time / ours, at least
KEYS_PEAK_GOAL = 180e6     # bytes
BAKE_GOAL = 1.0            # bake / load, at most
NODES_TIME_GOAL = 0.30     # seconds, at most
NODES_PEAK_GOAL = 330e6    # bytes


def keyed_curves(keys: int) -> SceneWriter:
    """One node, its translation animated by three cubic curves of `keys` keys, 1/30 s apart."""
    end = keys / 30
    w = SceneWriter(time_span=(0.0, end))
    _, layer = w.anim_stack("Take 001", 0.0, end)
    times = np.arange(keys) / 30.0
    rng = np.random.default_rng(7)
    w.animate(layer, w.model("joint"), "Lcl Translation",
              {axis: (times, rng.standard_normal(keys), KEY_CUBIC_USER) for axis in "XYZ"}, "T")
    return w


def camera_tree(count: int) -> SceneWriter:
    """`count` nodes in a tree of fan-out 8: every tenth a camera, the others empty nodes
    that set their translation only."""
    w = SceneWriter()
    ids = [0]
    for i in range(count):
        parent = ids[i // 8] if i else 0
        if i % 10 == 0:
            ids.append(w.camera(f"camera{i}", parent, translation=(i, 0, 0)))
            continue
        node = w.add("Model", f"node{i}", "Null", [Node("Version", [232]), Node("Properties70", children=[
            prop("Lcl Translation", "Lcl Translation", "", "A", float(i), 0.0, 0.0)])])
        w.connect(node, parent)
        ids.append(node)
    return w


def wall_and_cpu(fn) -> tuple[float, float]:
    """Wall and CPU seconds (every thread of this process) of one call of fn, repeated for 0.5 s."""
    calls, wall, cpu = 0, time.perf_counter(), time.process_time()
    while True:
        fn()
        calls += 1
        if time.perf_counter() - wall >= 0.5:
            return (time.perf_counter() - wall) / calls, (time.process_time() - cpu) / calls


def interleaved(fns: dict, rounds: int) -> dict:
    """Median (wall, CPU) seconds per call of each function, measured in alternating order."""
    times: dict = {name: [] for name in fns}
    order = list(fns)
    for r in range(rounds):
        for name in order if r % 2 == 0 else order[::-1]:
            times[name].append(wall_and_cpu(fns[name]))
    return {name: tuple(statistics.median(t[i] for t in runs) for i in (0, 1)) for name, runs in times.items()}


def against_assimp(path, assimp: Assimp | None, rounds: int) -> tuple[float, float, float | None]:
    """Median load seconds of orvex (wall, CPU) and of assimp's own import timer, in alternating rounds."""
    wall, cpu, theirs = [], [], []

    def ours() -> None:
        w, c = wall_and_cpu(lambda: orvex.load_file(path).close())
        wall.append(w)
        cpu.append(c)

    steps = [ours] + ([lambda: theirs.append(assimp.run(path)[0])] if assimp is not None else [])
    for r in range(rounds):
        for step in steps if r % 2 == 0 else steps[::-1]:
            step()
    return statistics.median(wall), statistics.median(cpu), statistics.median(theirs) if theirs else None


def print_times(wall: float, cpu: float, theirs: float | None, goal: float | None) -> None:
    """The load's wall and CPU times and, against assimp's import timer, how many times faster each is."""
    print(f"  load_file, wall / CPU time      {wall * 1e3:8.1f} ms / {cpu * 1e3:.1f} ms")
    if theirs is None:
        return
    line = f"  assimp info -r (import)         {theirs * 1e3:8.1f} ms   orvex {theirs / wall:.2f}x (wall), " \
           f"{theirs / cpu:.2f}x (CPU) faster"
    if goal is not None:
        line += f"  (goal >= {goal:.0f}x: {mark(theirs / wall >= goal)} wall, {mark(theirs / cpu >= goal)} CPU)"
    print(line)


def mark(ok: bool) -> str:
    return "met" if ok else "MISSED"


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="generated scenes 10x smaller").parse_args()
    scale = 10 if args.small else 1
    command = shutil.which("assimp")
    assimp = Assimp(command) if command else None
    print(f"Large scenes (medians of {args.rounds} interleaved rounds)"
          + ("" if assimp else "; assimp is not installed, its columns are left out") + "\n")

    keys = 1_000_000 // scale
    keys_path = cached(f"curves_3x{keys}", lambda: keyed_curves(keys))
    nodes = 100_000 // scale
    nodes_path = cached(f"cameras_{nodes}", lambda: camera_tree(nodes))

    wall, cpu, theirs = against_assimp(keys_path, assimp, args.rounds)
    peak = orvex_peak(keys_path) * 1e3
    print(f"3 curves x {keys:,} cubic keys ({keys_path.stat().st_size / MB:.1f} MB, deflated)")
    print_times(wall, cpu, theirs, KEYS_SPEED_GOAL)
    print(f"  peak memory, fresh process      {peak / MB:8.1f} MB"
          + (f"  (goal <= {KEYS_PEAK_GOAL / MB:.0f} MB: {mark(peak <= KEYS_PEAK_GOAL)})" if scale == 1 else ""))
    scene = orvex.load_file(keys_path)
    t = interleaved({"load": lambda: orvex.load_file(keys_path).close(),
                     "bake": lambda: scene.bake_anim().close()}, args.rounds)
    scene.close()
    for i, label in enumerate(("wall", "CPU")):
        bake, load = t["bake"][i], t["load"][i]
        print(f"  bake_anim / load_file, {label:4s}    {bake * 1e3:8.1f} ms / {load * 1e3:.1f} ms = {bake / load:.2f}"
              f"  (goal <= {BAKE_GOAL:.1f}: {mark(bake / load <= BAKE_GOAL)})")

    wall, cpu, theirs = against_assimp(nodes_path, assimp, args.rounds)
    peak = orvex_peak(nodes_path) * 1e3
    print(f"\n{nodes:,} nodes, {nodes // 10:,} of them cameras ({nodes_path.stat().st_size / MB:.1f} MB)")
    print_times(wall, cpu, theirs, None)
    goal = NODES_TIME_GOAL / scale
    print(f"  load time goal: <= {goal * 1e3:.0f} ms: {mark(wall <= goal)} wall, {mark(cpu <= goal)} CPU")
    goal = NODES_PEAK_GOAL if scale == 1 else None
    print(f"  peak memory, fresh process      {peak / MB:8.1f} MB"
          + (f"  (goal <= {goal / MB:.0f} MB: {mark(peak <= goal)})" if goal else ""))


if __name__ == "__main__":
    main()
