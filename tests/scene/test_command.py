"""The `orvex` command: summaries as text and JSON, the sample scene, and one
line on stderr (exit status 1) for every file that cannot be loaded."""

from __future__ import annotations

import json
import subprocess
import sys

import pytest

import orvex
from orvex.__main__ import main


@pytest.fixture(scope="module")
def sample_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("command") / "sample.fbx"
    assert main(["--sample", str(path)]) == 0
    return path


def run(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def test_text_summary_of_the_sample(capsys, sample_file):
    status, out, err = run(capsys, sample_file)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == str(sample_file)
    assert lines[1] == "  FBX 7500 binary, created by orvex sample writer (orvex orvex.sample 1)"
    assert lines[2] == "  axes: up +Y, front +Z, coord +X; 1 unit = 1 cm; 24 fps"
    assert "cameras 2" in out and "skin_clusters 2" in out and "display_layers 1" in out
    tree = lines[lines.index("  nodes:") + 1:]
    assert tree[:2] == ["    (root)", "      shotCam [camera]"]
    assert "        hip [bone]" in tree and "          knee [bone]" in tree and "        body [mesh]" in tree
    assert "  camera shotCam: perspective 35 mm, field of view " in out
    assert "  camera topCam: orthographic " in out
    assert "  anim stack Take 001: 0 s .. 2 s (48 frames), 1 layer, 2 curves" in out
    assert lines[-2:] == ["  warnings: 0", ""]


def test_repaired_files_load_and_their_warnings_are_counted(capsys, tmp_path):
    from orvex import sample

    writer = sample.sample_scene()
    for missing in (987654321, 987654322):
        writer.connect(writer.objects[0][1], missing)
    path = tmp_path / "dangling.fbx"
    path.write_bytes(writer.to_bytes())
    status, out, err = run(capsys, path)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    at = lines.index("  warnings: 2")
    assert lines[at + 1].endswith("to unknown object 987654321 skipped") and lines[at + 1].startswith("    ")
    status, out, _ = run(capsys, "--json", path)
    (summary,) = json.loads(out)
    assert summary["warning_count"] == 2 and len(summary["warnings"]) == 2


def test_json_and_bad_files(capsys, sample_file, tmp_path):
    broken = tmp_path / "broken.fbx"
    broken.write_bytes(sample_file.read_bytes()[:100])
    missing = tmp_path / "missing.fbx"
    status, out, err = run(capsys, "--json", sample_file, broken, missing, sample_file)
    assert status == 1
    summaries = json.loads(out)
    assert [s["file"] for s in summaries] == [str(sample_file)] * 2
    s = summaries[0]
    assert (s["fbx_version"], s["format"], s["axes"]["up"], s["frame_rate"]) == (7500, "binary", "+Y", 24.0)
    assert s["counts"]["nodes"] == 9 and s["counts"]["cameras"] == 2
    assert {n["name"]: n["attribute"] for n in s["nodes"]}["knee"] == "bone"
    knee = next(n for n in s["nodes"] if n["name"] == "knee")
    assert s["nodes"][knee["parent"]]["name"] == "hip"
    assert [c["projection"] for c in s["cameras"]] == ["perspective", "orthographic"]
    assert s["anim_stacks"] == [{"name": "Take 001", "time_begin": 0.0, "time_end": 2.0, "layers": ["BaseLayer"],
                                 "curves": 2}]
    errors = err.splitlines()
    assert len(errors) == 2 and all(line.startswith("orvex: ") for line in errors)
    assert str(broken) in errors[0] and str(missing) in errors[1]


def test_sample_subcommand_options(capsys, tmp_path):
    path = tmp_path / "sample_ascii.fbx"
    assert run(capsys, "--sample", path, "--ascii")[0] == 0
    assert orvex.load_file(path).metadata.ascii
    status, _, err = run(capsys, "--sample", tmp_path / "no" / "such" / "dir.fbx")
    assert status == 1 and err.startswith("orvex: ") and err.count("\n") == 1
    with pytest.raises(SystemExit) as info:
        main([])
    assert info.value.code == 2


def test_every_corpus_file(capsys, shared_fbx):
    files = sorted(shared_fbx.glob("*.fbx"))
    status, out, err = run(capsys, *files)
    broken = [f for f in files if "_fail_" in f.name]
    assert status == 1
    errors = err.splitlines()
    assert len(errors) == len(broken) == 2 and all(line.startswith("orvex: ") for line in errors)
    for f in files:
        assert (f"{f}\n  FBX " in out) != (f in broken)


def test_runs_as_a_module(sample_file, tmp_path):
    result = subprocess.run([sys.executable, "-m", "orvex", str(sample_file), str(tmp_path / "missing.fbx")],
                            capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert result.returncode == 1
    assert result.stdout.startswith(str(sample_file))
    assert result.stderr.count("\n") == 1 and "No such file" in result.stderr
