"""Audits of whole FBX libraries: one row per file, as an Arrow table.

    table = orvex.scan(["assets/"], jobs=4)           # pyarrow.Table
    table.to_pandas()
    frame = orvex.scan_dask(urls)                      # dask.dataframe.DataFrame, same columns
    orvex scan assets/ --out report.parquet            # the command (also .jsonl, .csv)

Files load in worker processes: a file that kills its worker, or keeps it
longer than the timeout, gets a failed row and the scan goes on. Needs the
extra `orvex[scan]` (pyarrow, rich); `scan_dask` needs `orvex[dask]`.

The schema (docs/scan.md says more). Columns are never reordered or
renamed; new ones are added at the end.

    path                  string   the file (absolute), or the URL given to scan_dask
    size                  int64    bytes
    mtime_ns              int64    modification time, ns since the epoch
    sha256                string   hex digest of the content (only with hash=True / --hash)
    ok                    bool     the file loaded
    error_type            string   on failure: the exception's class (FBXError, OSError, ...),
                                   WorkerCrash or Timeout
    error_message         string   on failure: its message
    load_seconds          float64  time in load_file / load_bytes
    fbx_version           int32    e.g. 7500
    format                string   "ascii" or "binary"
    creator               string   the file's Creator
    application           string   vendor, name and version of the authoring program
    up_axis, front_axis   string   e.g. "+Y", "+Z"
    unit_scale            float64  centimetres per file unit
    frame_rate            float64  frames per second
    n_nodes ... n_metadata_objects
                          int64    one count per element list (COUNTED_LISTS, in that order)
    control_points        int64    over all meshes
    faces                 int64    over all meshes
    triangles             int64    over all meshes (faces of n corners count n - 2)
    skinned_meshes        int64    meshes with a skin deformer
    anim_stacks           list<struct<name: string, time_begin: double, time_end: double>>
                                   every stack and its span in seconds
    n_texture_files       int64    texture files referenced
    n_missing_textures    int64    of those, found neither at the absolute name nor at the
                                   relative name from the FBX file's folder
    texture_files         list<string>  each as the file names it (absolute name, else relative)
    missing_textures      list<string>  the missing ones
    n_warnings            int64    repairs the loader made (scene.warnings)

A failed row holds path, size, mtime_ns, sha256 (when asked), ok = false,
error_type and error_message; everything else is null. The missing
textures of files that are not local (Dask on an object store) are null too.
"""

from __future__ import annotations

import argparse
import functools
import math
import os
import sys
import time
from collections import Counter
from collections.abc import Iterable, Sequence
from typing import Any

from orvex._cli import CommandParser
from orvex._scan_worker import COLUMNS, COUNTED_LISTS, KINDS, NAMES, Row

SCAN_HINT = "orvex scan needs pyarrow and rich, an optional extra: pip install 'orvex[scan]'"
DASK_HINT = "orvex scan on Dask needs dask, distributed and fsspec, an optional extra: pip install 'orvex[dask]'"
DEFAULT_TIMEOUT = 300.0
FORMATS = {".parquet": "parquet", ".pq": "parquet", ".jsonl": "jsonl", ".ndjson": "jsonl", ".csv": "csv"}


class MissingExtra(ImportError):
    """An optional dependency of the scanner is not installed; the message says which extra to install."""


def _need(hint: str, *modules: str) -> None:
    import importlib

    for name in modules:
        try:
            importlib.import_module(name)
        except ImportError as exc:
            raise MissingExtra(hint) from exc


# ---------------------------------------------------------------------------
# Schema and tables


@functools.cache
def schema() -> Any:
    """The scan's pyarrow.Schema (made once)."""
    _need(SCAN_HINT, "pyarrow")
    import pyarrow as pa

    from orvex._scan_columns import arrow_type

    return pa.schema([(name, arrow_type(kind)) for name, kind in COLUMNS])


def table_from_rows(rows: Sequence[Row]) -> Any:
    from orvex import _scan_columns

    collector = _scan_columns.Collector(schema())
    collector.add(list(range(len(rows))), _scan_columns.pack(rows, KINDS))
    return collector.table()


