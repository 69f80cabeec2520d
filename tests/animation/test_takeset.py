"""AnimStack: a named time span with its animation layers and its animation."""

import math

import pytest

import orvex.animation.takeset as takeset_module
from orvex.animation.takeset import AnimStack


def make(arena, **fields):
    return arena.bind(AnimStack(), arena.record("anim_stack", **fields))


def test_module_has_no_docstring():
    assert takeset_module.__doc__ is None


@pytest.mark.parametrize("begin, end", [
    (0.0, 10.0),
    (5.5, -1.25),  # the end may precede the beginning: nothing is ordered or checked
    (0.1, 1e-310),
    (-0.0, math.inf),
])
def test_time_span_is_read_exactly(arena, begin, end):
    stack = make(arena, time_begin=begin, time_end=end)
    assert (stack.time_begin, stack.time_end) == (begin, end)
    assert math.copysign(1, stack.time_begin) == math.copysign(1, begin)


def test_layers_come_from_the_list_factory_on_every_access(arena):
    layers = [arena.record("anim_layer", name=b"Base"), arena.record("anim_layer", name=b"Top")]
    stack = make(arena, layers=layers)
    first, second = stack.layers, stack.layers
    assert type(first).__module__ == "orvex.generated.lists" and type(first).__name__ == "AnimLayerList"
    assert first is not second
    assert [layer.name for layer in first] == ["Base", "Top"] == [layer.name for layer in second]
    assert len(make(arena).layers) == 0


def test_anim(arena):
    from orvex.animation.anim import Anim

    anim = make(arena, anim=arena.record("anim", time_begin=1.0, time_end=2.0)).anim
    assert type(anim) is Anim
    assert make(arena, anim=None).anim is None  # what wrap_anim gives for a null pointer
