"""What a scan learns about one file: the row, as plain Python values.

This module runs in the scan's worker processes (and in Dask tasks), so it
imports nothing beyond the loader: no pyarrow, no dask. `COLUMNS` is the
row's schema, in order, with each column's type as a short name that
`orvex._scan_columns` turns into Arrow types; `orvex.scanner` documents them.
"""

from __future__ import annotations

import faulthandler
import hashlib
import importlib
import os
import pkgutil
import sys
import time
from collections.abc import Iterator, Sequence
from typing import Any

import orvex
from orvex import _scan_columns

# The element lists counted, one `n_<list>` column each. The set is fixed
# here (not read from the loader) so that the schema only changes on purpose.
COUNTED_LISTS = (
    "nodes", "meshes", "lights", "cameras", "bones", "empties", "line_curves", "nurbs_curves",
    "nurbs_surfaces", "nurbs_trim_surfaces", "nurbs_trim_boundaries", "procedural_geometries",
    "stereo_cameras", "camera_switchers", "markers", "lod_groups", "skin_deformers", "skin_clusters",
    "blend_deformers", "blend_channels", "blend_shapes", "cache_deformers", "cache_files", "materials",
    "textures", "videos", "shaders", "shader_bindings", "anim_stacks", "anim_layers", "anim_values",
    "anim_curves", "display_layers", "selection_sets", "selection_nodes", "characters", "constraints",
    "audio_layers", "audio_clips", "poses", "metadata_objects",
)

COLUMNS: tuple[tuple[str, str], ...] = (
    ("path", "string"),
    ("size", "int64"),
    ("mtime_ns", "int64"),
    ("sha256", "string"),
    ("ok", "bool"),
    ("error_type", "string"),
    ("error_message", "string"),
    ("load_seconds", "float64"),
    ("fbx_version", "int32"),
    ("format", "string"),
    ("creator", "string"),
    ("application", "string"),
    ("up_axis", "string"),
    ("front_axis", "string"),
    ("unit_scale", "float64"),
    ("frame_rate", "float64"),
    *((f"n_{name}", "int64") for name in COUNTED_LISTS),
    ("control_points", "int64"),
    ("faces", "int64"),
    ("triangles", "int64"),
    ("skinned_meshes", "int64"),
    ("anim_stacks", "stacks"),
    ("n_texture_files", "int64"),
    ("n_missing_textures", "int64"),
    ("texture_files", "strings"),
    ("missing_textures", "strings"),
    ("n_warnings", "int64"),
)
NAMES = tuple(name for name, _ in COLUMNS)
KINDS = tuple(kind for _, kind in COLUMNS)
INDEX = {name: i for i, name in enumerate(NAMES)}

# Rows of files that could not be loaded hold the file's own facts and the
# error; every other column is null.
FILE_COLUMNS = ("path", "size", "mtime_ns", "sha256")

# Test hooks, honoured only to let the test suite prove that a worker that
# dies or hangs costs one failed row: a file whose name contains the value
# of ORVEX_SCAN_TEST_CRASH aborts its worker, ORVEX_SCAN_TEST_HANG makes it
# sleep for an hour. Not for any other use.
CRASH_HOOK = "ORVEX_SCAN_TEST_CRASH"
HANG_HOOK = "ORVEX_SCAN_TEST_HANG"

Row = tuple[Any, ...]


def make_row(**values: Any) -> Row:
    row = [None] * len(NAMES)
    for name, value in values.items():
        row[INDEX[name]] = value
    return tuple(row)


def failed_row(path: str, error_type: str, message: str, **file_facts: Any) -> Row:
    return make_row(path=path, ok=False, error_type=error_type, error_message=message, **file_facts)


