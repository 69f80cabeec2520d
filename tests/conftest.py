import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
sys.path.insert(0, str(TESTS))

REPO = TESTS.parent
SHARED_FBX = REPO.parent / "shared" / "fbx"


@pytest.fixture
def arena():
    from scene_records import Arena

    return Arena()


@pytest.fixture
def shared_fbx():
    """The shared corpus of real FBX files; tests using it skip when it is absent."""
    if not SHARED_FBX.is_dir():
        pytest.skip("../shared/fbx is not present")
    return SHARED_FBX


def run_python(code: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter with the same sys.path as the tests."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                            env=env, cwd="/", timeout=300)
    if check and result.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{result.stdout}\n{result.stderr}")
    return result


@pytest.fixture
def fresh_python():
    return run_python

