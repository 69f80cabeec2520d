"""glTF export of generated scenes: vertex splitting, primitives, nodes, axes, skins, animation, images."""

from __future__ import annotations

import json
import subprocess
import sys

import numpy as np
import pytest

import orvex
from geometry.mesh_scenes import layer, mesh_doc, polygon_vertex_index
from gltf_checks import Gltf, assert_same_instances, check_structure, scene_instances
from orvex.animation.baked import KEYFRAME, STEP_BEGIN, STEP_END
from orvex.fbx.writer import Node
from orvex._gltf import split_mesh
from orvex.gltf import Exporter, glb_bytes, sampler_keys
from orvex.sample import sample_scene
from scene.fbx_scenes import Doc, model

CUBE = np.array([(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)], np.float64)
CUBE_FACES = [[0, 2, 3, 1], [4, 5, 7, 6], [0, 1, 5, 4], [2, 6, 7, 3], [0, 4, 6, 2], [1, 3, 7, 5]]


def cube_doc(normals: str = "face", materials: int = 2, props=None, global_settings=None) -> Doc:
    """A unit cube node 'cube': per-face or per-point normals, faces split over `materials` slots."""
    doc = Doc(global_settings=global_settings or {})
    corners = np.array([c for face in CUBE_FACES for c in face])
    if normals == "face":
        face_normals = np.array([(0, 0, -1), (0, 0, 1), (0, -1, 0), (0, 1, 0), (-1, 0, 0), (1, 0, 0)], float)
        normal_layer = layer("Normal", "Normals", np.repeat(face_normals, 4, axis=0), "ByPolygonVertex")
    else:
        normal_layer = layer("Normal", "Normals", (CUBE - 0.5) / np.linalg.norm(CUBE - 0.5, axis=1)[:, None],
                             "ByVertice")
    layers = [normal_layer, layer("UV", "UV", CUBE[:, :2], "ByPolygonVertex", "IndexToDirect", corners, "map1")]
    if materials:
        slots = np.arange(6, dtype=np.int32) * materials // 6
        layers.append(layer("Material", "Materials", slots, "ByPolygon", "IndexToDirect"))
    geometry = doc.add("Geometry", "cube", "Mesh", children=[
        Node("Vertices", [CUBE.ravel()]), Node("PolygonVertexIndex", [polygon_vertex_index(CUBE_FACES)]),
        Node("GeometryVersion", [124]), *layers])
    node = model(doc, "cube", props, sub="Mesh")
    doc.connect(geometry, node)
    for i in range(materials):
        doc.connect(doc.add("Material", f"mat{i}", "", {"DiffuseColor": (0.1 * i, 0.5, 0.9)}), node)
    return doc


def export(scene, tmp_path, name="out.glb", **options) -> Gltf:
    scene.export_gltf(tmp_path / name, **options)
    gltf = Gltf(tmp_path / name)
    check_structure(gltf)
    return gltf


@pytest.mark.parametrize("normals, vertices", [("face", 24), ("point", 8)])
def test_corners_split_by_their_attributes(tmp_path, normals, vertices):
    scene = orvex.load_bytes(cube_doc(normals, materials=2).binary())
    gltf = export(scene, tmp_path)
    (mesh,) = gltf.doc.meshes
    assert [len(gltf.accessor(p.indices)) for p in mesh.primitives] == [18, 18]  # 3 faces per slot
    assert {p.attributes.POSITION for p in mesh.primitives} == {mesh.primitives[0].attributes.POSITION}
    assert gltf.doc.accessors[mesh.primitives[0].attributes.POSITION].count == vertices
    assert gltf.accessor(mesh.primitives[0].indices).dtype == np.uint16
    assert [m.name for m in gltf.doc.materials] == ["mat0", "mat1"]
    assert gltf.doc.materials[1].pbrMetallicRoughness.baseColorFactor == pytest.approx([0.1, 0.5, 0.9, 1.0])
    uv = gltf.accessor(mesh.primitives[0].attributes.TEXCOORD_0)
    points = gltf.accessor(mesh.primitives[0].attributes.POSITION)
    assert np.allclose(uv, np.c_[points[:, 0], 1 - points[:, 1]])  # v runs down in glTF


