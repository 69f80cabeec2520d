"""Enumerations of scene record values."""

import enum


class Interpolation(enum.IntEnum):
    """How the span from a key to the next one is interpolated."""

    CONSTANT_PREV = 0
    CONSTANT_NEXT = 1
    LINEAR = 2
    CUBIC = 3


__all__ = ["Interpolation"]
