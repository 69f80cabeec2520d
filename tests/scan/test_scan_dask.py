"""orvex.scan_dask and `orvex scan --dask-scheduler`: the same rows as orvex.scan,
computed on a local cluster of two worker processes."""

import os

import pytest

import orvex

if os.environ.get("ORVEX_SANITIZED") == "1":
    # The scanner is Python over the loader, which the rest of the suite
    # checks under the sanitizers; its extras (pyarrow, dask) are not built
    # for them and would fill the leak reports.
    pytest.skip("the sanitizer run checks the loader, not the scanner's extras", allow_module_level=True)

for module in ("dask.dataframe", "distributed", "fsspec", "pyarrow"):
    pytest.importorskip(module, reason=f"{module} is not installed: scan_dask needs orvex[dask]")

from orvex import scanner  # noqa: E402


@pytest.fixture(scope="module")
def cluster():
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      host="127.0.0.1", timeout=60) as local:
        yield local


def comparable(table):
    """Rows sorted by path, without the load times (measured anew each time)."""
    return sorted(({k: v for k, v in row.items() if k != "load_seconds"} for row in table.to_pylist()),
                  key=lambda row: row["path"])


def test_scan_dask_gives_the_rows_of_scan(cluster, shared_fbx):
    import pyarrow as pa
    from distributed import Client

    local = orvex.scan(shared_fbx, jobs=1, hash=True)
    urls = local.column("path").to_pylist()
    with Client(cluster) as client:
        frame = orvex.scan_dask(urls, hash=True, npartitions=4)
        assert list(frame.columns) == local.column_names
        result = client.compute(frame).result(timeout=120)
    remote = pa.Table.from_pandas(result, schema=scanner.schema(), preserve_index=False)
    assert comparable(remote) == comparable(local)


def test_command_on_a_dask_scheduler(cluster, shared_fbx, tmp_path):
    out = tmp_path / "report.parquet"
    assert scanner.main([str(shared_fbx), "--dask-scheduler", cluster.scheduler_address, "--out", str(out)]) == 0
    assert comparable(scanner.read_table(str(out))) == comparable(orvex.scan(shared_fbx, jobs=1))


def test_unreadable_urls_give_failed_rows(cluster, tmp_path):
    from distributed import Client

    with Client(cluster) as client:
        frame = orvex.scan_dask([str(tmp_path / "absent.fbx"), "file://" + str(tmp_path / "gone.fbx")])
        rows = client.compute(frame).result(timeout=120)
    assert list(rows["error_type"]) == ["FileNotFoundError", "FileNotFoundError"]
    assert not rows["ok"].any()
