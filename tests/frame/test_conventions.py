"""What every wrapper class shares, checked once over the table of all classes."""

import copy
import importlib
import pickle
import traceback
import weakref

import pytest

from wrapper_classes import CASES

UNBOUND = "{} object is not bound to a scene record"


def load(case):
    return getattr(importlib.import_module(case.module), case.name)


def source_of(case):
    return case.module.replace(".", "/") + ".cpp"


def last_entry(exc):
    return traceback.extract_tb(exc.__traceback__)[-1]


def bound(case, arena, **fields):
    cls = load(case)
    return arena.bind(cls(), arena.record(case.record, **fields))


parametrize = pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)


@parametrize
def test_class_shape(case):
    cls = load(case)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == case.module and cls.__qualname__ == case.name
    assert repr(cls) == f"<class '{case.module}.{case.name}'>"
    assert cls.__doc__ == case.doc
    obj = cls()
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.some_new_attribute = 1
    assert obj == obj and obj != cls() and hash(obj) == object.__hash__(obj)

    class Sub(cls):
        pass

    sub = Sub()
    sub.extra = 1  # a Python subclass gets a dict
    assert sub.extra == 1


@parametrize
def test_construction_ignores_arguments(case):
    cls = load(case)
    obj = cls(1, "two", three=3)
    if case.unbound_name:
        assert obj.name == "None" and type(obj.name) is str
    if case.repr_field:
        assert repr(obj) == f"<{case.name} None>" == str(obj)


@parametrize
def test_unbound_attributes_raise_one_clear_error(case):
    obj = load(case)()
    for attr in case.attrs:
        with pytest.raises(ReferenceError, match=f"^{UNBOUND.format(case.name)}$") as info:
            getattr(obj, attr)
        entry = last_entry(info.value)
        assert entry.name == f"{case.module}.{case.name}.{attr}.__get__"
        assert entry.filename == source_of(case)


@parametrize
def test_not_implemented_attributes(case, arena):
    for obj in (load(case)(), bound(case, arena)):
        for attr in case.not_implemented:
            with pytest.raises(NotImplementedError) as info:
                hasattr(obj, attr)  # not an AttributeError, so hasattr lets it through
            assert info.value.args == (f"{attr} is not implemented yet.",)
            assert last_entry(info.value).name == f"{case.module}.{case.name}.{attr}.__get__"


@parametrize
def test_absent_attributes(case):
    obj = load(case)()
    for attr in case.absent:
        assert not hasattr(obj, attr)


@parametrize
def test_attributes_are_read_only(case, arena):
    obj = bound(case, arena)
    names = case.attrs + case.not_implemented + (("name",) if case.unbound_name else ())
    for attr in names:
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
        with pytest.raises(AttributeError):
            delattr(obj, attr)


@parametrize
def test_pickling_and_copying_are_refused(case, arena):
    named = {"name": b"x"} if case.unbound_name else {}
    for obj in (load(case)(), bound(case, arena, **named)):
        for attempt in (pickle.dumps, copy.copy, copy.deepcopy, lambda o: o.__reduce__(),
                        lambda o: o.__setstate__(None), lambda o: pickle.dumps(o, protocol=0)):
            with pytest.raises(TypeError) as info:
                attempt(obj)
            assert str(info.value) == case.pickle_message
    obj = load(case)()
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(0 given\)$"):
        obj.__setstate__()
    with pytest.raises(TypeError, match=r"^__setstate__\(\) takes exactly 1 positional argument \(2 given\)$"):
        obj.__setstate__(1, 2)
    with pytest.raises(TypeError, match=r"^__reduce__\(\) takes exactly 0 positional arguments \(1 given\)$"):
        obj.__reduce__(1)
    with pytest.raises(TypeError, match=r"^__reduce__\(\) got an unexpected keyword argument 'x'$"):
        obj.__reduce__(x=1)
    with pytest.raises(TypeError, match=case.pickle_message):
        obj.__setstate__(state=1)


@parametrize
def test_weak_references(case):
    obj = load(case)()
    if case.weakref:
        ref = weakref.ref(obj)
        assert ref() is obj
        del obj
        assert ref() is None
    else:
        with pytest.raises(TypeError):
            weakref.ref(obj)


NAMES = [
    (None, ""),
    (b"", ""),
    (b"Cube", "Cube"),
    (b"it's", "it's"),
    (b"a\x00b", "a\x00b"),
    ("K\u00e4se \u2603".encode(), "K\u00e4se \u2603"),
]


@parametrize
@pytest.mark.parametrize("raw, text", NAMES)
def test_bound_names_and_text_form(case, arena, raw, text):
    field = "name" if case.unbound_name else case.repr_field
    if field is None:
        pytest.skip("no name")
    obj = bound(case, arena, **{field: raw})
    value = getattr(obj, field)
    assert value == text and type(value) is str
    if case.repr_field:
        assert repr(obj) == f"<{case.name} {case.repr_field}='{text}'>"


@parametrize
def test_null_pointer_with_length_reads_empty(case, arena):
    from scene_records import Raw

    field = "name" if case.unbound_name else case.repr_field
    if field is None:
        pytest.skip("no name")
    assert getattr(bound(case, arena, **{field: Raw(0, 5)}), field) == ""


@parametrize
def test_invalid_utf8_name(case, arena):
    field = "name" if case.unbound_name else case.repr_field
    if field is None:
        pytest.skip("no name")
    obj = bound(case, arena, **{field: b"ok\xff"})
    with pytest.raises(UnicodeDecodeError) as info:
        getattr(obj, field)
    entries = [(e.name, e.filename) for e in traceback.extract_tb(info.value.__traceback__)[-2:]]
    assert entries == [(f"{case.module}.{case.name}.{field}.__get__", source_of(case)),
                       (f"{case.module}.to_py_string", "frame/strings.hpp")]
    if case.repr_field:
        with pytest.raises(UnicodeDecodeError) as info:
            repr(obj)
        assert f"{case.module}.{case.name}.__repr__" in [e.name for e in traceback.extract_tb(info.value.__traceback__)]


@parametrize
def test_text_form_uses_attribute_lookup(case, arena):
    if not case.repr_field:
        pytest.skip("no shared text form")
    cls = load(case)
    sub = type("Sub", (cls,), {case.repr_field: property(lambda self: 42)})
    obj = arena.bind(sub(), arena.record(case.record, **{case.repr_field: b"real"}))
    assert repr(obj) == f"<{case.name} {case.repr_field}='42'>"  # the fixed class name, not Sub


@parametrize
def test_identifiers_are_unsigned(case, arena):
    if "element_id" not in case.attrs:
        pytest.skip("not an element")
    obj = bound(case, arena, element_id=0xFFFFFFFF, typed_id=0x80000000)
    assert obj.element_id == 4294967295 and obj.typed_id == 2147483648


@parametrize
def test_closed_scene_reads_as_unbound(case, arena):
    obj = bound(case, arena, name=b"x") if case.unbound_name else bound(case, arena)
    arena.close()
    for attr in case.attrs:
        with pytest.raises(ReferenceError, match=f"^{UNBOUND.format(case.name)}$"):
            getattr(obj, attr)
    if case.repr_field:
        assert repr(obj) == f"<{case.name} None>"
