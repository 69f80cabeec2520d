"""Objects a scene hands out stay valid while they are held, with or without
the Scene object; after close() they raise the clear unbound error (lists
read as empty). Never a read of freed memory: the tests drop, collect and
reallocate heavily before reading again."""

from __future__ import annotations

import gc
import os
import sys
import threading
import weakref

import pytest
from scene_walk import CORPUS, reachable

import orvex
from orvex import sample
from orvex.core.vectra import QuatProperty, Vec2Property, Vec3Property, Vec4Property

VECTORS = (Vec2Property, Vec3Property, Vec4Property, QuatProperty)


@pytest.fixture(scope="module")
def sample_data():
    return sample.sample_scene().to_bytes()


@pytest.fixture
def corpus_file(shared_fbx):
    return shared_fbx / "maya_game_sausage_7500_binary_deform.fbx"  # skin, bones, animation


def attribute_names(obj) -> list[str]:
    """The properties of the object's class (what reads the record)."""
    names = []
    for cls in type(obj).__mro__:
        names += [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor" and not k.startswith("__")]
    return names


def describe(value):
    """A comparable stand-in for an attribute value (wrappers compare by identity)."""
    if isinstance(value, (str, int, float, bytes, type(None))):
        return value
    if isinstance(value, VECTORS):
        return tuple(value)
    if isinstance(value, tuple):
        return tuple(describe(v) for v in value)
    if hasattr(value, "__len__"):
        return (type(value).__name__, len(value))
    return (type(value).__name__, getattr(value, "name", None))


def snapshot(obj) -> dict:
    out = {}
    for name in attribute_names(obj):
        try:
            out[name] = describe(getattr(obj, name))
        except NotImplementedError:
            out[name] = NotImplemented
    if hasattr(obj, "__len__"):
        out["len()"] = len(obj)
        out["items"] = [describe(x) for x in list(obj)[:3]]
    return out


def churn(data: bytes, rounds: int = 20) -> None:
    """Frees and reuses memory: loads and drops scenes, allocates and drops buffers."""
    for i in range(rounds):
        scene = orvex.load_bytes(data)
        _ = [n.name for n in scene.nodes]
        if i % 2:
            scene.close()
        del scene
        junk = [bytearray(b"\xab" * 4096) for _ in range(200)]
        del junk
        gc.collect()


def assert_unbound_or_empty(obj) -> None:
    for name in attribute_names(obj):
        try:
            value = getattr(obj, name)
        except (ReferenceError, NotImplementedError):
            continue
        # `name` and file names of an unbound wrapper read "None" (the frame's convention).
        assert value == "None", f"{type(obj).__name__}.{name} read {value!r} after close"
    if hasattr(obj, "__len__"):
        try:
            assert len(obj) == 0 and list(obj) == []
        except ReferenceError:
            pass


@pytest.mark.parametrize("source", ["sample", "corpus"])
def test_objects_outlive_the_scene_object(sample_data, request, source):
    scene = orvex.load_bytes(sample_data) if source == "sample" else orvex.load_file(
        request.getfixturevalue("corpus_file"))
    held = reachable(scene)
    before = [snapshot(obj) for obj in held]
    nodes = scene.nodes
    scene_ref = weakref.ref(scene)
    del scene
    gc.collect()
    assert scene_ref() is None  # the Scene object is gone; its memory is not
    churn(sample_data)
    assert [snapshot(obj) for obj in held] == before
    # Lists made new wrappers from the same memory.
    assert [n.name for n in nodes] == [n.name for n in orvex.load_bytes(sample_data).nodes] or source == "corpus"


def test_close_unbinds_everything_handed_out(sample_data):
    scene = orvex.load_bytes(sample_data)
    held = reachable(scene)
    node_iter = iter(scene.nodes)
    next(node_iter)
    keys = scene.anim_curves[0].keyframes
    key_iter = iter(keys)
    next(key_iter)
    scene.close()
    churn(sample_data, rounds=5)
    for obj in held:
        assert_unbound_or_empty(obj)
    assert list(node_iter) == []
    with pytest.raises((ReferenceError, StopIteration)):
        next(key_iter)
    with pytest.raises(IndexError):
        keys[0]


@pytest.mark.parametrize("name", CORPUS)
def test_close_unbinds_every_kind_of_the_corpus(shared_fbx, sample_data, name):
    """Every record the loader hands out lies in memory the scene registered:
    a record outside it would stay readable (freed) after close."""
    try:
        scene = orvex.load_file(shared_fbx / f"{name}.fbx")
    except orvex.FBXError:
        return
    held = reachable(scene, per_list=1000)
    scene.close()
    churn(sample_data, rounds=2)
    for obj in held:
        assert_unbound_or_empty(obj)


def test_closing_one_scene_leaves_another(sample_data):
    first, second = orvex.load_bytes(sample_data), orvex.load_bytes(sample_data)
    a, b = first.find_node("knee"), second.find_node("knee")
    first.close()
    assert a.name == "None"
    with pytest.raises(ReferenceError, match="^Node object is not bound to a scene record$"):
        a.parent
    assert b.parent.name == "hip" and len(second.nodes) == 9


def test_a_held_list_keeps_handing_out_live_wrappers(sample_data):
    layers = orvex.load_bytes(sample_data).anim_layers  # the scene is dropped at once
    gc.collect()
    churn(sample_data)
    (layer,) = layers
    props = {p.prop_name: p for p in layer.anim_props}
    keys = props["Lcl Translation"].curves[0].keyframes
    assert [k.value for k in keys] == pytest.approx([-200, -100, 0, 100, 200])
    assert props["Lcl Translation"].element.local_transform.translation is not None


def test_reading_while_another_thread_closes(sample_data):
    """Reads race a close under a tiny switch interval: values or the clear error, never a crash."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(5):
            scene = orvex.load_bytes(sample_data)
            held = reachable(scene)
            errors = []

            def read_all():
                try:
                    for _ in range(20):
                        for obj in held:
                            for name in attribute_names(obj):
                                try:
                                    getattr(obj, name)
                                except (ReferenceError, NotImplementedError):
                                    pass
                            if hasattr(obj, "__len__"):
                                try:
                                    list(obj)
                                except ReferenceError:
                                    pass
                except Exception as exc:  # noqa: BLE001 - reported below
                    errors.append(exc)

            readers = [threading.Thread(target=read_all) for _ in range(2)]
            for t in readers:
                t.start()
            scene.close()
            for t in readers:
                t.join()
            assert errors == []
    finally:
        sys.setswitchinterval(old)


def test_loads_in_threads(sample_data):
    """Loading runs without the interpreter lock; scenes loaded side by side stay apart."""
    results = []

    def work():
        for _ in range(10):
            with orvex.load_bytes(sample_data) as scene:
                results.append([n.name for n in scene.nodes])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 40 and all(r == results[0] for r in results)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.skipif(os.environ.get("ORVEX_SANITIZED") == "1",
                    reason="AddressSanitizer holds freed memory back and returns it when it likes")
def test_memory_is_given_back():
    """close() frees a scene at once; dropping the last object that holds it frees it too."""
    writer = sample.SceneWriter()
    for i in range(10000):
        writer.model(f"n{i}")
    data = writer.to_bytes()
    orvex.load_bytes(data).close()  # warm up the allocator
    gc.collect()
    start = resident_bytes()
    one = orvex.load_bytes(data)
    cost = resident_bytes() - start  # what one live scene takes
    one.close()
    for i in range(8):
        scene = orvex.load_bytes(data)
        if i % 2:
            scene.close()
        else:
            node = scene.nodes[5]
            del scene
            assert node.name == "n4"  # still readable: the node holds the scene
            del node
        gc.collect()
    grown = resident_bytes() - start
    assert grown < 3 * cost, f"resident memory grew by {grown} bytes; one scene takes {cost}"
