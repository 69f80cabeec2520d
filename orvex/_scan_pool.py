"""The scan's worker processes: each loads files one after another; one that
dies or takes longer than the timeout on a file is replaced, and that file
gets a failed row, so a scan always finishes.

The workers take their files from one queue: a pipe of file indices, 8
bytes each, that every worker reads one index at a time. The kernel hands
each index to exactly one reader, a worker that dies cannot leave the queue
locked, and the last files go to whichever worker is free first, so the
workers finish within a file of each other. The scanning process fills the
pipe before the workers start (as it empties, for libraries larger than a
pipe holds) and collects the rows; a worker sends them packed column by
column (`orvex._scan_columns`), up to BATCH files at a time, and ends on
its own once the queue is empty.

Each worker notes in a small block of shared memory which file it is
loading and since when, and which files' rows it holds unsent: that is how
a death or a timeout is pinned on one file, and how the other files the
dead worker held are loaded anew (by its replacement) without a message
per file.
"""

from __future__ import annotations

import contextlib
import gc
import multiprocessing
import multiprocessing.connection
import os
import select
import selectors
import signal
import sys
import threading
import time
import warnings
from array import array
from collections.abc import Iterator
from typing import Any

from orvex import _scan_columns, _scan_worker

# What Pool.batches() yields for each batch of files: their indices, how
# many of them failed, and their rows packed by _scan_columns.pack.
Batch = tuple[list[int], int, list[bytes]]

# Rows a worker sends at a time, at most (it also sends what it holds every
# SEND_EVERY seconds): each message wakes the scanning process, which then
# takes a core from the workers; a death loses at most this many rows, which
# its replacement loads again.
BATCH = 256

# Workers that die one after another without loading a file (they fail to
# start, or something kills them between files) end the scan: the files left
# get failed rows instead of more workers started in vain.
QUIET_DEATHS = 3

# Indices written to the queue at once: a pipe takes a write of up to
# PIPE_BUF bytes whole or not at all, so no index is ever split.
_CHUNK = getattr(select, "PIPE_BUF", 512) // 8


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
    """One worker process, loading the files of `redo` first, then files from
    the pool's queue."""

    def __init__(self, pool: Pool, redo: list[int]) -> None:
        context = process_context()
        self.conn, child = context.Pipe(duplex=False)  # rows, from the worker
        _widen(child.fileno())
        self.state = context.RawArray("d", _scan_worker.STATE_HELD + BATCH)
        self.state[_scan_worker.STATE_LOADING] = -1
        forked = context.get_start_method() == "fork"
        # A forked worker inherits this process's ends of the queue and of the
        # workers' connections, which it closes first: a pipe ends for its
        # reader only once every copy of its other end is closed.
        inherited = [] if not forked else [w.conn.fileno() for w in [*pool.workers, self]] + \
            ([] if pool.queue_end is None else [pool.queue_end])
        args = (child, pool.queue, pool.paths, pool.want_hash, _scan_worker.hook_values(), self.state, redo,
                BATCH, inherited)
        self.process = context.Process(target=_scan_worker.serve, name="orvex-scan-worker", daemon=True, args=args)
        if forked:
            _scan_worker.warm_up()  # once: the workers then fork warm
            with warnings.catch_warnings(), _frozen_objects():
                # Python warns of forking beside native threads; see process_context.
                warnings.simplefilter("ignore", DeprecationWarning)
                self.process.start()
        else:
            self.process.start()
        child.close()

    def current(self) -> tuple[int, float] | None:
        """(index, start time) of the file being loaded, if any."""
        index, since = self.state[_scan_worker.STATE_LOADING], self.state[_scan_worker.STATE_SINCE]
        return (int(index), since) if index >= 0 else None

    def held(self) -> list[int]:
        """The files whose rows the worker had not sent (read once it is dead)."""
        count = int(self.state[_scan_worker.STATE_COUNT])
        start = _scan_worker.STATE_HELD
        return [int(i) for i in self.state[start:start + min(count, BATCH)]]

    def stop(self, kill: bool = False) -> None:
        if kill:
            self.process.kill()
        self.process.join(timeout=None if kill else 5)
        if self.process.is_alive():
            self.process.kill()
            self.process.join()
        self.conn.close()
        self.process.close()


