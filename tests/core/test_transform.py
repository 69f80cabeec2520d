"""Transform: a transform record read as vector values.

Construction, unbound reads, read-only attributes, pickling refusal and weak
references are covered for every wrapper in tests/frame/test_conventions.py.
"""

import pytest

from orvex.core.transform import Transform
from orvex.core.vectra import QuatProperty, Vec3Property

IDENTITY = {"translation": (1, 2, 3), "rotation": (0, 0, 0, 1), "scale": (1, 1, 1)}


def make(arena, **fields):
    offset = arena.record("transform", **fields)
    return arena.bind(Transform(), offset), offset


def test_reads_parts_as_vector_values(arena):
    t, _ = make(arena, **IDENTITY)
    assert type(t.translation) is Vec3Property and repr(t.translation) == "Vec3(1.0, 2.0, 3.0)"
    assert type(t.rotation) is QuatProperty and repr(t.rotation) == "Quat(0.0, 0.0, 0.0, 1.0)"
    assert type(t.scale) is Vec3Property and t.scale.as_tuple() == (1.0, 1.0, 1.0)
    q, _ = make(arena, translation=(-0.5, 1e300, 0.1), rotation=(0.1, 0.2, 0.3, 0.9), scale=(2, 3, 4))
    assert q.translation.as_tuple() == (-0.5, 1e300, 0.1)
    assert (q.rotation.x, q.rotation.y, q.rotation.z, q.rotation.w) == (0.1, 0.2, 0.3, 0.9)  # scalar last
    assert q.scale.as_list() == [2.0, 3.0, 4.0]


def test_each_read_is_a_new_value_of_the_current_record(arena):
    t, offset = make(arena, **IDENTITY)
    first, second = t.translation, t.translation
    assert first is not second and first.as_tuple() == second.as_tuple()
    first.x = 100
    assert second.x == 1.0 and t.translation.x == 1.0  # neither the other value nor the record changes
    arena.write(offset, "3d", (7, 8, 9))
    arena.write(offset + 24, "4d", (0.5, 0.5, 0.5, 0.5))
    assert t.translation.as_tuple() == (7.0, 8.0, 9.0) and t.rotation.as_tuple() == (0.5,) * 4


def test_node_local_transform(arena):
    """Node.local_transform binds a Transform to the node record's local transform."""
    from orvex.generated.elements import Node

    node = arena.bind(Node(), arena.record("node", translation=(1, 2, 3), rotation=(0, 0, 0, 1),
                                                    scale=(4, 5, 6)))
    t = node.local_transform
    assert type(t) is Transform
    assert repr(t.translation) == "Vec3(1.0, 2.0, 3.0)" and repr(t.rotation) == "Quat(0.0, 0.0, 0.0, 1.0)"
    assert t.scale.as_tuple() == (4.0, 5.0, 6.0)
    arena.close()
    with pytest.raises(ReferenceError):
        t.translation
