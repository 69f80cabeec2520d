"""The registry that ties bound objects to the memory they point into."""

import gc
import random

import pytest

from orvex import _testing
from orvex.elements.element import Element


def test_many_bindings_in_random_order(arena):
    record = arena.record("element", name=b"e", element_id=7)
    wrappers = [arena.bind(Element(), record) for _ in range(5000)]
    assert _testing.tracked(arena.buffer) == 5000
    random.Random(1).shuffle(wrappers)
    del wrappers[::2]
    assert _testing.tracked(arena.buffer) == 2500
    assert all(w.element_id == 7 for w in wrappers)
    arena.close()
    assert _testing.tracked(arena.buffer) == 0
    for w in wrappers:
        with pytest.raises(ReferenceError):
            w.element_id


def test_bound_objects_keep_their_memory_alive():
    from scene_records import Arena

    arena = Arena()
    wrapper = arena.bind(Element(), arena.record("element", name=b"kept", element_id=3))
    del arena
    gc.collect()
    junk = [bytearray(4096) for _ in range(2000)]  # reuse freed memory if it was freed
    assert (wrapper.name, wrapper.element_id) == ("kept", 3)
    del junk


def test_arenas_are_forgotten_with_their_owner():
    from scene_records import Arena

    for _ in range(50):  # new buffers may reuse the old addresses
        arena = Arena(size=4096)
        wrapper = arena.bind(Element(), arena.record("element", element_id=1))
        assert wrapper.element_id == 1
        del wrapper, arena
        gc.collect()