def conform(table: Any, source: str = "table") -> Any:
    """`table` with exactly the scan's columns and types (as read back from a file)."""
    sch = schema()
    missing = [name for name in NAMES if name not in table.column_names]
    if missing:
        raise ValueError(f"{source}: not an orvex scan (no column {missing[0]!r})")
    return table.select(list(NAMES)).cast(sch)


# ---------------------------------------------------------------------------
# Finding files


def is_fbx_name(name: str) -> bool:
    return name.lower().endswith(".fbx")


def find_fbx_files(paths: Iterable[str | os.PathLike[str]], recursive: bool = True) -> list[str]:
    """The FBX files (any case of .fbx) under `paths`, absolute and sorted, each
    once. A path that is a file is taken whatever its name; folders are
    searched without following symbolic links to folders (no cycles)."""
    found: set[str] = set()
    for given in paths:
        top = os.path.abspath(os.fspath(given))
        if os.path.isfile(top):
            found.add(top)
            continue
        if not os.path.isdir(top):
            raise FileNotFoundError(f"no such file or folder: {os.fspath(given)}")
        folders = [top]
        while folders:
            try:
                with os.scandir(folders.pop()) as entries:
                    for entry in entries:
                        if _is_folder(entry):
                            if recursive and not entry.is_symlink():
                                folders.append(entry.path)
                        elif is_fbx_name(entry.name):
                            found.add(entry.path)
            except OSError:
                pass  # a folder that cannot be read is left out, as os.walk does
    return sorted(found)


def _is_folder(entry: os.DirEntry[str]) -> bool:
    try:
        return entry.is_dir()
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Scanning on this machine


def scan(paths: str | os.PathLike[str] | Iterable[str | os.PathLike[str]], jobs: int | None = None,
         recursive: bool = True, *, hash: bool = False, timeout: float | None = DEFAULT_TIMEOUT,
         since: Any = None, progress: bool = False) -> Any:
    """Scans the FBX files under `paths` (files or folders) with `jobs` worker
    processes (default: one per core) and returns a pyarrow.Table, one row
    per file, sorted by path.

    hash: also fill sha256. timeout: seconds one file may take before its
    worker is stopped and the file gets a failed row (None: no limit).
    since: an earlier scan (a table, or the path of a .parquet/.jsonl/.csv
    it was written to) whose rows are reused for files of unchanged size
    and modification time. progress: a progress bar on stderr.
    """
    _need(SCAN_HINT, "pyarrow")
    import pyarrow as pa

    from orvex import _scan_columns, _scan_pool
    from orvex._scan_worker import failed_row

    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    files = find_fbx_files(paths, recursive)
    jobs = max(1, jobs if jobs is not None else len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity")
               else os.cpu_count() or 1)

    reused, files = reusable_rows(since, files, hash) if since is not None else (None, files)
    bar = Progress(len(files)) if progress else None
    collected = _scan_columns.Collector(schema())
    with _scan_pool.Pool(files, jobs, timeout, hash) as pool:
        try:
            for indices, failed, packed in pool.batches():
                collected.add(indices, packed)
                if bar:
                    bar.advance(len(indices), failed)
        finally:
            if bar:
                bar.close()
        missing = collected.missing(len(files))
        if missing:
            collected.add(missing, _scan_columns.pack([failed_row(files[i], "Interrupted", "not scanned")
                                                  for i in missing], KINDS))
        table = collected.table()  # while the workers wind down
    if reused is not None and reused.num_rows:
        table = pa.concat_tables([reused, table]).sort_by("path")
    return table


def reusable_rows(since: Any, files: list[str], want_hash: bool) -> tuple[Any, list[str]]:
    """(rows of `since` still true for `files`, the files that need loading)."""
    import pyarrow as pa

    old = read_table(os.fspath(since)) if isinstance(since, (str, os.PathLike)) else conform(since)
    paths, sizes, mtimes, hashes = (old.column(name).to_pylist() for name in ("path", "size", "mtime_ns", "sha256"))
    known = {p: (s, m, h) for p, s, m, h in zip(paths, sizes, mtimes, hashes)}
    index = {p: i for i, p in enumerate(paths)}
    keep: list[int] = []
    load: list[str] = []
    for path in files:
        old_facts = known.get(path)
        if old_facts is not None and old_facts[0] is not None and not (want_hash and old_facts[2] is None):
            try:
                st = os.stat(path)
            except OSError:
                st = None
            if st is not None and (st.st_size, st.st_mtime_ns) == old_facts[:2]:
                keep.append(index[path])
                continue
        load.append(path)
    return old.take(pa.array(keep, type=pa.int64())), load


