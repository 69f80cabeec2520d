"""orvex.generated.lists: the fifty typed lists, their items, and their lifetime."""

import gc
import re

import pytest

import orvex.generated.lists as lists
from orvex import _testing
from scene_records import LAYOUTS

ELEMENTS = "orvex.generated.elements"
ANIM = "orvex.animation.anim"
BAKED = "orvex.animation.baked"

# list class -> (module, class) of its items, in the module's class order.
ITEMS = {
    "ElementList": ("orvex.elements.element", "Element"),
    "NodeList": (ELEMENTS, "Node"),
    "PropList": ("orvex.props.prop", "Prop"),
    "TransformList": ("orvex.core.transform", "Transform"),
    "BoneList": (ELEMENTS, "Bone"),
    "AnimList": (ANIM, "Anim"),
    "AnimValueList": (ANIM, "AnimValue"),
    "AnimCurveList": (ANIM, "AnimCurve"),
    "KeyframeList": ("orvex.animation.keyframe", "Keyframe"),
    "AnimPropList": (ANIM, "AnimProp"),
    "AnimLayerList": (ANIM, "AnimLayer"),
    "BakedAnimList": (BAKED, "BakedAnim"),
    "BakedNodeList": (BAKED, "BakedNode"),
    "MeshList": (ELEMENTS, "Mesh"),
    "LightList": (ELEMENTS, "Light"),
    "CameraList": ("orvex.elements.camera", "Camera"),
    "EmptyList": (ELEMENTS, "Empty"),
    "LineCurveList": ("orvex.elements.polyline", "LineCurve"),
    "NurbsCurveList": (ELEMENTS, "NurbsCurve"),
    "NurbsSurfaceList": (ELEMENTS, "NurbsSurface"),
    "NurbsTrimSurfaceList": (ELEMENTS, "NurbsTrimSurface"),
    "NurbsTrimBoundaryList": ("orvex.elements.patchrim", "NurbsTrimBoundary"),
    "ProceduralGeometryList": (ELEMENTS, "ProceduralGeometry"),
    "StereoCameraList": ("orvex.elements.twinview", "StereoCamera"),
    "CameraSwitcherList": ("orvex.elements.shotpicker", "CameraSwitcher"),
    "MarkerList": (ELEMENTS, "Marker"),
    "LodGroupList": (ELEMENTS, "LodGroup"),
    "SkinDeformerList": ("orvex.elements.envelope", "SkinDeformer"),
    "SkinClusterList": ("orvex.elements.bonebind", "SkinCluster"),
    "BlendDeformerList": (ELEMENTS, "BlendDeformer"),
    "BlendChannelList": (ELEMENTS, "BlendChannel"),
    "BlendShapeList": ("orvex.elements.morphtarget", "BlendShape"),
    "CacheDeformerList": ("orvex.elements.vertstream", "CacheDeformer"),
    "CacheFileList": (ELEMENTS, "CacheFile"),
    "MaterialList": (ELEMENTS, "Material"),
    "TextureList": (ELEMENTS, "Texture"),
    "VideoList": ("orvex.materials.video", "Video"),
    "ShaderList": ("orvex.materials.shader", "Shader"),
    "ShaderBindingList": (ELEMENTS, "ShaderBinding"),
    "AnimStackList": ("orvex.animation.takeset", "AnimStack"),
    "DisplayLayerList": ("orvex.elements.viewgroup", "DisplayLayer"),
    "SelectionSetList": (ELEMENTS, "SelectionSet"),
    "SelectionNodeList": (ELEMENTS, "SelectionNode"),
    "CharacterList": ("orvex.elements.character", "Character"),
    "ConstraintList": (ELEMENTS, "Constraint"),
    "AudioLayerList": ("orvex.audio.soundtrack", "AudioLayer"),
    "AudioClipList": (ELEMENTS, "AudioClip"),
    "PoseList": (ELEMENTS, "Pose"),
    "MetadataObjectList": (ELEMENTS, "MetadataObject"),
    "TextureFileList": ("orvex.materials.bitmapref", "TextureFile"),
}

