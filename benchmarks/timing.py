"""Timing helpers shared by the benchmarks: interleaved rounds, medians."""

from __future__ import annotations

import argparse
import statistics
import time


def timed(fn, min_seconds: float, clock=time.perf_counter) -> float:
    """Seconds per call of fn on `clock`, repeating it until min_seconds have passed on it."""
    calls, start = 0, clock()
    while True:
        fn()
        calls += 1
        elapsed = clock() - start
        if elapsed >= min_seconds:
            return elapsed / calls


def side_by_side(fns: dict, rounds: int, min_seconds: float, clock=time.perf_counter) -> dict:
    """Median seconds per call of each function on `clock` (wall time by default;
    time.process_time counts the CPU time of every thread), measured in alternating order."""
    times = rounds_side_by_side(fns, rounds, min_seconds, clock)
    return {name: statistics.median(t) for name, t in times.items()}


def rounds_side_by_side(fns: dict, rounds: int, min_seconds: float, clock=time.perf_counter) -> dict:
    """Seconds per call of each function in each round (as side_by_side measures
    them), for ratios taken round by round: those follow a machine whose speed
    drifts better than a ratio of medians."""
    times: dict = {name: [] for name in fns}
    order = list(fns)
    for r in range(rounds):
        for name in order if r % 2 == 0 else order[::-1]:
            times[name].append(timed(fns[name], min_seconds, clock))
    return times


def benchmark_parser(doc: str, rounds: int, small: str | None = None) -> argparse.ArgumentParser:
    """The command line every benchmark takes: --rounds, and --small (with
    its help text) where the benchmark has smaller inputs. Benchmarks add
    their own options to it."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=rounds, help="interleaved rounds (medians are taken)")
    if small is not None:
        parser.add_argument("--small", action="store_true", help=small)
    return parser
