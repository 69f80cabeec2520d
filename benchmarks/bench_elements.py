"""Cost of reading element wrapper attributes, beside the floor for a new float.

The floor is a read-only double member (a T_DOUBLE PyMemberDef) of a plain
native object of the same shape as a wrapper (object header plus 8 bytes):
no attribute read that returns a new float can be cheaper. Each case is timed
in rounds, interleaved with the others; the loop's own overhead (the same
loop reading a local name) is subtracted and medians are reported.

Goal: Camera.near_plane (a double field) costs at most 1.3 times the floor.

    PYTHONPATH=<stage> python benchmarks/bench_elements.py [--rounds N]
"""

from __future__ import annotations

import statistics
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from orvex._testing import DoubleHolder  # noqa: E402
from orvex.elements.camera import Camera  # noqa: E402
from scene_records import Arena  # noqa: E402
from timing import benchmark_parser  # noqa: E402

UNROLL = 20  # reads per loop iteration, to keep the loop small beside them
GOAL = 1.3


def timer(expr: str, obj) -> timeit.Timer:
    # `o` is a local of the timing function, as in ordinary code.
    return timeit.Timer(";".join([expr] * UNROLL), setup="o = OBJ", globals={"OBJ": obj})


def main() -> int:
    parser = benchmark_parser(__doc__, 31)
    parser.add_argument("--number", type=int, default=20000, help="loop iterations per timing")
    args = parser.parse_args()

    arena = Arena()
    cam = arena.bind(Camera(), arena.record("camera", name=b"Camera001", near_plane=0.5,
                                            resolution=(1920.0, 1080.0)))
    holder = DoubleHolder(0.5)
    cases = {
        "loop overhead": timer("o", cam),
        "floor: T_DOUBLE member": timer("o.value", holder),
        "Camera.near_plane": timer("o.near_plane", cam),
        "Camera.name": timer("o.name", cam),
        "Camera.resolution": timer("o.resolution", cam),
    }
    samples: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, t in cases.items():
            samples[name].append(t.timeit(args.number) / (args.number * UNROLL))

    overhead = statistics.median(samples.pop("loop overhead"))
    net = {name: statistics.median(s) - overhead for name, s in samples.items()}
    floor = net["floor: T_DOUBLE member"]
    print(f"per read, loop overhead ({overhead * 1e9:.1f} ns) removed; medians of {args.rounds} interleaved rounds")
    for name, cost in net.items():
        print(f"  {name:<24} {cost * 1e9:7.1f} ns   {cost / floor:5.2f}x floor")
    ratio = net["Camera.near_plane"] / floor
    verdict = "meets" if ratio <= GOAL else "MISSES"
    print(f"Camera.near_plane / floor = {ratio:.2f}x: {verdict} the goal of <= {GOAL}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
