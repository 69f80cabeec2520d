"""glTF export: the 1000 x 1000 quad grid of bench_geometry converted to GLB.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_gltf.py [--small] [--rounds N]

Side by side in one process, rounds alternating which goes first (medians),
in wall time and then in CPU time (every thread's, time.process_time):
  load + reads:  load_file, then vertices, vertex_indices, face_offsets,
                 normals, the UV set and triangles() (as bench_geometry);
  convert:       load_file with glTF's axes and unit, then export_gltf to a
                 .glb in the temp folder (what `orvex convert` does).
Goal: convert at most 3x load + reads. The grid is the raw-array file
(about 168 MB; --small: 300 x 300), cached in the temp folder.
"""

from __future__ import annotations

import os
import tempfile
import time
from pathlib import Path

from orvex.gltf import export_gltf, load_for_gltf
from bench_geometry import grid, read_all
from bench_load import cached
from timing import benchmark_parser, side_by_side

GOAL = 3.0


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="a 300 x 300 grid instead of 1000 x 1000").parse_args()
    n = 300 if args.small else 1000
    path = cached(f"grid_{n}_raw", lambda: grid(n), compress=False)
    out = Path(tempfile.gettempdir()) / f"orvex-bench-gltf-{os.getpid()}.glb"

    def convert() -> None:
        with load_for_gltf(path) as scene:
            export_gltf(scene, out)

    fns = {"load + reads": lambda: read_all(path), "convert": convert}
    try:
        times = side_by_side(fns, args.rounds, 0.5)
        cpu = side_by_side(fns, args.rounds, 0.2, time.process_time)
        size = out.stat().st_size
        with load_for_gltf(path) as scene:  # the export alone, and where its time goes
            start = time.perf_counter()
            export_gltf(scene, out)
            export = time.perf_counter() - start
    finally:
        out.unlink(missing_ok=True)
    ratio = times["convert"] / times["load + reads"]
    print(f"{n} x {n} quad grid, raw arrays, {path.stat().st_size / 1e6:.1f} MB -> GLB {size / 1e6:.1f} MB "
          f"(medians of {args.rounds} interleaved rounds)")
    print(f"  load + reads   {times['load + reads'] * 1e3:9.1f} ms")
    print(f"  convert        {times['convert'] * 1e3:9.1f} ms   (export_gltf alone {export * 1e3:.1f} ms)")
    print(f"  convert / (load + reads) = {ratio:.2f}x (goal <= {GOAL:g}x): {'met' if ratio <= GOAL else 'MISSED'}")
    print(f"  CPU time (every thread): load + reads {cpu['load + reads'] * 1e3:.1f} ms, convert "
          f"{cpu['convert'] * 1e3:.1f} ms = {cpu['convert'] / cpu['load + reads']:.2f}x")


if __name__ == "__main__":
    main()