# Lists whose scene lists hold the records themselves, back to back.
INLINE = {"PropList": "prop", "TransformList": "transform", "KeyframeList": "keyframe",
          "TextureFileList": "texture_file", "AnimPropList": "anim_prop"}

# How to tell items apart: record field and the attribute that reads it back.
PROBES = {
    "prop": ("name", lambda i: f"item{i}".encode(), lambda o: o.name, lambda i: f"item{i}"),
    "transform": ("translation", lambda i: (i, 0, 0), lambda o: tuple(o.translation), lambda i: (i, 0.0, 0.0)),
    "keyframe": ("time", float, lambda o: o.time, float),
    "texture_file": ("filename", lambda i: f"f{i}".encode(), lambda o: o.filename, lambda i: f"f{i}"),
    "anim": ("time_begin", float, lambda o: o.time_begin, float),
}
NAME_PROBE = ("name", lambda i: f"item{i}".encode(), lambda o: o.name, lambda i: f"item{i}")
NO_PROBE = {"AnimPropList", "BakedAnimList", "BakedNodeList"}  # plain wrappers, nothing to read yet


def record_kind(list_name):
    if list_name in INLINE:
        return INLINE[list_name]
    snake = re.sub(r"(?<!^)(?=[A-Z])", "_", ITEMS[list_name][1]).lower()
    return snake if snake in LAYOUTS else "element"


def item_class(list_name):
    module, name = ITEMS[list_name]
    return getattr(pytest.importorskip(module), name)


def pointer_array(arena, offsets):
    """A scene list's item array of record pointers (None: a null entry)."""
    at = arena.alloc(8 * len(offsets) or 1, 8)
    for i, offset in enumerate(offsets):
        arena.pack(at + 8 * i, "Q", arena.pointer(offset))
    return at


def make_list(arena, list_name, count):
    """A list of `count` items told apart by their probe field; returns the list."""
    kind = record_kind(list_name)
    field, write, _, _ = PROBES.get(kind, NAME_PROBE)
    fields = [{} if list_name in NO_PROBE else {field: write(i)} for i in range(count)]
    if list_name in INLINE:
        data = arena.array(kind, fields)
    else:
        data = pointer_array(arena, [arena.record(kind, **f) for f in fields])
    return _testing.make_list(list_name, arena.buffer, data, count)


def test_the_fifty_classes_in_order():
    names = [n for n, v in vars(lists).items() if isinstance(v, type)]
    assert names == list(ITEMS)
    for name in names:
        cls = getattr(lists, name)
        assert cls.__module__ == "orvex.generated.lists" and cls.__bases__ == (object,)
        assert cls.__doc__ == f"A read-only sequence of {ITEMS[name][1]} objects over a scene list."
        assert cls() is not cls() and len(cls()) == 0


@pytest.mark.parametrize("list_name", ITEMS)
def test_every_list_wraps_items_in_their_class(arena, list_name):
    cls = item_class(list_name)
    seq = make_list(arena, list_name, 3)
    assert type(seq) is getattr(lists, list_name)
    assert len(seq) == 3 and repr(seq) == f"<{list_name} count=3>"
    items = [seq[0], seq[1], seq[-1]]
    assert all(type(item) is cls for item in items)
    assert type(seq[1:]) is list and len(seq[1:]) == 2 and len(list(seq)) == 3
    with pytest.raises(IndexError, match=f"^{list_name} index out of range$"):
        seq[3]
    if list_name not in NO_PROBE:
        _, _, read, expect = PROBES.get(record_kind(list_name), NAME_PROBE)
        assert [read(item) for item in items] == [expect(0), expect(1), expect(2)]
        assert [read(item) for item in seq[::-2]] == [expect(2), expect(0)]
    assert items[1] in seq and cls() not in seq