def reference_split(mesh):
    """Vertices by a dict over (control point, float32 attribute bits) tuples in corner order,
    and the triangles of each material slot: what split_mesh must give."""
    columns = []
    if mesh.normals is not None:
        normals = np.nan_to_num(mesh.normals.astype(np.float32), nan=0, posinf=0, neginf=0).astype(np.float64)
        length = np.linalg.norm(normals, axis=1)
        rescale = np.abs(length ** 2 - 1) > 2e-6
        normals[rescale] /= np.where(length[rescale] > 1e-20, length[rescale], 1.0)[:, None]
        normals[rescale & ~(length > 1e-20)] = (0, 0, 1)
        columns.append(normals.astype(np.float32))
    for _, uv in mesh.uv_sets:
        uv = uv.astype(np.float32)
        uv[:, 1] = 1 - uv[:, 1]
        columns.append(np.nan_to_num(uv, nan=0, posinf=0, neginf=0))
    for _, colors in mesh.color_sets:
        columns.append(np.clip(np.nan_to_num(colors, nan=0), 0, 1).astype(np.float32))
    rows = np.hstack(columns) if columns else np.zeros((mesh.num_indices, 0), np.float32)
    vertices: dict = {}
    corner_vertex = np.array([vertices.setdefault((int(p), rows[c].tobytes()), len(vertices))
                              for c, p in enumerate(mesh.vertex_indices)])
    triangles = corner_vertex[mesh.triangles()]
    slots = max(len(mesh.materials), 1)
    face_slot = np.clip(mesh.face_materials if slots > 1 else np.zeros(mesh.num_faces, int), 0, slots - 1)
    sizes = np.diff(mesh.face_offsets.astype(np.int64))
    triangle_slot = np.repeat(face_slot, np.maximum(sizes - 2, 0))
    groups = [(s, triangles[triangle_slot == s].ravel()) for s in range(slots)]
    vertex_rows = np.frombuffer(b"".join(key[1] for key in vertices), np.float32).reshape(len(vertices), -1)
    return np.array([key[0] for key in vertices]), vertex_rows, groups


def test_native_split_matches_a_reference_split():
    """Seams (one point, several normals), corners repeating a tuple, normals to rescale or
    repair, a UV that is not a number, colours past 1, per-face slots with an empty one."""
    points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (2, 1, 0)]
    faces = [[0, 1, 2, 3], [1, 4, 5, 2], [3, 2, 5], [0, 1, 4]]
    corners = [c for face in faces for c in face]
    normals = np.array([(0, 0, 1)] * len(corners), float)
    normals[4:8] = (0, 0, 2)            # rescaled: the same vertices as the first face's
    normals[8] = (1, 0, 0)              # a seam at point 3
    normals[11:14] = [(0, 0, 0), (np.nan, 0, 1), (0, 0, 1)]   # repaired to +Z / kept
    uvs = np.array(points, float)[corners, :2] / 2
    uvs[12, 1] = np.nan
    colors = np.tile([0.2, 0.4, 1.5, 1.0], (len(corners), 1))
    colors[2] = (0.2, 0.4, 1.0, 1.0)    # clamps to the others' value
    doc = mesh_doc(points, faces, materials=4, layers=[
        layer("Normal", "Normals", normals, "ByPolygonVertex"),
        layer("UV", "UV", uvs, "ByPolygonVertex", name="map1"),
        layer("Color", "Colors", colors, "ByPolygonVertex"),
        layer("Material", "Materials", np.array([2, 0, 2, 1], np.int32), "ByPolygon", "IndexToDirect")])
    mesh = orvex.load_bytes(doc.binary()).meshes[0]
    split = split_mesh(mesh)
    vertex_point, rows, groups = reference_split(mesh)
    assert np.array_equal(split["vertex_point"], vertex_point)
    got = np.hstack([split["normals"], *split["uv_sets"], *split["color_sets"]])
    assert np.array_equal(got.view(np.uint32), rows.view(np.uint32))
    assert np.array_equal(split["positions"], np.array(points, np.float32)[vertex_point])
    assert split["position_min"] == (0, 0, 0) and split["position_max"] == (2, 1, 0)
    assert [slot for slot, _ in split["groups"]] == [0, 1, 2, 3]
    for (_, indices), (_, expected) in zip(split["groups"], groups):
        assert indices.dtype == np.uint16 and np.array_equal(indices, expected)
    assert len(split["groups"][3][1]) == 0
    assert split["repaired_attributes"] and not split["repaired_positions"]
    assert 3 < len(vertex_point) < len(corners)  # seams split, repeated tuples merged


