"""Mesh geometry from generated files: every attribute mapping and reference
mode, triangulation of hard faces, small faces, repairs of bad data, and the
lifetime of the arrays."""

from __future__ import annotations

import gc

import numpy as np
import pytest

import orvex
from mesh_scenes import layer, mesh_doc, polygon_vertex_index
from orvex.fbx.writer import Node

FORMS = ["binary", "ascii"]

# A quad and a triangle sharing an edge: 5 control points, 7 corners.
VERTICES = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0.5, 0]], dtype=float)
FACES = [[0, 1, 2, 3], [1, 4, 2]]
CORNER_VERTEX = np.array([0, 1, 2, 3, 1, 4, 2])
CORNER_FACE = np.array([0, 0, 0, 0, 1, 1, 1])


def load(doc, form="binary"):
    return orvex.load_bytes(doc.write(form))


def only_mesh(scene):
    (mesh,) = scene.meshes
    return mesh


@pytest.mark.parametrize("form", FORMS)
def test_topology(form):
    with load(mesh_doc(VERTICES, FACES), form) as scene:
        mesh = only_mesh(scene)
        assert (mesh.num_vertices, mesh.num_indices, mesh.num_faces, mesh.num_triangles) == (5, 7, 2, 3)
        np.testing.assert_array_equal(mesh.vertices, VERTICES)
        assert mesh.vertices.dtype == np.float64 and mesh.vertices.shape == (5, 3)
        assert mesh.vertex_indices.dtype == np.uint32 and mesh.face_offsets.dtype == np.uint32
        np.testing.assert_array_equal(mesh.vertex_indices, CORNER_VERTEX)
        np.testing.assert_array_equal(mesh.face_offsets, [0, 4, 7])
        np.testing.assert_array_equal(mesh.triangles(), [[0, 1, 2], [0, 2, 3], [4, 5, 6]])
        assert mesh.normals is None and mesh.uv_sets == [] and mesh.materials == []
        assert mesh.face_materials is None and mesh.smooth_faces is None
        for array in (mesh.vertices, mesh.vertex_indices, mesh.face_offsets, mesh.triangles()):
            assert not array.flags.writeable
        assert scene.warnings == []


