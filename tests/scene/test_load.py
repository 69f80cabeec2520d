"""orvex.load_file / load_bytes and the Scene: what a loaded scene offers,
read through the Python API from the project's sample scene and from the
shared corpus, and how loading fails."""

from __future__ import annotations

import copy
import errno
import json
import pickle
from collections import Counter

import numpy as np
import pytest
from corpus_compare import compare
from scene_walk import CORPUS, python_dump, reachable
from wrapper_classes import CASES

import orvex
from orvex import sample
from orvex._scene import ELEMENT_LISTS
from orvex.enums.kinds import ElementType

UNBOUND = "Scene object is not bound to a scene record"
# The element type each list of the Scene holds: nodes, then one list per type in type order.
TYPE_OF_LIST = dict(zip(ELEMENT_LISTS, [ElementType.NODE] + list(ElementType)[2:], strict=True))


@pytest.fixture(scope="module")
def sample_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sample")
    files = {}
    for form in ("binary", "ascii"):
        files[form] = folder / f"sample_{form}.fbx"
        sample.write_sample(files[form], ascii=form == "ascii")
    return files


@pytest.fixture
def sample_file(sample_files):
    return sample_files["binary"]


def element_type_counts(scene) -> Counter:
    return Counter(e.element_type for e in scene.elements)


# ---------------------------------------------------------------------------
# The sample scene


@pytest.mark.parametrize("form", ["binary", "ascii"])
def test_sample_metadata(sample_files, form):
    with orvex.load_file(sample_files[form]) as scene:
        meta = scene.metadata
    # A copy: still readable once the scene is closed.
    assert isinstance(meta, orvex.SceneMetadata)
    assert (meta.version, meta.ascii, meta.big_endian) == (7500, form == "ascii", False)
    assert meta.creator == "orvex sample writer"
    assert (meta.application_vendor, meta.application_name) == ("orvex", "orvex.sample")
    assert meta.file_name == str(sample_files[form])
    assert (meta.frame_rate, meta.unit_scale, meta.original_unit_scale) == (24.0, 1.0, 1.0)
    assert (meta.up_axis, meta.front_axis, meta.coord_axis, meta.original_up_axis) == ("+Y", "+Z", "+X", "+Y")
    assert meta.time_span == pytest.approx((0.0, 2.0))


def test_sample_lists_per_kind(sample_file):
    scene = orvex.load_file(sample_file)
    counts = {name: len(getattr(scene, name)) for name in ELEMENT_LISTS if len(getattr(scene, name))}
    assert counts == {"nodes": 9, "meshes": 1, "lights": 1, "cameras": 2, "bones": 2, "empties": 2,
                      "skin_deformers": 1, "skin_clusters": 2, "anim_stacks": 1, "anim_layers": 1,
                      "anim_values": 2, "anim_curves": 2, "display_layers": 1}
    assert [c.name for c in scene.cameras] == ["shotCam", "topCam"]
    assert [c.projection_mode for c in scene.cameras] == [0, 1]
    assert scene.cameras[0].focal_length_mm == 35.0
    assert scene.root_node.name == "" and scene.root_node.parent is None
    assert scene.nodes[0].name == ""  # the root comes first
    assert {c.bone_node.name for c in scene.skin_clusters} == {"hip", "knee"}
    assert scene.display_layers[0].visible is True
    assert len(scene.texture_files) == 0
    assert type(scene.anim).__name__ == "Anim"


def test_sample_animation(sample_file):
    scene = orvex.load_file(sample_file)
    (stack,) = scene.anim_stacks
    assert (stack.name, stack.time_begin, stack.time_end) == ("Take 001", 0.0, 2.0)
    (layer,) = stack.layers
    props = {p.prop_name: p for p in layer.anim_props}
    assert set(props) == {"Lcl Translation", "Lcl Rotation"}
    translation = props["Lcl Translation"]
    assert translation.element.name == "spinner" and type(translation.element).__name__ == "Node"
    assert type(translation.anim_value).__name__ == "AnimValue"
    x, y, z = translation.curves
    assert y is None and z is None
    assert [k.time for k in x.keyframes] == pytest.approx([0.0, 0.5, 1.0, 1.5, 2.0])
    assert [k.value for k in x.keyframes] == pytest.approx([-200, -100, 0, 100, 200])
    assert [c is None for c in translation.anim_value.curves] == [False, True, True]
    _, rotation_y, _ = props["Lcl Rotation"].curves
    assert [int(k.interpolation) for k in rotation_y.keyframes] == [3, 3]  # cubic


