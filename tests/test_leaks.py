"""Reference and memory leaks: every public operation, repeated, leaves the
interpreter's allocated blocks and the process's resident memory flat.

Each operation runs twice to warm caches (interned names, lazy imports,
free lists), then many times more; a leak of even one object per run would
grow the block count by at least the number of runs. Under the sanitizer
build (scripts/sanitize: PYTHONMALLOC=malloc, where the interpreter counts
no blocks, and ASan holds freed memory back) the operations still run, so
the sanitizers see every path, but only LeakSanitizer judges them.
"""

from __future__ import annotations

import gc
import inspect
import os
import pickle
import resource
import sys
import threading
import time

import numpy as np
import pytest

import orvex
from orvex.fbx import parse_bytes
from orvex.fbx.writer import Node, write_binary
from orvex.sample import KEY_LINEAR, SceneWriter, sample_scene

SANITIZED = os.environ.get("ORVEX_SANITIZED") == "1"
RUNS = 3 if SANITIZED else 50
PAGE = resource.getpagesize()


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


_LINGERING: set[threading.Thread] = set()


def quiet_threads(timeout: float = 5.0) -> list[threading.Thread]:
    """Waits for threads that earlier tests left running (a server winding
    down, a pool's result handler): their allocations would count as growth
    here. Returns those still running; a thread that outlived one wait is
    not waited for again."""
    deadline = time.monotonic() + timeout
    others = [t for t in threading.enumerate() if t is not threading.current_thread()]
    for thread in others:
        if thread not in _LINGERING:
            thread.join(max(0.0, deadline - time.monotonic()))
    still = [t for t in others if t.is_alive()]
    _LINGERING.update(still)
    return still


def settle() -> int:
    """The interpreter's allocated blocks, with garbage collected, the type
    attribute cache emptied (it keeps the name string of each lookup it
    caches, and a name made for one call is a new string every call) and the
    free lists full, so that objects parked on them do not count as growth."""
    gc.collect()
    sys._clear_type_cache()
    parked = [(None,) * size for size in range(1, 21) for _ in range(2000)]
    parked += [float(i) + 0.5 for i in range(200)] + [[] for _ in range(200)] + [{} for _ in range(200)]
    del parked
    return sys.getallocatedblocks()


def assert_flat(operation, runs: int = RUNS, rounds: int = 6) -> None:
    """Runs `operation` to warm up, then in rounds of `runs` until one round
    grows the allocated blocks by less than half a block a run. A leak of one
    block a run grows every round by `runs`; the interpreter's own caches
    settle after a few rounds."""
    still_running = quiet_threads()
    for _ in range(runs):
        operation()
    grown = []
    for _ in range(rounds):
        blocks = settle()
        for _ in range(runs):
            operation()
        grown.append(settle() - blocks)
        if SANITIZED or grown[-1] < runs // 2:
            return
    running = f"; other threads running: {still_running}" if still_running else ""
    raise AssertionError(f"blocks grew by {grown} in rounds of {runs} runs{running}")


# ---------------------------------------------------------------------------
# Inputs

SAMPLE = sample_scene().to_bytes()
SAMPLE_ASCII = sample_scene().to_bytes(ascii=True)


def big_scene() -> bytes:
    """A scene of a few megabytes (long curves), so a scene kept alive shows in resident memory."""
    w = SceneWriter(time_span=(0.0, 100.0))
    node = w.model("mover")
    _, layer = w.anim_stack("Take 001", 0.0, 100.0)
    times = np.linspace(0.0, 100.0, 100_000)
    w.animate(layer, node, "Lcl Translation", {axis: (times, np.sin(times), KEY_LINEAR) for axis in "XYZ"}, "T")
    return w.to_bytes(compress=False)


# ---------------------------------------------------------------------------
# Walking everything a scene hands out


def is_ours(value) -> bool:
    return type(value).__module__.startswith("orvex") and not isinstance(value, int)


def read_attributes(obj, depth: int) -> None:
    """Reads every public attribute of `obj`, and of what they return, to `depth`;
    sequences are indexed, sliced and iterated, property sets read by name."""
    if depth == 0 or not is_ours(obj):
        return
    cls = type(obj)
    for name in dir(cls):
        if name.startswith("_") or not (inspect.isgetsetdescriptor(getattr(cls, name))
                                         or isinstance(getattr(cls, name), property)):
            continue
        try:
            value = getattr(obj, name)
        except (NotImplementedError, ReferenceError, UnicodeDecodeError):
            continue
        read_attributes(value, depth - 1)
    if hasattr(cls, "keys") and hasattr(cls, "values"):
        for prop in list(obj.values())[:3]:
            read_attributes(prop, depth - 1)
        for key in list(obj.keys())[:3]:
            assert key in obj
            read_attributes(obj[key], depth - 1)
    elif hasattr(cls, "__len__") and hasattr(cls, "__getitem__"):
        n = len(obj)
        for part in (obj[:], obj[::-1], obj[1:3], obj[-2:]):
            assert len(part) <= n
        for item in list(obj)[:2]:
            read_attributes(item, depth - 1)
        if n:
            read_attributes(obj[-1], depth - 1)
    if hasattr(cls, "__iter__") and hasattr(obj, "x"):
        tuple(obj)  # vector values unpack