# (mapping, reference, rows of data, index or None, key of each corner into data/index)
UV_ROWS = np.arange(20, dtype=float).reshape(10, 2) / 10
MAPPINGS = {
    "corner_direct": ("ByPolygonVertex", "Direct", UV_ROWS[:7], None, np.arange(7)),
    "corner_indexed": ("ByPolygonVertex", "IndexToDirect", UV_ROWS[:3], [2, 1, 0, 0, 1, 2, 2], np.arange(7)),
    "corner_index_old_name": ("ByPolygonVertex", "Index", UV_ROWS[:3], [2, 1, 0, 0, 1, 2, 2], np.arange(7)),
    "control_point_direct": ("ByControlPoint", "Direct", UV_ROWS[:5], None, CORNER_VERTEX),
    "by_vertice_indexed": ("ByVertice", "IndexToDirect", UV_ROWS[:2], [1, 0, 1, 0, 1], CORNER_VERTEX),
    "by_vertex_direct": ("ByVertex", "Direct", UV_ROWS[:5], None, CORNER_VERTEX),
    "face_direct": ("ByPolygon", "Direct", UV_ROWS[:2], None, CORNER_FACE),
    "face_indexed": ("ByPolygon", "IndexToDirect", UV_ROWS[:4], [3, 1], CORNER_FACE),
    "all_same": ("AllSame", "Direct", UV_ROWS[:1], None, np.zeros(7, int)),
    "all_same_indexed": ("AllSame", "IndexToDirect", UV_ROWS[:3], [2], np.zeros(7, int)),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", MAPPINGS, ids=MAPPINGS.keys())
def test_every_mapping_and_reference_mode(case, form):
    mapping, reference, data, index, keys = MAPPINGS[case]
    expected = data[np.asarray(index)[keys]] if index is not None else data[keys]
    uv = layer("UV", "UV", data, mapping, reference, index, name="map1", index_name="UVIndex")
    normals = layer("Normal", "Normals", np.c_[data, data[:, :1]], mapping, reference, index)
    colors = layer("Color", "Colors", np.c_[data, data], mapping, reference, index, name="c", index_name="ColorIndex")
    with load(mesh_doc(VERTICES, FACES, [normals, uv, colors]), form) as scene:
        mesh = only_mesh(scene)
        (name, uvs), = mesh.uv_sets
        assert name == "map1" and uvs.shape == (7, 2) and uvs.dtype == np.float64
        np.testing.assert_array_equal(uvs, expected)
        np.testing.assert_array_equal(mesh.normals, np.c_[expected, expected[:, :1]])
        (name, colors), = mesh.color_sets
        np.testing.assert_array_equal(colors, np.c_[expected, expected])
        assert scene.warnings == []


def test_by_edge_reads_each_corners_edge():
    # Edges name the corner each edge starts at; the shared edge 1-2 is listed
    # once (from the quad), so the triangle's corner 6 (2 -> 1) reads it too.
    edges = np.array([0, 1, 2, 3, 4, 5], dtype=np.int32)  # corners 0..5 start edges 0..5
    values = np.arange(6 * 3, dtype=float).reshape(6, 3)
    normals = layer("Normal", "Normals", values, "ByEdge")
    doc = mesh_doc(VERTICES, FACES, [normals], extra=[Node("Edges", [edges])])
    with load(doc) as scene:
        np.testing.assert_array_equal(only_mesh(scene).normals, values[[0, 1, 2, 3, 4, 5, 1]])


def test_the_file_order_of_uv_sets_is_kept_and_names_may_repeat():
    sets = [layer("UV", "UV", UV_ROWS[:7] + k, "ByPolygonVertex", name=n) for k, n in enumerate(["b", "a", "b"])]
    with load(mesh_doc(VERTICES, FACES, sets)) as scene:
        got = only_mesh(scene).uv_sets
        assert [n for n, _ in got] == ["b", "a", "b"]
        assert [float(a[0, 0]) for _, a in got] == [0.0, 1.0, 2.0]


def test_direct_float64_arrays_of_a_binary_file_are_views():
    normals = layer("Normal", "Normals", np.ones((7, 3)), "ByPolygonVertex")
    with load(mesh_doc(VERTICES, FACES, [normals])) as scene:
        mesh = only_mesh(scene)
        for name in ("vertices", "normals", "vertex_indices"):
            a, b = getattr(mesh, name), getattr(mesh, name)
            assert a.ctypes.data == b.ctypes.data and not a.flags.owndata, name


def test_materials_and_smoothing_per_face():
    mats = layer("Material", "Materials", np.array([1, 0], dtype=np.int32), "ByPolygon", "IndexToDirect")
    smooth = layer("Smoothing", "Smoothing", np.array([1, 0], dtype=np.int32), "ByPolygon")
    with load(mesh_doc(VERTICES, FACES, [mats, smooth], materials=2)) as scene:
        mesh = only_mesh(scene)
        assert [m.name for m in mesh.materials] == ["mat0", "mat1"]
        assert mesh.face_materials.dtype == np.int32
        np.testing.assert_array_equal(mesh.face_materials, [1, 0])
        assert mesh.smooth_faces.dtype == np.bool_
        np.testing.assert_array_equal(mesh.smooth_faces, [True, False])
    with load(mesh_doc(VERTICES, FACES, materials=1)) as scene:  # a material, no per-face assignment
        np.testing.assert_array_equal(only_mesh(scene).face_materials, [0, 0])
    edge_smoothing = layer("Smoothing", "Smoothing", np.ones(5, dtype=np.int32), "ByEdge")
    with load(mesh_doc(VERTICES, FACES, [edge_smoothing])) as scene:
        assert only_mesh(scene).smooth_faces is None  # said per edge, not per face


def polygon_area(points: np.ndarray) -> float:
    """Area of a planar polygon (Newell)."""
    return float(np.linalg.norm(np.cross(points, np.roll(points, -1, axis=0)).sum(0)) / 2)


def triangles_area(mesh) -> float:
    p = mesh.vertices[mesh.vertex_indices[mesh.triangles()]]
    return float(np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum() / 2)


def rotated(points: np.ndarray) -> np.ndarray:
    """The points turned out of every axis plane, so that no projection is trivial."""
    a, b = 0.7, 0.4
    rx = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    ry = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
    return points @ (ry @ rx).T + [3, -2, 1]


HARD_FACES = {
    # A concave quad (dart): the diagonal from its first corner would lie outside.
    "concave_quad": [[0, 0, 0], [1, 0.2, 0], [2, 0, 0], [1, 2, 0]],
    "concave_quad_first_corner_reflex": [[1, 0.5, 0], [0, 0, 0], [1, 2, 0], [2, 0, 0]][::-1],
    # An L-shaped hexagon and a comb with three teeth.
    "l_shape": [[0, 0, 0], [2, 0, 0], [2, 1, 0], [1, 1, 0], [1, 2, 0], [0, 2, 0]],
    "comb": [[0, 0, 0], [5, 0, 0], [5, 2, 0], [4, 2, 0], [4, 1, 0], [3, 1, 0], [3, 2, 0], [2, 2, 0], [2, 1, 0],
             [1, 1, 0], [1, 2, 0], [0, 2, 0]],
    "convex_octagon": [[np.cos(t), np.sin(t), 0] for t in np.linspace(0, 2 * np.pi, 8, endpoint=False)],
}


@pytest.mark.parametrize("case", HARD_FACES, ids=HARD_FACES.keys())
@pytest.mark.parametrize("turned", [False, True])
def test_triangles_cover_a_planar_face_exactly(case, turned):
    points = np.array(HARD_FACES[case], dtype=float)
    if turned:
        points = rotated(points)
    n = len(points)
    with load(mesh_doc(points, [list(range(n))])) as scene:
        mesh = only_mesh(scene)
        assert mesh.triangles().shape == (n - 2, 3)
        # Triangles inside the face, not overlapping: their areas add up to the face's.
        assert triangles_area(mesh) == pytest.approx(polygon_area(points), rel=1e-9)
        assert sorted(set(mesh.triangles().ravel())) == list(range(n))


def test_a_convex_polygon_is_fanned_from_its_first_corner():
    points = np.array(HARD_FACES["convex_octagon"])
    with load(mesh_doc(points, [list(range(8))])) as scene:
        np.testing.assert_array_equal(only_mesh(scene).triangles(), [[0, i, i + 1] for i in range(1, 7)])


def test_a_non_planar_quad_is_split_into_two_triangles_of_its_corners():
    points = np.array([[0, 0, 0], [1, 0, 0.3], [1, 1, 0], [0, 1, 0.3]])
    with load(mesh_doc(points, [[0, 1, 2, 3]])) as scene:
        tris = only_mesh(scene).triangles()
        assert tris.shape == (2, 3) and sorted(set(tris.ravel())) == [0, 1, 2, 3]
        diag = [set(tris[0]) & set(tris[1])]
        assert diag in ([{0, 2}], [{1, 3}])


def test_faces_of_one_and_two_corners_are_kept_and_give_no_triangles():
    points = np.eye(3)
    with load(mesh_doc(points, [[0], [0, 1], [0, 1, 2], [2, 1]])) as scene:
        mesh = only_mesh(scene)
        np.testing.assert_array_equal(mesh.face_offsets, [0, 1, 3, 6, 8])
        assert mesh.num_faces == 4 and mesh.num_triangles == 1
        np.testing.assert_array_equal(mesh.triangles(), [[3, 4, 5]])


def test_degenerate_faces_still_give_corners_minus_two_triangles():
    points = np.zeros((6, 3))
    points[:, 0] = np.arange(6)  # all on a line
    with load(mesh_doc(points, [list(range(6)), [0, 0, 0, 0]])) as scene:
        mesh = only_mesh(scene)
        assert mesh.triangles().shape == (6, 3) == (mesh.num_triangles, 3)


# A tile of faces (a quad, a triangle, a concave pentagon and, optionally,
# faces of one and two corners) repeated until the mesh is big enough for the
# loader to expand attributes and triangulate on several threads: every part
# must give what the small mesh gives, shifted.
TILE_POINTS = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [2, 0.5, 0],
                        [3, 0, 0], [4, 0, 0], [4, 2, 0], [3.5, 0.5, 0], [3, 2, 0]], dtype=float)
