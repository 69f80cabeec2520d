"""Scene loading against assimp's command line tool, on the same files.

    PYTHONPATH=build/<dir>/stage python benchmarks/bench_assimp.py [--small] [--rounds N]

Needs the `assimp` command (Debian: `apt-get install assimp-utils`); without
it the benchmark says so and stops. assimp runs as `assimp info FILE -r -s`:
a raw import (no post-processing) and a short summary.

Time: orvex.load_file runs in this process; for assimp the figure is the
import time that the command measures around its own import and prints
("import took approx. ... seconds"), so process start and loading the
library are left out. Rounds alternate which of the two goes first; every
figure is a median.

Memory: peak resident memory of a fresh process for each, as `getrusage`
reports it for that child: orvex in a Python that imports the package and
then loads the file; assimp as the command. "added" is the peak less the
same process's peak on the empty scene, i.e. what loading the file cost.

Files: every file of ../shared/fbx that assimp loads, and three generated
scenes (cached in the temp folder): 100 000 nodes, 10^6 animation keys and a
200 MB binary file of meshes (--small: ten times smaller).
"""

from __future__ import annotations

import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import orvex
from orvex.fbx.writer import Node
from orvex.sample import SceneWriter
from bench_load import CORPUS, MB, animated, cached, node_tree
from timing import benchmark_parser, timed

# A fresh Python that loads one file.
ORVEX_CHILD = """
import sys
import orvex
scene = orvex.load_file(sys.argv[1])
"""


def meshes(total_bytes: int) -> SceneWriter:
    """Mesh nodes whose vertex and quad index arrays add up to about `total_bytes`."""
    w = SceneWriter()
    per_mesh = 1_000_000  # vertices; 28 bytes each (three doubles, one index)
    for m in range(max(1, round(total_bytes / (28 * per_mesh)))):
        corners = np.arange(per_mesh, dtype=np.int32)
        corners[3::4] = ~corners[3::4]  # the last corner of each quad is stored as ~index
        positions = np.random.default_rng(m).standard_normal(per_mesh * 3)
        geometry = w.add("Geometry", f"mesh{m}", "Mesh", [
            Node("Vertices", [positions]),
            Node("PolygonVertexIndex", [corners]),
            Node("GeometryVersion", [124]),
        ])
        w.connect(geometry, w.model(f"mesh{m}", "Mesh", translation=(m, 0, 0)))
    return w


# --- measurements ------------------------------------------------------------------


# Linux carries a process's peak resident size across exec, and a spawned
# child starts out counting its parent's pages: measured straight from this
# process, every child would report at least this process's peak. Children
# are therefore started by a small Python launcher, which waits for the child
# and prints the child's peak (kB) as the last line of the shared output.
LAUNCHER = """
import os, sys
pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)
_, status, usage = os.wait4(pid, 0)
sys.stdout.write("\\n%d %d\\n" % (os.waitstatus_to_exitcode(status), usage.ru_maxrss))
"""


