"""Baked key copies and vector value construction, beside what they replace.

1. fast_baked_vec3_copy / fast_baked_quat_copy on a scene list of 10^6 keys,
   beside numpy copying the same bytes (numpy.frombuffer(...).copy() over the
   same memory). Goal: at least 0.9 of numpy's throughput.
2. Reading Transform.translation, beside building the same Vec3Property from
   three floats in Python. Goal: at most 1.2 times the construction. Shown
   beside it: the same construction from three floats made on the spot, which
   is what the read did before it built values in place.

Cases of a group are timed in rounds, interleaved; medians are reported, and
for (2) the loop's own overhead is subtracted from both.

    PYTHONPATH=<stage> python benchmarks/bench_vectra.py [--rounds N]
"""

from __future__ import annotations

import os
import statistics
import sys
import time
import timeit
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no idle BLAS threads competing for the cores

import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from orvex.core import vectra  # noqa: E402
from orvex.core.transform import Transform  # noqa: E402
from scene_records import Arena  # noqa: E402
from timing import benchmark_parser  # noqa: E402

KEYS = 10**6
COPY_GOAL = 0.9
READ_GOAL = 1.2
UNROLL = 20


def interleaved(cases: dict, rounds: int) -> dict[str, float]:
    samples: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, run in cases.items():
            samples[name].append(run())
    return {name: statistics.median(s) for name, s in samples.items()}


def timed(fn, *args):
    def run():
        start = time.perf_counter()
        fn(*args)
        return time.perf_counter() - start
    return run


def bench_copies(rounds: int) -> bool:
    ok = True
    for kind, copy in (("baked_vec3", vectra.fast_baked_vec3_copy), ("baked_quat", vectra.fast_baked_quat_copy)):
        size = {"baked_vec3": 40, "baked_quat": 48}[kind]
        arena = Arena(KEYS * size + 4096)
        items = arena.alloc(KEYS * size, 64)
        arena.buffer[items:items + KEYS * size] = np.random.default_rng(1).integers(0, 256, KEYS * size, np.uint8)
        header = arena.alloc(16, 8)
        arena.pack(header, "QQ", arena.addr(items), KEYS)
        address = arena.addr(header)
        assert copy(address).tobytes() == arena.buffer[items:items + KEYS * size].tobytes()

        def numpy_copy():
            return np.frombuffer(arena.buffer, np.uint8, KEYS * size, items).copy()

        medians = interleaved({"orvex": timed(copy, address), "numpy": timed(numpy_copy)}, rounds)
        ratio = medians["numpy"] / medians["orvex"]  # throughput of ours relative to numpy's
        mb = KEYS * size / 1e6
        print(f"{copy.__name__:22s} {medians['orvex'] * 1e3:7.2f} ms ({mb / medians['orvex'] / 1e3:5.2f} GB/s)  "
              f"numpy {medians['numpy'] * 1e3:7.2f} ms ({mb / medians['numpy'] / 1e3:5.2f} GB/s)  "
              f"throughput ratio {ratio:.2f} (goal >= {COPY_GOAL})")
        ok &= ratio >= COPY_GOAL
    return ok


def bench_translation(rounds: int, number: int) -> bool:
    arena = Arena()
    t = arena.bind(Transform(), arena.record("transform", translation=(1.5, 2.5, 3.5)))

    def loop(expr: str) -> timeit.Timer:
        # The names are locals of the timing function, as in ordinary code.
        return timeit.Timer(";".join([expr] * UNROLL), setup="t = T; V = V_; a, b, c, z = 1.5, 2.5, 3.5, 0.0",
                            globals={"T": t, "V_": vectra.Vec3Property})

    cases = {name: loop(expr) for name, expr in (
        ("loop overhead", "t"),
        ("Transform.translation", "t.translation"),
        ("Vec3Property(a, b, c)", "V(a, b, c)"),
        ("from new floats", "V(a + z, b + z, c + z)"),
    )}
    medians = interleaved({name: (lambda timer=timer: timer.timeit(number) / (number * UNROLL))
                           for name, timer in cases.items()}, rounds)
    overhead = medians.pop("loop overhead")
    read, build, fresh = (medians[name] - overhead
                          for name in ("Transform.translation", "Vec3Property(a, b, c)", "from new floats"))
    ratio = read / build
    print(f"Transform.translation  {read * 1e9:6.1f} ns   Vec3Property(a, b, c) {build * 1e9:6.1f} ns   "
          f"ratio {ratio:.2f} (goal <= {READ_GOAL})")
    print(f"  reference: Vec3Property(a + z, b + z, c + z) {fresh * 1e9:6.1f} ns, "
          f"read / that = {read / fresh:.2f}")
    return ratio <= READ_GOAL


def main() -> int:
    parser = benchmark_parser(__doc__, 31)
    parser.add_argument("--number", type=int, default=20000, help="loop iterations per timing")
    args = parser.parse_args()
    ok = bench_copies(args.rounds)
    ok &= bench_translation(args.rounds, args.number)
    print("all goals met" if ok else "GOAL MISSED")
    return 0 if ok else 1


if __name__ == "__main__":
    raise SystemExit(main())
