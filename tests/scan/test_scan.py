"""orvex.scan and `orvex scan`: one row per file, loaded in worker processes."""

import hashlib
import math
import os
import shutil
import time
from pathlib import Path

import pytest

import orvex

if os.environ.get("ORVEX_SANITIZED") == "1":
    # The scanner is Python over the loader, which the rest of the suite
    # checks under the sanitizers; its extras (pyarrow, dask) are not built
    # for them and would fill the leak reports.
    pytest.skip("the sanitizer run checks the loader, not the scanner's extras", allow_module_level=True)

pa = pytest.importorskip("pyarrow", reason="pyarrow is not installed: the scanner needs orvex[scan]")

from orvex import scanner  # noqa: E402
from orvex._scan_worker import COUNTED_LISTS, CRASH_HOOK, FILE_COLUMNS, HANG_HOOK, NAMES  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
BROKEN = {"synthetic_truncated_quot_fail_7500_ascii.fbx": "unterminated string",
          "synthetic_node_cycle_fail_7700_ascii.fbx": "its own ancestor"}


def same(a, b) -> bool:
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def copy_corpus(shared_fbx: Path, folder: Path, names) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    return [Path(shutil.copy(shared_fbx / name, folder / name)) for name in names]


@pytest.fixture(scope="module")
def corpus_table():
    from conftest import SHARED_FBX

    if not SHARED_FBX.is_dir():
        pytest.skip("../shared/fbx is not present")
    return orvex.scan(SHARED_FBX, jobs=2)


def test_rows_agree_with_load_file(corpus_table, shared_fbx):
    rows = corpus_table.to_pylist()
    assert corpus_table.schema == scanner.schema()
    assert [r["path"] for r in rows] == sorted(str(p) for p in shared_fbx.glob("*.fbx"))
    for row in rows:
        path = row["path"]
        assert row["size"] == os.path.getsize(path) and row["mtime_ns"] == os.stat(path).st_mtime_ns
        assert row["sha256"] is None
        try:
            scene = orvex.load_file(path)
        except orvex.FBXError as exc:
            assert (row["ok"], row["error_type"], row["error_message"]) == (False, "FBXError", str(exc))
            assert all(v is None for k, v in row.items() if k not in FILE_COLUMNS + ("ok", "error_type",
                                                                                    "error_message")), path
            continue
        with scene:
            meta = scene.metadata
            assert row["ok"] and row["error_type"] is None and row["error_message"] is None
            assert row["load_seconds"] > 0
            expected = {"fbx_version": meta.version, "format": "ascii" if meta.ascii else "binary",
                        "creator": meta.creator, "up_axis": meta.up_axis, "front_axis": meta.front_axis,
                        "unit_scale": meta.unit_scale, "frame_rate": meta.frame_rate,
                        "n_warnings": len(scene.warnings), "n_texture_files": len(scene.texture_files),
                        **{f"n_{name}": len(getattr(scene, name)) for name in COUNTED_LISTS}}
            for key, value in expected.items():
                assert same(row[key], value), (path, key)
            stacks = [(s.name, s.time_begin, s.time_end) for s in scene.anim_stacks]
            assert [(s["name"], s["time_begin"], s["time_end"]) for s in row["anim_stacks"]] == stacks
            meshes = scene.meshes
            assert (row["control_points"], row["faces"], row["triangles"], row["skinned_meshes"]) == (
                sum(m.num_vertices for m in meshes), sum(m.num_faces for m in meshes),
                sum(m.num_triangles for m in meshes), sum(m.skin_influences() is not None for m in meshes)), path
            assert row["n_missing_textures"] == len(row["missing_textures"]) <= row["n_texture_files"]


def test_broken_files_give_failed_rows(corpus_table):
    by_name = {Path(r["path"]).name: r for r in corpus_table.to_pylist()}
    for name, reason in BROKEN.items():
        row = by_name[name]
        assert not row["ok"] and row["error_type"] == "FBXError" and reason in row["error_message"]
        assert row["error_message"].startswith(row["path"])


def test_missing_textures_resolve_from_the_fbx_folder(tmp_path, shared_fbx):
    # The file names its textures "D:\...\textures\checkerboard_*.png" and "textures\checkerboard_*.png".
    [fbx] = copy_corpus(shared_fbx, tmp_path, ["maya_textured_cube_7500_binary.fbx"])
    before = orvex.scan(tmp_path).to_pylist()[0]
    assert before["n_texture_files"] > 1 and before["missing_textures"] == before["texture_files"]
    (tmp_path / "textures").mkdir()
    (tmp_path / "textures" / "checkerboard_diffuse.png").write_bytes(b"png")
    after = orvex.scan(fbx).to_pylist()[0]
    assert after["n_missing_textures"] == before["n_missing_textures"] - 1
    assert not any("checkerboard_diffuse" in name for name in after["missing_textures"])


