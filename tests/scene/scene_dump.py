"""Scenes as JSON (dump_json of src/scene), through the orvex_scene_dump tool
that a development build places in the stage's tools/ folder."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest


def dump_tool() -> Path:
    """The dump tool (ORVEX_SCENE_DUMP overrides); skips the test when it is not built."""
    if "ORVEX_SCENE_DUMP" in os.environ:
        return Path(os.environ["ORVEX_SCENE_DUMP"])
    import orvex

    tool = Path(orvex.__file__).resolve().parent.parent / "tools" / "orvex_scene_dump"
    if not tool.is_file():
        pytest.skip("orvex_scene_dump is not built (a development build puts it in <stage>/tools)")
    return tool


def dump_file(path: str | Path, text: str = "replace", cwd: str | Path | None = None,
              max_memory: int | None = None) -> dict:
    """The scene of the file at `path` as a dict, or {"error": message}."""
    options = [f"--text={text}"] + ([f"--max-memory={max_memory}"] if max_memory is not None else [])
    result = subprocess.run([str(dump_tool()), *options, str(path)], capture_output=True, cwd=cwd, timeout=300)
    if result.returncode not in (0, 1) or not result.stdout:
        raise AssertionError(f"orvex_scene_dump crashed on {path} ({result.returncode}): {result.stderr!r}")
    return json.loads(result.stdout.decode("utf-8", "surrogateescape"))


def dump_bytes(data: bytes, tmp_path: Path, name: str = "scene.fbx", text: str = "replace") -> dict:
    """The scene of an FBX document given as bytes."""
    path = tmp_path / name
    path.write_bytes(data)
    return dump_file(path, text=text)
