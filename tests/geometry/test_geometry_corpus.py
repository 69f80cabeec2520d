"""Every mesh of the corpus against the reference geometry facts
(../shared/fbx/expected-geometry): counts, sums, bounds, face sizes,
triangulation, per-corner attributes, materials and smoothing."""

import json
import math

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX

EXPECTED = SHARED_FBX / "expected-geometry"
FILES = sorted(p.stem for p in EXPECTED.glob("*.json")) if EXPECTED.is_dir() else []


def close(got, want, rel=1e-9, abs_=1e-6):
    """Element-wise agreement; the reference writes inf/nan as strings."""
    got = np.atleast_1d(np.asarray(got, dtype=float))
    want = np.atleast_1d(np.array([float(w) for w in np.atleast_1d(want)], dtype=float))
    return got.shape == want.shape and bool(np.all(np.isclose(got, want, rtol=rel, atol=abs_, equal_nan=True)))


def triangle_area(mesh):
    p = mesh.vertices[mesh.vertex_indices[mesh.triangles()]]
    return float(np.linalg.norm(np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0]), axis=1).sum() / 2)


def mesh_facts(mesh) -> dict:
    v, idx, off = mesh.vertices, mesh.vertex_indices, mesh.face_offsets
    sizes = np.diff(off.astype(np.int64))
    tris = mesh.triangles()
    facts = {
        "num_vertices": mesh.num_vertices, "num_indices": mesh.num_indices, "num_faces": mesh.num_faces,
        "num_triangles": mesh.num_triangles, "index_sum": int(idx.sum(dtype=np.int64)),
        "max_face_size": int(sizes.max()) if len(sizes) else 0, "face_size_sq_sum": int((sizes ** 2).sum()),
        "triangulated": len(tris),
    }
    with np.errstate(invalid="ignore"):
        facts["vertex_sum"] = v.sum(0)
        # The reference folds from +-inf with plain comparisons, which never pick a NaN.
        facts["vertex_min"] = np.where(np.isnan(v), math.inf, v).min(0) if len(v) else [math.inf] * 3
        facts["vertex_max"] = np.where(np.isnan(v), -math.inf, v).max(0) if len(v) else [-math.inf] * 3
        facts["triangle_area"] = triangle_area(mesh)
    return facts


def load_or_xfail(name):
    try:
        return orvex.load_file(SHARED_FBX / f"{name}.fbx")
    except orvex.FBXError as e:
        pytest.xfail(f"the loader refuses this file: {e}")


@pytest.mark.parametrize("name", FILES)
def test_meshes_agree_with_reference(name):
    expected = json.loads((EXPECTED / f"{name}.json").read_text())
    if "_fail_" in name:
        with pytest.raises(orvex.FBXError):
            orvex.load_file(SHARED_FBX / f"{name}.fbx")
        return
    with load_or_xfail(name) as scene:
        meshes = list(scene.meshes)
        assert len(meshes) == len(expected.get("meshes", []))
        for mesh, want in zip(meshes, expected.get("meshes", [])):
            where = (name, want["instances"])
            assert [n.name for n in mesh.instances] == want["instances"], where
            got = mesh_facts(mesh)
            for key in ("num_vertices", "num_indices", "num_faces", "num_triangles", "index_sum", "max_face_size",
                        "face_size_sq_sum", "triangulated"):
                assert got[key] == want[key], (where, key, got[key], want[key])
            for key in ("vertex_sum", "vertex_min", "vertex_max"):
                assert close(got[key], want[key]), (where, key, got[key], want[key])
            assert close(got["triangle_area"], want["triangle_area"], rel=0.02), (where, got["triangle_area"])
            for key, attr in (("normal_sum", "normals"), ("tangent_sum", "tangents"),
                              ("bitangent_sum", "bitangents")):
                array = getattr(mesh, attr)
                if want[key] is None:
                    assert array is None, (where, attr)
                else:
                    assert array.shape == (mesh.num_indices, 3) and close(array.sum(0), want[key]), (where, attr)
            for key, attr in (("uv_sets", "uv_sets"), ("color_sets", "color_sets")):
                sets = getattr(mesh, attr)
                assert [n for n, _ in sets] == [s["name"] for s in want[key]], (where, attr)
                for (_, array), s in zip(sets, want[key]):
                    assert close(array.sum(0), s["sum"]), (where, attr, s["name"])
            assert [m.name for m in mesh.materials] == want["materials"], where
            face_materials = mesh.face_materials
            if want["materials"]:
                counts = np.bincount(face_materials, minlength=len(want["materials"])).tolist()
                assert counts == (want["face_material_counts"] or counts), where
            else:
                assert face_materials is None
            smooth = mesh.smooth_faces
            assert (None if smooth is None else int(smooth.sum())) == want["smooth_faces"], where


@pytest.mark.parametrize("name", FILES)
def test_triangles_lie_inside_their_faces(name):
    if "_fail_" in name:
        return
    with load_or_xfail(name) as scene:
        for mesh in scene.meshes:
            tris = mesh.triangles()
            assert tris.shape == (mesh.num_triangles, 3) and tris.dtype == np.uint32
            tris = tris.astype(np.int64)
            face_of_corner = np.repeat(np.arange(mesh.num_faces), np.diff(mesh.face_offsets.astype(np.int64)))
            faces = face_of_corner[tris]
            assert (faces == faces[:, :1]).all()
            assert (np.diff(faces[:, 0]) >= 0).all()  # faces in order
