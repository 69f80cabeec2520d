"""Mesh geometry: a 1000 x 1000 quad grid into numpy, against assimp's raw import.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_geometry.py [--small] [--rounds N]

The scene: one mesh of 1000 x 1000 quads (1 002 001 control points, 4 x 10^6
corners) with per-corner normals (by polygon vertex, direct) and one UV set
"map1" (by polygon vertex, index to direct, one UV per control point),
written once with raw arrays (about 168 MB) and once deflated (cached in the
temp folder; --small: a 300 x 300 grid).

orvex: load_file, then reading vertices, vertex_indices, face_offsets,
normals, the UV set and triangles(), timed in this process (where memory
freed by the previous load is at hand again) and in a fresh process (timed
by itself after its imports, as assimp times its import: every page it
touches is new to it; numpy, which orvex imports at its first array, is
imported before the clock starts); then each part alone. assimp: `assimp info FILE -r
-s` (a raw import), its own import time. Rounds alternate which goes first;
figures are medians. Memory: the peak resident size of a fresh process
doing the same (orvex) or of the command.
Needs the `assimp` command for the comparison; without it only orvex runs.
"""

from __future__ import annotations

import shutil
import statistics
import sys
import time

import numpy as np

import orvex
from orvex.fbx.writer import Node
from orvex.sample import SceneWriter
from bench_assimp import Assimp, run_child
from bench_load import cached
from timing import benchmark_parser, timed

# numpy is imported before the clock starts, as orvex's arrays need it: it is
# one of the child's imports, which assimp's own timing leaves out as well.
READ_ALL = """
import sys, time
start = time.perf_counter()
import numpy
print(time.perf_counter() - start)
import orvex
start = time.perf_counter()
scene = orvex.load_file(sys.argv[1])
mesh = scene.meshes[0]
arrays = [mesh.vertices, mesh.vertex_indices, mesh.face_offsets, mesh.normals, mesh.uv_sets[0][1], mesh.triangles()]
print(time.perf_counter() - start)
assert sum(a.nbytes for a in arrays) > 0
"""


def grid(n: int) -> SceneWriter:
    """An n x n quad grid with per-corner normals and a per-control-point indexed UV set."""
    side = n + 1
    y, x = np.mgrid[0:side, 0:side]
    vertices = np.c_[x.ravel(), y.ravel(), np.zeros(side * side)].astype(np.float64)
    base = (np.arange(n)[:, None] * side + np.arange(n)[None, :]).ravel()
    quads = np.stack([base, base + 1, base + side + 1, base + side], axis=1).astype(np.int32)
    corners = quads.ravel().copy()
    pvi = quads.copy()
    pvi[:, 3] = ~pvi[:, 3]
    normals = np.zeros((len(corners), 3))
    normals[:, 2] = 1.0
    uvs = vertices[:, :2] / n
    w = SceneWriter()
    geometry = w.add("Geometry", "grid", "Mesh", [
        Node("Vertices", [vertices.ravel()]),
        Node("PolygonVertexIndex", [pvi.ravel()]),
        Node("GeometryVersion", [124]),
        Node("LayerElementNormal", [0], [
            Node("Version", [102]), Node("Name", [""]), Node("MappingInformationType", ["ByPolygonVertex"]),
            Node("ReferenceInformationType", ["Direct"]), Node("Normals", [normals.ravel()])]),
        Node("LayerElementUV", [0], [
            Node("Version", [101]), Node("Name", ["map1"]), Node("MappingInformationType", ["ByPolygonVertex"]),
            Node("ReferenceInformationType", ["IndexToDirect"]), Node("UV", [uvs.ravel()]),
            Node("UVIndex", [corners])]),
    ])
    w.connect(geometry, w.model("grid", "Mesh"))
    return w


def read_all(path) -> None:
    with orvex.load_file(path) as scene:
        mesh = scene.meshes[0]
        arrays = [mesh.vertices, mesh.vertex_indices, mesh.face_offsets, mesh.normals, mesh.uv_sets[0][1],
                  mesh.triangles()]
        assert arrays[-1].shape == (mesh.num_triangles, 3)


def parts(path, min_seconds: float) -> dict:
    """Seconds of each part on its own: the load, each attribute read, triangles()."""
    out = {"load_file (parse, build, mesh stage)": timed(lambda: orvex.load_file(path).close(), min_seconds)}
    scene = orvex.load_file(path)
    mesh = scene.meshes[0]
    for name in ("vertices", "vertex_indices", "face_offsets", "normals", "uv_sets"):
        out[f"mesh.{name}"] = timed(lambda: getattr(mesh, name), min_seconds)
    out["mesh.triangles()"] = timed(mesh.triangles, min_seconds)
    scene.close()
    return out


def orvex_child(path) -> tuple[float, int, float]:
    """Seconds (load and reads, as the child times them), peak resident kB and seconds of
    numpy's import of a fresh process."""
    status, peak_kb, out = run_child([sys.executable, "-c", READ_ALL, str(path)])
    if status != 0:
        raise RuntimeError(f"orvex could not read {path}")
    numpy_seconds, seconds = map(float, out.split()[-2:])
    return seconds, peak_kb, numpy_seconds


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="a 300 x 300 grid instead of 1000 x 1000").parse_args()
    n = 300 if args.small else 1000
    command = shutil.which("assimp")
    assimp = Assimp(command) if command else None
    if not assimp:
        print("assimp is not installed (Debian: apt-get install assimp-utils); orvex figures only.")
    print(f"{n} x {n} quad grid: load_file + vertices, vertex_indices, face_offsets, normals, UV set, triangles()")
    print(f"(medians of {args.rounds} interleaved rounds)\n")
    goals = {"raw": 4.0, "deflated": 2.5}
    for label, compress in (("raw", False), ("deflated", True)):
        path = cached(f"grid_{n}_{label}", lambda: grid(n), compress=compress)
        ours, fresh, theirs, numpy_import = [], [], [], []
        for r in range(args.rounds):
            def run_ours():
                ours.append(timed(lambda: read_all(path), 0.5))
                seconds, _, numpy_seconds = orvex_child(path)
                fresh.append(seconds)
                numpy_import.append(numpy_seconds)

            def run_theirs():
                if assimp:
                    theirs.append(assimp.run(path)[0])

            for step in (run_ours, run_theirs) if r % 2 == 0 else (run_theirs, run_ours):
                step()
        t_ours, t_fresh = statistics.median(ours), statistics.median(fresh)
        peak = orvex_child(path)[1] / 1e3
        print(f"  {label}: {path.stat().st_size / 1e6:.1f} MB file, peak {peak:.1f} MB "
              f"(goal <= 300 MB: {'met' if peak <= 300 else 'MISSED'})")
        line = f"    orvex {t_ours * 1e3:7.1f} ms in this process, {t_fresh * 1e3:7.1f} ms in a fresh one"
        if assimp:
            t_theirs = statistics.median(theirs)
            theirs_peak = assimp.run(path)[2] / 1e3
            line += (f"; assimp {t_theirs * 1e3:7.1f} ms, peak {theirs_peak:.1f} MB: "
                     f"{t_theirs / t_ours:4.1f}x / {t_theirs / t_fresh:4.1f}x faster (goal >= {goals[label]}x)")
        print(line)
        print(f"    (numpy's import in the fresh process, before its clock: {statistics.median(numpy_import) * 1e3:.1f} ms)")
        for part, seconds in parts(path, 0.2).items():
            print(f"      {part:40s} {seconds * 1e3:9.3f} ms")


if __name__ == "__main__":
    main()