def test_finds_fbx_files_of_any_case(tmp_path):
    for name in ["a.fbx", "B.FBX", "sub/c.Fbx", "sub/deeper/d.fbx", "notes.txt", "sub/e.fbx.bak"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "loop").symlink_to(tmp_path)  # links to folders are not followed
    found = [os.path.relpath(p, tmp_path) for p in scanner.find_fbx_files([tmp_path])]
    assert found == ["B.FBX", "a.fbx", "sub/c.Fbx", "sub/deeper/d.fbx"]
    assert scanner.find_fbx_files([tmp_path], recursive=False) == [str(tmp_path / "B.FBX"), str(tmp_path / "a.fbx")]
    # a file named directly is taken whatever its name, and each file once
    assert scanner.find_fbx_files([tmp_path / "notes.txt", tmp_path / "notes.txt"]) == [str(tmp_path / "notes.txt")]
    with pytest.raises(FileNotFoundError):
        scanner.find_fbx_files([tmp_path / "absent"])
    assert orvex.scan(tmp_path / "sub" / "deeper").column("path").to_pylist() == [str(tmp_path / "sub/deeper/d.fbx")]


def test_crashing_and_hanging_workers_give_failed_rows(tmp_path, shared_fbx, monkeypatch):
    names = ["maya_cube_7500_binary.fbx", "maya_cube_6100_ascii.fbx", "maya_pivots_7500_binary.fbx"]
    copy_corpus(shared_fbx, tmp_path, names)
    for i in range(40):  # enough files that workers get several in one batch
        shutil.copy(shared_fbx / names[i % 3], tmp_path / f"f{i:02d}.fbx")
        names.append(f"f{i:02d}.fbx")
    for i in range(3):
        shutil.copy(shared_fbx / names[0], tmp_path / f"f{i * 13 + 5:02d}_crash_me_{i}.fbx")
    shutil.copy(shared_fbx / names[0], tmp_path / "f20_hang_me.fbx")
    monkeypatch.setenv(CRASH_HOOK, "crash_me")
    monkeypatch.setenv(HANG_HOOK, "hang_me")
    start = time.monotonic()
    table = orvex.scan(tmp_path, jobs=2, timeout=1.0)
    assert time.monotonic() - start < 30
    paths = table.column("path").to_pylist()
    assert paths == sorted(paths)
    rows = {Path(r["path"]).name: r for r in table.to_pylist()}
    assert len(rows) == len(names) + 4 and all(rows[name]["ok"] for name in names)
    for i in range(3):
        crashed = rows[f"f{i * 13 + 5:02d}_crash_me_{i}.fbx"]
        assert (crashed["ok"], crashed["error_type"]) == (False, "WorkerCrash")
        assert "SIGABRT" in crashed["error_message"] and crashed["size"] > 0
    hung = rows["f20_hang_me.fbx"]
    assert (hung["ok"], hung["error_type"]) == (False, "Timeout") and "1 s" in hung["error_message"]


def test_files_lost_with_a_worker_are_loaded_anew(tmp_path, shared_fbx, monkeypatch):
    # A worker stopped after taking a file from the queue but before noting
    # it leaves no trace of the file: once the queue is empty, it is loaded anew.
    from orvex import _scan_worker

    names = ["maya_cube_7500_binary.fbx", "maya_cube_6100_ascii.fbx", "maya_pivots_7500_binary.fbx"]
    copy_corpus(shared_fbx, tmp_path, names)
    taken = _scan_worker._taken

    def losing_the_second(queue, first):
        yield from first
        yield from (index for index in taken(queue, []) if index != 1)

    monkeypatch.setattr(_scan_worker, "_taken", losing_the_second)  # forked workers inherit it
    rows = orvex.scan(tmp_path, jobs=2).to_pylist()
    assert [Path(r["path"]).name for r in rows] == sorted(names) and all(r["ok"] for r in rows)