# Bytes a pipe of rows holds: a batch of packed rows (about 0.5 KB a file)
# fits whole, so a worker hands it over without waiting for this process to
# wake up and read it.
PIPE_SIZE = 1 << 20


def _widen(fd: int) -> None:
    """Lets the pipe hold PIPE_SIZE bytes where the system allows it (Linux)."""
    if sys.platform == "linux":
        import fcntl

        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        except OSError:  # above the system's limit: the default size works, more slowly
            pass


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
    return f"the worker loading this file {_ended(exitcode)}"


def _ended(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"died of {signal.Signals(-exitcode).name}"
        except ValueError:
            pass
    return f"died (exit status {exitcode})"


class Pool:
    """Workers loading `paths`: batches() yields every path's row, batch by
    batch, in the order they finish. Leaving the `with` block early stops the
    workers at once; after the last row, those still ending are left to end
    (and are waited for by the next pool)."""

    def __init__(self, paths: list[str], jobs: int, timeout: float | None, want_hash: bool) -> None:
        _reap()
        self.paths = paths
        self.timeout = timeout
        self.want_hash = want_hash
        self.count = min(jobs, len(paths))
        self.workers: list[Worker] = []
        self.delivered = bytearray(len(paths))  # 1 for each file whose row was yielded
        self.left = len(paths)                  # files without a row yet
        self.queued = 0                         # indices written to the queue
        read_end, self.queue_end = os.pipe()    # the queue, and its writing end while indices are left to write
        self.queue: Any = multiprocessing.connection.Connection(read_end, writable=False)
        os.set_blocking(self.queue_end, False)
        self.quiet_deaths = 0

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, *exc: object) -> None:
        self._close_queue_end()
        if self.left:  # an error, or the caller stopped early: the workers are stopped at once
            for w in self.workers:
                w.process.kill()
            for w in self.workers:
                w.stop(kill=True)
        else:  # those still ending go on while the caller carries on
            for w in self.workers:
                w.conn.close()
            _ending.extend(self.workers)
        self.workers = []
        self.queue.close()

    def batches(self) -> Iterator[Batch]:
        self._fill_queue()
        for _ in range(self.count):  # each starts loading while the next one forks
            self.workers.append(Worker(self, []))
        while self.left:
            if not self.workers:
                # Every worker ran out of files, yet rows are missing: one was
                # stopped between taking an index and noting it. Those files
                # are loaded anew.
                self.workers.append(Worker(self, self._missing()))
            ready = self._wait()
            if self.queue_end is not None and self.queue_end in ready:
                self._fill_queue()
            for w in list(self.workers):
                if w not in self.workers:  # all stopped, giving up
                    break
                if w.conn in ready or w.process.sentinel in ready:
                    yield from self._receive(w)
                failure = None
                if w.process.sentinel in ready:
                    w.process.join()
                    blamed = w.current()
                    failure = ("WorkerCrash", death_message(w.process.exitcode))
                    if w.process.exitcode == 0 and not self._undelivered(w):
                        self.workers.remove(w)  # it ran out of files
                        w.stop()
                        continue
                elif self.timeout is not None and (blamed := w.current()) is not None \
                        and time.monotonic() - blamed[1] > self.timeout:
                    w.process.kill()
                    w.process.join()
                    yield from self._receive(w)  # what it sent meanwhile
                    failure = ("Timeout", f"loading took longer than {self.timeout:g} s; its worker was stopped")
                if failure is not None:
                    yield from self._replace(w, None if blamed is None else blamed[0], failure)

    def _replace(self, w: Worker, blamed: int | None, failure: tuple[str, str]) -> Iterator[Batch]:
        """Settles a dead worker: a failed row for the file it was loading, its
        other unsent files to a new worker."""
        held = self._undelivered(w)
        self.workers.remove(w)
        exitcode = w.process.exitcode  # it has been waited for
        w.stop(kill=True)
        if blamed is not None and blamed in held:
            held.remove(blamed)
            self.delivered[blamed] = 1
            self.left -= 1
            self.quiet_deaths = 0
            path = self.paths[blamed]
            row = _scan_worker.failed_row(path, *failure, **_file_facts(path))
            yield [blamed], 1, _scan_columns.pack([row], _scan_worker.KINDS)
        else:
            self.quiet_deaths += 1
            if self.quiet_deaths >= QUIET_DEATHS:
                yield from self._give_up(failure[0], f"the scan's workers {_ended(exitcode)} before loading a file, "
                                                     f"{QUIET_DEATHS} times in a row")
                return
        if self.left:
            self.workers.append(Worker(self, held))

    def _give_up(self, error_type: str, message: str) -> Iterator[Batch]:
        for w in self.workers:
            w.stop(kill=True)
        self.workers = []
        left = self._missing()
        for i in left:
            self.delivered[i] = 1
        self.left = 0
        rows = [_scan_worker.failed_row(self.paths[i], error_type, message, **_file_facts(self.paths[i]))
                for i in left]
        yield left, len(left), _scan_columns.pack(rows, _scan_worker.KINDS)

    def _missing(self) -> list[int]:
        """The files without a row yet."""
        return [i for i, done in enumerate(self.delivered) if not done]

    def _undelivered(self, w: Worker) -> list[int]:
        return [i for i in w.held() if not self.delivered[i]]

    def _receive(self, w: Worker) -> Iterator[Batch]:
        """Every batch the worker has sent (also those a dead worker sent before dying)."""
        try:
            while w.conn.poll():
                batch = w.conn.recv()
                for i in batch[0]:
                    self.delivered[i] = 1
                self.left -= len(batch[0])
                self.quiet_deaths = 0
                yield batch
        except (EOFError, OSError):
            pass

    def _wait(self) -> set[Any]:
        """The workers' connections and sentinels that are ready (and the
        queue's writing end, when it has room), waiting at most until the
        first file being loaded reaches the timeout."""
        with selectors.DefaultSelector() as selector:
            for w in self.workers:
                selector.register(w.conn, selectors.EVENT_READ)
                selector.register(w.process.sentinel, selectors.EVENT_READ)
            if self.queue_end is not None:
                selector.register(self.queue_end, selectors.EVENT_WRITE)
            return {key.fileobj for key, _ in selector.select(self._time_left())}

    def _time_left(self) -> float | None:
        """Seconds until the first file being loaded reaches the timeout."""
        if self.timeout is None:
            return None
        now = time.monotonic()
        starts = [current[1] for w in self.workers if (current := w.current()) is not None]
        return max(0.0, min(starts, default=now) + self.timeout - now)

    def _fill_queue(self) -> None:
        """Writes indices to the queue until it is full or all are in; then
        closes the writing end, which tells the workers where the queue ends."""
        if self.queue_end is None:
            return
        total = len(self.paths)
        while self.queued < total:
            chunk = array("q", range(self.queued, min(total, self.queued + _CHUNK))).tobytes()
            try:
                os.write(self.queue_end, chunk)
            except BlockingIOError:
                return  # full: the rest once the workers have taken some
            self.queued += len(chunk) // 8
        self._close_queue_end()

    def _close_queue_end(self) -> None:
        if self.queue_end is not None:
            os.close(self.queue_end)
            self.queue_end = None


# Workers of finished scans that were still ending; closed by the next scan.
_ending: list[Worker] = []


def _reap() -> None:
    for w in list(_ending):
        if w.process.exitcode is not None:
            w.process.close()
            _ending.remove(w)


def _file_facts(path: str) -> dict[str, Any]:
    try:
        st = os.stat(path)
    except OSError:
        return {}
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