def test_every_list_holds_its_kind(sample_file):
    scene = orvex.load_file(sample_file)
    for name in ELEMENT_LISTS:
        for item in getattr(scene, name):
            assert scene.elements[item.element_id].element_type == TYPE_OF_LIST[name], name


def test_find_node(sample_file):
    scene = orvex.load_file(sample_file)
    knee = scene.find_node("knee")
    assert knee.name == "knee" and knee.parent.name == "hip"
    assert scene.find_node(name="body").mesh is not None
    assert scene.find_node("").name == "" and scene.find_node("").parent is None  # the root
    assert scene.find_node("nobody") is None
    assert scene.find_node("kne") is None and scene.find_node("knee2") is None
    with pytest.raises(TypeError):
        scene.find_node(b"knee")
    with pytest.raises(TypeError):
        scene.find_node()


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "ndarray"])
def test_load_bytes_from_any_buffer(sample_file, wrap):
    data = wrap(sample_file.read_bytes())
    scene = orvex.load_bytes(data)
    assert [n.name for n in scene.nodes] == [n.name for n in orvex.load_file(sample_file).nodes]
    assert scene.metadata.file_name == ""
    if isinstance(data, bytearray):
        data[:] = bytes(len(data))  # the scene read a copy
        assert scene.find_node("knee").parent.name == "hip"


def test_scene_object_protocol(sample_file):
    with orvex.load_file(sample_file) as scene:
        assert not scene.closed
        assert repr(scene) == f"<Scene {str(sample_file)!r}, 9 nodes>"
        assert repr(orvex.load_bytes(sample_file.read_bytes())) == "<Scene from bytes, 9 nodes>"
        with pytest.raises(TypeError, match="cannot be pickled"):
            pickle.dumps(scene)
        with pytest.raises(TypeError):
            copy.copy(scene)
    assert scene.closed and repr(scene) == "<Scene closed>"
    scene.close()  # closing twice does nothing
    for attr in ("metadata", "root_node", "nodes", "cameras", "texture_files", "anim"):
        with pytest.raises(ReferenceError, match=f"^{UNBOUND}$"):
            getattr(scene, attr)
    with pytest.raises(ReferenceError, match=f"^{UNBOUND}$"):
        scene.find_node("knee")
    with pytest.raises(TypeError, match="load_file"):
        orvex.Scene()


def test_with_block_closes_on_error(sample_file):
    with pytest.raises(KeyError):
        with orvex.load_file(sample_file) as scene:
            raise KeyError("inside")
    assert scene.closed


def test_paths_of_every_kind(sample_file):
    for path in (sample_file, str(sample_file), bytes(sample_file)):
        assert len(orvex.load_file(path).nodes) == 9


# ---------------------------------------------------------------------------
# Failures


def scene_with(mutate) -> bytes:
    writer = sample.sample_scene()
    mutate(writer)
    return writer.to_bytes()


def connect_to_missing(w):
    w.connect(w.objects[0][1], 987654321)


def cycle(w):
    a = w.model("a", parent=None)
    b = w.model("b", parent=a)
    w.connect(a, b)