def scan_file(path: str, want_hash: bool = False, hooks: tuple[str, str] = ("", "")) -> Row:
    """The row of the local file at `path`; never raises for a bad file."""
    facts: dict[str, Any] = {}
    try:
        _run_test_hooks(path, hooks)
        st = os.stat(path)
        facts = {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
        if want_hash:
            facts["sha256"] = file_sha256(path)
        start = time.perf_counter()
        scene = orvex.load_file(path)
        seconds = time.perf_counter() - start
        with scene:
            facts.update(scene_facts(scene, os.path.dirname(path)))
    except Exception as exc:  # any failure to read, load or describe is this file's row
        return failed_row(path, type(exc).__name__, str(exc), **_file_only(facts))
    return make_row(path=path, ok=True, load_seconds=seconds, **facts)


def scan_loaded_bytes(path: str, data: bytes, facts: dict[str, Any], folder: str | None) -> Row:
    """The row of a file read elsewhere (`facts`: size, mtime_ns, sha256),
    loaded from `data`. Texture files are checked against `folder` when the
    file is local, else their existence is left null. Errors read as they
    do from `load_file`: the path, then the reason."""
    facts = dict(facts)
    try:
        start = time.perf_counter()
        scene = orvex.load_bytes(data)
        seconds = time.perf_counter() - start
        with scene:
            facts.update(scene_facts(scene, folder))
    except Exception as exc:
        message = f"{path}: {exc}" if isinstance(exc, orvex.FBXError) else str(exc)
        return failed_row(path, type(exc).__name__, message, **_file_only(facts))
    return make_row(path=path, ok=True, load_seconds=seconds, **facts)


def _file_only(facts: dict[str, Any]) -> dict[str, Any]:
    return {k: v for k, v in facts.items() if k in FILE_COLUMNS}


def file_sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


def scene_facts(scene: orvex.Scene, folder: str | None) -> dict[str, Any]:
    """Everything a row says about a loaded scene. `folder` is the FBX file's
    folder for the texture checks, or None where files cannot be checked."""
    meta = scene.metadata
    facts: dict[str, Any] = {
        "fbx_version": meta.version,
        "format": "ascii" if meta.ascii else "binary",
        "creator": meta.creator,
        "application": " ".join(p for p in (meta.application_vendor, meta.application_name,
                                            meta.application_version) if p),
        "up_axis": meta.up_axis,
        "front_axis": meta.front_axis,
        "unit_scale": meta.unit_scale,
        "frame_rate": meta.frame_rate,
        "n_warnings": len(scene.warnings),
    }
    for name in COUNTED_LISTS:
        facts[f"n_{name}"] = len(getattr(scene, name))
    facts.update(geometry_totals(scene))
    facts["anim_stacks"] = [{"name": s.name, "time_begin": s.time_begin, "time_end": s.time_end}
                            for s in scene.anim_stacks]
    textures = [t.absolute_filename or t.relative_filename for t in scene.texture_files]
    facts["texture_files"] = textures
    facts["n_texture_files"] = len(textures)
    if folder is not None:
        missing = [name for name, t in zip(textures, scene.texture_files)
                   if not texture_exists(folder, t.absolute_filename, t.relative_filename)]
        facts["missing_textures"] = missing
        facts["n_missing_textures"] = len(missing)
    return facts


def geometry_totals(scene: orvex.Scene) -> dict[str, Any]:
    """Control points, faces and triangles over all meshes, and how many
    meshes are skinned (one influence a vertex is enough to tell)."""
    meshes = scene.meshes
    return {"control_points": sum(m.num_vertices for m in meshes),
            "faces": sum(m.num_faces for m in meshes),
            "triangles": sum(m.num_triangles for m in meshes),
            "skinned_meshes": sum(m.skin_influences(max_per_vertex=1) is not None for m in meshes)}


def texture_exists(folder: str, absolute: str, relative: str) -> bool:
    """Whether the texture is where the file says: at its absolute name, else
    at its relative name from the FBX file's folder (either separator)."""
    if absolute and os.path.isfile(absolute.replace("\\", "/")):
        return True
    return bool(relative) and os.path.isfile(os.path.join(folder, relative.replace("\\", "/")))


def hook_values() -> tuple[str, str]:
    """The test hooks' values in this process's environment; the scanning
    process hands them to its workers (a fork server's environment may be older)."""
    return os.environ.get(CRASH_HOOK, ""), os.environ.get(HANG_HOOK, "")


def _run_test_hooks(path: str, hooks: tuple[str, str]) -> None:
    crash, hang = hooks
    name = os.path.basename(path)
    if crash and crash in name:
        os.abort()
    if hang and hang in name:
        time.sleep(3600)


_warm = False


def warm_up() -> None:
    """Imports every wrapper module a scene can hand out, which loading does
    lazily (a tenth of a second, mostly numpy): done once in the scanning
    process, its forked workers start warm."""
    global _warm
    if _warm:
        return
    import orvex._scene  # noqa: F401 (the loader itself)

    for package in ("core", "props", "enums", "generated", "elements", "materials", "animation", "audio"):
        parent = importlib.import_module(f"orvex.{package}")
        for module in pkgutil.iter_modules(parent.__path__):
            importlib.import_module(f"{parent.__name__}.{module.name}")
    _warm = True


# The block of shared memory a worker notes its state in (doubles): the
# index of the file being loaded (-1 between files) and since when
# (time.monotonic, system-wide), then how many files' rows it holds unsent
# and their indices.
STATE_LOADING, STATE_SINCE, STATE_COUNT, STATE_HELD = 0, 1, 2, 3

# Seconds a worker holds rows at most before sending them, even short of a
# full batch: the progress shown follows slow files too.
SEND_EVERY = 0.5

# Rows packed at a time (`_scan_columns.pack`), while loading goes on.
PACK_EVERY = 32


def serve(conn: Any, queue: Any, paths: Sequence[str], want_hash: bool, hooks: tuple[str, str], state: Any,
          redo: Sequence[int], batch: int, inherited: Sequence[int]) -> None:
    """A worker process's loop: loads the files of `redo` (indices into
    `paths`), then those whose indices it reads from `queue` (a pipe of 8-byte
    indices shared with the other workers) until the queue ends, and sends
    their rows to `conn`, `batch` files at a time: (indices, how many failed,
    the rows packed by `_scan_columns.pack`). `state` (shared memory the
    scanning process reads to tell which file a death or a hang is on, and
    which files' rows were lost with it) follows STATE_LOADING and the rest.
    `inherited`: descriptors of the scanning process's, inherited through
    fork, to close (the queue's writing end, its ends of the connections)."""
    for fd in inherited:
        os.close(fd)
    faulthandler.disable()  # a worker's death is its file's row, not a dump on the terminal
    warm_up()
    indices: list[int] = []
    rows: list[Row] = []       # loaded, not packed yet
    packed: list[list[bytes]] = []
    failed = 0
    sent = time.monotonic()

    def send() -> None:
        nonlocal indices, packed, failed, sent
        failed += _pack_into(packed, rows)
        conn.send((indices, failed, _joined(packed)))
        state[STATE_COUNT] = 0  # only once sent: a death while sending loses none
        indices, packed, failed = [], [], 0
        sent = time.monotonic()

    for index in _taken(queue.fileno(), redo):
        state[STATE_HELD + len(indices)] = index
        indices.append(index)
        state[STATE_COUNT] = len(indices)
        state[STATE_SINCE] = time.monotonic()
        state[STATE_LOADING] = index
        rows.append(scan_file(paths[index], want_hash, hooks))
        state[STATE_LOADING] = -1
        if len(rows) == PACK_EVERY:  # packed as they come: little is left to pack after the last file
            failed += _pack_into(packed, rows)
        if len(indices) >= batch or time.monotonic() - sent >= SEND_EVERY:
            send()
    if indices:
        send()
    # Ending a process takes it milliseconds (its memory is unmapped): done,
    # the worker ends with the lowest priority, on a core nothing else wants.
    if hasattr(os, "SCHED_IDLE"):
        try:
            os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))
        except OSError:
            pass


def _pack_into(packed: list[list[bytes]], rows: list[Row]) -> int:
    """Packs `rows` onto `packed` and empties it; returns how many failed."""
    if not rows:
        return 0
    ok = INDEX["ok"]
    failed = sum(not row[ok] for row in rows)
    packed.append(_scan_columns.pack(rows, KINDS))
    rows.clear()
    return failed


def _joined(packed: list[list[bytes]]) -> list[bytes]:
    """Rows packed a few at a time, as if packed at once (column by column)."""
    return packed[0] if len(packed) == 1 else [b"".join(parts) for parts in zip(*packed)]


def _taken(queue: int, first: Sequence[int]) -> Iterator[int]:
    """The indices of `first`, then those read from the queue's pipe, one at a
    time (each of the queue's 8-byte writes is read whole by one reader)."""
    yield from first
    while len(record := os.read(queue, 8)) == 8:
        yield int.from_bytes(record, sys.byteorder, signed=True)