def test_workers_dying_before_loading_end_the_scan(tmp_path, shared_fbx, monkeypatch):
    from orvex import _scan_pool, _scan_worker

    copy_corpus(shared_fbx, tmp_path, ["maya_cube_7500_binary.fbx", "maya_cube_6100_ascii.fbx"])
    monkeypatch.setattr(_scan_worker, "serve", lambda *args: os._exit(3))
    rows = orvex.scan(tmp_path, jobs=2).to_pylist()
    assert len(rows) == 2 and all(r["error_type"] == "WorkerCrash" for r in rows)
    assert rows[0]["error_message"] == (f"the scan's workers died (exit status 3) before loading a file, "
                                        f"{_scan_pool.QUIET_DEATHS} times in a row")


def test_a_library_larger_than_the_queue_holds(tmp_path):
    # Empty files fail at once; more of them than the queue's pipe holds at a time.
    for i in range(9000):
        (tmp_path / f"{i:05d}.fbx").touch()
    table = orvex.scan(tmp_path, jobs=2)
    assert table.column("path").to_pylist() == [str(tmp_path / f"{i:05d}.fbx") for i in range(9000)]
    assert set(table.column("error_type").to_pylist()) == {"FBXError"}


def test_workers_end_after_the_scan(tmp_path, shared_fbx):
    import multiprocessing

    copy_corpus(shared_fbx, tmp_path, ["maya_cube_7500_binary.fbx", "maya_cube_6100_ascii.fbx"])
    orvex.scan(tmp_path, jobs=2)
    deadline = time.monotonic() + 10
    while multiprocessing.active_children() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert not multiprocessing.active_children()


def test_rows_unpacked_a_few_batches_at_a_time_make_the_same_table(tmp_path, shared_fbx, monkeypatch):
    from orvex import _scan_columns

    copy_corpus(shared_fbx, tmp_path, ["maya_cube_7500_binary.fbx", "maya_textured_cube_7500_binary.fbx",
                                       "maya_pivots_7500_binary.fbx", "maya_cube_6100_ascii.fbx", *BROKEN])
    whole = orvex.scan(tmp_path, jobs=2).drop_columns(["load_seconds"])
    monkeypatch.setattr(_scan_columns, "FLUSH_BYTES", 1)  # each batch on its own, in the order they come
    assert orvex.scan(tmp_path, jobs=2).drop_columns(["load_seconds"]).equals(whole)


def test_file_names_of_undecodable_bytes_get_their_row(tmp_path, shared_fbx):
    name = os.fsdecode(b"caf\xe9.fbx")  # not UTF-8: Python holds the name with a lone surrogate
    shutil.copy(shared_fbx / "maya_cube_7500_binary.fbx", tmp_path / name)
    shutil.copy(shared_fbx / "maya_cube_7500_binary.fbx", tmp_path / "plain.fbx")
    rows = orvex.scan(tmp_path, jobs=1).to_pylist()
    assert [r["path"] for r in rows] == [str(tmp_path / "caf\ufffd.fbx"), str(tmp_path / "plain.fbx")]
    assert rows[1]["ok"]


def test_since_reloads_exactly_the_changed_files(tmp_path, shared_fbx, monkeypatch):
    names = ["maya_cube_7500_binary.fbx", "maya_cube_6100_ascii.fbx", "maya_pivots_7500_binary.fbx",
             "maya_rotation_order_7500_ascii.fbx"]
    files = copy_corpus(shared_fbx, tmp_path / "lib", names)
    old = tmp_path / "old.parquet"
    assert scanner.main([str(tmp_path / "lib"), "--out", str(old), "--jobs", "1"]) == 0

    shutil.copy(shared_fbx / "maya_split_pivot_7700_ascii.fbx", files[0])  # new content
    st = files[1].stat()
    os.utime(files[1], ns=(st.st_atime_ns, st.st_mtime_ns + 1))  # touched only
    files[2].unlink()
    shutil.copy(shared_fbx / names[0], tmp_path / "lib" / "added.fbx")
    # Every file loaded now fails by the crash hook, so the failed rows are the reloaded ones.
    monkeypatch.setenv(CRASH_HOOK, ".fbx")
    new = tmp_path / "new.jsonl"
    assert scanner.main([str(tmp_path / "lib"), "--since", str(old), "--out", str(new), "--jobs", "1"]) == 0
    rows = {Path(r["path"]).name: r for r in scanner.read_table(str(new)).to_pylist()}
    assert sorted(rows) == sorted([names[0], names[1], names[3], "added.fbx"])
    assert {name for name, r in rows.items() if not r["ok"]} == {names[0], names[1], "added.fbx"}
    old_rows = {Path(r["path"]).name: r for r in scanner.read_table(str(old)).to_pylist()}
    assert rows[names[3]] == old_rows[names[3]]