def run_child(command: list[str]) -> tuple[int, int, bytes]:
    """Exit status, peak resident kilobytes and standard output of one run of `command`."""
    done = subprocess.run([sys.executable, "-I", "-S", "-c", LAUNCHER, *command],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    out, _, last = done.stdout.rstrip().rpartition(b"\n")
    status, peak_kb = map(int, last.split())
    return status, peak_kb, out


def launcher_peak() -> int:
    """The launcher's own peak (kB): no child can report less."""
    return run_child(["/bin/true"])[1]


class Assimp:
    def __init__(self, command: str):
        self.command = command

    def run(self, path: Path) -> tuple[float, int, int]:
        """(import seconds as assimp reports them, exit status, peak resident kB)."""
        status, peak_kb, out = run_child([self.command, "info", str(path), "-r", "-s"])
        found = re.search(rb"import took approx\. ([0-9.eE+-]+) seconds", out)
        return (float(found.group(1)) if found else float("nan")), status, peak_kb

    def loads(self, path: Path) -> bool:
        seconds, status, _ = self.run(path)
        return status == 0 and seconds == seconds


def orvex_peak(path: Path) -> int:
    """Peak resident kB of a fresh Python loading `path`."""
    status, peak_kb, out = run_child([sys.executable, "-c", ORVEX_CHILD, str(path)])
    if status != 0:
        raise RuntimeError(f"orvex could not load {path}")
    return peak_kb


def compare(label: str, path: Path, assimp: Assimp, rounds: int, min_seconds: float, floors: dict) -> tuple:
    ours, theirs = [], []
    for r in range(rounds):
        def run_ours():
            ours.append(timed(lambda: orvex.load_file(path).close(), min_seconds))

        def run_theirs():
            spent, runs = 0.0, []
            while spent < min_seconds or not runs:
                started = time.perf_counter()
                runs.append(assimp.run(path)[0])
                spent += time.perf_counter() - started
            theirs.append(statistics.median(runs))

        for step in (run_ours, run_theirs) if r % 2 == 0 else (run_theirs, run_ours):
            step()
    t_ours, t_theirs = statistics.median(ours), max(statistics.median(theirs), 1e-9)

    peak = orvex_peak(path)
    ours_added = peak - floors["orvex"]
    theirs_peak = assimp.run(path)[2]
    theirs_added = theirs_peak - floors["assimp"]
    print(f"  {label:44s} {path.stat().st_size / MB:8.2f} MB  {t_ours * 1e3:9.2f} ms  {t_theirs * 1e3:9.2f} ms  "
          f"{t_theirs / t_ours:6.1f}x  {ours_added / 1e3:8.1f} MB {theirs_added / 1e3:8.1f} MB  "
          f"{peak / 1e3:7.1f} MB {theirs_peak / 1e3:7.1f} MB")
    return t_theirs / t_ours, ours_added - theirs_added, peak <= theirs_peak, path.stat().st_size


def header() -> None:
    print(f"  {'file':44s} {'size':>11s}  {'orvex':>12s}  {'assimp':>12s}  {'faster':>7s}  "
          f"{'added: orvex':>12s} {'assimp':>11s}  {'peak: orvex':>11s} {'assimp':>10s}")


def main() -> None:
    args = benchmark_parser(__doc__, 5, small="generated scenes 10x smaller").parse_args()
    scale = 10 if args.small else 1

    command = shutil.which("assimp")
    if command is None:
        print("assimp is not installed (Debian: apt-get install assimp-utils); nothing to compare.")
        return
    empty = cached("empty", SceneWriter)
    assimp = Assimp(command)
    if not assimp.loads(empty):
        print(f"assimp could not load the empty scene {empty}; nothing to compare.")
        return
    floors = {"orvex": orvex_peak(empty), "assimp": assimp.run(empty)[2]}
    version = run_child([command, "version"])[2].decode(errors="replace")
    print(f"orvex.load_file against `assimp info FILE -r -s` (medians of {args.rounds} interleaved rounds)")
    print(f"  assimp: {command}; {next((l for l in version.splitlines() if 'Version' in l), '').strip()}")
    print(f"  peak memory of the empty scene: orvex (Python + numpy + orvex) {floors['orvex'] / 1e3:.1f} MB, "
          f"assimp {floors['assimp'] / 1e3:.1f} MB (the launcher alone: {launcher_peak() / 1e3:.1f} MB)\n")

    results = []
    files = []
    if CORPUS.is_dir():
        for path in sorted(CORPUS.glob("*.fbx")):
            if "_fail_" in path.name:
                continue
            if assimp.loads(path):
                files.append((path.name, path, 0.05))
            else:
                print(f"  (assimp fails on {path.name}; left out)")
    nodes, keys = 100_000 // scale, 1_000_000 // scale
    files += [
        (f"{nodes} nodes", cached(f"nodes_{nodes}", lambda: node_tree(nodes)), 0.2),
        (f"{keys} animation keys", cached(f"keys_{keys}", lambda: animated(keys // 2000, 2, 1000)), 0.2),
        (f"{200 // scale} MB of meshes",
         cached(f"meshes_{scale}", lambda: meshes(200_000_000 // scale), compress=False), 0.2),
    ]
    header()
    for label, path, min_seconds in files:
        results.append((label, *compare(label, path, assimp, args.rounds, min_seconds, floors)))

    slowest = min(results, key=lambda r: r[1])
    print(f"\nSmallest speed-up: {slowest[1]:.1f}x ({slowest[0]}); goal >= 3x on every file.")
    more_added = [r for r in results if r[2] > 0]
    # On small files the process peaks compare the interpreter with the
    # command, not the loads; they are listed for files of 1 MB and more.
    more_peak = [r[0] for r in results if not r[3] and r[4] >= MB]
    if more_added:
        most = max(r[2] for r in more_added) / 1e3
        print(f"Loading added more memory than assimp's on: {', '.join(r[0] for r in more_added)} "
              f"(by at most {most:.2f} MB)")
    else:
        print("Loading added more memory than assimp's on: none")
    print(f"Higher process peak than assimp on (files of 1 MB and more): {', '.join(more_peak) or 'none'}")


if __name__ == "__main__":
    main()