def big_grid_doc(faceted: bool, slots: int):
    """A 181 x 183 quad grid (enough corners to split on several threads), some quads as
    two triangles, z -0 but for the first point's 0. Smooth: normals up with scattered seams, a UV
    set with seams of its own and colours; faceted: every face its own normal (about one
    vertex per corner, 32-bit indices)."""
    rng = np.random.default_rng(7)
    rows, cols = 181, 183
    side = cols + 1
    y, x = np.mgrid[0:rows + 1, 0:side]
    z = np.full(x.size, -0.0)
    z[0] = 0.0  # the first vertex: its zero is the bounds' (equal values, the first stays)
    points = np.c_[x.ravel(), y.ravel(), z].astype(np.float64)
    base = (np.arange(rows)[:, None] * side + np.arange(cols)[None, :]).ravel()
    quads = np.stack([base, base + 1, base + side + 1, base + side], axis=1)
    faces = []
    for i, q in enumerate(quads.tolist()):
        faces += [q[:3], [q[0], q[2], q[3]]] if i % 7 == 3 else [q]
    corners = np.array([c for face in faces for c in face])
    sizes = np.array([len(face) for face in faces])
    if faceted:
        normals = np.repeat(rng.normal(size=(len(faces), 3)), sizes, axis=0)
        layers = [layer("Normal", "Normals", normals, "ByPolygonVertex")]
    else:
        normals = np.tile([0.0, 0.0, 1.0], (len(corners), 1))
        normals[rng.random(len(corners)) < 0.03] = (0.0, 0.6, 0.8)
        uvs = points[corners, :2] / side
        uvs[rng.random(len(corners)) < 0.02, 0] += 0.5
        colors = np.tile([0.2, 0.4, 1.5, 1.0], (len(corners), 1))
        colors[rng.random(len(corners)) < 0.01] = (0.9, 0.4, 1.0, 1.0)
        layers = [layer("Normal", "Normals", normals, "ByPolygonVertex"),
                  layer("UV", "UV", uvs, "ByPolygonVertex", name="map1"),
                  layer("Color", "Colors", colors, "ByPolygonVertex")]
    if slots > 1:
        layers.append(layer("Material", "Materials", rng.integers(0, slots, len(faces)).astype(np.int32),
                            "ByPolygon", "IndexToDirect"))
    return mesh_doc(points, faces, materials=slots, layers=layers)


