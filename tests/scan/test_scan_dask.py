"""orvex.scan_dask and `orvex scan --dask-scheduler`: the same rows as orvex.scan,
computed on a local cluster of two worker processes.

The cluster runs in a fresh interpreter: Dask's client leaves threads behind
that would keep allocating beside the rest of the suite (the leak tests
count the interpreter's blocks)."""

import os

import pytest

if os.environ.get("ORVEX_SANITIZED") == "1":
    # The scanner is Python over the loader, which the rest of the suite
    # checks under the sanitizers; its extras (pyarrow, dask) are not built
    # for them and would fill the leak reports.
    pytest.skip("the sanitizer run checks the loader, not the scanner's extras", allow_module_level=True)

for module in ("dask.dataframe", "distributed", "fsspec", "pyarrow"):
    pytest.importorskip(module, reason=f"{module} is not installed: scan_dask needs orvex[dask]")

CHECKS = """
    import pyarrow as pa
    from distributed import Client, LocalCluster

    import orvex
    from orvex import scanner

    def comparable(table):
        # rows sorted by path, without the load times (measured anew each time)
        rows = [{k: v for k, v in row.items() if k != "load_seconds"} for row in table.to_pylist()]
        return sorted(rows, key=lambda row: row["path"])

    def check(got, expected, what):
        if got != expected:
            bad = next(i for i, (a, b) in enumerate(zip(got, expected)) if a != b) if len(got) == len(expected) else -1
            raise AssertionError(f"{what}: rows differ (first at {bad}): {got[bad] if bad >= 0 else len(got)} != "
                                 f"{expected[bad] if bad >= 0 else len(expected)}")

    corpus, tmp = CORPUS, TMP
    local = orvex.scan(corpus, jobs=1, hash=True)
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      host="127.0.0.1", timeout=60) as cluster, Client(cluster) as client:
        # scan_dask: the rows of orvex.scan, in the same columns
        frame = orvex.scan_dask(local.column("path").to_pylist(), hash=True, npartitions=4)
        assert list(frame.columns) == local.column_names
        remote = pa.Table.from_pandas(client.compute(frame).result(timeout=120), schema=scanner.schema(),
                                      preserve_index=False)
        check(comparable(remote), comparable(local), "scan_dask")

        # unreadable URLs are failed rows
        missing = [tmp + "/absent.fbx", "file://" + tmp + "/gone.fbx"]
        rows = client.compute(orvex.scan_dask(missing)).result(timeout=120)
        assert list(rows["error_type"]) == ["FileNotFoundError"] * 2 and not rows["ok"].any(), rows

        # the command on the cluster's scheduler
        out = tmp + "/report.parquet"
        assert scanner.main([corpus, "--dask-scheduler", cluster.scheduler_address, "--out", out]) == 0
        expected = comparable(local.set_column(local.column_names.index("sha256"), "sha256",
                                               pa.nulls(local.num_rows, pa.string())))
        check(comparable(scanner.read_table(out)), expected, "orvex scan --dask-scheduler")
    print("dask checks passed")
"""


def test_scan_dask_gives_the_rows_of_scan(fresh_python, shared_fbx, tmp_path):
    code = CHECKS.replace("CORPUS, TMP", f"{str(shared_fbx)!r}, {str(tmp_path)!r}")
    result = fresh_python(code, check=False)
    assert result.returncode == 0 and "dask checks passed" in result.stdout, result.stdout + result.stderr[-4000:]
