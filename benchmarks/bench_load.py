"""Scene loading: time and memory of orvex.load_file / load_bytes.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_load.py [--small] [--rounds N]

Every figure is a median over interleaved rounds, measured side by side in
one run:
  - N copies: a medium generated scene loaded N = 1, 4 and 16 times and kept
    alive together (the N values alternate within each round). Time and
    resident memory per copy should stay flat: loading is linear in N.
  - corpus: every file of ../shared/fbx (when present), load_file against
    parsing the file alone with orvex.fbx.parse_file (the FBX reader that the
    loader runs first), alternating; the ratio is what building the scene
    adds on top of reading the file.
  - large scenes, generated with the project's FBX writer (cached in the temp
    folder): 100 000 nodes, and 10^6 animation keys; load time, the same ratio
    against parsing, and resident memory per scene.
The comparison with assimp on the same files is bench_assimp.py.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import gc
import os
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import orvex
import orvex.fbx as fbx
from orvex.sample import KEY_CUBIC_USER, SceneWriter
from timing import benchmark_parser, side_by_side

MB = 1e6
REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "fbx"


try:
    _libc = ctypes.CDLL(ctypes.util.find_library("c"))
    _trim = _libc.malloc_trim
except (OSError, AttributeError, TypeError):
    _trim = None


def resident() -> int:
    """Resident bytes, after handing freed heap memory back to the system (so
    that memory freed by an earlier scene does not hide the next one's)."""
    gc.collect()
    if _trim is not None:
        _trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# --- generated scenes --------------------------------------------------------------


def node_tree(count: int) -> SceneWriter:
    """`count` nodes in a tree of fan-out 8, every tenth with a mesh-free empty attribute."""
    w = SceneWriter()
    ids = [0]
    for i in range(count):
        parent = ids[i // 8] if i else 0
        ids.append(w.model(f"node{i}", "Null" if i % 10 == 0 else "", parent, translation=(i, 0, 0)))
    return w


def animated(nodes: int, curves_per_node: int, keys_per_curve: int) -> SceneWriter:
    """`nodes` nodes, each with translation curves; nodes * curves * keys keys in all."""
    w = SceneWriter(time_span=(0.0, keys_per_curve / 24))
    _, layer = w.anim_stack("Take 001", 0.0, keys_per_curve / 24)
    times = np.arange(keys_per_curve) / 24.0
    rng = np.random.default_rng(7)
    for i in range(nodes):
        node = w.model(f"joint{i}")
        axes = "XYZ"[:curves_per_node]
        w.animate(layer, node, "Lcl Translation",
                  {a: (times, rng.standard_normal(keys_per_curve), KEY_CUBIC_USER) for a in axes}, "T")
    return w


def cached(name: str, make, compress: bool = True) -> Path:
    """The generated file, written once into the temp folder (arrays deflated unless `compress` is false)."""
    folder = Path(tempfile.gettempdir()) / "orvex-bench-load"
    folder.mkdir(exist_ok=True)
    path = folder / f"{name}.fbx"
    if not path.exists():
        start = time.perf_counter()
        tmp = path.with_suffix(".tmp")
        tmp.write_bytes(make().to_bytes(compress=compress))
        tmp.replace(path)
        print(f"  (generated {path} in {time.perf_counter() - start:.1f} s)")
    return path


# --- measurements ------------------------------------------------------------------


def n_copies(path: Path, rounds: int) -> None:
    data = path.read_bytes()
    sizes = (1, 4, 16)
    times = {n: [] for n in sizes}
    memory = {n: [] for n in sizes}
    orvex.load_bytes(data).close()
    for r in range(rounds):
        for n in sizes if r % 2 == 0 else sizes[::-1]:
            before = resident()
            start = time.perf_counter()
            scenes = [orvex.load_bytes(data) for _ in range(n)]
            times[n].append((time.perf_counter() - start) / n)
            memory[n].append((resident() - before) / n)
            for scene in scenes:
                scene.close()
            del scenes
    base_t, base_m = statistics.median(times[1]), statistics.median(memory[1])
    print(f"N copies of {path.name} ({len(data) / MB:.1f} MB), kept alive together:")
    print("      N   time/copy    ratio   memory/copy    ratio")
    for n in sizes:
        t, m = statistics.median(times[n]), statistics.median(memory[n])
        print(f"  {n:5d}  {t * 1e3:8.2f} ms  {t / base_t:7.2f}  {m / MB:9.1f} MB  {m / base_m:7.2f}")


def load_against_parse(label: str, path: Path, rounds: int, min_seconds: float) -> None:
    fns = {"load": lambda: orvex.load_file(path).close(), "parse": lambda: fbx.parse_file(path)}
    t = side_by_side(fns, rounds, min_seconds)
    before = resident()
    scene = orvex.load_file(path)
    held = resident() - before
    scene.close()
    print(f"  {label:44s} {path.stat().st_size / MB:8.2f} MB  {t['load'] * 1e3:9.2f} ms  "
          f"{t['parse'] * 1e3:9.2f} ms  {t['load'] / t['parse']:6.2f}  {held / MB:8.1f} MB")


def header() -> None:
    print(f"  {'file':44s} {'size':>11s}  {'load':>12s}  {'parse only':>12s}  {'ratio':>6s}  {'resident':>11s}")


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="generated scenes 10x smaller").parse_args()
    scale = 10 if args.small else 1

    print(f"orvex scene loading (medians of {args.rounds} interleaved rounds)\n")
    medium = cached(f"medium_{scale}", lambda: animated(2000 // scale, 3, 50))
    n_copies(medium, args.rounds)

    if CORPUS.is_dir():
        print("\nCorpus: load_file against parse_file (the FBX reader alone)")
        header()
        for path in sorted(CORPUS.glob("*.fbx")):
            if "_fail_" in path.name:
                continue
            load_against_parse(path.name, path, args.rounds, 0.05)

    print("\nLarge generated scenes")
    header()
    nodes = 100_000 // scale
    keys = 1_000_000 // scale
    load_against_parse(f"{nodes} nodes", cached(f"nodes_{nodes}", lambda: node_tree(nodes)), args.rounds, 0.2)
    curves = keys // 1000
    load_against_parse(f"{keys} animation keys ({curves} curves)",
                       cached(f"keys_{keys}", lambda: animated(curves // 2, 2, 1000)), args.rounds, 0.2)


if __name__ == "__main__":
    main()