@pytest.mark.parametrize("faceted, slots", [(False, 1), (True, 3)])
def test_native_split_of_big_meshes_matches_a_reference_split(faceted, slots):
    """Meshes split in parts: seams whose first corner lies in another part, control
    points first met in several parts, bounds from -0 and 0 as one pass sees them."""
    mesh = orvex.load_bytes(big_grid_doc(faceted, slots).binary()).meshes[0]
    split = split_mesh(mesh)
    vertex_point, rows, groups = reference_split(mesh)
    assert np.array_equal(split["vertex_point"], vertex_point)
    got = np.hstack([split["normals"], *split["uv_sets"], *split["color_sets"]])
    assert np.array_equal(got.view(np.uint32), rows.view(np.uint32))
    positions = mesh.vertices.astype(np.float32)[vertex_point]
    assert np.array_equal(split["positions"].view(np.uint32), positions.view(np.uint32))
    z = positions[:, 2]
    first_low, first_high = z[np.argmax(z == z.min())], z[np.argmax(z == z.max())]  # the first of equals
    assert np.signbit(split["position_min"][2]) == np.signbit(first_low)
    assert np.signbit(split["position_max"][2]) == np.signbit(first_high)
    assert split["groups"][0][1].dtype == (np.uint32 if faceted else np.uint16)
    assert [slot for slot, _ in split["groups"]] == list(range(slots))
    for (_, indices), (_, expected) in zip(split["groups"], groups):
        assert np.array_equal(indices, expected)


def test_native_split_refuses_other_objects_and_closed_scenes():
    scene = orvex.load_bytes(cube_doc().binary())
    mesh = scene.meshes[0]
    with pytest.raises(TypeError, match="Mesh"):
        split_mesh(scene.nodes[0])
    scene.close()
    with pytest.raises(ReferenceError):
        split_mesh(mesh)


def test_large_meshes_take_32_bit_indices(tmp_path):
    n = 260  # 261 x 261 points: more than 65535 vertices
    side = n + 1
    y, x = np.mgrid[0:side, 0:side]
    base = (np.arange(n)[:, None] * side + np.arange(n)[None, :]).ravel()
    faces = np.stack([base, base + 1, base + side + 1, base + side], axis=1)
    pvi = faces.copy()
    pvi[:, 3] = ~pvi[:, 3]
    doc = Doc()
    geometry = doc.add("Geometry", "grid", "Mesh", children=[
        Node("Vertices", [np.c_[x.ravel(), y.ravel(), np.zeros(side * side)].ravel().astype(float)]),
        Node("PolygonVertexIndex", [pvi.ravel().astype(np.int32)]), Node("GeometryVersion", [124])])
    doc.connect(geometry, model(doc, "grid", sub="Mesh"))
    gltf = export(orvex.load_bytes(doc.binary()), tmp_path)
    indices = gltf.accessor(gltf.doc.meshes[0].primitives[0].indices)
    assert indices.dtype == np.uint32 and len(indices) == n * n * 6


def test_geometric_transform_is_a_child_node(tmp_path):
    props = {"Lcl Translation": (0.0, 3.0, 0.0), "GeometricTranslation": (5.0, 0.0, 0.0),
             "GeometricRotation": (0.0, 90.0, 0.0), "GeometricScaling": (2.0, 2.0, 2.0)}
    scene = orvex.load_bytes(cube_doc(props=props).binary(), unit_meters=1.0)
    gltf = export(scene, tmp_path)
    (holder,) = [n for n in gltf.doc.nodes if n.mesh is not None]
    cube = next(n for n in gltf.doc.nodes if n.name == "cube")
    assert holder.name == "cube geometry" and cube.mesh is None
    assert gltf.doc.nodes.index(holder) in cube.children
    assert holder.matrix in (None, [])  # TRS: morph weights could animate it
    assert_same_instances(gltf.instances(), scene_instances(scene), rel=1e-6)


