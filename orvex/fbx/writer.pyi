"""A small FBX writer: binary (32- and 64-bit record headers, either byte
order, raw or compressed arrays) and ASCII (6.x and 7.x forms)."""
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

__all__ = ["Node", "Typed", "Verbatim", "write_binary", "write_ascii", "ARRAY_CODES"]

BINARY_MAGIC: bytes
FOOTER_MAGIC: bytes
ARRAY_CODES: dict[str, str]

@dataclass
class Node:
    name: str | bytes
    values: list[Any] = ...
    children: list[Node] = ...
    scope: bool = ...

@dataclass
class Typed:
    code: str
    value: object
    compress: bool | None = None
    count: int | None = None

@dataclass
class Verbatim:
    data: bytes

def write_binary(nodes: Sequence[Node], version: int = 7500, big_endian: bool = False, compress: bool = False,
                 level: int = 6, footer: bool = True, stream_log: list[Any] | None = None) -> bytes: ...
def write_ascii(nodes: Sequence[Node], version: int = 7500, wrap: int = 0) -> bytes: ...
