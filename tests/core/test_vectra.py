"""The vector value classes, their pickling, and the baked key arrays of orvex.core.vectra.

The four value classes are described once in VALUE_CLASSES and every
behaviour they share is tested over that table.
"""

import copy
import ctypes
import hashlib
import math
import pickle
import types
from dataclasses import dataclass

import numpy as np
import pytest

import orvex.core.vectra as vectra
from scene_records import LAYOUTS


@dataclass(frozen=True)
class ValueCase:
    name: str
    components: str  # in storage order
    prefix: str
    state: str  # components in pickled-state order (by name)
    checksums: tuple[int, int, int]  # accepted; the first is written
    doc: str | None  # None: the implementer's text
    iter_doc: str
    list_doc: str = "Returns as plain Python list."
    tuple_doc: str = "Returns as tuple."
    has_len: bool = False

    @property
    def cls(self):
        return getattr(vectra, self.name)

    @property
    def restore(self):
        return getattr(vectra, f"__pyx_unpickle_{self.name}")

    @property
    def size(self):
        return len(self.components)


DEFAULT_ITER_DOC = "Implement iter(self)."

VALUE_CLASSES = [
    ValueCase("Vec2Property", "xy", "Vec2(", "xy", (0x887FCEA, 0x73DEC59, 0xC8D1AE9), None,
              "Allows unpacking: x, y = vec"),
    ValueCase("Vec3Property", "xyz", "Vec3(", "xyz", (0xD9BF1, 0xA8641F1, 0xA0971F3),
              "Wrapper for 3D vector properties with conversion methods.", "Allows unpacking: x, y, z = vec",
              has_len=True),
    ValueCase("Vec4Property", "xyzw", "Vec4(", "wxyz", (0x5DA3DE2, 0x5DDB5CE, 0x49FEEEE),
              "Wrapper for 4D vector properties with conversion methods.", "Allows unpacking: x, y, z, w = vec"),
    ValueCase("QuatProperty", "xyzw", "Quat(", "wxyz", (0x5DA3DE2, 0x5DDB5CE, 0x49FEEEE),
              "Wrapper for quaternion with conversion methods.", DEFAULT_ITER_DOC,
              list_doc="Returns as plain Python list [x, y, z, w].", tuple_doc="Returns as tuple (x, y, z, w)."),
]

each_class = pytest.mark.parametrize("case", VALUE_CLASSES, ids=lambda c: c.name)


def components(obj, case):
    return tuple(getattr(obj, c) for c in case.components)


def sample(case):
    """An instance with components 1.0, 2.0, ... in storage order."""
    return case.cls(*range(1, case.size + 1))


# ---------------------------------------------------------------------------
# Class shape and construction


@each_class
def test_class_shape(case):
    cls = case.cls
    assert cls.__module__ == "orvex.core.vectra" and cls.__qualname__ == case.name
    assert repr(cls) == f"<class 'orvex.core.vectra.{case.name}'>"
    assert cls.__bases__ == (object,)
    assert cls.__basicsize__ == object.__basicsize__ + 8 * case.size  # header, then the doubles
    if case.doc:
        assert cls.__doc__ == case.doc
    assert isinstance(cls.__doc__, str) and cls.__doc__
    assert (cls.as_list.__doc__, cls.as_tuple.__doc__, cls.as_array.__doc__) == (
        case.list_doc, case.tuple_doc, "Returns as numpy array.")
    assert cls.__iter__.__doc__ == case.iter_doc == sample(case).__iter__.__doc__
    assert all(getattr(cls, c).__doc__ is None for c in case.components)

    blank = cls.__new__(cls)  # no constructor run
    assert components(blank, case) == (0.0,) * case.size
    obj = sample(case)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(TypeError):
        __import__("weakref").ref(obj)
    twin = sample(case)
    assert obj == obj and obj != twin and hash(obj) == object.__hash__(obj)

    class Sub(cls):
        pass

    sub = Sub(*range(case.size))
    sub.extra = 1
    assert sub.extra == 1 and components(sub, case) == tuple(map(float, range(case.size)))


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class MyFloat(float):
    pass


@each_class
def test_construction_converts_every_argument(case):
    cls, n = case.cls, case.size
    values = [1, True, MyFloat(0.25), Floaty(), Indexy()][:n]
    expected = (1.0, 1.0, 0.25, 2.5, 7.0)[:n]
    for obj in (cls(*values), cls(**dict(zip(reversed(case.components), reversed(values)))),
                cls(values[0], **dict(zip(case.components[1:], values[1:])))):
        got = components(obj, case)
        assert got == expected and all(type(v) is float for v in got)


