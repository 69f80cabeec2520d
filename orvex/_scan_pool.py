"""The scan's worker processes: each loads files one after another; one that
dies or takes longer than the timeout on a file is replaced, and that file
gets a failed row, so a scan always finishes.

Each worker is sent a few files at a time (and the next few before it is
done, so it never waits for the parent) and answers with one row per file,
in order: the first file still unanswered is the one it is loading.
"""

from __future__ import annotations

import multiprocessing
import multiprocessing.connection
import os
import signal
import sys
import threading
import time
import warnings
from collections import deque
from collections.abc import Iterator
from typing import Any

from orvex import _scan_worker
from orvex._scan_worker import Row

# Files per message: enough to halve the messages, few enough that the
# files left at the end spread over the workers.
CHUNK = 4


def process_context() -> Any:
    """Fork where it is safe, a fork server elsewhere. A forked worker starts
    in milliseconds, with the loader's modules already imported, where a
    fresh interpreter takes a tenth of a second; but forking copies only the
    calling thread, so it is used only when no other Python thread runs
    (native thread pools, such as numpy's BLAS or pyarrow's, prepare
    themselves for fork). The fork server preloads nothing: it would import
    from its own working folder, not from this process's sys.path."""
    if sys.platform == "linux" and threading.active_count() == 1:
        return multiprocessing.get_context("fork")
    return multiprocessing.get_context("forkserver" if sys.platform != "win32" else "spawn")


class Worker:
    def __init__(self, want_hash: bool) -> None:
        context = process_context()
        self.conn, child = context.Pipe(duplex=True)
        self.process = context.Process(target=_scan_worker.serve, name="orvex-scan-worker", daemon=True,
                                       args=(child, want_hash, _scan_worker.hook_values()))
        if context.get_start_method() == "fork":
            _scan_worker.warm_up()  # once: the workers then fork warm
            with warnings.catch_warnings():
                # Python warns of forking beside native threads; see process_context.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.process.start()
        else:
            self.process.start()
        child.close()
        self.pending: deque[int] = deque()  # indices sent, not answered yet; the first is loading
        self.since = time.monotonic()       # when the first pending file started

    def send(self, indices: list[int], paths: list[str]) -> None:
        if not self.pending:
            self.since = time.monotonic()
        self.pending.extend(indices)
        self.conn.send([(i, paths[i]) for i in indices])

    def stop(self, kill: bool = False) -> None:
        if kill:
            self.process.kill()
        else:
            try:
                self.conn.send(None)
            except OSError:
                pass
        self.process.join(timeout=None if kill else 5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()
        self.process.close()


def death_message(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"the worker loading this file died of {signal.Signals(-exitcode).name}"
        except ValueError:
            pass
    return f"the worker loading this file died (exit status {exitcode})"


def run(paths: list[str], jobs: int, timeout: float | None, want_hash: bool) -> Iterator[tuple[int, Row]]:
    """Yields (index into paths, row) for every path, in the order they finish."""
    todo = deque(range(len(paths)))
    workers: list[Worker] = []
    try:
        workers = [Worker(want_hash) for _ in range(min(jobs, len(paths)))]
        while todo or any(w.pending for w in workers):
            for w in workers:
                if len(w.pending) <= CHUNK // 2 and todo:
                    share = max(1, min(CHUNK, len(todo) // len(workers)))
                    w.send([todo.popleft() for _ in range(min(share, len(todo)))], paths)
            now = time.monotonic()
            busy = [w for w in workers if w.pending]
            wait_for = None if timeout is None else max(0.0, min(w.since + timeout for w in busy) - now)
            handles: list[Any] = [w.conn for w in busy] + [w.process.sentinel for w in busy]
            ready = set(multiprocessing.connection.wait(handles, wait_for))
            for slot, w in enumerate(workers):
                if not w.pending:
                    continue
                if w.conn in ready or w.process.sentinel in ready:
                    yield from _receive(w)
                failure = None
                if w.pending and w.process.sentinel in ready:
                    w.process.join()
                    failure = ("WorkerCrash", death_message(w.process.exitcode))
                elif w.pending and timeout is not None and time.monotonic() - w.since > timeout:
                    failure = ("Timeout", f"loading took longer than {timeout:g} s; its worker was stopped")
                if failure:
                    index = w.pending.popleft()
                    todo.extendleft(reversed(w.pending))  # the files after it go to the next free worker
                    w.pending.clear()
                    w.stop(kill=True)
                    workers[slot] = Worker(want_hash)
                    yield index, _scan_worker.failed_row(paths[index], *failure, **_file_facts(paths[index]))
    finally:
        for w in workers:
            w.stop(kill=bool(w.pending))


def _receive(w: Worker) -> Iterator[tuple[int, Row]]:
    """Every row the worker has sent so far (also the ones a dead worker sent before dying)."""
    try:
        while w.pending and w.conn.poll():
            index, row = w.conn.recv()
            w.pending.popleft()
            w.since = time.monotonic()
            yield index, row
    except (EOFError, OSError):
        pass


def _file_facts(path: str) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError:
        return {}
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
