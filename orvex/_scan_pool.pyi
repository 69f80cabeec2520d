"""The scan's worker processes."""
from collections import deque
from collections.abc import Iterator
from typing import Any

from orvex._scan_worker import Row

CHUNK: int

def process_context() -> Any: ...

class Worker:
    conn: Any
    process: Any
    pending: deque[int]
    since: float
    def __init__(self, want_hash: bool) -> None: ...
    def send(self, indices: list[int], paths: list[str]) -> None: ...
    def stop(self, kill: bool = False) -> None: ...

def death_message(exitcode: int | None) -> str: ...
def run(paths: list[str], jobs: int, timeout: float | None, want_hash: bool) -> Iterator[tuple[int, Row]]: ...
