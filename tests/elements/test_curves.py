"""LineCurve and NurbsTrimBoundary: colour, counts and the tessellation flag."""

import math
import traceback

import pytest

from orvex.core.vectra import Vec3Property
from orvex.elements.polyline import LineCurve
from scene_records import Items, Raw


def make(arena, **fields):
    return arena.bind(LineCurve(), arena.record("line_curve", **fields))


def test_fields_read_their_own_places(arena):
    curve = make(
        arena,
        color=(1.0, 0.5, 0.25),
        control_points=Items("3d", [(0, 0, 0), (1, 0, 0), (1, 1, 0)]),
        point_indices=Items("I", [0, 1, 2, 0, 1]),
        segments=Items("II", [(0, 2), (2, 1)]),
        from_tessellated_nurbs=1,
    )
    color = curve.color
    assert type(color) is Vec3Property and (color.x, color.y, color.z) == (1.0, 0.5, 0.25)
    assert (curve.num_control_points, curve.num_segments) == (3, 2)
    assert curve.from_tessellated_nurbs is True


def test_colour_is_a_new_copy_and_passes_specials_through(arena):
    curve = make(arena, color=(math.nan, math.inf, -math.inf))
    first, second = curve.color, curve.color
    assert first is not second
    assert math.isnan(first.x) and (first.y, first.z) == (math.inf, -math.inf)
    first.y = 0.0
    assert second.y == math.inf and curve.color.y == math.inf


@pytest.mark.parametrize("count", [0, 1, 2**32, 2**64 - 1])
def test_counts_are_the_stored_counts(arena, count):
    # Only the count is read, never an item, so any pointer will do.
    curve = make(arena, control_points=Raw(8, count), segments=Raw(0, count))
    assert curve.num_control_points == count and curve.num_segments == count


@pytest.mark.parametrize("byte, expected", [(0, False), (1, True), (2, True), (255, True)])
def test_tessellation_flag_is_any_non_zero_byte(arena, byte, expected):
    assert make(arena, from_tessellated_nurbs=byte).from_tessellated_nurbs is expected


def test_patchrim_does_not_need_numpy(fresh_python):
    out = fresh_python("""
        import sys
        sys.modules['numpy'] = None  # as if numpy were not installed
        import orvex.elements.patchrim
        print('patchrim imported')
        try:
            import orvex.elements.polyline
        except ImportError as e:
            print(type(e).__name__, e.name)
    """).stdout.splitlines()
    assert out[:2] == ["patchrim imported", "ModuleNotFoundError numpy"]


def test_failing_vector_class_propagates_with_the_attribute_entry(arena, monkeypatch):
    def refuse(self, *args):
        raise MemoryError("no room")

    curve = make(arena, color=(1.0, 2.0, 3.0))
    monkeypatch.setattr(Vec3Property, "__init__", refuse)
    with pytest.raises(MemoryError) as info:
        curve.color
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["orvex.elements.polyline.LineCurve.color.__get__", "refuse"]