class Progress:
    """A progress bar on stderr: files done, files per second, failures, time left."""

    def __init__(self, total: int) -> None:
        _need(SCAN_HINT, "rich")
        from rich.console import Console
        from rich.progress import BarColumn, MofNCompleteColumn, TextColumn, TimeRemainingColumn
        from rich.progress import Progress as RichProgress

        # Refreshed from this thread (no refresh thread): the scan's workers
        # fork from a single-threaded process.
        self.bar = RichProgress(TextColumn("scan"), BarColumn(), MofNCompleteColumn(), TextColumn("files"),
                                TextColumn("{task.fields[rate]:.0f} files/s"),
                                TextColumn("{task.fields[failed]} failed"), TimeRemainingColumn(),
                                console=Console(stderr=True), auto_refresh=False)
        self.task = self.bar.add_task("scan", total=total, rate=0.0, failed=0)
        self.start = self.shown = time.monotonic()
        self.done = self.failed = 0
        self.bar.start()

    def advance(self, files: int, failed: int) -> None:
        self.done += files
        self.failed += failed
        now = time.monotonic()
        if now - self.shown >= 0.1:
            self.show(now)

    def show(self, now: float) -> None:
        self.shown = now
        rate = self.done / max(now - self.start, 1e-9)
        self.bar.update(self.task, completed=self.done, rate=rate, failed=self.failed)
        self.bar.refresh()

    def close(self) -> None:
        self.show(time.monotonic())
        self.bar.stop()


# ---------------------------------------------------------------------------
# Scanning on Dask


def scan_dask(urls: Iterable[str], *, hash: bool = False, npartitions: int | None = None,
              storage_options: dict[str, Any] | None = None) -> Any:
    """A dask.dataframe.DataFrame of the scan's columns, one row per URL (local
    paths, file://, or any fsspec store installed, e.g. s3:// with s3fs),
    built from a Dask bag of the URLs: it runs on whatever scheduler is in
    use when computed. Files are read through fsspec and loaded with
    orvex.load_bytes; texture files are checked only for local files."""
    _need(DASK_HINT, "dask.dataframe", "fsspec", "pyarrow")
    from orvex import _scan_dask

    return _scan_dask.scan_dask(list(urls), want_hash=hash, npartitions=npartitions,
                                storage_options=storage_options or {})


# ---------------------------------------------------------------------------
# Files: Parquet, JSON Lines, CSV


def output_format(path: str) -> str:
    kind = FORMATS.get(os.path.splitext(path)[1].lower())
    if kind is None:
        raise ValueError(f"{path}: cannot tell the format from the name; use .parquet, .jsonl or .csv")
    return kind


def write_table(table: Any, path: str) -> None:
    """Writes a scan to `path`: Parquet, JSON Lines or CSV by its extension.
    In JSON, non-finite numbers are the strings "nan", "inf", "-inf" (as in
    `orvex --json`); in CSV, list columns are JSON text."""
    kind = output_format(path)
    if kind == "parquet":
        import pyarrow.parquet as pq

        pq.write_table(table, path)
    elif kind == "jsonl":
        import json

        with open(path, "w", encoding="utf-8") as f:
            for row in table.to_pylist():
                f.write(json.dumps(_jsonable(row), ensure_ascii=False, allow_nan=False) + "\n")
    else:
        import pyarrow.csv as pcsv

        pcsv.write_csv(_lists_as_json(table), path)


def read_table(path: str) -> Any:
    """A scan written by write_table, with the scan's schema."""
    _need(SCAN_HINT, "pyarrow")
    import pyarrow as pa

    kind = output_format(path)
    if kind == "parquet":
        import pyarrow.parquet as pq

        return conform(pq.read_table(path), path)
    if kind == "jsonl":
        import json

        with open(path, encoding="utf-8") as f:
            rows = [_floats_back(json.loads(line)) for line in f if line.strip()]
        return conform(pa.Table.from_pylist(rows, schema=schema()), path)
    import pyarrow.csv as pcsv

    sch = schema()
    flat = pa.schema([(f.name, pa.string() if _is_nested(f.type) else f.type) for f in sch])
    table = pcsv.read_csv(path, convert_options=pcsv.ConvertOptions(
        column_types=flat, null_values=[""], strings_can_be_null=True, quoted_strings_can_be_null=False))
    return conform(_lists_from_json(table), path)