def test_since_with_hash_reloads_rows_without_one(tmp_path, shared_fbx):
    copy_corpus(shared_fbx, tmp_path, ["maya_cube_7500_binary.fbx"])
    plain = orvex.scan(tmp_path)
    hashed = orvex.scan(tmp_path, hash=True, since=plain)
    digest = hashlib.sha256((tmp_path / "maya_cube_7500_binary.fbx").read_bytes()).hexdigest()
    assert hashed.column("sha256").to_pylist() == [digest]
    assert orvex.scan(tmp_path, hash=True, since=hashed).equals(hashed)  # reused as it was


def mixed_table(corpus_table):
    """Corpus rows plus made-up rows holding what the formats must carry over:
    non-finite numbers, empty and non-ASCII strings, nulls inside lists."""
    from orvex._scan_worker import failed_row, make_row

    odd = make_row(path="/lib/ünï code, \"quoted\".fbx", size=1, mtime_ns=2**62, sha256="ab" * 32, ok=True,
                   load_seconds=0.5, fbx_version=7700, format="ascii", creator="", application="a\nb",
                   unit_scale=float("nan"), frame_rate=float("inf"),
                   anim_stacks=[{"name": "", "time_begin": float("-inf"), "time_end": float("nan")}],
                   texture_files=["", None, "ü.png"], missing_textures=[], n_texture_files=3, n_missing_textures=0)
    extra = scanner.table_from_rows([odd, failed_row("/lib/x.fbx", "Timeout", "took too long")])
    return pa.concat_tables([corpus_table, extra])


@pytest.mark.parametrize("suffix", [".parquet", ".jsonl", ".csv"])
def test_output_formats_round_trip(corpus_table, tmp_path, suffix):
    table = mixed_table(corpus_table)
    path = str(tmp_path / f"report{suffix}")
    scanner.write_table(table, path)
    back = scanner.read_table(path)
    assert back.schema == table.schema and back.num_rows == table.num_rows
    for a, b in zip(back.to_pylist(), table.to_pylist()):
        assert scanner._jsonable(a) == scanner._jsonable(b)


def test_command_writes_and_summarises(tmp_path, shared_fbx, capsys):
    lib = tmp_path / "lib"
    copy_corpus(shared_fbx, lib, ["maya_cube_7500_binary.fbx", *BROKEN])
    out = tmp_path / "r.csv"
    from orvex.__main__ import main

    assert main(["scan", str(lib), "--out", str(out), "--hash"]) == 0
    assert "3 files (1 loaded, 2 failed)" in capsys.readouterr().err
    rows = scanner.read_table(str(out)).to_pylist()
    assert [r["ok"] for r in rows] == [True, False, False] and all(len(r["sha256"]) == 64 for r in rows)

    assert main(["scan", str(lib)]) == 0
    text = capsys.readouterr().out
    assert "files" in text and "3 (1 loaded, 2 failed)" in text and "unterminated string" in text

    for argv, message in [([str(lib), "--out", str(tmp_path / "r.txt")], "use .parquet, .jsonl or .csv"),
                          ([str(tmp_path / "absent")], "no such file or folder")]:
        assert main(["scan", *argv]) == 1
        err = capsys.readouterr().err
        assert message in err and err.count("\n") == 1


def test_schema_is_documented_in_order():
    names = list(NAMES)
    counts = [f"n_{name}" for name in COUNTED_LISTS]
    page = (REPO / "docs" / "scan.md").read_text()
    rows_section = page.split("\n## The rows\n")[1].split("\n## ")[0]
    documented = [line.split("`")[1] for line in rows_section.splitlines() if line.startswith("| `")]
    assert documented == names[:names.index(counts[0])] + ["n_<list>"] + names[names.index(counts[-1]) + 1:]


def test_core_imports_without_the_extras(fresh_python):
    result = fresh_python("""
        import sys
        sys.modules["pyarrow"] = sys.modules["rich"] = None   # as if not installed
        import orvex, orvex.__main__
        assert orvex.load_file  # the core is there
        try:
            orvex.scan(".")
        except ImportError as exc:
            print("api:", exc)
        sys.exit(orvex.__main__.main(["scan", "."]))
    """, check=False)
    assert result.returncode == 2
    assert "api: orvex scan needs pyarrow and rich" in result.stdout
    assert result.stderr.strip() == scanner.SCAN_HINT
