"""The scan's worker processes: each loads files one after another; one that
dies or takes longer than the timeout on a file is replaced, and that file
gets a failed row, so a scan always finishes.

Each worker is sent a batch of files at a time (and the next batch before
it is done, so it never waits for the parent) and answers with the batch's
rows, packed column by column (`orvex._scan_columns`). Which file it is
loading, and since when, it writes to a small block of shared memory before
each file: that is how a death or a timeout is pinned on one file without a
message per file. A worker left with nothing to do is stopped at once, so
that it winds down while the others finish.
"""

from __future__ import annotations

import contextlib
import gc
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

from orvex import _scan_columns, _scan_worker

# What Pool.batches() yields for each batch of files: their indices, how
# many of them failed, and their rows packed by _scan_columns.pack.
Batch = tuple[list[int], int, list[bytes]]

# Files per batch: at most enough that messages and packing cost little
# beside loading. Toward the end batches shrink, so that the last files
# spread over the workers, but to no fewer than TAIL: each batch costs the
# scanning process a message each way, most of its own time.
BATCH = 64
TAIL = 2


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
            with warnings.catch_warnings(), _frozen_objects():
                # Python warns of forking beside native threads; see process_context.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.process.start()
        else:
            self.process.start()
        child.close()
        self.pending: deque[int] = deque()  # indices sent, not answered yet, in order
        self.batches = 0                    # batches sent, not answered yet
        self.stopping = False               # asked to stop: it gets no more files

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
        self.stopping = True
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


@contextlib.contextmanager
def _frozen_objects() -> Iterator[None]:
    """Moves the objects alive now out of the garbage collector's sight while
    a worker forks: its collections then leave the objects it shares with
    this process alone, instead of walking (and so copying) all of them."""
    if gc.get_freeze_count():  # someone froze objects already: leave their choice alone
        yield
        return
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def death_message(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"the worker loading this file died of {signal.Signals(-exitcode).name}"
        except ValueError:
            pass
    return f"the worker loading this file died (exit status {exitcode})"


class Pool:
    """Workers loading `paths`: batches() yields every path's row, batch by
    batch, in the order they finish; leaving the `with` block stops the
    workers (those still busy, at once) and waits for them. Between the two
    the workers are winding down, which takes them a few milliseconds."""

    def __init__(self, paths: list[str], jobs: int, timeout: float | None, want_hash: bool) -> None:
        self.paths = paths
        self.timeout = timeout
        self.want_hash = want_hash
        self.todo = deque(range(len(paths)))
        self.count = min(jobs, len(paths))
        self.workers: list[Worker] = []

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc: object) -> None:
        # All are told first, then waited for: they wind down side by side.
        kills = [bool(w.pending) for w in self.workers]
        for w, kill in zip(self.workers, kills):
            if kill or not w.stopping:
                w.ask_to_stop(kill)
        for w, kill in zip(self.workers, kills):
            w.wait_stopped(kill)
        self.workers = []

    def feed(self, w: Worker) -> None:
        """Keeps two batches in the worker's hands; stops it when nothing is left for it."""
        todo = self.todo
        while w.batches < 2 and todo:
            size = max(TAIL, min(BATCH, len(todo) // (2 * self.count)))
            w.send([todo.popleft() for _ in range(min(size, len(todo)))], self.paths)
        if not todo and not w.pending and not w.stopping:
            w.ask_to_stop()  # it winds down while the others finish

    def batches(self) -> Iterator[Batch]:
        todo, workers, timeout = self.todo, self.workers, self.timeout
        for _ in range(self.count):  # each starts loading while the next one forks
            workers.append(Worker(self.want_hash))
            self.feed(workers[-1])
        while todo or any(w.pending for w in workers):
            for w in workers:
                if not w.stopping:
                    self.feed(w)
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
                    workers[slot] = Worker(self.want_hash)
                    path = self.paths[index]
                    row = _scan_worker.failed_row(path, *failure, **_file_facts(path))
                    yield [index], 1, _scan_columns.pack([row], _scan_worker.KINDS)
        for w in workers:
            if not w.stopping:
                w.ask_to_stop()


def _time_left(busy: list[Worker], timeout: float | None) -> float | None:
    """Seconds until the first file being loaded reaches the timeout."""
    if timeout is None:
        return None
    now = time.monotonic()
    starts = [current[1] for w in busy if (current := w.current()) is not None]
    return max(0.0, min(starts, default=now) + timeout - now)


def _receive(w: Worker) -> Iterator[Batch]:
    """Every batch the worker has answered (also those a dead worker answered before dying)."""
    try:
        while w.pending and w.conn.poll():
            batch = w.conn.recv()
            w.batches -= 1
            for _ in batch[0]:  # batches are answered whole and in the order they were sent
                w.pending.popleft()
            yield batch
    except (EOFError, OSError):
        pass


def _file_facts(path: str) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError:
        return {}
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