def test_axes_and_units_become_y_up_metres(tmp_path):
    """A Z-up centimetre file gives the same glTF world whether or not it was converted at load."""
    z_up = {"UpAxis": 2, "UpAxisSign": 1, "FrontAxis": 1, "FrontAxisSign": -1, "CoordAxis": 0,
            "CoordAxisSign": 1, "UnitScaleFactor": 1.0}
    data = cube_doc(props={"Lcl Translation": (0.0, 0.0, 100.0)}, global_settings=z_up).binary()
    plain = export(orvex.load_bytes(data), tmp_path, "plain.glb")
    converted_scene = orvex.load_bytes(data, up_axis="+Y", front_axis="+Z", unit_meters=1.0)
    converted = export(converted_scene, tmp_path, "converted.glb")
    for gltf in (plain, converted):
        (holder,) = [i for i, n in enumerate(gltf.doc.nodes) if n.mesh is not None]
        world = gltf.worlds()[holder]
        assert np.allclose(world[:3, 3], [0, 1, 0])  # 100 cm up
        assert np.allclose(world[:3, :3] @ [0, 0, 1], [0, 0.01, 0])  # the file's up is +Y
        assert_same_instances(gltf.instances(), scene_instances(converted_scene), rel=1e-6)


def test_gltf_json_with_bin_beside_it(tmp_path):
    scene = orvex.load_bytes(cube_doc().binary())
    gltf = export(scene, tmp_path, "cube.gltf")
    assert gltf.doc.buffers[0].uri == "cube.bin" and (tmp_path / "cube.bin").is_file()
    assert json.loads((tmp_path / "cube.gltf").read_text())["asset"]["generator"] == "orvex"
    assert glb_bytes(scene)[:4] == b"glTF"
    with pytest.raises(ValueError, match="glb or .gltf"):
        scene.export_gltf(tmp_path / "cube.obj")
    scene.close()
    with pytest.raises(ReferenceError):
        scene.export_gltf(tmp_path / "closed.glb")


@pytest.mark.parametrize("suffix", [".glb", ".gltf"])
def test_export_over_a_larger_file(tmp_path, suffix):
    """Files written over in place end where the new content ends."""
    big = orvex.load_bytes(sample_scene().to_bytes())
    small = orvex.load_bytes(cube_doc().binary())
    fresh = tmp_path / "fresh"
    fresh.mkdir()
    small.export_gltf(fresh / f"out{suffix}")
    big.export_gltf(tmp_path / f"out{suffix}")
    small.export_gltf(tmp_path / f"out{suffix}")
    for name in [f"out{suffix}"] + (["out.bin"] if suffix == ".gltf" else []):
        assert (tmp_path / name).read_bytes() == (fresh / name).read_bytes()
    check_structure(Gltf(tmp_path / f"out{suffix}"))


def test_sample_scene_skin_animation_camera_light(tmp_path):
    scene = orvex.load_bytes(sample_scene().to_bytes(), up_axis="+Y", front_axis="+Z", unit_meters=1.0)
    gltf = export(scene, tmp_path)
    doc = gltf.doc
    names = [n.name for n in doc.nodes]
    (skin,) = doc.skins
    assert sorted(names[j] for j in skin.joints) == ["hip", "knee"]
    (body,) = [n for n in doc.nodes if n.mesh is not None]
    assert body.skin == 0
    # Cameras and the light hang below their nodes, turned to glTF's viewing axis.
    assert {c.type for c in doc.cameras} == {"perspective", "orthographic"}
    assert "KHR_lights_punctual" in doc.extensionsUsed
    (light,) = doc.extensions["KHR_lights_punctual"]["lights"]
    assert light["type"] == "point" and light["color"] == pytest.approx([1.0, 0.95, 0.9])
    # The spinner's keys: translation samples agree with the scene's own evaluation.
    (animation,) = doc.animations
    spinner = names.index("spinner")
    channel = next(c for c in animation.channels if c.target.node == spinner and c.target.path == "translation")
    sampler = animation.samplers[channel.sampler]
    times, values = gltf.accessor(sampler.input), gltf.accessor(sampler.output)
    stack = scene.anim_stacks[0]
    for time, value in zip(times, values):
        t, _, _ = stack.evaluate_transform(scene.find_node("spinner"), float(time) + stack.time_begin)
        assert value == pytest.approx(list(t), rel=1e-5, abs=1e-5)


