"""The scan on Dask."""
from collections.abc import Iterable
from typing import Any

from orvex._scan_worker import Row

FILES_PER_PARTITION: int

# Frames are typed loosely: checking against dask's and pandas' types
# would double the time of the type checks.
def scan_dask(urls: list[str], want_hash: bool, npartitions: int | None,
              storage_options: dict[str, Any]) -> Any: ...  # dask.dataframe.DataFrame
def frame(rows: list[Row]) -> Any: ...  # a pandas.DataFrame
def scan_url(url: str, want_hash: bool, storage_options: dict[str, Any]) -> Row: ...
def find_urls(paths: Iterable[str], recursive: bool = True) -> list[str]: ...