TILE_FACES = [[0, 1, 2, 3], [1, 4, 2], [5, 6, 7, 8, 9]]


@pytest.mark.parametrize("small_faces", [False, True])
def test_a_mesh_split_over_threads_gives_what_its_pieces_give(small_faces):
    faces = TILE_FACES + ([[5], [5, 6]] if small_faces else [])
    pvi = polygon_vertex_index(faces)
    points, corners = len(TILE_POINTS), len(pvi)
    copies = 2**20 // corners + 1  # over a million corners
    shift = np.repeat(np.arange(copies, dtype=np.int32) * points, corners)
    tiled_pvi = np.tile(pvi, copies)
    big_pvi = np.where(tiled_pvi < 0, tiled_pvi - shift, tiled_pvi + shift)  # ~(~i + s) == i - s
    big_points = (TILE_POINTS[None] + np.arange(copies)[:, None, None] * [10.0, 0, 0]).reshape(-1, 3)
    # UVs by corner through an index naming each corner's control point, two entries bad.
    uv_rows = np.random.default_rng(1).random((copies * points, 2))
    big_index = np.where(big_pvi < 0, ~big_pvi, big_pvi)
    bad = [7, len(big_index) - 5]  # one in each half: the warning names the first
    expected_uv = uv_rows[big_index]
    expected_uv[bad] = 0
    big_index[bad] = len(uv_rows)
    layers = [uv(uv_rows, reference="IndexToDirect", index=big_index),
              layer("Normal", "Normals", big_points, "ByControlPoint")]
    with load(mesh_doc(big_points, pvi=big_pvi, layers=layers)) as scene, \
            load(mesh_doc(TILE_POINTS, faces)) as small:
        mesh, piece = only_mesh(scene), only_mesh(small)
        assert mesh.num_indices == copies * corners and mesh.num_faces == copies * len(faces)
        triangles = mesh.triangles()
        tiled = piece.triangles()[None] + (np.arange(copies) * corners)[:, None, None]
        np.testing.assert_array_equal(triangles, tiled.reshape(-1, 3))
        np.testing.assert_array_equal(mesh.uv_sets[0][1], expected_uv)
        np.testing.assert_array_equal(mesh.normals, big_points[mesh.vertex_indices])
        assert scene.warnings == [f"mesh 'm': UV set 'map1' index {len(uv_rows)} out of range at corner 7, read as zero"]


