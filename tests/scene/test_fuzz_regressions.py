"""Inputs the fuzzers found (tests/fuzz_regressions, see FUZZING.md): each
loads or is refused with FBXError, and everything a loaded one hands out
reads without a crash."""

from pathlib import Path

import pytest

import orvex
from orvex.fbx import parse_bytes
from scene_walk import reachable

INPUTS = sorted((Path(__file__).resolve().parents[1] / "fuzz_regressions").glob("*.fbx"))


def read_everything(obj) -> None:
    for name in dir(type(obj)):
        if not name.startswith("_") and not callable(getattr(type(obj), name, None)):
            try:
                getattr(obj, name)
            except (NotImplementedError, UnicodeDecodeError):
                pass


@pytest.mark.parametrize("path", INPUTS, ids=[p.name for p in INPUTS])
def test_input_loads_or_is_refused(path):
    data = path.read_bytes()
    try:
        parse_bytes(data)
    except orvex.FBXError:
        pass
    try:
        scene = orvex.load_bytes(data)
    except orvex.FBXError:
        return
    with scene:
        for obj in reachable(scene):
            read_everything(obj)
            repr(obj)