def test_sequence_protocol(arena):
    seq = make_list(arena, "NodeList", 4)
    names = ["item0", "item1", "item2", "item3"]
    assert [n.name for n in seq] == names
    assert [seq[i].name for i in range(-4, 4)] == names + names
    assert seq[True].name == "item1"
    for bad in (4, -5, 2 ** 70, -(2 ** 70)):
        with pytest.raises(IndexError):
            seq[bad]
    for sl in (slice(None), slice(1, 3), slice(None, None, -1), slice(5, 9), slice(-2, None), slice(None, None, 3),
               slice(-100, 100), slice(3, 0, -2)):
        assert [n.name for n in seq[sl]] == names[sl]
    with pytest.raises(TypeError, match="^NodeList indices must be integers or slices, not str$"):
        seq["0"]
    with pytest.raises(ValueError):
        seq[::0]
    assert [n.name for n in reversed(seq)] == names[::-1]
    assert seq[0] is not seq[0]  # a new wrapper on every access, bound to the same record
    assert seq[0] in seq and 5 not in seq and None not in seq
    from orvex.generated.elements import Mesh, Node
    assert Node() not in seq
    other = make_list(arena, "NodeList", 1)
    assert other[0] not in seq
    mesh = make_list(arena, "MeshList", 1)[0]
    assert mesh not in seq  # not a Node, even if it were at the same address
    import collections.abc
    assert isinstance(seq, collections.abc.Sequence)


def test_null_entries_and_null_data(arena):
    node = arena.record("node", name=b"N")
    seq = _testing.make_list("NodeList", arena.buffer, pointer_array(arena, [node, None]), 2)
    assert seq[0].name == "N" and seq[1] is None
    # A null item pointer is never followed, whatever the count says.
    empty = _testing.make_list("NodeList", arena.buffer, None, 5)
    assert len(empty) == 0 and list(empty) == [] and repr(empty) == "<NodeList count=0>"
    with pytest.raises(IndexError):
        empty[0]


def test_lists_keep_the_scene_alive_and_read_empty_once_closed(arena):
    seq = make_list(arena, "NodeList", 2)
    props = make_list(arena, "PropList", 2)
    node = seq[0]
    buffer = arena.buffer
    del arena
    gc.collect()
    assert [n.name for n in seq] == ["item0", "item1"] and props[1].name == "item1"
    _testing.close(buffer)
    assert len(seq) == 0 and list(seq) == [] and seq[:] == [] and repr(seq) == "<NodeList count=0>"
    with pytest.raises(IndexError):
        seq[0]
    assert len(props) == 0
    with pytest.raises(ReferenceError, match="^Node object is not bound to a scene record$"):
        node.element_id
    assert _testing.tracked(buffer) == 0


def test_iteration_stops_when_the_scene_closes(arena):
    seq = make_list(arena, "NodeList", 3)
    it = iter(seq)
    assert next(it).name == "item0"
    arena.close()
    assert list(it) == []


def test_importing_the_lists_imports_no_item_module(fresh_python):
    result = fresh_python("""
        import sys
        import orvex.generated.lists
        print(sorted(m for m in sys.modules if m.startswith("orvex.") and m.count(".") > 1))
    """)
    assert result.stdout.strip() == "['orvex.generated.lists']"


def test_item_class_that_cannot_be_imported(fresh_python):
    result = fresh_python("""
        import sys, traceback
        sys.modules["orvex.elements.camera"] = None  # the camera module cannot be imported
        from orvex import _testing
        from scene_records import Arena
        arena = Arena()
        data = arena.alloc(8, 8)
        arena.pack(data, "Q", arena.addr(arena.record("camera")))
        cameras = _testing.make_list("CameraList", arena.buffer, data, 1)
        print(len(cameras))
        try:
            _testing.make_list("CameraList", arena.buffer, None, 0)[0]
        except IndexError as e:
            print("IndexError", e)  # an empty list does not even try the import
        try:
            cameras[0]
        except ImportError as e:
            print(type(e).__name__, traceback.extract_tb(e.__traceback__)[-1].name)
    """)
    assert result.stdout.split("\n")[:3] == [
        "1", "IndexError CameraList index out of range",
        "ModuleNotFoundError orvex.generated.lists.CameraList.__getitem__"]
