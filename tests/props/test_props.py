"""orvex.props.prop: PropsWrapper lookups through the defaults chain, and Prop values."""

import collections.abc
import gc
import traceback

import pytest

from orvex import _testing
from orvex.props.prop import Prop, PropsWrapper
from scene_records import Raw

UNKNOWN, BOOLEAN, INTEGER, NUMBER, VECTOR, COLOR, COLOR_WITH_ALPHA, STRING = range(8)
DATE_TIME, TRANSLATION, ROTATION, SCALING, DISTANCE, COMPOUND, BLOB, REFERENCE = range(8, 16)


def props_set(arena, props, defaults=None, raw_list=None):
    """A property set of `props` (name -> record fields), sorted by name bytes
    as the loader sorts them; returns its offset."""
    raw = {n if isinstance(n, bytes) else n.encode(): fields for n, fields in props.items()}
    names = sorted(raw)
    first = arena.array("prop", [dict(name=n, **raw[n]) for n in names])
    listed = raw_list if raw_list is not None else Raw(arena.addr(first), len(names))
    return arena.record("props", props=listed, defaults=defaults)


def make(arena, props, defaults=None):
    return _testing.make_props(arena.buffer, props_set(arena, props, defaults))


def vector_class(name):
    try:
        from orvex.core import vectra
    except ImportError:
        return tuple
    return getattr(vectra, name)


@pytest.fixture
def chain(arena):
    """An element's set over its template: the element overrides Visibility."""
    template = props_set(arena, {
        "Visibility": dict(type=BOOLEAN, value_int=0),
        "FieldOfView": dict(type=NUMBER, value_real=(40.0, 0, 0, 0)),
        "Lcl Scaling": dict(type=SCALING, value_real=(1, 1, 1, 0)),
    })
    own = props_set(arena, {
        "Visibility": dict(type=BOOLEAN, value_int=1),
        "Custom": dict(type=STRING, value_str=b"mine"),
    }, defaults=template)
    return _testing.make_props(arena.buffer, own)


def test_lookup_falls_back_to_defaults(chain):
    assert chain["Visibility"].value is True  # own value wins over the template's
    assert chain["FieldOfView"].value == 40.0  # only in the template
    assert chain["Custom"].value == "mine"
    assert "FieldOfView" in chain and "Custom" in chain and "Nope" not in chain
    assert chain.get("FieldOfView").name == "FieldOfView"


def test_len_and_iteration_merge_own_and_defaults_in_name_order(chain):
    assert list(chain) == ["Custom", "FieldOfView", "Lcl Scaling", "Visibility"]
    assert len(chain) == 4
    assert list(chain.keys()) == list(chain)
    assert [p.name for p in chain.values()] == list(chain)
    assert {k: v.value for k, v in chain.items()}["Visibility"] is True
    assert isinstance(chain, collections.abc.Mapping)
    assert dict(chain).keys() == set(chain)


def test_missing_names_and_odd_keys(chain):
    for key in ("Nope", "", "visibility", 5, None, b"Custom", "\ud800"):
        with pytest.raises(KeyError) as info:
            chain[key]
        assert info.value.args == (key,)
        assert key not in chain
        assert chain.get(key) is None
        assert chain.get(key, "fallback") == "fallback"


def test_get_arguments(chain):
    with pytest.raises(TypeError, match="at least 1 argument, got 0"):
        chain.get()
    with pytest.raises(TypeError, match="at most 2 arguments, got 3"):
        chain.get("a", 1, 2)
    with pytest.raises(TypeError):
        chain.get(name="Custom")


def test_binary_search_follows_byte_order(arena):
    # Upper case sorts before lower case, multi-byte UTF-8 after ASCII, a
    # prefix before its extensions: the order of the bytes, not of str.
    names = ["A", "AB", "ABC", "B", "Z", "a", "b", "z", "\u00e4", "\u00e4x", "\u2603", "\U0001f600"]
    names += [f"P{i:03d}" for i in range(40)]
    props = make(arena, {n: dict(type=INTEGER, value_int=i) for i, n in enumerate(names)})
    assert list(props) == sorted(names, key=str.encode)
    for i, n in enumerate(names):
        assert props[n].value == i
    for missing in ("", "AA", "ABCD", "P0405", "c", "\u00e5", "~"):
        assert missing not in props


