"""The type stubs: stubtest finds them in agreement with the built modules,
and typed code using the package (the examples and typed_usage.py) passes
mypy --strict against them."""

import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import orvex

pytest.importorskip("mypy", reason="mypy is not installed (scripts/test installs it)")
if os.environ.get("ORVEX_SANITIZED") == "1":
    pytest.skip("the sanitizer run checks memory, not types", allow_module_level=True)

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
CONFIG = HERE / "mypy.ini"


def run_mypy(workdir: Path, *args: str) -> subprocess.CompletedProcess:
    """Runs `python -m <args>` in `workdir`, outside the source tree (whose orvex/
    has no built modules); stubtest leaves its cache there."""
    env = dict(os.environ, MYPY_CACHE_DIR=str(REPO / "build" / "mypy-cache"))
    package_root = Path(orvex.__file__).resolve().parents[1]
    # A development stage is not on mypy's search path; an installed package is.
    if package_root != Path(sysconfig.get_paths()["purelib"]).resolve():
        env["MYPYPATH"] = env["PYTHONPATH"] = str(package_root)
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=workdir,
                          timeout=600)


def test_stubs_agree_with_the_modules(tmp_path):
    result = run_mypy(tmp_path, "mypy.stubtest", "orvex", "--mypy-config-file", str(CONFIG),
                      "--allowlist", str(HERE / "stubtest-allowlist.txt"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_code_checks_strictly(tmp_path):
    result = run_mypy(tmp_path, "mypy", "--config-file", str(CONFIG), str(HERE / "typed_usage.py"),
                      str(REPO / "examples"))
    assert result.returncode == 0, result.stdout + result.stderr