def walk_scene(data: bytes) -> None:
    with orvex.load_bytes(data) as scene:
        read_attributes(scene, 7)
        repr(scene.root_node)
        scene.find_node("knee")


# ---------------------------------------------------------------------------
# The operations


def load_and_close(data=SAMPLE):
    scene = orvex.load_bytes(data)
    root = scene.nodes[0]
    scene.close()
    with pytest.raises(ReferenceError):
        root.element_id


def load_file_and_close(tmp_path):
    path = tmp_path / "sample.fbx"
    path.write_bytes(SAMPLE)
    return lambda: orvex.load_file(path).close()


def keep_objects_past_the_scene():
    # The scene's memory lives on through what the user holds, then goes with it.
    cameras = orvex.load_bytes(SAMPLE).cameras
    assert cameras[0].focal_length_mm > 0


def keep_mesh_arrays_past_the_scene():
    # Arrays viewing the scene's memory keep it; it goes with the last of them.
    scene = orvex.load_bytes(SAMPLE)
    mesh = scene.meshes[0]
    arrays = [mesh.vertices, mesh.vertex_indices, mesh.face_offsets, mesh.triangles()]
    scene.close()
    assert sum(a.size for a in arrays) > 0


def pickle_round_trips():
    with orvex.load_bytes(SAMPLE) as scene:
        transform = scene.nodes[1].local_transform
        for value in (transform.translation, transform.rotation, transform.scale,
                      scene.cameras[0].field_of_view_deg):
            assert tuple(pickle.loads(pickle.dumps(value))) == tuple(value)
        for wrapper in (scene.cameras[0], scene.nodes[0], transform):
            with pytest.raises(TypeError):
                pickle.dumps(wrapper)


def failed_calls():
    with pytest.raises(orvex.FBXError):
        orvex.load_bytes(b"not an FBX file at all")
    with pytest.raises(orvex.FBXError):
        orvex.load_bytes(SAMPLE[: len(SAMPLE) // 2])
    with pytest.raises(orvex.FBXError):
        orvex.load_bytes(SAMPLE, max_memory=100)
    with pytest.raises(orvex.FBXError):
        parse_bytes(write_binary([Node("A", [1])])[:40])
    with pytest.raises(FileNotFoundError):
        orvex.load_file("/nonexistent/scene.fbx")
    with pytest.raises(TypeError):
        orvex.load_bytes()
    with pytest.raises(TypeError):
        orvex.load_bytes(SAMPLE, no_such_limit=1)
    with pytest.raises((TypeError, ValueError, OverflowError)):
        orvex.load_bytes(SAMPLE, max_memory=-1)
    with orvex.load_bytes(SAMPLE) as scene:
        with pytest.raises(IndexError):
            scene.nodes[10**6]
        with pytest.raises(TypeError):
            scene.nodes["x"]
        camera = scene.cameras[0]
    with pytest.raises(ReferenceError):
        camera.focal_length_mm
    with pytest.raises(ReferenceError):
        type(camera)().focal_length_mm


# name: (operation, runs per round); a walk reads some two thousand objects.
OPERATIONS = {
    "load_and_close": (load_and_close, RUNS),
    "load_ascii_and_close": (lambda: load_and_close(SAMPLE_ASCII), RUNS),
    "walk_every_attribute": (lambda: walk_scene(SAMPLE), max(RUNS // 2, 2)),
    "keep_objects_past_the_scene": (keep_objects_past_the_scene, RUNS),
    "keep_mesh_arrays_past_the_scene": (keep_mesh_arrays_past_the_scene, RUNS),
    "pickle_round_trips": (pickle_round_trips, RUNS),
    "failed_calls": (failed_calls, RUNS),
}


@pytest.mark.parametrize("operation, runs", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operation_leaks_nothing(operation, runs):
    assert_flat(operation, runs)


def test_load_file_leaks_nothing(tmp_path):
    assert_flat(load_file_and_close(tmp_path))


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer holds freed memory back")
def test_loaded_scenes_are_freed():
    # One such scene holds over ten megabytes; thirty kept by mistake would show.
    data = big_scene()
    for _ in range(3):
        load_and_close(data)
    gc.collect()
    before = resident_bytes()
    for _ in range(15):
        load_and_close(data)
        orvex.load_bytes(data).nodes  # freed with its last object, without close()
    gc.collect()
    assert resident_bytes() - before < 16 << 20
