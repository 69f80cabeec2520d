"""`properties` and `instances`: handed to the sibling factories on every read.

Checked through what the factories return: the property mapping and the node
list must present exactly the record's own property set and instances list.
"""

import importlib

import pytest

from scene_records import Raw
from wrapper_classes import CASES

WITH_PROPERTIES = [c for c in CASES if "properties" in c.attrs]
WITH_INSTANCES = [c for c in CASES if "instances" in c.attrs]


def load(case):
    return getattr(importlib.import_module(case.module), case.name)


def prop_set(arena, **values):
    """An inline, name-sorted run of property records; returns the scene list value."""
    names = sorted(values)
    first = arena.array("prop", [{"name": n.encode(), "type": 2, "value_int": values[n]} for n in names])
    return Raw(arena.addr(first), len(names))


@pytest.mark.parametrize("case", WITH_PROPERTIES, ids=lambda c: c.id)
def test_properties_present_the_records_own_set(case, arena):
    cls = load(case)
    # Two records side by side, so a factory handed the wrong record shows.
    other = arena.bind(cls(), arena.record(case.record, props=prop_set(arena, Other=1)))
    obj = arena.bind(cls(), arena.record(case.record, props=prop_set(arena, Alpha=5, Beta=-7)))
    props = obj.properties
    assert list(props.keys()) == ["Alpha", "Beta"]
    assert (props["Alpha"].value_int, props["Beta"].value_int) == (5, -7)
    assert obj.properties is not props  # a new object on every read
    assert list(other.properties.keys()) == ["Other"]
    assert len(arena.bind(cls(), arena.record(case.record)).properties) == 0


@pytest.mark.parametrize("case", WITH_INSTANCES, ids=lambda c: c.id)
def test_instances_present_the_records_own_list(case, arena):
    cls = load(case)
    nodes = [arena.record("node", name=name) for name in (b"A", b"B", b"C")]
    obj = arena.bind(cls(), arena.record(case.record, instances=nodes[:2]))
    instances = obj.instances
    assert repr(instances) == "<NodeList count=2>"
    assert [n.name for n in instances] == ["A", "B"]
    assert obj.instances is not instances
    empty = arena.bind(cls(), arena.record(case.record, instances=[]))
    assert repr(empty.instances) == "<NodeList count=0>" and list(empty.instances) == []
