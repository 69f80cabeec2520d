"""The scan's worker processes: each loads files one after another; one that
dies or takes longer than the timeout on a file is replaced, and that file
gets a failed row, so a scan always finishes.

Each worker is sent a batch of files at a time (and the next batch before
it is done, so it never waits for the parent) and answers with the batch's
rows. Which file it is loading, and since when, it writes to a small block
of shared memory before each file: that is how a death or a timeout is
pinned on one file without a message per file.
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

# Files per batch: enough that messages cost little beside loading, few
# enough that the files left at the end spread over the workers.
BATCH = 16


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
        # [index of the file being loaded or -1, when it started (time.monotonic, system-wide)]
        self.loading = context.RawArray("d", [-1.0, 0.0])
        self.process = context.Process(target=_scan_worker.serve, name="orvex-scan-worker", daemon=True,
                                       args=(child, want_hash, _scan_worker.hook_values(), self.loading))
        if context.get_start_method() == "fork":
            _scan_worker.warm_up()  # once: the workers then fork warm
            with warnings.catch_warnings():
                # Python warns of forking beside native threads; see process_context.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.process.start()
        else:
            self.process.start()
        child.close()
        self.pending: deque[int] = deque()  # indices sent, not answered yet, in order
        self.batches = 0                    # batches sent, not answered yet

    def send(self, indices: list[int], paths: list[str]) -> None:
        self.pending.extend(indices)
        self.batches += 1
        try:
            self.conn.send([(i, paths[i]) for i in indices])
        except OSError:
            pass  # the worker has died: its sentinel says so next, and the files go back to the queue

    def current(self) -> tuple[int, float] | None:
        """(index, start time) of the file being loaded, if any."""
        index, since = self.loading[0], self.loading[1]
        return (int(index), since) if index >= 0 else None

    def culprit(self) -> int:
        """The file to blame for a death or a timeout: the one being loaded,
        else the first unanswered (so that every death settles one file)."""
        now = self.current()
        return now[0] if now is not None and now[0] in self.pending else self.pending[0]

    def stop(self, kill: bool = False) -> None:
        self.ask_to_stop(kill)
        self.wait_stopped(kill)

    def ask_to_stop(self, kill: bool = False) -> None:
        if kill:
            self.process.kill()
        else:
            try:
                self.conn.send(None)
            except OSError:
                pass

    def wait_stopped(self, killed: bool = False) -> None:
        self.process.join(timeout=None if killed else 5)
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
    count = min(jobs, len(paths))

    def feed(w: Worker) -> None:
        while w.batches < 2 and todo:
            size = max(1, min(BATCH, len(todo) // (2 * count)))
            w.send([todo.popleft() for _ in range(min(size, len(todo)))], paths)

    try:
        for _ in range(count):  # each starts loading while the next one forks
            workers.append(Worker(want_hash))
            feed(workers[-1])
        while todo or any(w.pending for w in workers):
            for w in workers:
                feed(w)
            busy = [w for w in workers if w.pending]
            handles: list[Any] = [w.conn for w in busy] + [w.process.sentinel for w in busy]
            ready = set(multiprocessing.connection.wait(handles, _time_left(busy, timeout)))
            for slot, w in enumerate(workers):
                if not w.pending:
                    continue
                if w.conn in ready or w.process.sentinel in ready:
                    yield from _receive(w)
                failure = None
                if w.pending and w.process.sentinel in ready:
                    w.process.join()
                    failure = ("WorkerCrash", death_message(w.process.exitcode))
                elif w.pending and timeout is not None and (now := w.current()) is not None \
                        and time.monotonic() - now[1] > timeout:
                    failure = ("Timeout", f"loading took longer than {timeout:g} s; its worker was stopped")
                if failure:
                    index = w.culprit()
                    w.stop(kill=True)
                    todo.extendleft(reversed([i for i in w.pending if i != index]))  # loaded anew first
                    workers[slot] = Worker(want_hash)
                    yield index, _scan_worker.failed_row(paths[index], *failure, **_file_facts(paths[index]))
    finally:
        # All are told first, then waited for: they wind down side by side.
        kills = [bool(w.pending) for w in workers]
        for w, kill in zip(workers, kills):
            w.ask_to_stop(kill)
        for w, kill in zip(workers, kills):
            w.wait_stopped(kill)


def _time_left(busy: list[Worker], timeout: float | None) -> float | None:
    """Seconds until the first file being loaded reaches the timeout."""
    if timeout is None:
        return None
    now = time.monotonic()
    starts = [current[1] for w in busy if (current := w.current()) is not None]
    return max(0.0, min(starts, default=now) + timeout - now)


def _receive(w: Worker) -> Iterator[tuple[int, Row]]:
    """Every batch of rows the worker has sent (also those a dead worker sent before dying)."""
    try:
        while w.pending and w.conn.poll():
            batch = w.conn.recv()
            w.batches -= 1
            answered = {index for index, _ in batch}
            w.pending = deque(i for i in w.pending if i not in answered)
            yield from batch
    except (EOFError, OSError):
        pass


def _file_facts(path: str) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError:
        return {}
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
