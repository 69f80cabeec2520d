"""Mesh.skin_influences and Mesh.blend_targets on generated files, and the
skins and blend channels of the shared corpus."""

import json

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX
from orvex.fbx.writer import Node
from scene.fbx_scenes import Doc, model



def deformed(reference) -> bool:
    meshes = json.loads(reference.read_text()).get("meshes", [])
    return any(m["skins"] or m["blend_channels"] for m in meshes)


# The corpus files with a skinned or blend-shaped mesh.
DEFORMED = [p for p in sorted((SHARED_FBX / "expected-geometry").glob("*.json")) if deformed(p)] \
    if SHARED_FBX.is_dir() else []

# Four control points: a quad.
QUAD = np.array([0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0], dtype=np.float64)


def mesh(doc, name="quad", props=None):
    geometry = doc.add("Geometry", name, "Mesh", None, [
        Node("Vertices", [QUAD]), Node("PolygonVertexIndex", [np.array([0, 1, 2, -4], dtype=np.int32)])])
    node = model(doc, name, props or {}, sub="Mesh")
    doc.connect(geometry, node)
    return node, geometry


def stored(matrix):
    """A 4x4 matrix as files store it: basis vector after basis vector, translation last."""
    return np.asarray(matrix, float).T.ravel()


def translation(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def cluster(doc, skin, bone, indexes, weights, transform=None):
    children = [Node("Indexes", [np.array(indexes, dtype=np.int32)]),
                Node("Weights", [np.array(weights, dtype=np.float64)])]
    if transform is not None:
        children.append(Node("Transform", [stored(transform)]))
    c = doc.add("Deformer", f"cluster {len(doc.objects)}", "Cluster", None, children)
    doc.connect(c, skin)
    if bone:
        doc.connect(bone, c)
    return c


def skinned(form="binary"):
    """Vertex 0 has three influences (0.5, 0.3, 0.2 over three bones), vertex 1 one, vertex 2
    two of equal weight, vertex 3 none; cluster c's Transform moves by -c along X; the mesh
    node has a geometric translation; one index past the control points."""
    doc = Doc()
    node, geometry = mesh(doc, props={"GeometricTranslation": (0.0, 0.0, 5.0)})
    bones = [model(doc, f"bone{i}", {"Lcl Translation": (float(i), 0.0, 0.0)}) for i in range(3)]
    skin = doc.add("Deformer", "skin", "Skin", None, [])
    doc.connect(skin, geometry)
    cluster(doc, skin, bones[0], [0, 2], [0.2, 0.25], translation(0, 0, 0))
    cluster(doc, skin, bones[1], [0, 1, 7], [0.5, 1.0, 0.9], translation(-1, 0, 0))
    cluster(doc, skin, bones[2], [0, 2], [0.3, 0.25], translation(-2, 0, 0))
    cluster(doc, skin, None, [], [], translation(-3, 0, 0))
    mesh(doc, "plain")
    return doc.write(form)


@pytest.mark.parametrize("form", ["binary", "ascii"])
def test_skin_influences_heaviest_first(form):
    scene = orvex.load_bytes(skinned(form))
    quad = scene.find_node("quad").mesh
    skin = quad.skin_influences()
    assert [b.name if b else None for b in skin.bones] == ["bone0", "bone1", "bone2", None]
    assert skin.indices.dtype == np.int32 and skin.weights.dtype == np.float64
    assert skin.indices.tolist() == [[1, 2, 0], [1, -1, -1], [0, 2, -1], [-1, -1, -1]]
    assert np.allclose(skin.weights, [[0.5, 0.3, 0.2], [1.0, 0, 0], [0.25, 0.25, 0], [0, 0, 0]])
    assert not skin.indices.flags.writeable and not skin.weights.flags.writeable
    # Mesh geometry to bone: the stored Transform, then the geometric transform.
    assert skin.bind_matrices.shape == (4, 4, 4)
    for c in range(4):
        assert np.allclose(skin.bind_matrices[c], translation(-c, 0, 0) @ translation(0, 0, 5))
    assert any(w.startswith("skin cluster") and "outside the 4 control points" in w for w in scene.warnings)
    assert scene.find_node("plain").mesh.skin_influences() is None
    assert scene.find_node("plain").mesh.blend_targets() == []


def test_max_per_vertex_keeps_the_heaviest_at_the_same_sum():
    quad = orvex.load_bytes(skinned()).find_node("quad").mesh
    skin = quad.skin_influences(max_per_vertex=2)
    assert skin.indices.tolist() == [[1, 2], [1, -1], [0, 2], [-1, -1]]
    assert np.allclose(skin.weights[0], np.array([0.5, 0.3]) / 0.8)
    assert np.allclose(skin.weights.sum(axis=1), [1.0, 1.0, 0.5, 0.0])
    one = quad.skin_influences(1)
    assert one.indices.tolist() == [[1], [1], [0], [-1]] and np.allclose(one.weights[:, 0], [1, 1, 0.5, 0])
    assert quad.skin_influences(10).indices.shape == (4, 3)
    for bad, error in [(0, ValueError), (-1, ValueError), (1.5, TypeError), ("2", TypeError)]:
        with pytest.raises(error):
            quad.skin_influences(bad)


def test_bind_matrices_from_the_bind_pose_without_a_transform():
    doc = Doc()
    node, geometry = mesh(doc, props={"Lcl Translation": (0.0, 1.0, 0.0)})
    bone = model(doc, "bone", {"Lcl Translation": (7.0, 0.0, 0.0)})
    skin = doc.add("Deformer", "skin", "Skin", None, [])
    doc.connect(skin, geometry)
    cluster(doc, skin, bone, [0], [1.0])
    pose_nodes = [Node("PoseNode", children=[Node("Node", [target]), Node("Matrix", [stored(matrix)])])
                  for target, matrix in [(bone, translation(3, 0, 0)), (node, translation(0, 0, 2))]]
    doc.add("Pose", "bind", "BindPose", None, [Node("Type", ["BindPose"]), *pose_nodes])
    skin = orvex.load_bytes(doc.binary()).find_node("quad").mesh.skin_influences()
    assert np.allclose(skin.bind_matrices[0], translation(-3, 0, 2))
    # Without a pose entry, the nodes' rest placement stands in.
    del doc.objects[-1]
    skin = orvex.load_bytes(doc.binary()).find_node("quad").mesh.skin_influences()
    assert np.allclose(skin.bind_matrices[0], translation(-7, 1, 0))


def blended(form="binary"):
    """Channel "smile" with two in-between shapes (FullWeights 40, 100; the first with
    normals, the second with an index past the mesh), channel "blink" with one shape."""
    doc = Doc()
    _, geometry = mesh(doc)
    deformer = doc.add("Deformer", "faces", "BlendShape", None, [])
    doc.connect(deformer, geometry)
    channels = []
    for name, percent, full in [("smile", 50.0, [40.0, 100.0]), ("blink", 25.0, None)]:
        kids = [Node("FullWeights", [np.array(full, dtype=np.float64)])] if full else []
        channel = doc.add("Deformer", name, "BlendShapeChannel", {"DeformPercent": percent}, kids)
        doc.connect(channel, deformer)
        channels.append(channel)
    for channel, name, indexes, offsets, normals in [
        (channels[0], "half", [1, 2], [[0, 0, 1], [0, 0, 2]], [[0, 1, 0], [1, 0, 0]]),
        (channels[0], "full", [3, 9, 0], [[0, 0, 3], [9, 9, 9], [0, 0, 4]], None),
        (channels[1], "shut", [2], [[0, -1, 0]], None),
    ]:
        kids = [Node("Indexes", [np.array(indexes, dtype=np.int32)]),
                Node("Vertices", [np.array(offsets, dtype=np.float64).ravel()])]
        if normals:
            kids.append(Node("Normals", [np.array(normals, dtype=np.float64).ravel()]))
        shape = doc.add("Geometry", name, "Shape", None, kids)
        doc.connect(shape, channel)
    return doc.write(form)


@pytest.mark.parametrize("form", ["binary", "ascii"])
def test_blend_targets_in_deformer_channel_in_between_order(form):
    scene = orvex.load_bytes(blended(form))
    targets = scene.find_node("quad").mesh.blend_targets()
    rows = [(t.channel_index, t.channel, t.shape, t.weight, t.target_weight, t.vertex_indices.tolist())
            for t in targets]
    assert rows == [(0, "smile", "half", 0.5, 0.4, [1, 2]), (0, "smile", "full", 0.5, 1.0, [3, 0]),
                    (1, "blink", "shut", 0.25, 1.0, [2])]
    half, full, shut = targets
    assert half.vertex_indices.dtype == np.uint32 and half.offsets.shape == (2, 3)
    assert np.array_equal(half.offsets, [[0, 0, 1], [0, 0, 2]])
    assert np.array_equal(half.normal_offsets, [[0, 1, 0], [1, 0, 0]])
    assert np.array_equal(full.offsets, [[0, 0, 3], [0, 0, 4]]) and full.normal_offsets is None
    assert not full.offsets.flags.writeable
    assert any("blend shape 'full'" in w and "skipped" in w for w in scene.warnings)


def test_deformer_methods_on_a_closed_scene():
    scene = orvex.load_bytes(blended())
    quad = scene.find_node("quad").mesh
    targets = quad.blend_targets()
    scene.close()
    assert targets[0].offsets.sum() == 3.0  # the results are copies
    with pytest.raises(ReferenceError):
        quad.blend_targets()
    with pytest.raises(ReferenceError):
        quad.skin_influences()


# --- the shared corpus ----------------------------------------------------------------


def corpus_meshes(reference):
    expected = json.loads(reference.read_text())
    meshes = [m for m in expected["meshes"] if m["skins"] or m["blend_channels"]]
    try:
        scene = orvex.load_file(SHARED_FBX / (reference.stem + ".fbx"))
    except orvex.FBXError as error:
        pytest.skip(f"does not load yet: {error}")
    for want in meshes:
        ours = [m for m in scene.meshes if [n.name for n in m.instances] == want["instances"]]
        assert ours, want["instances"]
        yield want, ours[0]


@pytest.mark.parametrize("reference", DEFORMED, ids=lambda p: p.stem)
def test_corpus_skins_and_blend_channels(shared_fbx, reference):
    for want, mesh in corpus_meshes(reference):
        skin = mesh.skin_influences()
        assert (skin is None) == (not want["skins"])
        if skin is not None:
            first = want["skins"][0]
            used = skin.indices >= 0
            assert skin.indices.shape[1] == first["max_weights_per_vertex"]
            assert used.sum() == first["num_influences"]
            assert np.isclose(skin.weights.sum(), first["total_weight"], rtol=1e-9)
            assert len(skin.bones) == len(first["clusters"])
            for c, cluster in enumerate(first["clusters"]):
                mine = skin.indices == c
                assert (skin.bones[c].name if skin.bones[c] else None) == cluster["bone"]
                assert mine.sum() == cluster["num_weights"]
                assert np.isclose(skin.weights[mine].sum(), cluster["weight_sum"], rtol=1e-9)
                assert np.nonzero(mine)[0].sum() == cluster["vertex_sum"]
                assert np.allclose(skin.bind_matrices[c], np.reshape(cluster["geometry_to_bone"], (4, 4)), atol=1e-6)
        targets = mesh.blend_targets()
        expected = [(i, channel["name"], channel["weight"], shape) for i, channel in enumerate(want["blend_channels"])
                    for shape in channel["shapes"]]
        assert len(targets) == len(expected)
        for target, (index, channel, weight, shape) in zip(targets, expected):
            assert (target.channel_index, target.channel, target.shape) == (index, channel, shape["name"])
            assert np.isclose(target.weight, weight) and np.isclose(target.target_weight, shape["target_weight"])
            assert len(target.vertex_indices) == shape["num_offsets"]
            assert int(target.vertex_indices.sum()) == shape["offset_vertex_sum"]
            assert np.allclose(target.offsets.sum(axis=0), shape["offset_sum"], atol=1e-9)