def test_empty_and_null_property_lists(arena):
    assert len(make(arena, {})) == 0
    # A null item pointer with a count reads as empty, it is never followed.
    odd = _testing.make_props(arena.buffer, props_set(arena, {}, raw_list=Raw(0, 7)))
    assert len(odd) == 0 and list(odd) == [] and "x" not in odd


def test_defaults_chain_that_loops_terminates(arena):
    offset = props_set(arena, {"Own": dict(type=INTEGER, value_int=1)})
    arena.pack(offset + 24, "Q", arena.addr(offset))  # defaults -> itself
    props = _testing.make_props(arena.buffer, offset)
    assert props["Own"].value == 1
    assert "Other" not in props
    assert list(props) == ["Own"] and len(props) == 1


def test_two_level_chain(arena):
    base = props_set(arena, {"A": dict(type=INTEGER, value_int=1), "B": dict(type=INTEGER, value_int=1)})
    middle = props_set(arena, {"B": dict(type=INTEGER, value_int=2), "C": dict(type=INTEGER, value_int=2)},
                       defaults=base)
    props = make(arena, {"C": dict(type=INTEGER, value_int=3)}, defaults=middle)
    assert {k: v.value for k, v in props.items()} == {"A": 1, "B": 2, "C": 3}


def blob(arena, data):
    return Raw(arena.addr(arena.bytes_at(data)), len(data))


VALUES = [
    # type, record fields, expected value (a class name for vectors)
    (BOOLEAN, dict(value_int=0), False),
    (BOOLEAN, dict(value_int=2), True),
    (INTEGER, dict(value_int=-(2 ** 63)), -(2 ** 63)),
    (NUMBER, dict(value_real=(0.1, 9, 9, 9)), 0.1),
    (DISTANCE, dict(value_real=(-2.5, 0, 0, 0)), -2.5),
    (VECTOR, dict(value_real=(1, 2, 3, 4)), ("Vec3Property", (1.0, 2.0, 3.0))),
    (COLOR, dict(value_real=(0.5, 0.25, 1, 4)), ("Vec3Property", (0.5, 0.25, 1.0))),
    (TRANSLATION, dict(value_real=(1, 2, 3, 0)), ("Vec3Property", (1.0, 2.0, 3.0))),
    (ROTATION, dict(value_real=(90, 0, 0, 0)), ("Vec3Property", (90.0, 0.0, 0.0))),
    (SCALING, dict(value_real=(1, 1, 2, 0)), ("Vec3Property", (1.0, 1.0, 2.0))),
    (COLOR_WITH_ALPHA, dict(value_real=(1, 2, 3, 4)), ("Vec4Property", (1.0, 2.0, 3.0, 4.0))),
    (STRING, dict(value_str="K\u00e4se".encode()), "K\u00e4se"),
    (STRING, dict(value_str=None), ""),
    (DATE_TIME, dict(value_str=b"01/02/2020 10:00:00.000"), "01/02/2020 10:00:00.000"),
    (REFERENCE, dict(value_str=b"Model::Cube"), "Model::Cube"),
    (BLOB, "blob", b"\x00\x01\xffdata"),
    (BLOB, dict(value_blob=Raw(0, 5)), b""),  # null data with a size
    (COMPOUND, dict(value_int=5, value_str=b"x"), None),
    (UNKNOWN, dict(value_str=b"text", value_real=(3, 0, 0, 0)), "text"),
    (UNKNOWN, dict(value_real=(3.5, 0, 0, 0)), 3.5),
    (99, dict(value_real=(1.5, 0, 0, 0)), 1.5),  # out of range reads as unknown
]


@pytest.mark.parametrize("prop_type, fields, expected", VALUES)
def test_value_by_type(arena, prop_type, fields, expected):
    if fields == "blob":
        fields = dict(value_blob=blob(arena, expected))
    prop = make(arena, {"P": dict(type=prop_type, **fields)})["P"]
    value = prop.value
    if isinstance(expected, tuple) and isinstance(expected[0], str):
        cls, components = expected
        assert type(value) is vector_class(cls)
        assert tuple(value) == components
    else:
        assert value == expected and type(value) is type(expected)
    assert prop.type == prop_type