@each_class
def test_constructor_is_all_or_nothing_and_rerunnable(case):
    obj = sample(case)
    with pytest.raises(TypeError):
        case.cls(*(["1"] + [2] * (case.size - 1)))
    with pytest.raises(TypeError):
        obj.__init__(*([9] * (case.size - 1) + ["nine"]))  # the last argument fails
    assert components(obj, case) == tuple(map(float, range(1, case.size + 1)))
    obj.__init__(*([5] * case.size))
    assert components(obj, case) == (5.0,) * case.size


@each_class
def test_constructor_argument_errors(case):
    cls, n, first = case.cls, case.size, case.components[0]
    s = "s" if n != 1 else ""
    errors = [
        ((), {}, f"__init__() takes exactly {n} positional argument{s} (0 given)"),
        ((1,) * (n - 1), {}, f"__init__() takes exactly {n} positional arguments ({n - 1} given)"),
        ((1,) * (n + 1), {}, f"__init__() takes exactly {n} positional arguments ({n + 1} given)"),
        ((1,) * n, {"q": 1}, "__init__() got an unexpected keyword argument 'q'"),
        ((1,) * n, {first: 1}, f"__init__() got multiple values for keyword argument '{first}'"),
    ]
    for args, kwargs, message in errors:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == message
        with pytest.raises(TypeError) as info:
            cls.__new__(cls).__init__(*args, **kwargs)
        assert str(info.value) == message


@each_class
def test_components_read_write_delete(case):
    obj = sample(case)
    for i, c in enumerate(case.components):
        value = getattr(obj, c)
        assert type(value) is float and value == i + 1
        setattr(obj, c, 10 + i)
        assert getattr(obj, c) == 10.0 + i and type(getattr(obj, c)) is float
        with pytest.raises(TypeError):
            setattr(obj, c, "11")
        with pytest.raises(NotImplementedError) as info:
            delattr(obj, c)
        assert info.value.args == ("__del__",)
        assert getattr(obj, c) == 10.0 + i


def test_replaced_init_is_honoured(monkeypatch):
    """Calls of the class take a fast path; Python code that replaces __init__ or __new__ still wins."""

    class Doubled(vectra.Vec2Property):
        def __init__(self, a):
            super().__init__(a, 2 * a)

    class Tagged(vectra.Vec2Property):
        def __new__(cls, *args):
            obj = super().__new__(cls)
            obj.tag = args
            return obj

    assert repr(Doubled(3)) == "Vec2(3.0, 6.0)"
    tagged = Tagged(1, 2)
    assert tagged.tag == (1, 2) and tagged.as_tuple() == (1.0, 2.0)
    calls = []
    monkeypatch.setattr(vectra.Vec2Property, "__init__", lambda self, *a: calls.append(a))
    obj = vectra.Vec2Property(1, 2)
    assert calls == [(1, 2)] and (obj.x, obj.y) == (0.0, 0.0)
    monkeypatch.undo()
    assert vectra.Vec2Property(1, 2).y == 2.0


# ---------------------------------------------------------------------------
# Conversions, text form, iteration, length


@each_class
def test_conversions(case):
    obj = sample(case)
    expected = tuple(float(i) for i in range(1, case.size + 1))
    as_list, as_tuple, as_array = obj.as_list(), obj.as_tuple(), obj.as_array()
    assert type(as_list) is list and as_list == list(expected) and all(type(v) is float for v in as_list)
    assert type(as_tuple) is tuple and as_tuple == expected
    assert as_list is not obj.as_list()
    assert type(as_array) is np.ndarray and as_array.dtype == np.float64 and as_array.shape == (case.size,)
    assert as_array.tolist() == list(expected)
    as_array[0] = 99.0
    assert getattr(obj, case.components[0]) == 1.0  # a copy, not a view
    for method in ("as_list", "as_tuple", "as_array"):
        with pytest.raises(TypeError, match=rf"^{method}\(\) takes exactly 0 positional arguments \(1 given\)$"):
            getattr(obj, method)(1)
        with pytest.raises(TypeError, match=rf"^{method}\(\) got an unexpected keyword argument 'k'$"):
            getattr(obj, method)(k=1)


