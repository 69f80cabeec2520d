"""Library scans: orvex.scan with one and two worker processes, and on Dask.

    python benchmarks/bench_scan.py [--files N] [--rounds N] [--no-dask]

The library is N copies (400 by default) of the files of ../shared/fbx in a
temporary folder. Every figure is a median over interleaved rounds:
  - orvex.scan(folder, jobs=1) against jobs=2, side by side: the speed-up
    (the goal on two cores is 1.7x or more), as a ratio of medians and as
    the median of the rounds' ratios, with the share of the cores that
    other processes took meanwhile (the figure holds only when that is
    near 0);
  - the pool's cost per file: the jobs=1 scan's time per file minus what
    the same work (stat, load, the row) takes in this process, and the scan
    time per file minus the load time alone (load_seconds of the rows);
  - CPU time per file of the scanning process and of its workers (the
    figures that hold on a busy machine, where wall times do not);
  - orvex.scan_dask on a local cluster of two worker processes (one thread
    each): time per file once the cluster runs, for sizing a cluster.
"""

from __future__ import annotations

import multiprocessing
import os
import resource
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import orvex
from orvex import _scan_worker, scanner
from timing import benchmark_parser, rounds_side_by_side

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "fbx"


def make_library(folder: Path, count: int) -> list[str]:
    sources = sorted(CORPUS.glob("*.fbx"))
    for i in range(count):
        source = sources[i % len(sources)]
        shutil.copy(source, folder / f"c{i:05d}_{source.name}")
    return scanner.find_fbx_files([folder])


def cpu_seconds() -> tuple[float, float]:
    """CPU time of this process and of its finished children (the workers)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime, children.ru_utime + children.ru_stime


def cpu_per_file(folder: str, jobs: int, n: int, rounds: int) -> tuple[float, float]:
    """Median CPU seconds per file of the scanning process and of its workers
    (a process's CPU time counts once it has ended and been waited for: the
    workers end after the scan returns)."""
    own, workers = [], []
    for _ in range(rounds):
        before = cpu_seconds()
        orvex.scan(folder, jobs=jobs)
        while multiprocessing.active_children():  # waits for the workers that are still ending
            time.sleep(0.001)
        after = cpu_seconds()
        own.append((after[0] - before[0]) / n)
        workers.append((after[1] - before[1]) / n)
    return statistics.median(own), statistics.median(workers)


def busy_seconds() -> float | None:
    """CPU seconds all processes of the machine have used (Linux), else None."""
    try:
        with open("/proc/stat") as f:
            ticks = [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return None
    idle = ticks[3] + ticks[4]  # idle, iowait
    return (sum(ticks) - idle) / os.sysconf("SC_CLK_TCK")


def in_process(files: list[str]) -> None:
    for path in files:
        _scan_worker.scan_file(path)


def bench_dask(files: list[str], rounds: int) -> None:
    """Time per file of scan_dask on a local cluster: the slope between the
    library and five times it (its files listed five times), which leaves
    out the fixed cost of a computation (graph, scheduling, the result's
    transfer)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError:
        print("dask: not installed (pip install 'orvex[dask]'); skipped")
        return
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      host="127.0.0.1") as cluster, Client(cluster) as client:
        client.compute(orvex.scan_dask(files[:8])).result()  # workers import and warm up
        sizes = {"1x": files, "5x": files * 5}
        times: dict[str, list[float]] = {name: [] for name in sizes}
        for _ in range(rounds):
            for name, urls in sizes.items():
                start = time.perf_counter()
                client.compute(orvex.scan_dask(urls)).result()
                times[name].append(time.perf_counter() - start)
    t1, t5 = statistics.median(times["1x"]), statistics.median(times["5x"])
    per_file = (t5 - t1) / (4 * len(files))
    print(f"dask, 2 worker processes:  {len(files)} files {t1:.3f} s, {5 * len(files)} files {t5:.3f} s: "
          f"{per_file * 1e3:.3f} ms per file, {per_file * 2 * 1e3:.3f} ms of a worker's time per file")


def main() -> None:
    parser = benchmark_parser(__doc__, rounds=5)
    parser.add_argument("--files", type=int, default=400, help="files in the library")
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask figure")
    args = parser.parse_args()
    if not CORPUS.is_dir():
        print("../shared/fbx is not present; nothing to measure")
        return
    with tempfile.TemporaryDirectory(prefix="orvex-bench-scan-") as tmp:
        files = make_library(Path(tmp), args.files)
        n = len(files)
        orvex.scan(files[:4], jobs=2)  # imports pyarrow and the loader's modules once
        busy, own, start = busy_seconds(), sum(cpu_seconds()), time.perf_counter()
        rounds = rounds_side_by_side({"jobs 1": lambda: orvex.scan(tmp, jobs=1),
                                      "jobs 2": lambda: orvex.scan(tmp, jobs=2),
                                      "in process": lambda: in_process(files)}, args.rounds, min_seconds=1.0)
        others = None if busy is None else \
            ((busy_seconds() or 0.0) - busy - (sum(cpu_seconds()) - own)) / (time.perf_counter() - start)
        t = {name: statistics.median(times) for name, times in rounds.items()}
        speedups = [one / two for one, two in zip(rounds["jobs 1"], rounds["jobs 2"])]
        table = orvex.scan(tmp, jobs=1)
        loads = [s for s in table.column("load_seconds").to_pylist() if s is not None]
        load = sum(loads) / n
        print(f"library: {n} files ({sum(table.column('ok').to_pylist())} load), "
              f"{sum(os.path.getsize(f) for f in files) / 1e6:.1f} MB; {os.cpu_count()} cores")
        print(f"scan --jobs 1:             {t['jobs 1']:.3f} s, {t['jobs 1'] / n * 1e3:.3f} ms per file")
        print(f"scan --jobs 2:             {t['jobs 2']:.3f} s, {t['jobs 2'] / n * 1e3:.3f} ms per file "
              f"(speed-up {t['jobs 1'] / t['jobs 2']:.2f}x, goal >= 1.7x)")
        print(f"speed-up round by round:   median {statistics.median(speedups):.2f}x "
              f"(from {min(speedups):.2f}x to {max(speedups):.2f}x)"
              + ("" if others is None else f"; other processes meanwhile: {others:.2f} of a core"))
        print(f"same work in this process: {t['in process'] / n * 1e3:.3f} ms per file "
              f"(load alone {load * 1e3:.3f} ms)")
        print(f"pool overhead per file:    {(t['jobs 1'] - t['in process']) / n * 1e3:.3f} ms "
              f"(scan time per file minus load time: {(t['jobs 1'] / n - load) * 1e3:.3f} ms; goal <= 5 ms)")
        for jobs in (1, 2):
            own, workers = cpu_per_file(tmp, jobs, n, args.rounds)
            print(f"CPU per file, --jobs {jobs}:    scanning process {own * 1e3:.3f} ms, "
                  f"workers {workers * 1e3:.3f} ms")
        if not args.no_dask:
            bench_dask(files, args.rounds)


if __name__ == "__main__":
    main()
