"""Large files are mapped, not read: the arrays viewing them keep the bytes of
load time whatever later happens to the file (truncated, rewritten, changed
in place, also after a fork), and a file open for writing elsewhere is read.
Each case runs in its own interpreter, so that a fault shows as a failed test."""

from __future__ import annotations

import subprocess
import sys

import numpy as np
import pytest
from mesh_scenes import mesh_doc

POINTS = 700_000  # 16.8 MB of coordinates: large enough to be mapped

CHILD = r"""
import os, sys
import numpy as np
import orvex

path, change = sys.argv[1], sys.argv[2]
points = np.random.default_rng(5).random((int(sys.argv[3]), 3))
writer = open(path, "ab") if change == "held open for writing" else None
scenes = [orvex.load_file(path) for _ in range(2)]
arrays = [scene.meshes[0].vertices for scene in scenes]
maps = lambda: open("/proc/self/maps").read().count(path)
mapped = maps()
for scene in scenes:
    scene.close()  # the arrays keep the scene's memory

def damage():
    if change in ("truncated", "held open for writing"):
        os.truncate(path, 100)
    elif change == "rewritten":
        with open(path, "wb") as f:
            f.write(b"\xff" * 1000)
    elif change == "changed in place":
        with open(path, "r+b") as f:
            f.write(b"\xff" * os.path.getsize(path))

if change == "after a fork":
    ready, go = os.pipe()
    child = os.fork()
    if child == 0:
        os.read(ready, 1)
        os._exit(0 if all(np.array_equal(a, points) for a in arrays) else 3)
    os.truncate(path, 100)
    os.write(go, b"x")
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "the forked child saw the file change"
else:
    damage()
assert all(np.array_equal(a, points) for a in arrays), "the arrays changed with the file"
print(mapped, maps())
"""


@pytest.mark.parametrize("change, mapped", [
    ("truncated", True),
    ("rewritten", True),
    ("changed in place", True),
    ("after a fork", True),
    ("held open for writing", False),
])
def test_arrays_keep_the_bytes_of_load_time(tmp_path, change, mapped):
    points = np.random.default_rng(5).random((POINTS, 3))
    path = tmp_path / "big.fbx"
    path.write_bytes(mesh_doc(points, [[0, 1, 2]]).binary())
    result = subprocess.run([sys.executable, "-c", CHILD, str(path), change, str(POINTS)],
                            capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    mappings_at_load, mappings_after = map(int, result.stdout.split())
    # Mapped once per scene, then copied away from the file before it changed.
    assert (mappings_at_load, mappings_after) == ((2, 0) if mapped else (0, 0))