@each_class
def test_text_form(case):
    def text(*values):
        return case.prefix + ", ".join(values) + ")"

    obj = case.cls(*([1, 0.5, 0.1, -0.0][:case.size]))
    assert repr(obj) == str(obj) == text(*["1.0", "0.5", "0.1", "-0.0"][:case.size])
    odd = case.cls(*([math.nan, math.inf, -math.inf, 1e-300][:case.size]))
    assert repr(odd) == text(*["nan", "inf", "-inf", "1e-300"][:case.size])
    huge = case.cls(*([1e22, 123456789.123456789, 2**-1074, 1 / 3][:case.size]))
    assert repr(huge) == text(*[repr(v) for v in [1e22, 123456789.123456789, 2**-1074, 1 / 3][:case.size]])


@each_class
def test_iteration_is_a_generator_reading_at_each_step(case):
    obj = sample(case)
    gen = iter(obj)
    assert isinstance(gen, types.GeneratorType)
    assert gen.__name__ == "__iter__" and gen.__qualname__ == f"{case.name}.__iter__"
    assert next(gen) == 1.0
    setattr(obj, case.components[1], 42)
    assert next(gen) == 42.0  # read when yielded, not when the generator was made
    assert list(gen) == [float(i) for i in range(3, case.size + 1)]
    *names, = sample(case)
    assert names == [float(i) for i in range(1, case.size + 1)]

    fresh = iter(obj)
    with pytest.raises(TypeError, match="^can't send non-None value to a just-started generator$"):
        fresh.send(1)
    keeps_alive = iter(case.cls(*([3] * case.size)))
    assert list(keeps_alive) == [3.0] * case.size


@each_class
def test_length_only_for_vec3_and_no_indexing(case):
    obj = sample(case)
    if case.has_len:
        assert len(obj) == 3
    else:
        with pytest.raises(TypeError):
            len(obj)
    with pytest.raises(TypeError):
        obj[0]
    with pytest.raises(TypeError):
        obj + obj


# ---------------------------------------------------------------------------
# Pickling


def test_checksums_follow_the_component_names():
    for case in VALUE_CLASSES:
        text = " ".join(sorted(case.components)).encode()
        derived = tuple(int(getattr(hashlib, algo)(text).hexdigest()[:7], 16) for algo in ("sha256", "sha1", "md5"))
        assert derived == case.checksums, case.name


