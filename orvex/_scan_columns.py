"""Scan rows packed column by column, for the trip from a worker process to
the scanning process.

A worker packs each batch of rows into a few byte strings per column (which
values are null, the values, the lengths of strings and lists); the
scanning process keeps the batches as they come, joins the byte strings of
each column and hands them to Arrow as its buffers. It converts no value
itself: its share of a scan hardly grows with the number of files, and it
needs neither a Python object per value nor pandas (which pyarrow imports
to convert Python values).

Packing uses the standard library only (workers and Dask tasks import no
pyarrow); unpacking needs pyarrow and numpy. A column's kind (the short
names of `orvex._scan_worker.COLUMNS`) tells how it is packed; its Arrow
type, how it is unpacked.
"""

from __future__ import annotations

import codecs
from array import array
from collections.abc import Iterator, Sequence
from typing import Any

# The fields of an animation stack (a "stacks" column holds a list of them, as dicts).
STACK_FIELDS = (("name", "string"), ("time_begin", "float64"), ("time_end", "float64"))

_NUMBER_CODES = {"int64": "q", "int32": "i", "float64": "d"}
_NUMPY_TYPES = {"int64": "i8", "int32": "i4", "double": "f8"}  # by the Arrow type's name


def _replace(error: UnicodeEncodeError) -> tuple[bytes, int]:
    """Text that UTF-8 cannot hold (a file name of undecodable bytes, which
    Python holds as lone surrogates) gets U+FFFD, as undecodable bytes would."""
    return "\ufffd".encode() * (error.end - error.start), error.end


codecs.register_error("orvex.scan.replace", _replace)

# Packed batches are unpacked into one Arrow record batch per this many
# bytes: far below the 2 GiB that a string column's 32-bit offsets reach.
FLUSH_BYTES = 1 << 28


def arrow_type(kind: str) -> Any:
    import pyarrow as pa

    scalars = {"string": pa.string(), "int64": pa.int64(), "int32": pa.int32(), "float64": pa.float64(),
               "bool": pa.bool_()}
    if kind == "strings":
        return pa.list_(pa.string())
    if kind == "stacks":
        return pa.list_(pa.struct([(name, scalars[field]) for name, field in STACK_FIELDS]))
    return scalars[kind]


def pack(rows: Sequence[Sequence[Any]], kinds: Sequence[str]) -> list[bytes]:
    """The rows (tuples of plain Python values, None for null) as byte strings,
    a fixed number per column kind. Never raises for values of the right
    kinds: a string that UTF-8 cannot hold (a file name of undecodable
    bytes) gets replacement characters."""
    parts: list[bytes] = []
    columns = zip(*rows) if rows else [()] * len(kinds)
    for kind, values in zip(kinds, columns):
        _pack(kind, values, parts)
    return parts


def _pack(kind: str, values: Sequence[Any], parts: list[bytes]) -> None:
    parts.append(bytes([v is not None for v in values]))
    code = _NUMBER_CODES.get(kind)
    if code is not None:
        parts.append(array(code, [0 if v is None else v for v in values]).tobytes())
    elif kind == "bool":
        parts.append(bytes(map(bool, values)))
    elif kind == "string":
        data = [b"" if v is None else v.encode("utf-8", "orvex.scan.replace") for v in values]
        parts.append(array("q", map(len, data)).tobytes())
        parts.append(b"".join(data))
    else:  # a list: of strings, or of animation stacks
        lists = [() if v is None else v for v in values]
        parts.append(array("q", map(len, lists)).tobytes())
        items = [item for items in lists for item in items]
        if kind == "strings":
            _pack("string", items, parts)
        else:
            parts.append(bytes([s is not None for s in items]))
            for name, field_kind in STACK_FIELDS:
                _pack(field_kind, [None if s is None else s[name] for s in items], parts)


class Collector:
    """Packed batches of rows, as they arrive in any order, and the Arrow
    table of all of them in the order of their indices."""

    def __init__(self, schema: Any) -> None:
        self.schema = schema
        self.count = 0                                    # rows collected
        self._waiting: list[tuple[list[int], list[bytes]]] = []
        self._waiting_bytes = 0
        self._indices: list[int] = []                    # of the rows unpacked, in their order
        self._unpacked: list[Any] = []                   # pyarrow.RecordBatch

    def add(self, indices: list[int], packed: list[bytes]) -> None:
        self._waiting.append((indices, packed))
        self.count += len(indices)
        self._waiting_bytes += sum(map(len, packed))
        if self._waiting_bytes >= FLUSH_BYTES:
            self._unpack_waiting()

    def missing(self, total: int) -> list[int]:
        """The indices below `total` not collected yet."""
        if self.count >= total:
            return []
        seen = set(self._indices).union(*(indices for indices, _ in self._waiting))
        return [i for i in range(total) if i not in seen]

    def table(self) -> Any:
        import numpy as np
        import pyarrow as pa

        self._unpack_waiting()
        table = pa.Table.from_batches(self._unpacked, schema=self.schema)
        order = np.array(self._indices, dtype=np.int64)
        if order.size > 1 and not (order[1:] > order[:-1]).all():  # unpacked in more than one part
            take = np.argsort(order, kind="stable")
            table = table.take(pa.Array.from_buffers(pa.int64(), take.size, [None, pa.py_buffer(take)]))
        return table

    def _unpack_waiting(self) -> None:
        import numpy as np
        import pyarrow as pa

        if not self._waiting:
            return
        # In the order of their first index, batches hold the rows mostly in
        # order already; else each column is put in order as it is unpacked.
        self._waiting.sort(key=lambda batch: batch[0][0] if batch[0] else -1)
        indices = np.array([i for batch, _ in self._waiting for i in batch], dtype=np.int64)
        order = None
        if indices.size > 1 and not (indices[1:] > indices[:-1]).all():
            order = np.argsort(indices, kind="stable")
            indices = indices[order]
        self._indices.extend(indices.tolist())
        joined = iter([b"".join(parts) for parts in zip(*(packed for _, packed in self._waiting))])
        unpack = _Unpacker(joined, order, pa, np)
        arrays = [unpack.column(field.type, indices.size) for field in self.schema]
        self._unpacked.append(pa.RecordBatch.from_arrays(arrays, schema=self.schema))
        self._waiting = []
        self._waiting_bytes = 0