def keys(rows, width=3):
    fields = [("time", "f8"), ("value", [(c, "f8") for c in "xyzw"[:width]]), ("flags", "u4")]
    out = np.zeros(len(rows), fields)
    for i, (time, value, flags) in enumerate(rows):
        out[i] = (time, (value,) * width, flags)
    return out


@pytest.mark.parametrize("rows, interpolation, times, values", [
    ([(0, 1, KEYFRAME), (1, 2, KEYFRAME)], "LINEAR", [0, 1], [1, 2]),
    # Held values with jumps: STEP, the value after each jump.
    ([(0, 1, KEYFRAME), (1, 1, STEP_BEGIN), (1, 5, STEP_END), (2, 5, KEYFRAME)], "STEP", [0, 1, 2], [1, 5, 5]),
    # A jump inside a moving channel: LINEAR, the value reached moved just before the jump.
    ([(0, 0, KEYFRAME), (1, 1, STEP_BEGIN), (1, 5, STEP_END), (2, 6, KEYFRAME)], "LINEAR",
     [0, 0.999, 1, 2], [0, 1, 5, 6]),
    # Times 32-bit floats cannot tell apart: the first of them stays.
    ([(1e6, 0, KEYFRAME), (1e6 + 0.01, 1, 0), (1e6 + 1, 2, KEYFRAME)], "LINEAR", [1e6, 1e6 + 1], [0, 2]),
])
def test_baked_keys_to_samplers(rows, interpolation, times, values):
    got_times, got_values, got = sampler_keys(keys(rows), "xyz", STEP_BEGIN)
    assert got == interpolation
    assert got_times == pytest.approx(times) and got_values[:, 0] == pytest.approx(values)


@pytest.mark.parametrize("name", ["../../escape.png", "/etc/passwd.png", "..", "a/b\\c:d?.png", ""])
def test_copied_images_stay_in_the_output_folder(tmp_path, name):
    out = tmp_path / "out"
    out.mkdir()
    exporter = Exporter(orvex.load_bytes(cube_doc().binary()), embed_images=False, image_folder=out)
    first = exporter.write_image(name, ".png", b"one")
    second = exporter.write_image(name, ".png", b"two")
    assert first != second
    for uri in (first, second):
        assert "/" not in uri and "\\" not in uri and not uri.startswith(".")
        assert (out / uri).resolve().parent == out.resolve()
    assert sorted(p.name for p in tmp_path.rglob("*") if p.is_file()) == sorted([first, second])


def test_convert_command(tmp_path):
    source = tmp_path / "cube.fbx"
    source.write_bytes(cube_doc().binary())

    def run(*args):
        return subprocess.run([sys.executable, "-m", "orvex", "convert", *map(str, args)], capture_output=True,
                              text=True, cwd="/", timeout=120)

    ok = run(source, tmp_path / "cube.glb", "--embed-images")
    assert ok.returncode == 0, ok.stderr
    check_structure(Gltf(tmp_path / "cube.glb"))
    for args, status, message in [((source, tmp_path / "cube.obj"), 2, "must end in .glb or .gltf"),
                                  ((tmp_path / "missing.fbx", tmp_path / "x.glb"), 1, "missing.fbx"),
                                  ((source,), 2, "orvex convert: the following arguments are required: OUT")]:
        result = run(*args)
        assert result.returncode == status and message in result.stderr
        assert len(result.stderr.strip().splitlines()) == 1 and "Traceback" not in result.stderr


class FakeTexture:
    """What the exporter reads of a texture."""

    def __init__(self, element_id, content=None, absolute="", relative="", name="tex"):
        self.element_id, self.name, self.content = element_id, name, content
        self.absolute_filename, self.relative_filename, self.uv_set = absolute, relative, ""


PNG = b"\x89PNG\r\n\x1a\n" + b"\0" * 16
JPEG = b"\xff\xd8\xff\xe0" + b"\0" * 16


