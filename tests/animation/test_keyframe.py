"""Keyframe (one key read in place) and KeyframeList (a sequence view over a curve's keys).

What Keyframe shares with every wrapper (unbound errors, pickling, weak
references, docstring) is covered by the convention table; KeyframeList is
not a record wrapper and is tested here in full.
"""

import collections.abc
import copy
import gc
import mmap
import pickle
import struct
import sys
import traceback
import weakref

import pytest

import orvex.animation.keyframe as keyframe_module
from orvex import _testing
from orvex.animation.keyframe import Keyframe, KeyframeList
from orvex.enums import Interpolation

KEY_SIZE = 40
UNBOUND_LIST = "KeyframeList object is not bound to a scene record"


def f32(x):
    """`x` rounded to a 32-bit float, widened back."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def key_list(arena, keys):
    """A KeyframeList over `keys` (field dicts) laid out back to back."""
    return _testing.keyframe_list(arena.buffer, arena.array("keyframe", keys), len(keys))


def timed(arena, n):
    """A KeyframeList of n keys whose time is their index."""
    return key_list(arena, [{"time": float(i)} for i in range(n)])


def times(keys):
    return [k.time for k in keys]


def last_entry(exc):
    return traceback.extract_tb(exc.__traceback__)[-1].name


@pytest.fixture
def sparse():
    """Makes buffers far larger than memory: only the pages touched are ever backed."""

    def make(nbytes):
        noreserve = getattr(mmap, "MAP_NORESERVE", 0x4000 if sys.platform == "linux" else 0)
        try:
            return mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | noreserve)
        except (OSError, OverflowError, ValueError) as e:
            pytest.skip(f"cannot map {nbytes} bytes: {e}")

    return make


def test_module_docstring():
    assert keyframe_module.__doc__ == "\n".join([
        " FROM ufbx reference:",
        "Single real value at a specified time, interpolation between two keyframes is determined by the "
        "interpolation field of the previous key. If interpolation == UFBX_INTERPOLATION_CUBIC the span is "
        "evaluated as a cubic bezier curve through the following points:",
        "",
        "(prev->time, prev->value)",
        "(prev->time + prev->right.dx, prev->value + prev->right.dy)",
        "(next->time - next->left.dx, next->value - next->left.dy)",
        "(next->time, next->value)",
    ])
    assert keyframe_module.Interpolation is Interpolation


class TestKeyframe:
    def test_reads_every_field(self, arena):
        k = arena.bind(Keyframe(), arena.record(
            "keyframe", time=-1.5, value=1e300, interpolation=3, left=(0.1, -2.0), right=(1e-45, 3.4e38)))
        assert (k.time, k.value) == (-1.5, 1e300)
        assert k.interpolation is Interpolation.CUBIC
        # 32-bit tangents come back widened exactly, not rounded to the nearest short double.
        assert k.left == (0.10000000149011612, -2.0) and type(k.left) is tuple
        assert k.right == (f32(1e-45), f32(3.4e38)) and k.right[0] > 0
        assert k.left is not k.left  # a new tuple each time

    def test_attribute_docstrings(self):
        docs = {name: getattr(Keyframe, name).__doc__ for name in ("time", "value", "interpolation", "left", "right")}
        assert docs == {
            "time": " Time of the keyframe. ",
            "value": " Value of the keyframe. ",
            "interpolation": " Interpolation type of the keyframe. ",
            "left": " Left tangent of the keyframe. ",
            "right": " Right tangent of the keyframe. ",
        }

    def test_default_text_form(self):
        k = Keyframe()
        assert repr(k) == object.__repr__(k)

    def test_interpolation_is_looked_up_at_every_access(self, arena, monkeypatch):
        k = arena.bind(Keyframe(), arena.record("keyframe", interpolation=2))
        monkeypatch.setattr(keyframe_module, "Interpolation", lambda value: ("called", value))
        assert k.interpolation == ("called", 2)
        monkeypatch.delattr(keyframe_module, "Interpolation")
        with pytest.raises(NameError, match="^name 'Interpolation' is not defined$") as info:
            k.interpolation
        assert last_entry(info.value) == "orvex.animation.keyframe.Keyframe.interpolation.__get__"

    def test_unknown_interpolation_raises_what_the_enumeration_raises(self, arena):
        k = arena.bind(Keyframe(), arena.record("keyframe", interpolation=-7))
        with pytest.raises(ValueError, match="-7"):
            k.interpolation


class TestKeyframeListClass:
    def test_shape(self):
        assert KeyframeList.__bases__ == (object,)
        assert repr(KeyframeList) == "<class 'orvex.animation.keyframe.KeyframeList'>"
        assert KeyframeList.__doc__ == "A list-like wrapper for ufbx_keyframe pointers."
        kl = KeyframeList()
        assert not hasattr(kl, "__dict__") and not hasattr(kl, "index") and not hasattr(kl, "count")
        with pytest.raises(TypeError):
            weakref.ref(kl)
        sub = type("Sub", (KeyframeList,), {})(1, x=2)
        sub.extra = 1
        assert len(sub) == 0

    def test_made_from_python_is_empty(self):
        kl = KeyframeList(1, "two", three=3)
        assert len(kl) == 0 and list(kl) == [] and kl[:] == [] and kl[::-1] == []
        assert repr(kl) == "<KeyframeList count=0>"
        with pytest.raises(IndexError, match="^Index out of range$"):
            kl[0]

    @pytest.mark.parametrize("attempt", [pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(),
                                         lambda o: o.__setstate__(None)])
    def test_pickling_and_copying_are_refused(self, arena, attempt):
        for kl in (KeyframeList(), timed(arena, 2)):
            with pytest.raises(TypeError, match=r"^self\._data cannot be converted to a Python object for pickling$"):
                attempt(kl)


class TestIndexing:
    class Comparable:
        """Not an int, but compares with ints and converts through __index__."""

        def __init__(self, value):
            self.value = value

        def __lt__(self, other):
            return self.value < other

        def __ge__(self, other):
            return self.value >= other

        def __index__(self):
            return self.value

    @pytest.mark.parametrize("index, record", [
        (0, 0), (2, 2), (-1, 2), (-3, 0), (True, 1), (False, 0), (Comparable(1), 1),
    ], ids=repr)
    def test_reads_the_record(self, arena, index, record):
        kl = timed(arena, 3)
        k = kl[index]
        assert type(k) is Keyframe and k.time == record

    @pytest.mark.parametrize("count, index, error", [
        (3, 3, IndexError), (3, -4, IndexError), (3, 2**70, IndexError), (3, -2**70, IndexError),
        (0, 0, IndexError), (0, -1, IndexError),
        (3, 1.5, TypeError), (3, -1.5, TypeError), (3, 0.0, TypeError),  # compare, then fail to convert
        (1, 1.5, IndexError), (3, 3.5, IndexError),  # out of range before any conversion
        (3, "1", TypeError), (3, None, TypeError),  # do not even compare
    ], ids=repr)
    def test_errors(self, arena, count, index, error):
        kl = timed(arena, count)
        with pytest.raises(error) as info:
            kl[index]
        if error is IndexError:
            assert info.value.args == ("Index out of range",)
        assert last_entry(info.value) == "orvex.animation.keyframe.KeyframeList.__getitem__"

    def test_every_access_is_a_new_keyframe(self, arena):
        kl = timed(arena, 2)
        first, again = kl[0], kl[0]
        assert first is not again and first != again
        assert kl[-2] not in kl  # membership by identity, through iteration

    def test_keys_outlive_the_list(self, arena):
        kl = timed(arena, 2)
        k = kl[1]
        del kl
        assert k.time == 1.0


class TestSlicing:
    @pytest.mark.parametrize("s, expected", [
        (slice(None), [0, 1, 2, 3, 4]),
        (slice(None, None, -1), [4, 3, 2, 1, 0]),
        (slice(1, None, 2), [1, 3]),
        (slice(-2, None), [3, 4]),
        (slice(None, -10), []),
        (slice(5, 1), []),
        (slice(4, 0, -3), [4, 1]),
        (slice(-100, 10**30), [0, 1, 2, 3, 4]),
    ], ids=repr)
    def test_slices(self, arena, s, expected):
        result = timed(arena, 5)[s]
        assert type(result) is list and times(result) == expected
        assert all(type(k) is Keyframe for k in result)

    def test_errors_of_indices_propagate(self, arena):
        kl = timed(arena, 3)
        with pytest.raises(ValueError, match="^slice step cannot be zero$") as info:
            kl[::0]
        assert last_entry(info.value) == "orvex.animation.keyframe.KeyframeList.__getitem__"
        with pytest.raises(TypeError, match="slice indices must be integers"):
            kl["a":]

    def test_bounds_beyond_32_bits_overflow(self, sparse):
        count = 3_000_000_000
        buffer = sparse(count * KEY_SIZE)
        struct.pack_into("<d", buffer, 9 * KEY_SIZE, 9.0)
        struct.pack_into("<d", buffer, (count - 1) * KEY_SIZE, -1.0)
        kl = _testing.keyframe_list(buffer, 0, count)
        assert len(kl) == count and repr(kl) == "<KeyframeList count=3000000000>"
        assert kl[:10][9].time == 9.0 and kl[-1].time == -1.0
        with pytest.raises(OverflowError):
            kl[:]


class TestIteration:
    def test_yields_every_key_in_order(self, arena):
        kl = timed(arena, 4)
        assert times(kl) == [0, 1, 2, 3]
        assert times(reversed(kl)) == [3, 2, 1, 0]  # the generic sequence protocol

    def test_generator(self, arena):
        gen = iter(timed(arena, 2))
        assert gen.__name__ == "__iter__" and gen.__qualname__ == "KeyframeList.__iter__"
        assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
        with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
            gen.send(1)
        assert gen.send(None).time == 0.0
        assert gen.send("anything once started").time == 1.0
        with pytest.raises(StopIteration):
            next(gen)
        with pytest.raises(StopIteration):
            gen.send(None)

    def test_throw_and_close_end_it(self, arena):
        kl = timed(arena, 3)
        gen = iter(kl)
        next(gen)
        with pytest.raises(KeyError):
            gen.throw(KeyError("x"))
        assert list(gen) == []
        gen = iter(kl)
        assert gen.close() is None and list(gen) == []

    def test_keeps_the_list_alive(self, arena):
        gen = iter(timed(arena, 2))  # the only reference to the list
        assert times(gen) == [0, 1]

    def test_a_cycle_through_the_generator_is_collected(self):
        class Sub(KeyframeList):
            pass

        kl = Sub()
        kl.gen = iter(kl)  # list -> dict -> generator -> list
        ref = weakref.ref(kl)
        del kl
        gc.collect()
        assert ref() is None

    def test_keys_a_loop_lets_go_of_are_reused_and_nothing_else(self, arena):
        kl = timed(arena, 6)
        kept, weak = [], []
        for i, k in enumerate(kl):
            assert k.time == i
            if i == 1:
                kept.append(k)
            if i == 3:
                weak.append((weakref.ref(k), k.time))
        assert kept[0].time == 1.0
        for ref, time in weak:  # a weakly referenced key is never rebound
            assert ref() is None or ref().time == time
        del k
        assert _testing.tracked(arena.buffer) == 2  # the list and the kept key: spares go with the generator

    def test_held_keys_stay_distinct(self, arena):
        kl = timed(arena, 5)
        keys = list(kl)
        assert len({id(k) for k in keys}) == 5 and times(keys) == [0, 1, 2, 3, 4]
        gen = iter(kl)
        first = next(gen)
        second = next(gen)
        assert (first.time, second.time, next(gen).time) == (0.0, 1.0, 2.0)
        assert (first.time, second.time) == (0.0, 1.0)

    def test_numbers_read_and_kept_keep_their_values(self, arena):
        # A number dropped before the next read may be reused; one still held never is.
        kl = timed(arena, 5)
        kept = [k.time for k in kl]
        pairs = [(k.time, k.time + 0.5) for k in kl]
        total = sum(k.time for k in kl)
        first = kl[0].time
        assert kept == [0, 1, 2, 3, 4] and pairs[2] == (2.0, 2.5) and total == 10.0
        assert (first, kl[3].time, first) == (0.0, 3.0, 0.0)

    def test_count_is_read_at_the_first_step(self, arena):
        kl = timed(arena, 3)
        gen = iter(kl)
        arena.close()  # zeroes the list before the generator starts
        assert list(gen) == []


class TestClosedScene:
    def test_list_reads_as_empty(self, arena):
        kl = timed(arena, 3)
        key = kl[0]
        assert _testing.tracked(arena.buffer) >= 2
        arena.close()
        assert len(kl) == 0 and repr(kl) == "<KeyframeList count=0>" and list(kl) == []
        with pytest.raises(IndexError):
            kl[0]
        with pytest.raises(ReferenceError, match="^Keyframe object is not bound to a scene record$"):
            key.time

    def test_running_generator_stops_with_an_error(self, arena):
        gen = iter(timed(arena, 3))
        assert next(gen).time == 0.0
        arena.close()  # the generator already knows the count, but the keys are gone
        with pytest.raises(ReferenceError, match=f"^{UNBOUND_LIST}$") as info:
            next(gen)
        assert last_entry(info.value) == "orvex.animation.keyframe.KeyframeList.__iter__"
        assert list(gen) == []


def test_repr_writes_every_digit(sparse):
    kl = _testing.keyframe_list(sparse(1234567 * KEY_SIZE), 0, 1234567)
    assert repr(kl) == "<KeyframeList count=1234567>"


def test_reads_keys_through_the_list(arena):
    kl = key_list(arena, [
        {"time": 0.0, "value": 1.0, "interpolation": 0, "left": (0.0, 0.0), "right": (0.1, 0.2)},
        {"time": 2.5, "value": -3.0, "interpolation": 3, "left": (0.1, -0.5), "right": (0.0, 0.0)},
    ])
    first, second = kl
    assert (first.time, first.value, first.interpolation, first.right) == (
        0.0, 1.0, Interpolation.CONSTANT_PREV, (f32(0.1), f32(0.2)))
    assert (second.time, second.value, second.interpolation, second.left) == (
        2.5, -3.0, Interpolation.CUBIC, (0.10000000149011612, -0.5))


def test_anim_curve_hands_out_its_keys(arena):
    from orvex.animation.anim import AnimCurve
    from scene_records import Raw

    keys = arena.array("keyframe", [{"time": 1.0}, {"time": 2.0}])
    curve = arena.bind(AnimCurve(), arena.record("anim_curve", keyframes=Raw(arena.addr(keys), 2)))
    kl = curve.keyframes
    assert type(kl) is KeyframeList and times(kl) == [1.0, 2.0]
    assert curve.keyframes is not kl  # made afresh on every access
    assert len(arena.bind(AnimCurve(), arena.record("anim_curve")).keyframes) == 0
    # A count behind a null pointer gives an empty list, not reads from address 0 on.
    assert list(arena.bind(AnimCurve(), arena.record("anim_curve", keyframes=Raw(0, 5))).keyframes) == []
    arena.close()
    assert len(kl) == 0


@pytest.mark.parametrize("first", ["orvex.animation.keyframe", "orvex.animation.takeset", "orvex.elements.bonebind"])
def test_import_cycle_resolves_in_any_order(fresh_python, first):
    out = fresh_python(f"""
        import {first}
        from orvex.animation.keyframe import Keyframe, KeyframeList
        from orvex.animation.takeset import AnimStack
        from orvex.elements.bonebind import SkinCluster
        for cls in (Keyframe, KeyframeList, AnimStack, SkinCluster):
            print(cls.__module__, type(cls()).__name__)
    """).stdout.splitlines()
    assert out == ["orvex.animation.keyframe Keyframe", "orvex.animation.keyframe KeyframeList",
                   "orvex.animation.takeset AnimStack", "orvex.elements.bonebind SkinCluster"]
