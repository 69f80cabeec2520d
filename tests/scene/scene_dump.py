"""Scenes as JSON (dump_json of src/scene) for the builder's tests.

A development build places the orvex_scene_dump tool in the stage's tools/
folder; it takes every load option. Without it (an installed package) the
scene is loaded through orvex.load_file and dumped by orvex._scene._dump_json.
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest


def dump_tool() -> Path | None:
    """The dump tool, or None when it is not built (ORVEX_SCENE_DUMP names
    another; set empty, it makes the tests load through Python)."""
    if "ORVEX_SCENE_DUMP" in os.environ:
        return Path(os.environ["ORVEX_SCENE_DUMP"]) if os.environ["ORVEX_SCENE_DUMP"] else None
    import orvex

    tool = Path(orvex.__file__).resolve().parent.parent / "tools" / "orvex_scene_dump"
    return tool if tool.is_file() else None


def _dump_with_python(path: Path, text: str, max_memory: int | None) -> dict:
    import orvex
    from orvex import _scene

    if text != "replace":
        pytest.skip("text policies other than the default need the orvex_scene_dump tool")
    limits = {} if max_memory is None else {"max_memory": max_memory}
    try:
        scene = orvex.load_file(path, **limits)
    except orvex.FBXError as e:
        return {"error": str(e)}
    try:
        return json.loads(_scene._dump_json(scene))
    finally:
        scene.close()


def dump_file(path: str | Path, text: str = "replace", cwd: str | Path | None = None,
              max_memory: int | None = None) -> dict:
    """The scene of the file at `path` as a dict, or {"error": message}."""
    tool = dump_tool()
    if tool is None:
        full = Path(cwd, path) if cwd is not None else Path(path)
        if cwd is None or Path(path).is_absolute():
            return _dump_with_python(full, text, max_memory)
        # Relative file names resolve against the path as given: load from `cwd`.
        here = os.getcwd()
        os.chdir(cwd)
        try:
            return _dump_with_python(Path(path), text, max_memory)
        finally:
            os.chdir(here)
    options = [f"--text={text}"] + ([f"--max-memory={max_memory}"] if max_memory is not None else [])
    result = subprocess.run([str(tool), *options, str(path)], capture_output=True, cwd=cwd, timeout=300)
    if result.returncode not in (0, 1) or not result.stdout:
        raise AssertionError(f"orvex_scene_dump crashed on {path} ({result.returncode}): {result.stderr!r}")
    return json.loads(result.stdout.decode("utf-8", "surrogateescape"))


def dump_bytes(data: bytes, tmp_path: Path, name: str = "scene.fbx", text: str = "replace") -> dict:
    """The scene of an FBX document given as bytes."""
    path = tmp_path / name
    path.write_bytes(data)
    return dump_file(path, text=text)