@each_class
def test_reduce_and_round_trip(case):
    obj = sample(case)
    state = tuple(float(case.components.index(c) + 1) for c in case.state)
    assert obj.__reduce__() == (case.restore, (case.cls, case.checksums[0], state))
    assert obj.__reduce_ex__(2) == obj.__reduce__()
    copies = [pickle.loads(pickle.dumps(obj, protocol)) for protocol in range(pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(obj), copy.deepcopy(obj)]
    for other in copies:
        assert type(other) is case.cls and other is not obj and components(other, case) == components(obj, case)
    assert b"orvex.core.vectra" in pickle.dumps(obj, 0) and f"__pyx_unpickle_{case.name}".encode() in pickle.dumps(obj)


def test_quaternion_state_starts_with_w():
    q = vectra.QuatProperty(1, 2, 3, 4)
    assert q.__reduce__() == (vectra.__pyx_unpickle_QuatProperty,
                              (vectra.QuatProperty, 0x5DA3DE2, (4.0, 1.0, 2.0, 3.0)))
    back = pickle.loads(pickle.dumps(q))
    assert (back.x, back.y, back.z, back.w) == (1.0, 2.0, 3.0, 4.0)
    assert vectra.Vec3Property(1, 2, 3).__reduce__()[1][1] == 891889


@each_class
def test_subclasses_pickle_as_subclasses(case):
    global Plain, WithDict  # picklable by reference

    class Plain(case.cls):
        pass

    class WithDict(case.cls):
        pass

    Plain.__qualname__, WithDict.__qualname__ = "Plain", "WithDict"
    plain = Plain(*range(case.size))
    assert len(plain.__reduce__()) == 2
    with_dict = WithDict(*range(case.size))
    with_dict.label = "kept"
    reduced = with_dict.__reduce__()
    assert len(reduced) == 3 and reduced[1] == (WithDict, case.checksums[0], None)
    assert reduced[2][-1] == {"label": "kept"}
    for obj in (plain, with_dict):
        back = pickle.loads(pickle.dumps(obj))
        assert type(back) is type(obj) and components(back, case) == components(obj, case)
    assert back.label == "kept"


class _Stream:
    """Pickles as a call of a restore function with a chosen checksum and state."""

    def __init__(self, restore, *args):
        self.call = (restore, args)

    def __reduce__(self):
        return self.call


@each_class
def test_streams_with_each_accepted_checksum_restore(case):
    state = tuple(float(i) for i in range(1, case.size + 1))
    for checksum in case.checksums:
        back = pickle.loads(pickle.dumps(_Stream(case.restore, case.cls, checksum, state)))
        assert type(back) is case.cls
        assert tuple(getattr(back, c) for c in case.state) == state
    assert components(case.restore(case.cls, case.checksums[1], None), case) == (0.0,) * case.size
    by_keyword = case.restore(__pyx_type=case.cls, __pyx_checksum=case.checksums[2], __pyx_state=state)
    assert tuple(getattr(by_keyword, c) for c in case.state) == state


@each_class
def test_unknown_checksum_is_refused(case):
    names = ", ".join(case.state)
    accepted = ", ".join(hex(c) for c in case.checksums)
    for checksum in (0, 0x1234, case.checksums[0] + 1):
        with pytest.raises(pickle.PickleError) as info:
            case.restore(case.cls, checksum, ())
        assert str(info.value) == f"Incompatible checksums ({hex(checksum)} vs ({accepted}) = ({names}))"
    data = pickle.dumps(_Stream(case.restore, case.cls, 7, (0.0,) * case.size))
    with pytest.raises(pickle.PickleError):
        pickle.loads(data)


def test_unknown_checksum_message_example():
    with pytest.raises(pickle.PickleError) as info:
        vectra.__pyx_unpickle_Vec2Property(vectra.Vec2Property, 0, None)
    assert str(info.value) == "Incompatible checksums (0x0 vs (0x887fcea, 0x73dec59, 0xc8d1ae9) = (x, y))"


class MyTuple(tuple):
    pass


@each_class
def test_restore_refusals(case):
    restore, cls, good = case.restore, case.cls, case.checksums[0]
    name = restore.__name__
    refusals = [
        ((cls, good), TypeError, f"{name}() takes exactly 3 positional arguments (2 given)"),
        ((cls, good, None, 1), TypeError, f"{name}() takes exactly 3 positional arguments (4 given)"),
        ((cls, "x", None), TypeError, "an integer is required"),
        ((cls, 2**64, None), OverflowError, "value too large to convert to long"),
        ((cls, -(2**64), None), OverflowError, "value too large to convert to long"),
        # the state's type is checked before the checksum is looked at
        ((cls, 0, [1.0] * case.size), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
        ((cls, good, MyTuple((1.0,) * case.size)), TypeError,
         "Argument '__pyx_state' has incorrect type (expected tuple, got MyTuple)"),
        ((int, good, None), TypeError, None),  # __new__ refuses a type that is not a subclass
        ((cls, good, (1.0,) * (case.size - 1) + ("s",)), TypeError, None),
    ]
    for args, error, message in refusals:
        with pytest.raises(error) as info:
            restore(*args)
        if message:
            assert str(info.value) == message, args


@each_class
def test_state_application(case):
    restore, cls, good = case.restore, case.cls, case.checksums[0]
    # A short state stores what it has, then fails on the missing item.
    obj = cls.__new__(cls)
    with pytest.raises(IndexError):
        obj.__setstate__((1.0,))
    assert getattr(obj, case.state[0]) == 1.0
    with pytest.raises(IndexError):
        restore(cls, good, (1.0,))
    # Items after the components: a false one is ignored, a true one needs a __dict__.
    full = tuple(float(i) for i in range(case.size))
    assert components(restore(cls, good, full + ({}, "ignored")), case) == components(restore(cls, good, full), case)
    with pytest.raises(AttributeError):
        restore(cls, good, full + ({"a": 1},))

    class Sub(cls):
        pass

    sub = restore(Sub, good, full + ([("a", 1)], "ignored"))  # updated as dict.update does
    assert type(sub) is Sub and sub.a == 1

    with pytest.raises(TypeError, match="^cannot pass None into a C function argument that is declared 'not None'$"):
        obj.__setstate__(None)
    for wrong, shown in (([1.0] * case.size, "list"), (MyTuple(full), "MyTuple")):
        with pytest.raises(TypeError) as info:
            obj.__setstate__(wrong)
        assert str(info.value) == f"Expected tuple, got {shown}"
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
        obj.__setstate__()
    assert obj.__setstate__(__pyx_state=full) is None
    assert tuple(getattr(obj, c) for c in case.state) == full


# ---------------------------------------------------------------------------
# Dtypes and baked key copies


def test_module_attributes_and_dtypes():
    assert vectra.np is np
    layouts = {
        "quat_dtype": ([("x", 0), ("y", 8), ("z", 16), ("w", 24)], 32),
        "baked_quat_dtype": ([("time", 0), ("value", 8), ("flags", 40)], 48),
        "vec3_dtype": ([("x", 0), ("y", 8), ("z", 16)], 24),
        "baked_vec3_dtype": ([("time", 0), ("value", 8), ("flags", 32)], 40),
    }
    for attr, (fields, itemsize) in layouts.items():
        dtype = getattr(vectra, attr)
        assert [(name, dtype.fields[name][1]) for name in dtype.names] == fields and dtype.itemsize == itemsize
        assert dtype.isalignedstruct
    assert vectra.baked_quat_dtype["value"] == vectra.quat_dtype
    assert vectra.baked_vec3_dtype["value"] == vectra.vec3_dtype
    assert vectra.baked_vec3_dtype["time"] == np.float64 and vectra.baked_vec3_dtype["flags"] == np.uint32


@dataclass(frozen=True)
class BakedCase:
    kind: str
    function: str
    dtype: str
    value_fields: str

    @property
    def copy(self):
        return getattr(vectra, self.function)


BAKED = [
    BakedCase("baked_vec3", "fast_baked_vec3_copy", "baked_vec3_dtype", "xyz"),
    BakedCase("baked_quat", "fast_baked_quat_copy", "baked_quat_dtype", "xyzw"),
]
each_baked = pytest.mark.parametrize("case", BAKED, ids=lambda c: c.kind)


def key_values(case, i):
    value = tuple(10.0 * i + j for j in range(len(case.value_fields)))
    return {"time": 0.5 + i, "value": value, "flags": 0xFFFFFFF0 + i}


def baked_list(arena, case, count, data=True):
    """A scene list of `count` baked keys; returns the list's address."""
    items = arena.array(case.kind, [key_values(case, i) for i in range(count)])
    header = arena.alloc(16, 8)
    arena.pack(header, "QQ", arena.addr(items) if data else 0, count)
    return arena.addr(header)


@each_baked
def test_copy_keys(case, arena):
    address = baked_list(arena, case, 3)
    result = case.copy(address)
    assert result.dtype == getattr(vectra, case.dtype) and result.shape == (3,)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    assert result["time"].dtype == np.float64 and result["time"].tolist() == [0.5, 1.5, 2.5]
    second = result[1]
    assert second["value"].dtype.names == tuple(case.value_fields)
    assert tuple(second["value"]) == key_values(case, 1)["value"] and second["flags"] == 0xFFFFFFF1

    again = case.copy(list_ptr=address)
    result["time"][:] = -1.0
    assert again["time"].tolist() == [0.5, 1.5, 2.5]  # independent arrays, scene unchanged
    assert case.copy(address)["time"].tolist() == [0.5, 1.5, 2.5]

    class Address:
        def __int__(self):
            return address

    assert case.copy(Address()).shape == (3,)


@each_baked
def test_empty_list_with_null_items(case, arena):
    result = case.copy(baked_list(arena, case, 0, data=False))
    assert result.shape == (0,) and result.dtype == getattr(vectra, case.dtype)


@each_baked
def test_copy_argument_errors(case, arena):
    fn = case.function
    errors = [
        ((), {}, TypeError, f"{fn}() takes exactly 1 positional argument (0 given)"),
        ((1, 2), {}, TypeError, f"{fn}() takes exactly 1 positional argument (2 given)"),
        ((), {"ptr": 1}, TypeError, f"{fn}() got an unexpected keyword argument 'ptr'"),
        ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
        ((2**64,), {}, OverflowError, None),
        (("1",), {}, TypeError, "an integer is required"),
        ((None,), {}, TypeError, "an integer is required"),
    ]
    for args, kwargs, error, message in errors:
        with pytest.raises(error) as info:
            case.copy(*args, **kwargs)
        if message:
            assert str(info.value) == message


@each_baked
def test_addresses_outside_a_loaded_scene_are_refused(case, arena):
    """From Python the address is a bare integer: only a list in scene memory is read."""
    size = LAYOUTS[case.kind][0]
    outside = np.zeros(64, dtype=np.uint64)
    runs_past_the_end = arena.alloc(16, 8)
    arena.pack(runs_past_the_end, "QQ", arena.addr(arena.alloc(size)), 1 << 40)
    header_at_the_end = arena.addr(len(arena.buffer) - 8)
    valid = baked_list(arena, case, 2)
    for address in (0, 8, outside.ctypes.data, arena.addr(runs_past_the_end), header_at_the_end, 2**64 - 8):
        with pytest.raises(ValueError, match="^list_ptr is not the address of a scene list in a loaded scene$"):
            case.copy(address)
    assert case.copy(valid).shape == (2,)
    arena.close()
    with pytest.raises(ValueError):
        case.copy(valid)


def native(name):
    """The module's exported native function `name`, callable through ctypes."""
    capsule = vectra.__native_api__[name]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    signature = get_name(capsule)
    assert signature == b"PyObject *(size_t, int)"
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_size_t, ctypes.c_int)(get_pointer(capsule, signature))


@each_baked
def test_native_entry_points(case, arena):
    assert set(vectra.__native_api__) == {"fast_baked_vec3_copy", "fast_baked_quat_copy"}
    copy_keys = native(case.function)
    result = copy_keys(baked_list(arena, case, 2), 12345)  # the int argument has no effect
    assert result.dtype == getattr(vectra, case.dtype) and result["time"].tolist() == [0.5, 1.5]
    # numpy's failure to allocate propagates, nothing is read from the items
    huge = arena.alloc(16, 8)
    arena.pack(huge, "QQ", 0, 1 << 50)
    with pytest.raises(MemoryError):
        copy_keys(arena.addr(huge), 0)


# ---------------------------------------------------------------------------
# numpy's C interface at initialisation


FAKE_NUMPY_API = """
    import ctypes, sys, types, numpy
    abi, api, endianness = {versions}
    version = ctypes.CFUNCTYPE(ctypes.c_uint)
    funcs = [version(lambda: abi), ctypes.CFUNCTYPE(ctypes.c_int)(lambda: endianness), version(lambda: api)]
    table = (ctypes.c_void_p * 300)()
    for slot, func in zip((0, 210, 211), funcs):
        table[slot] = ctypes.cast(func, ctypes.c_void_p)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype, new_capsule.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    fake = types.ModuleType("numpy._core._multiarray_umath")
    fake._ARRAY_API = new_capsule(ctypes.addressof(table), None, None)
    sys.modules["numpy._core._multiarray_umath"] = fake
"""

MISSING_NUMPY_API = """
    import sys, numpy
    sys.modules["numpy._core._multiarray_umath"] = None
    sys.modules["numpy.core._multiarray_umath"] = None
"""

REPORT = """
    try:
        import orvex.core.vectra
    except ImportError as e:
        print(type(e.__context__).__name__, "|", e, "|", e.__context__)
    else:
        print("imported")
"""


@pytest.mark.parametrize("setup, cause", [
    (FAKE_NUMPY_API.format(versions=(0x02000001, 0x14, 1)), "RuntimeError"),  # ABI too new
    (FAKE_NUMPY_API.format(versions=(0x02000000, 0x0F, 1)), "RuntimeError"),  # C API older than 1.23
    (FAKE_NUMPY_API.format(versions=(0x01000009, 0x10, 2)), "RuntimeError"),  # big-endian
    (MISSING_NUMPY_API, "ModuleNotFoundError"),
    (FAKE_NUMPY_API.format(versions=(0x01000009, 0x10, 1)), None),  # numpy 1.x at level 1.23 passes
    (FAKE_NUMPY_API.format(versions=(0x02000000, 0x13, 1)), None),
], ids=["abi", "feature-level", "endianness", "missing", "numpy-1.23", "numpy-2"])
def test_numpy_c_interface_checks(fresh_python, setup, cause):
    out = fresh_python(setup + REPORT).stdout.strip()
    if cause is None:
        assert out == "imported"
    else:
        kind, message, _ = out.split(" | ")
        assert kind == cause and message == "numpy.core.multiarray failed to import"
