"""Element: the generic wrapper that reads only the element header."""

import traceback

import pytest

import orvex.elements.element as element_module
from orvex.elements.element import Element
from orvex.enums.kinds import ElementType


def make(arena, **fields):
    return arena.bind(Element(), arena.record("element", **fields))


def test_reads_the_header(arena):
    node = arena.record("node", name=b"Child")
    e = make(arena, name=b"Cube", element_id=3, typed_id=7, element_type=1, instances=[node, node])
    assert (e.name, e.element_id, e.typed_id, e.instance_count) == ("Cube", 3, 7, 2)
    assert e.element_type is ElementType.NODE
    assert make(arena).instance_count == 0


def test_text_forms(arena):
    e = make(arena, name=b"it's", element_id=4294967295, element_type=4)
    assert repr(e) == "<Name='it's' id=4294967295 type=CAMERA>"
    assert str(e) == "it's"
    assert str(Element(1, key=2)) == "None"


def test_str_must_be_a_str(arena):
    class Odd(Element):
        name = 5

    with pytest.raises(TypeError):
        str(Odd())


def test_element_type_is_looked_up_at_every_access(arena, monkeypatch):
    e = make(arena, element_type=2)
    monkeypatch.setattr(element_module, "ElementType", lambda value: ("called", value))
    assert e.element_type == ("called", 2)
    monkeypatch.delattr(element_module, "ElementType")
    with pytest.raises(NameError, match="^name 'ElementType' is not defined$") as info:
        e.element_type
    assert traceback.extract_tb(info.value.__traceback__)[-1].name == \
        "orvex.elements.element.Element.element_type.__get__"


def test_unknown_element_type_propagates_the_enumeration_error(arena):
    e = make(arena, element_type=1000)
    with pytest.raises(ValueError, match="1000"):
        e.element_type
    with pytest.raises(ValueError) as info:
        repr(e)
    names = [entry.name for entry in traceback.extract_tb(info.value.__traceback__)]
    assert "orvex.elements.element.Element.__repr__" in names


def test_module_namespace():
    assert element_module.ElementType is ElementType
    assert element_module.__test__ == {}
    import builtins

    assert element_module.__builtins__ is builtins
    assert not hasattr(element_module, "__path__")
