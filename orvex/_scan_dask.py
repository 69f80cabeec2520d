"""The scan on Dask: a bag of file URLs, each read through fsspec and loaded
with orvex.load_bytes in a task; the rows become a dask DataFrame with the
scan's columns (pandas columns of Arrow types)."""

from __future__ import annotations

import datetime
import hashlib
import math
import os
from collections.abc import Iterable
from typing import Any

from orvex import _scan_worker
from orvex._scan_worker import Row

# Partitions hold about this many files: big enough that the per-task cost
# of the scheduler vanishes beside loading, small enough to spread the work.
FILES_PER_PARTITION = 1000


def scan_dask(urls: list[str], want_hash: bool, npartitions: int | None, storage_options: dict[str, Any]) -> Any:
    import dask
    import dask.bag as db
    import dask.dataframe as dd

    if npartitions is None:
        npartitions = max(1, min(len(urls), max(32, math.ceil(len(urls) / FILES_PER_PARTITION))))
    bag = db.from_sequence(urls, npartitions=npartitions).map(scan_url, want_hash, storage_options)
    parts = [dask.delayed(frame)(part) for part in bag.to_delayed()]
    return dd.from_delayed(parts, meta=frame([]), verify_meta=False)


def frame(rows: list[Row]) -> Any:
    """A pandas DataFrame of rows, each column of the scan's Arrow type."""
    import pandas as pd

    from orvex.scanner import table_from_rows

    return table_from_rows(rows).to_pandas(types_mapper=pd.ArrowDtype)


def scan_url(url: str, want_hash: bool, storage_options: dict[str, Any]) -> Row:
    """The row of one file, read through fsspec. Never raises for a bad file."""
    import fsspec

    facts: dict[str, Any] = {}
    try:
        fs, path = fsspec.core.url_to_fs(url, **storage_options)
        local = _is_local(fs)
        if local:
            st = os.stat(path)
            facts = {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
        else:
            info = fs.info(path)
            facts = {"size": info.get("size"), "mtime_ns": _mtime_ns(info)}
        with fs.open(path, "rb") as f:
            data = f.read()
        if want_hash:
            facts["sha256"] = hashlib.sha256(data).hexdigest()
    except Exception as exc:  # any failure to read is this file's row
        return _scan_worker.failed_row(url, type(exc).__name__, str(exc), **facts)
    return _scan_worker.scan_loaded_bytes(url, data, facts, os.path.dirname(path) if local else None)


def _is_local(fs: Any) -> bool:
    protocols = (fs.protocol,) if isinstance(fs.protocol, str) else fs.protocol
    return "file" in protocols or "local" in protocols


def _mtime_ns(info: dict[str, Any]) -> int | None:
    """The modification time in a store's file info, whichever key and form it uses."""
    for key in ("mtime", "LastModified", "last_modified", "updated", "modified"):
        value = info.get(key)
        if isinstance(value, datetime.datetime):
            return int(value.timestamp() * 1e9)
        if isinstance(value, (int, float)):
            return int(value * 1e9)
        if isinstance(value, str):
            try:
                return int(datetime.datetime.fromisoformat(value).timestamp() * 1e9)
            except ValueError:
                pass
    return None


def find_urls(paths: Iterable[str], recursive: bool = True) -> list[str]:
    """The FBX files under each path: local paths are searched here, URLs
    (scheme://...) through fsspec; sorted, each once."""
    from orvex.scanner import find_fbx_files, is_fbx_name

    local = [p for p in paths if "://" not in p]
    found = set(find_fbx_files(local, recursive)) if local else set()
    for url in (p for p in paths if "://" in p):
        import fsspec

        fs, root = fsspec.core.url_to_fs(url)
        if fs.isfile(root):
            found.add(url)
            continue
        names = fs.find(root, maxdepth=None if recursive else 1)
        found.update(fs.unstrip_protocol(name) for name in names if is_fbx_name(name))
    return sorted(found)