def test_raw_accessors_and_text_forms(arena):
    props = make(arena, {"Lcl Translation": dict(
        type=TRANSLATION, flags=0xFFFFFFFF, internal_key=7, value_int=-3, value_real=(1, 2, 3, 4),
        value_str=b"s", value_blob=blob(arena, b"xy"))})
    prop = props["Lcl Translation"]
    assert (prop.name, prop.type, prop.type_name, prop.flags) == ("Lcl Translation", TRANSLATION, "translation",
                                                                    4294967295)
    assert (prop.value_int, prop.value_real, prop.value_str, prop.value_blob) == (-3, (1.0, 2.0, 3.0, 4.0), "s", b"xy")
    assert repr(prop) == f"<Prop name='Lcl Translation' type=translation value={prop.value!r}>"
    assert repr(props) == "<PropsWrapper count=1 ['Lcl Translation']>"
    many = make(arena, {f"N{i}": dict(type=INTEGER) for i in range(10)})
    assert repr(many) == "<PropsWrapper count=10 ['N0', 'N1', 'N2', 'N3', 'N4', 'N5', 'N6', 'N7', ...]>"
    assert repr(PropsWrapper()) == "<PropsWrapper None>" and repr(Prop()) == "<Prop None>"


def test_invalid_utf8_name_fails_iteration_not_lookup(arena):
    props = make(arena, {"ok": dict(type=INTEGER, value_int=1), b"bad\xff": dict(type=INTEGER)})
    assert props["ok"].value == 1
    with pytest.raises(UnicodeDecodeError):
        list(props)


def test_unbound_wrappers_raise_reference_error():
    props, prop = PropsWrapper(), Prop()
    for use in (len, list, lambda p: p["x"], lambda p: "x" in p, lambda p: p.get("x"), lambda p: p.keys()):
        with pytest.raises(ReferenceError, match="^PropsWrapper object is not bound to a scene record$") as info:
            use(props)
        assert traceback.extract_tb(info.value.__traceback__)[-1].name.startswith("orvex.props.prop.PropsWrapper.")
    assert prop.name == "None"
    for attr in ("type", "type_name", "flags", "value", "value_int", "value_real", "value_str", "value_blob"):
        with pytest.raises(ReferenceError, match="^Prop object is not bound to a scene record$"):
            getattr(prop, attr)


def test_objects_keep_the_scene_alive_and_unbind_on_close(arena):
    props = make(arena, {"A": dict(type=INTEGER, value_int=4)})
    prop = props["A"]
    it = iter(props)
    buffer = arena.buffer
    del arena
    gc.collect()
    assert props["A"].value == 4 and prop.value == 4  # the buffer is kept alive by the objects
    _testing.close(buffer)
    with pytest.raises(ReferenceError):
        props["A"]
    with pytest.raises(ReferenceError):
        prop.value
    assert prop.name == "None" and repr(props) == "<PropsWrapper None>"
    assert list(it) == ["A"]  # iterators hold names, not scene pointers


def test_null_set_gives_none(arena):
    assert _testing.make_props(arena.buffer, None) is None


def test_vectors_are_tuples_without_the_vector_module(fresh_python):
    result = fresh_python("""
        import sys
        sys.modules["orvex.core.vectra"] = None
        from orvex import _testing
        from scene_records import Arena, Raw
        arena = Arena()
        first = arena.array("prop", [dict(name=b"C", type=6, value_real=(1, 2, 3, 4)),
                                     dict(name=b"T", type=9, value_real=(1, 2, 3, 4))])
        props = _testing.make_props(arena.buffer, arena.record("props", props=Raw(arena.addr(first), 2)))
        print(props["C"].value, props["T"].value)
    """)
    assert result.stdout.strip() == "(1.0, 2.0, 3.0, 4.0) (1.0, 2.0, 3.0)"
