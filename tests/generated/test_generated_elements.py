"""orvex.generated.elements (the element kinds without a module of their own,
and Node) and the wrap_* factories of orvex.generated.wrappers."""

import gc

import pytest

import orvex.generated.elements as elements
from orvex import _testing
from orvex.elements.element import Element
from orvex.enums.kinds import ElementType
from orvex.generated.lists import NodeList
from orvex.props.prop import PropsWrapper
from scene_records import Raw


def wrap(arena, kind, offset):
    return _testing.wrap(kind, arena.buffer, offset)


def test_plain_kinds_read_the_element_header(arena):
    node = arena.record("node", name=b"Holder")
    props = arena.record("props")
    for name in ("Mesh", "Light", "Texture", "AudioClip"):
        cls = getattr(elements, name)
        obj = arena.bind(cls(), arena.record("element", name=b"It", element_id=9, element_type=2,
                                             instances=[node, node], props=Raw(0, 0), props_defaults=props))
        assert (obj.name, obj.element_id, obj.element_type) == ("It", 9, ElementType.MESH)
        assert type(obj.instances) is NodeList and [n.name for n in obj.instances] == ["Holder", "Holder"]
        assert type(obj.properties) is PropsWrapper and len(obj.properties) == 0
        assert repr(obj) == f"<{name} name='It'>"


@pytest.fixture
def tree(arena):
    """root -> (a, b); `a` carries a mesh attribute, `b` a camera."""
    mesh = arena.record("element", name=b"MeshData", element_type=ElementType.MESH)
    camera = arena.record("camera", name=b"Lens", element_type=ElementType.CAMERA, near_plane=0.25)
    root = arena.record("node", name=b"Root", element_type=ElementType.NODE, visible=1)
    a = arena.record("node", name=b"A", parent=root, attrib=mesh, attrib_type=ElementType.MESH, mesh=mesh,
                     translation=(1, 2, 3), rotation=(0, 0, 0, 1), scale=(1, 1, 1))
    b = arena.record("node", name=b"B", parent=root, attrib=camera, attrib_type=ElementType.CAMERA, camera=camera)
    arena.write(root + 136, "list", [a, b])
    return {"root": root, "a": a, "b": b, "mesh": mesh, "camera": camera}


def test_node_hierarchy_and_attributes(arena, tree):
    root = wrap(arena, "node", tree["root"])
    assert type(root) is elements.Node and root.parent is None and root.visible is True
    a, b = root.children
    assert (a.name, b.name) == ("A", "B") and a.parent.name == "Root" and a.visible is False
    assert type(a.mesh) is elements.Mesh and a.mesh.name == "MeshData" and a.camera is None
    assert type(a.attrib) is elements.Mesh and a.attrib_type is ElementType.MESH
    from orvex.elements.camera import Camera
    assert type(b.camera) is Camera and b.camera.near_plane == 0.25
    assert type(b.attrib) is Camera and b.mesh is None
    assert root.attrib is None and root.attrib_type is ElementType.UNKNOWN


def test_local_transform_is_bound_inside_the_node(arena, tree):
    from orvex.core.transform import Transform
    a = wrap(arena, "node", tree["a"])
    transform = a.local_transform
    assert type(transform) is Transform
    assert tuple(transform.translation) == (1.0, 2.0, 3.0) and tuple(transform.rotation) == (0.0, 0.0, 0.0, 1.0)
    del a
    arena.close()
    with pytest.raises(ReferenceError):
        transform.translation


@pytest.mark.parametrize("attrib_type, record, header_type, expected", [
    (ElementType.LIGHT, "element", ElementType.LIGHT, ("orvex.generated.elements", "Light")),
    (ElementType.ANIM_STACK, "anim_stack", ElementType.ANIM_STACK, ("orvex.animation.takeset", "AnimStack")),
    (ElementType.SKIN_CLUSTER, "skin_cluster", ElementType.SKIN_CLUSTER, ("orvex.elements.bonebind", "SkinCluster")),
    (ElementType.UNKNOWN, "element", ElementType.UNKNOWN, ("orvex.elements.element", "Element")),
    # The node and its attribute disagree: a Camera over a smaller record would
    # read past its end, so the generic Element is used.
    (ElementType.CAMERA, "element", ElementType.MARKER, ("orvex.elements.element", "Element")),
    (99, "element", 99, ("orvex.elements.element", "Element")),
    (-1, "element", -1, ("orvex.elements.element", "Element")),
])
def test_attrib_is_wrapped_in_the_class_of_its_kind(arena, attrib_type, record, header_type, expected):
    module, name = expected
    attrib = arena.record(record, name=b"Attr", element_type=header_type)
    node = wrap(arena, "node", arena.record("node", attrib=attrib, attrib_type=attrib_type))
    value = node.attrib
    assert type(value) is getattr(pytest.importorskip(module), name)
    assert value.name == "Attr"


def test_node_and_layer_native_tables(arena):
    node = arena.record("node", name=b"N")
    assert _testing.wrap_with_table("orvex.generated.elements", "Node", arena.buffer, node).name == "N"
    assert _testing.wrap_with_table("orvex.generated.elements", "Node", arena.buffer, None) is None


def test_wrap_factories(arena):
    from orvex.animation.anim import Anim
    from orvex.animation.keyframe import Keyframe
    key = wrap(arena, "keyframe", arena.record("keyframe", time=1.5, value=2.0))
    anim = wrap(arena, "anim", arena.record("anim", time_begin=-1.0, time_end=4.0))
    node = wrap(arena, "node", arena.record("node", name=b"Bone"))
    assert type(key) is Keyframe and (key.time, key.value) == (1.5, 2.0)
    assert type(anim) is Anim and (anim.time_begin, anim.time_end) == (-1.0, 4.0)
    assert type(node) is elements.Node and node.name == "Bone"
    # A null record (a stack without animation, a cluster without bone) gives None.
    assert [wrap(arena, kind, None) for kind in ("keyframe", "anim", "node")] == [None, None, None]


def test_wrapped_objects_keep_the_scene_alive(arena, tree):
    node = wrap(arena, "node", tree["a"])
    children = wrap(arena, "node", tree["root"]).children
    buffer = arena.buffer
    del arena, tree
    gc.collect()
    assert node.parent.name == "Root" and len(children) == 2
    _testing.close(buffer)
    assert node.name == "None" and len(children) == 0
    with pytest.raises(ReferenceError, match="^Node object is not bound to a scene record$"):
        node.parent


def test_export_table(fresh_python):
    # The table is there as soon as the module is, and importing the module
    # imports none of the classes its factories hand out.
    result = fresh_python("""
        import sys
        import orvex.generated.wrappers as w
        print(sorted(w.__native_api__))
        print(sorted(m for m in sys.modules if m.startswith("orvex.") and m.count(".") > 1))
    """)
    assert result.stdout.split("\n")[:2] == ["['wrap_anim', 'wrap_keyframe', 'wrap_node']",
                                             "['orvex.generated.wrappers']"]
    import orvex.generated.wrappers as w
    assert {name: w.__native_api__[name].__repr__().split('"')[1] for name in w.__native_api__} == {
        "wrap_keyframe": "PyObject *(orvex::rec::Keyframe const *)",
        "wrap_anim": "PyObject *(orvex::rec::Anim const *)",
        "wrap_node": "PyObject *(orvex::rec::Node const *)",
    }