def _is_nested(arrow_type: Any) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_list(arrow_type))


def _jsonable(value: Any) -> Any:
    if isinstance(value, float) and not math.isfinite(value):
        return str(value)
    if isinstance(value, dict):
        return {k: _jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_jsonable(v) for v in value]
    return value


_FLOAT_COLUMNS = {name for name, kind in COLUMNS if kind == "float64"}


def _floats_back(row: dict[str, Any]) -> dict[str, Any]:
    for name in _FLOAT_COLUMNS:
        if isinstance(row.get(name), str):
            row[name] = float(row[name])
    for stack in row.get("anim_stacks") or ():
        for key in ("time_begin", "time_end"):
            if isinstance(stack.get(key), str):
                stack[key] = float(stack[key])
    return row


def _lists_as_json(table: Any) -> Any:
    import json

    import pyarrow as pa

    for i, field in enumerate(table.schema):
        if _is_nested(field.type):
            text = [None if v is None else json.dumps(_jsonable(v), ensure_ascii=False, allow_nan=False)
                    for v in table.column(i).to_pylist()]
            table = table.set_column(i, field.name, pa.array(text, type=pa.string()))
    return table


def _lists_from_json(table: Any) -> Any:
    import json

    import pyarrow as pa

    sch = schema()
    for i, field in enumerate(sch):
        if _is_nested(field.type):
            values = [None if v is None else json.loads(v) for v in table.column(field.name).to_pylist()]
            if field.name == "anim_stacks":
                values = [None if v is None else _floats_back({"anim_stacks": v})["anim_stacks"] for v in values]
            table = table.set_column(table.column_names.index(field.name), field.name,
                                     pa.array(values, type=field.type))
    return table


# ---------------------------------------------------------------------------
# The summary on the terminal


def summary(table: Any, top: int = 20) -> str:
    """A short text report of a scan: totals, the spread of formats, axes and
    units, and the failed files."""
    col = {name: table.column(name).to_pylist() for name in table.column_names}
    ok = [i for i, good in enumerate(col["ok"]) if good]
    failed = [i for i, good in enumerate(col["ok"]) if not good]

    def spread(name: str, fmt: Any = str) -> str:
        counts = Counter(col[name][i] for i in ok)
        return ", ".join(f"{fmt(value)}: {n}" for value, n in counts.most_common(6)) or "-"

    def total(name: str) -> str:
        values = [col[name][i] for i in ok]
        if any(v is None for v in values):
            return "n/a"
        return f"{sum(values)} in {sum(1 for v in values if v)} files"

    seconds = sorted(col["load_seconds"][i] for i in ok)
    stacks = [s for i in ok for s in col["anim_stacks"][i]]
    longest = max((s["time_end"] - s["time_begin"] for s in stacks
                   if math.isfinite(s["time_end"] - s["time_begin"])), default=0.0)
    missing = [col["n_missing_textures"][i] for i in ok if col["n_missing_textures"][i] is not None]
    lines = [
        ("files", f"{len(col['ok'])} ({len(ok)} loaded, {len(failed)} failed)"),
        ("FBX versions", spread("fbx_version")),
        ("formats", spread("format")),
        ("up axes", spread("up_axis")),
        ("unit scales (cm)", spread("unit_scale", lambda v: f"{v:g}")),
        ("frame rates", spread("frame_rate", lambda v: f"{v:g}")),
        ("meshes", total("n_meshes")),
        ("control points", total("control_points")),
        ("triangles", total("triangles")),
        ("bones", total("n_bones")),
        ("skinned meshes", total("skinned_meshes")),
        ("blend channels", total("n_blend_channels")),
        ("anim stacks", f"{len(stacks)} in {sum(1 for i in ok if col['anim_stacks'][i])} files, "
                        f"longest {longest:g} s"),
        ("texture files", f"{sum(col['n_texture_files'][i] for i in ok)}, "
                          f"{sum(missing)} missing in {sum(1 for n in missing if n)} files"),
        ("warnings", total("n_warnings")),
        ("load time", f"{sum(seconds):.3f} s, median {seconds[len(seconds) // 2] * 1e3:.2f} ms, "
                      f"slowest {seconds[-1] * 1e3:.2f} ms" if seconds else "-"),
    ]
    width = max(len(label) for label, _ in lines)
    out = [f"{label:<{width}}  {text}" for label, text in lines]
    if failed:
        out.append("failed:")
        for i in failed[:top]:
            path, message = col["path"][i], " ".join((col["error_message"][i] or "").split())
            message = message.removeprefix(f"{path}: ")  # load_file's messages start with the path
            out.append(f"  {path}: {col['error_type'][i]}: {message}")
        if len(failed) > top:
            out.append(f"  ... and {len(failed) - top} more")
    return "\n".join(out)


