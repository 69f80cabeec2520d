"""One command line: `orvex --help` lists every subcommand with one line,
each subcommand has its own --help, and usage errors are one line on
stderr with a non-zero status."""

import subprocess
import sys

import pytest

from orvex.__main__ import SUBCOMMANDS, main


def run(capsys, *argv):
    try:
        status = main(list(argv))
    except SystemExit as exit_:
        status = exit_.code
    out, err = capsys.readouterr()
    return status, out, err


def test_help_lists_every_subcommand_on_one_line(capsys):
    status, out, err = run(capsys, "--help")
    assert (status, err) == (0, "")
    for name in ["plot", "scan", "convert", "view", *SUBCOMMANDS]:
        (line,) = [line for line in out.splitlines() if line.startswith(f"  orvex {name} ")]
        assert len(line.split(name, 1)[1].strip()) > 10
    assert "  orvex FILE..." in out and "--check-textures" in out


@pytest.mark.parametrize("name", sorted(SUBCOMMANDS))
def test_each_subcommand_has_its_own_help(capsys, name):
    module = SUBCOMMANDS[name][0]
    try:
        __import__(module)
    except ModuleNotFoundError as exc:
        if exc.name != module:
            raise
        status, out, err = run(capsys, name, "--help")
        assert status == 2 and err == f"orvex {name}: not available in this version of orvex\n"
        return
    status, out, err = run(capsys, name, "--help")
    assert (status, err) == (0, "")
    assert out.startswith(f"usage: orvex {name}")


@pytest.mark.parametrize("argv", [
    [],                                  # no file
    ["--no-such-option", "x.fbx"],
    ["plot", "x.fbx"],                   # --node missing
    ["scan"],                            # no path
    ["scan", "x", "--jobs", "0"],
    ["scan", "x", "--timeout", "many"],
])
def test_usage_errors_are_one_line(capsys, argv):
    status, out, err = run(capsys, *argv)
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and err.startswith("orvex")


def test_python_dash_m():
    result = subprocess.run([sys.executable, "-m", "orvex", "--help"], capture_output=True, text=True, timeout=120,
                            cwd="/")  # the installed package, not the source tree
    assert result.returncode == 0 and "commands:" in result.stdout