def truncated(data: bytes) -> bytes:
    return data[: len(data) // 2]


@pytest.mark.parametrize("make, reason", [
    (lambda s: b"", None),
    (lambda s: b"this is not an FBX file at all", None),
    (lambda s: truncated(s), None),
    (lambda s: scene_with(cycle), "Cyclic node hierarchy"),
], ids=["empty", "garbage", "truncated", "node-cycle"])
def test_unsound_input_raises_fbx_error(sample_file, tmp_path, make, reason):
    data = make(sample_file.read_bytes())
    with pytest.raises(orvex.FBXError, match=reason):
        orvex.load_bytes(data)
    path = tmp_path / "bad.fbx"
    path.write_bytes(data)
    with pytest.raises(orvex.FBXError) as info:
        orvex.load_file(path)
    assert str(info.value).startswith(f"{path}: ")  # the message names the file
    assert isinstance(info.value, ValueError)


def test_a_dangling_connection_is_skipped_with_a_warning(tmp_path):
    data = scene_with(connect_to_missing)
    path = tmp_path / "dangling.fbx"
    path.write_bytes(data)
    for scene in (orvex.load_bytes(data), orvex.load_file(path)):
        assert len(scene.nodes) == 9
        (warning,) = scene.warnings
        assert warning.endswith("to unknown object 987654321 skipped") and scene.warning_count == 1


def test_unreadable_paths_raise_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        orvex.load_file(tmp_path / "missing.fbx")
    assert info.value.errno == errno.ENOENT and info.value.filename == tmp_path / "missing.fbx"
    with pytest.raises(OSError):
        orvex.load_file(tmp_path)  # a directory is not a regular file
    with pytest.raises(ValueError):
        orvex.load_file("a\0b.fbx")


def test_limits(sample_file):
    data = sample_file.read_bytes()
    assert len(orvex.load_bytes(data, max_file_size=len(data), max_memory=1 << 30).nodes) == 9
    for limits in ({"max_file_size": len(data) - 1}, {"max_memory": 64}):
        with pytest.raises(orvex.FBXError):
            orvex.load_bytes(data, **limits)
        with pytest.raises(orvex.FBXError):
            orvex.load_file(sample_file, **limits)
    for limits, error in [({"max_nodes": 1}, TypeError), ({"max_memory": "1"}, TypeError),
                          ({"max_memory": True}, TypeError), ({"max_memory": -1}, ValueError),
                          ({"max_memory": 2**64}, ValueError)]:
        with pytest.raises(error):
            orvex.load_bytes(data, **limits)
    with pytest.raises(TypeError):
        orvex.load_bytes("not bytes")
    with pytest.raises(TypeError):
        orvex.load_file(sample_file, sample_file)


# ---------------------------------------------------------------------------
# The shared corpus through the Python API


# Tangent heights of keys with a velocity differ from the reference by up to
# 2.5e-4 (its velocity rule is not known yet); the scene corpus test checks that
# file within that tolerance and every other field exactly. Tried: height =
# slope * span * (weight - velocity), which matches the sides whose packed
# weight and velocity are 0.6499 and 0.3999 to 3e-7; the others come out as if
# the weights and velocities were the round numbers the packed ones approach
# (0.4 and 0.2 for 0.3999 and 0.1999, 0.5 and 0.4 for 0.4999 and 0.3999), but no
# rounding rule fits every side; the keys' RightAuto / NextLeftAuto words show
# no link to the difference.
KNOWN_GAPS = {"motionbuilder_tangent_velocity_7700_ascii": "velocity tangent heights differ by up to 2.5e-4"}


@pytest.mark.parametrize("name", [
    pytest.param(n, marks=pytest.mark.xfail(reason=KNOWN_GAPS[n], strict=True)) if n in KNOWN_GAPS else n
    for n in CORPUS
])
def test_corpus_agrees_with_reference(shared_fbx, monkeypatch, name):
    expected = json.loads((shared_fbx / "expected" / f"{name}.json").read_text())
    # The reference resolved relative file names against "fbx/NAME.fbx" from the corpus folder's parent.
    monkeypatch.chdir(shared_fbx.parent)
    if "error" in expected:
        with pytest.raises(orvex.FBXError):
            orvex.load_file(f"fbx/{name}.fbx")
        return
    with orvex.load_file(f"fbx/{name}.fbx") as scene:
        for layer in expected.get("display_layers", []):
            del layer["nodes"]  # DisplayLayer.nodes is not provided
        problems = compare(python_dump(scene), expected)
        assert not problems, "\n".join(problems[:20])
        # Each typed list holds exactly the elements of its type.
        lengths = {TYPE_OF_LIST[n]: len(getattr(scene, n)) for n in ELEMENT_LISTS if len(getattr(scene, n))}
        assert lengths == {t: n for t, n in element_type_counts(scene).items() if t != ElementType.UNKNOWN}


def test_corpus_reaches_every_wrapper_class(shared_fbx, sample_file):
    reached = set()
    for path in [*shared_fbx.glob("*.fbx"), sample_file]:
        try:
            scene = orvex.load_file(path)
        except orvex.FBXError:
            continue
        reached |= {(type(obj).__module__, type(obj).__name__) for obj in reachable(scene)}
        scene.close()
    # Kinds that no file of the corpus holds, and objects without a record yet.
    not_in_corpus = {"Constraint", "Marker", "MetadataObject", "ProceduralGeometry", "SelectionNode",
                     "SelectionSet", "BakedAnim", "BakedNode"}
    wanted = {(case.module, case.name) for case in CASES if case.name not in not_in_corpus}
    assert wanted - reached == set()