# ---------------------------------------------------------------------------
# The command


def main(argv: list[str] | None = None) -> int:
    parser = CommandParser(
        prog="orvex scan", description="Audit FBX files: one row per file (see docs/scan.md for the columns).")
    parser.add_argument("paths", nargs="+", metavar="PATH", help="FBX files or folders to search (or URLs with "
                        "--dask-scheduler)")
    parser.add_argument("--jobs", "-j", type=int, default=None, help="worker processes (default: one per core)")
    parser.add_argument("--out", "-o", metavar="FILE", help="write the rows to FILE (.parquet, .jsonl or .csv); "
                        "without it, print a summary")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT, metavar="S",
                        help=f"seconds one file may take (default {DEFAULT_TIMEOUT:g})")
    parser.add_argument("--since", metavar="OLD_OUTPUT", help="reuse the rows of an earlier scan for files of "
                        "unchanged size and modification time")
    parser.add_argument("--hash", action="store_true", help="also record each file's SHA-256")
    parser.add_argument("--no-recursive", dest="recursive", action="store_false",
                        help="search only the folders named, not their subfolders")
    parser.add_argument("--dask-scheduler", metavar="ADDRESS", help="run the scan on this Dask scheduler "
                        "(e.g. tcp://scheduler:8786); the files must be readable from its workers")
    args = parser.parse_args(argv)
    if args.jobs is not None and args.jobs < 1:
        parser.error("--jobs must be at least 1")
    if args.timeout is not None and args.timeout <= 0:
        parser.error("--timeout must be positive")
    try:
        if args.out:
            output_format(args.out)
        _need(SCAN_HINT, "pyarrow")
        if args.dask_scheduler:
            _need(DASK_HINT, "dask.dataframe", "distributed", "fsspec")
            table = _scan_on_dask(args)
        else:
            table = scan(args.paths, args.jobs, args.recursive, hash=args.hash, timeout=args.timeout,
                         since=args.since, progress=sys.stderr.isatty())
        if args.out:
            write_table(table, args.out)
            loaded = sum(table.column("ok").to_pylist())
            print(f"orvex scan: {table.num_rows} files ({loaded} loaded, {table.num_rows - loaded} failed) "
                  f"written to {args.out}", file=sys.stderr)
        else:
            print(summary(table))
    except BrokenPipeError:  # the reader of the summary went away (orvex scan ... | head)
        sys.stdout = open(os.devnull, "w")  # nothing more to flush at exit
        return 1
    except MissingExtra as exc:
        print(str(exc), file=sys.stderr)
        return 2
    except (OSError, ValueError) as exc:
        print(f"orvex scan: {' '.join(str(exc).split())}", file=sys.stderr)
        return 1
    return 0


def _scan_on_dask(args: argparse.Namespace) -> Any:
    import pyarrow as pa
    from distributed import Client

    from orvex import _scan_dask

    urls = _scan_dask.find_urls(args.paths, args.recursive)
    reused = None
    if args.since:  # reuses rows of local files only: others are not looked at from here
        reused, urls = reusable_rows(args.since, urls, args.hash)
    with Client(args.dask_scheduler):  # the scheduler of what is computed inside
        frame = scan_dask(urls, hash=args.hash).compute() if urls else None
    table = table_from_rows([]) if frame is None else pa.Table.from_pandas(frame, schema=schema(),
                                                                            preserve_index=False)
    if reused is not None and reused.num_rows:
        table = pa.concat_tables([reused, table])
    return table.sort_by("path")
