"""Camera: its projection, clipping, film and lens fields."""

import math
import struct
import traceback

import pytest

from orvex.core.vectra import Vec2Property
from orvex.elements.camera import Camera

ENUMS = ("projection_mode", "aspect_mode", "aperture_mode", "gate_fit", "aperture_format")
DOUBLES = ("orthographic_extent", "aspect_ratio", "near_plane", "far_plane", "focal_length_mm", "squeeze_ratio")
VECTORS = ("resolution", "field_of_view_deg", "field_of_view_tan", "orthographic_size", "projection_plane",
           "film_size_inch", "aperture_size_inch")


def make(arena, **fields):
    return arena.bind(Camera(), arena.record("camera", **fields))


def test_every_field_reads_its_own_place(arena):
    # A different value in every field, so a field read at a neighbour's
    # offset shows; the unread projection axes between them are set too.
    fields = {name: -3 + i for i, name in enumerate(ENUMS)}
    fields |= {name: 0.25 + i for i, name in enumerate(DOUBLES)}
    fields |= {name: (10.5 + i, -20.5 - i) for i, name in enumerate(VECTORS)}
    cam = make(arena, resolution_is_pixels=1, projection_axes=(99, 99, 99), **fields)
    for name in ENUMS:
        assert type(getattr(cam, name)) is int and getattr(cam, name) == fields[name], name
    for name in DOUBLES:
        assert type(getattr(cam, name)) is float and getattr(cam, name) == fields[name], name
    for name in VECTORS:
        value = getattr(cam, name)
        assert type(value) is Vec2Property and (value.x, value.y) == fields[name], name
    assert cam.resolution_is_pixels is True


@pytest.mark.parametrize("value", [-1, -(2**31), 2**31 - 1, 0])
def test_enumerations_are_plain_signed_ints(arena, value):
    cam = make(arena, **{name: value for name in ENUMS})
    assert [getattr(cam, name) for name in ENUMS] == [value] * len(ENUMS)
    assert all(type(getattr(cam, name)) is int for name in ENUMS)


@pytest.mark.parametrize("byte, expected", [(0, False), (1, True), (2, True), (255, True)])
def test_resolution_is_pixels_is_any_non_zero_byte(arena, byte, expected):
    assert make(arena, resolution_is_pixels=byte).resolution_is_pixels is expected


SPECIAL = [math.inf, -math.inf, math.nan, -0.0, 5e-324, 1.7976931348623157e308, 0.1]


def same_double(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b)


@pytest.mark.parametrize("value", SPECIAL, ids=repr)
def test_doubles_come_back_unchanged(arena, value):
    cam = make(arena, near_plane=value, resolution=(value, -value), film_size_inch=(1.0, value))
    assert same_double(cam.near_plane, value)
    assert same_double(cam.resolution.x, value) and same_double(cam.resolution.y, -value)
    assert same_double(cam.film_size_inch.y, value)


def test_each_vector_read_is_a_new_copy(arena):
    offset = arena.record("camera", resolution=(1920.0, 1080.0))
    cam = arena.bind(Camera(), offset)
    before = bytes(arena.buffer[offset:offset + 328])
    first, second = cam.resolution, cam.resolution
    assert first is not second
    first.x = 5.0
    assert (second.x, second.y) == (1920.0, 1080.0)
    assert cam.resolution.x == 1920.0
    assert bytes(arena.buffer[offset:offset + 328]) == before



def test_failing_vector_class_propagates_with_the_attribute_entry(arena, monkeypatch):
    def refuse(self, *args):
        raise MemoryError("no room")

    cam = make(arena, resolution=(1.0, 2.0))
    monkeypatch.setattr(Vec2Property, "__init__", refuse)
    with pytest.raises(MemoryError) as info:
        cam.resolution
    names = [e.name for e in traceback.extract_tb(info.value.__traceback__)]
    assert names[-2:] == ["orvex.elements.camera.Camera.resolution.__get__", "refuse"]