@pytest.mark.parametrize("embed", [True, False])
def test_images_from_content_or_files(tmp_path, embed):
    out = tmp_path / "out"
    out.mkdir()
    (tmp_path / "wood.jpg").write_bytes(JPEG)
    (tmp_path / "notes.txt").write_bytes(b"not an image")
    exporter = Exporter(orvex.load_bytes(cube_doc().binary()), embed_images=embed, image_folder=out)
    cases = [FakeTexture(1, content=PNG, relative="..\\maps\\skin.png"),
             FakeTexture(2, absolute=str(tmp_path / "wood.jpg")),
             FakeTexture(3, absolute=str(tmp_path / "missing.png")),
             FakeTexture(4, absolute=str(tmp_path / "notes.txt"))]
    got = [exporter.image(texture) for texture in cases]
    assert got[2] is None and got[3] is None
    images = exporter.doc.json["images"]
    data = []
    for index in got[:2]:
        image = images[index]
        if embed:
            view = exporter.doc.buffer.views[image["bufferView"]]
            data.append(bytes(np.concatenate(exporter.doc.buffer.parts))[view["byteOffset"]:][:view["byteLength"]])
        else:
            assert "/" not in image["uri"]
            data.append((out / image["uri"]).read_bytes())
    assert data == [PNG, JPEG]
    assert images[got[0]]["name"] == "skin.png"
    assert any("neither embedded nor found" in n for n in exporter.doc.notes)
    assert any("other than PNG and JPEG" in n for n in exporter.doc.notes)
    assert exporter.image(cases[1]) == got[1]  # one image per file


def test_blend_shapes_become_morph_targets(shared_fbx, tmp_path):
    scene = orvex.load_file(shared_fbx / "maya_blend_shape_cube_7700_binary.fbx", unit_meters=1.0)
    gltf = export(scene, tmp_path)
    mesh = scene.meshes[0]
    targets = mesh.blend_targets()
    channels = sorted({t.channel_index: t.channel for t in targets}.items())
    (gmesh,) = gltf.doc.meshes
    assert gmesh.extras["targetNames"] == [name for _, name in channels]
    assert gmesh.weights == pytest.approx([next(t.weight for t in targets if t.channel_index == i)
                                          for i, _ in channels])
    primitive = gmesh.primitives[0]
    points = gltf.accessor(primitive.attributes.POSITION)
    for (index, _), target in zip(channels, primitive.targets):
        shape = max((t for t in targets if t.channel_index == index), key=lambda t: t.target_weight)
        moved = np.zeros((len(mesh.vertices), 3))
        moved[shape.vertex_indices] = shape.offsets
        offsets = gltf.accessor(target["POSITION"])
        # Each glTF vertex moves as its control point does.
        point_of = {tuple(np.round(p, 5)): i for i, p in enumerate(mesh.vertices.astype(np.float32))}
        for vertex, offset in zip(points, offsets):
            assert offset == pytest.approx(moved[point_of[tuple(np.round(vertex, 5))]], abs=1e-5)


@pytest.mark.parametrize("embed", [True, False])
def test_textured_corpus_file(shared_fbx, tmp_path, embed):
    scene = orvex.load_file(shared_fbx / "maya_textured_cube_7500_binary.fbx", unit_meters=1.0)
    if not hasattr(scene.materials[0], "base_color_texture"):
        pytest.skip("this build has no resolved material view yet")
    gltf = export(scene, tmp_path, "cube.gltf", embed_images=embed)
    (material,) = gltf.doc.materials
    texture = gltf.doc.textures[material.pbrMetallicRoughness.baseColorTexture.index]
    image = gltf.doc.images[texture.source]
    assert image.name == "checkerboard_diffuse.png"
    if embed:
        assert image.mimeType == "image/png" and image.uri is None
    else:
        assert image.uri == "checkerboard_diffuse.png"
        assert (tmp_path / image.uri).read_bytes() == scene.materials[0].base_color_texture.content
    assert material.emissiveTexture is not None