class _Unpacker:
    """Arrow arrays from the joined byte strings of packed columns (taken
    from `parts` in order), their rows put in `order` (positions) unless it
    is None. Most columns are null in the same rows (those of failed files):
    their validity bitmap is made once."""

    def __init__(self, parts: Iterator[bytes], order: Any, pa: Any, np: Any) -> None:
        self.parts, self.order, self.pa, self.np = parts, order, pa, np
        self.bitmaps: dict[bytes, tuple[Any, int]] = {}

    def column(self, arrow_type: Any, length: int) -> Any:
        return self.array(arrow_type, length, self.order)

    def array(self, arrow_type: Any, length: int, order: Any) -> Any:
        """The array of `length` values of one packed column, in `order`
        (positions; None: as packed)."""
        pa, np = self.pa, self.np
        bitmap, nulls = self.bitmap(next(self.parts), order)
        buffers = [bitmap]
        children = None
        if pa.types.is_boolean(arrow_type):
            buffers.append(pa.py_buffer(_bits(_reordered(next(self.parts), np.uint8, order, np), np)))
        elif pa.types.is_string(arrow_type):
            lengths = np.frombuffer(next(self.parts), dtype=np.int64)
            data: Any = next(self.parts)
            if order is not None:
                lengths, at = _spans(lengths, order, np)
                data = np.frombuffer(data, dtype=np.uint8)[at]
            buffers.append(_offsets(lengths, np, pa))
            buffers.append(pa.py_buffer(data))
        elif pa.types.is_list(arrow_type):
            lengths = np.frombuffer(next(self.parts), dtype=np.int64)
            items = None
            if order is not None:
                lengths, items = _spans(lengths, order, np)
            buffers.append(_offsets(lengths, np, pa))
            children = [self.array(arrow_type.value_type, int(lengths.sum()), items)]
        elif pa.types.is_struct(arrow_type):
            children = [self.array(field.type, length, order) for field in arrow_type]
        else:  # fixed-width numbers, packed as Arrow holds them
            buffers.append(pa.py_buffer(_reordered(next(self.parts), _NUMPY_TYPES[str(arrow_type)], order, np)))
        return pa.Array.from_buffers(arrow_type, length, buffers, null_count=nulls, children=children)

    def bitmap(self, valid: bytes, order: Any) -> tuple[Any, int]:
        """(validity bitmap or None, null count) of a byte (0 or 1) per value."""
        shared = order is self.order  # the rows' own order (list items have theirs)
        made = self.bitmaps.get(valid) if shared else None
        if made is None:
            nulls = valid.count(0)
            bits = self.pa.py_buffer(_bits(_reordered(valid, self.np.uint8, order, self.np), self.np)) if nulls \
                else None
            made = (bits, nulls)
            if shared:
                self.bitmaps[valid] = made
        return made


def _reordered(data: bytes, dtype: Any, order: Any, np: Any) -> Any:
    values = np.frombuffer(data, dtype=dtype)
    return values if order is None else values[order]


def _spans(lengths: Any, order: Any, np: Any) -> tuple[Any, Any]:
    """For values stored one after another in spans of `lengths`, the spans'
    lengths in `order` and where each value of them comes from."""
    starts = np.cumsum(lengths) - lengths
    lengths = lengths[order]
    ends = np.cumsum(lengths)
    return lengths, np.repeat(starts[order] - (ends - lengths), lengths) + np.arange(ends[-1] if ends.size else 0)


def _bits(flags: Any, np: Any) -> Any:
    """Arrow's bitmap of a byte (0 or 1) per value (bytes or a uint8 array)."""
    if isinstance(flags, bytes):
        flags = np.frombuffer(flags, dtype=np.uint8)
    return np.packbits(flags, bitorder="little")


def _offsets(lengths: Any, np: Any, pa: Any) -> Any:
    if isinstance(lengths, bytes):
        lengths = np.frombuffer(lengths, dtype=np.int64)
    offsets = np.zeros(lengths.size + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    if offsets[-1] >= 1 << 31:
        raise OverflowError("a batch of scan rows holds more than 2 GiB of text in one column")
    return pa.py_buffer(offsets.astype(np.int32))