def test_a_file_read_in_parts_loads_whole(tmp_path):
    # Over 64 MB and open for writing elsewhere (so not mapped): load_file
    # reads it in pieces on several threads.
    points = np.random.default_rng(2).random((3_000_000, 3))
    path = tmp_path / "big.fbx"
    path.write_bytes(mesh_doc(points, [[0, 1, 2]]).binary())
    assert path.stat().st_size > 64 << 20
    with open(path, "ab"), orvex.load_file(path) as scene:
        np.testing.assert_array_equal(only_mesh(scene).vertices, points)


# Bad data: (what to build, expected warning fragment, check of the repaired mesh)
def uv(data, mapping="ByPolygonVertex", reference="Direct", index=None):
    return layer("UV", "UV", data, mapping, reference, index, name="map1", index_name="UVIndex")


REPAIRS = {
    "uv_index_out_of_range": (
        dict(layers=[uv(UV_ROWS[:3], reference="IndexToDirect", index=[0, 1, 12, 0, 1, 2, -3])]),
        "UV set 'map1' index 12 out of range at corner 2, read as zero",
        lambda m: np.testing.assert_array_equal(m.uv_sets[0][1][[2, 6]], 0)),
    "uv_index_array_short": (
        dict(layers=[uv(UV_ROWS[:3], reference="IndexToDirect", index=[0, 1, 2])]),
        "UV set 'map1' is shorter than its mapping needs (first at corner 3)",
        lambda m: np.testing.assert_array_equal(m.uv_sets[0][1][3:], 0)),
    "normals_short": (
        dict(layers=[layer("Normal", "Normals", np.ones((5, 3)), "ByPolygonVertex")]),
        "normals is shorter than its mapping needs (first at corner 5)",
        lambda m: np.testing.assert_array_equal(m.normals.sum(1), [3] * 5 + [0, 0])),
    "corner_past_vertices": (
        dict(faces=[[0, 1, 2, 3], [1, 9, 2]]),
        "1 corner(s) refer to control points past the 5 there are (first: index 9 at corner 5)",
        lambda m: np.testing.assert_array_equal(m.vertex_indices, [0, 1, 2, 3, 1, 0, 2])),
    "last_face_without_end_mark": (
        dict(pvi=[0, 1, 2, ~3, 1, 4, 2]),
        "the last face has no end mark; closed after corner 6",
        lambda m: np.testing.assert_array_equal(m.face_offsets, [0, 4, 7])),
    "material_slot_past_the_materials": (
        dict(layers=[layer("Material", "Materials", np.array([0, 5], np.int32), "ByPolygon", "IndexToDirect")],
             materials=1),
        "1 face(s) use material slots past the 1 there are (first: slot 5 at face 1), read as slot 0",
        lambda m: np.testing.assert_array_equal(m.face_materials, [0, 0])),
    "vertex_coordinates_not_whole_points": (
        dict(vertices=np.r_[VERTICES.ravel(), 7.0]),
        "16 vertex coordinates are not whole points; the last 1 dropped",
        lambda m: np.testing.assert_array_equal(m.vertices, VERTICES)),
    "corners_without_control_points": (
        dict(vertices=np.zeros(0)),
        "7 face corners but no control points; faces dropped",
        lambda m: (m.num_faces, m.num_indices, m.triangles().shape) == (0, 0, (0, 3)) or pytest.fail()),
    "unknown_mapping": (
        dict(layers=[uv(UV_ROWS[:7], mapping="ByNothing")]),
        "UV set 'map1' has the unknown mapping 'ByNothing'; left out",
        lambda m: m.uv_sets == [] or pytest.fail()),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", REPAIRS, ids=REPAIRS.keys())
def test_bad_data_is_repaired_with_one_warning(case, form):
    spec, warning, check = REPAIRS[case]
    spec = dict(spec)
    vertices = spec.pop("vertices", VERTICES)
    faces = spec.pop("faces", FACES)
    with load(mesh_doc(vertices, faces, **spec), form) as scene:
        assert len(scene.warnings) == 1 and warning in scene.warnings[0], scene.warnings
        assert scene.warnings[0].startswith("mesh 'm'")
        check(only_mesh(scene))


def test_numbers_that_are_not_indices_refuse_the_file():
    doc = mesh_doc(VERTICES, FACES)
    geometry = doc.objects[0][4]
    geometry[1] = Node("PolygonVertexIndex", [np.array([0.5, 1.0, -3.0])])
    with pytest.raises(orvex.FBXError, match="PolygonVertexIndex"):
        load(doc, "ascii")


# --- lifetime ----------------------------------------------------------------------

def mesh_arrays(mesh):
    return [mesh.vertices, mesh.vertex_indices, mesh.face_offsets, mesh.normals, mesh.uv_sets[0][1], mesh.triangles()]


@pytest.mark.parametrize("end", ["close", "drop"])
@pytest.mark.parametrize("source", ["file", "bytes", "bytearray"])
def test_arrays_outlive_the_scene(end, source, tmp_path):
    normals = layer("Normal", "Normals", np.arange(21, dtype=float).reshape(7, 3), "ByPolygonVertex")
    doc = mesh_doc(VERTICES, FACES, [normals, uv(UV_ROWS[:3], reference="IndexToDirect", index=[0, 1, 2, 0, 1, 2, 0])])
    data = doc.binary()
    if source == "file":
        path = tmp_path / "m.fbx"
        path.write_bytes(data)
        scene = orvex.load_file(path)
    else:
        scene = orvex.load_bytes(data if source == "bytes" else bytearray(data))
    mesh = only_mesh(scene)
    arrays = mesh_arrays(mesh)
    expected = [a.copy() for a in arrays]
    if end == "close":
        scene.close()
        with pytest.raises(ReferenceError):
            mesh.vertices
    del scene, mesh
    data = None
    gc.collect()
    orvex.load_bytes(doc.binary()).close()  # reuse freed memory, if any was freed
    for got, want in zip(arrays, expected):
        np.testing.assert_array_equal(got, want)
        assert not got.flags.writeable
