"""`orvex view FILE`: the scene in the browser, served from 127.0.0.1."""
import os
from http.server import ThreadingHTTPServer

__all__ = ["Viewer", "find_three", "headless_chromium", "make_viewer", "main"]

class Viewer(ThreadingHTTPServer):
    """The HTTP server: fixed routes from memory, loopback only."""
    routes: dict[str, tuple[str, bytes]]
    requests: int
    verbose: bool
    def __init__(self, routes: dict[str, tuple[str, bytes]], port: int = 0, verbose: bool = False) -> None: ...
    @property
    def url(self) -> str: ...

def find_three(folders: tuple[str, ...] = ...) -> dict[str, bytes] | None: ...
def headless_chromium(browser: str, url: str, profile: str, *args: str, budget_ms: int = 15000) -> list[str]: ...
def make_viewer(path: str | os.PathLike[str], port: int = 0, three: dict[str, bytes] | None = None,
                verbose: bool = False) -> Viewer: ...
def main(argv: list[str] | None = None) -> int: ...
