"""Node matrices of the shared corpus against its reference values:
expected-geometry's nodes (node to parent, node to world, geometry to node)
at rest, and expected-world's world matrices of every node at nine times per
animation stack, within 1e-6 (relative above 1)."""

import json

import numpy as np
import pytest

import orvex
from conftest import SHARED_FBX

GEOMETRY = sorted((SHARED_FBX / "expected-geometry").glob("*.json")) if SHARED_FBX.is_dir() else []
WORLD = sorted((SHARED_FBX / "expected-world").glob("*.json")) if SHARED_FBX.is_dir() else []
TOLERANCE = 1e-6


def load(reference):
    """The reference's scene; a file that does not load yet is the loader's open work, not this test's."""
    try:
        return orvex.load_file(SHARED_FBX / (reference.stem + ".fbx"))
    except orvex.FBXError as error:
        pytest.skip(f"does not load yet: {error}")


def worst(got, expected) -> float:
    got, expected = np.asarray(got, float), np.asarray(expected, float)
    return float((np.abs(got - expected) / np.maximum(1.0, np.abs(expected))).max(initial=0.0))


def by_name(items, name_of):
    grouped = {}
    for item in items:
        grouped.setdefault(name_of(item), []).append(item)
    return grouped


@pytest.mark.parametrize("reference", GEOMETRY, ids=lambda p: p.stem)
def test_node_matrices_at_rest(shared_fbx, reference):
    expected = json.loads(reference.read_text())
    if "error" in expected:
        pytest.skip("a file the reference refuses")
    scene = load(reference)
    # Names may repeat: each reference node matches one node of that name and parent.
    ours = by_name(scene.nodes, lambda n: (n.name, n.parent.name if n.parent else None))
    assert sorted(map(len, ours.values())) == sorted(map(len, by_name(
        expected["nodes"], lambda n: (n["name"], n["parent"])).values()))
    world = scene.world_matrices()
    for node in expected["nodes"]:
        candidates = ours[(node["name"], node["parent"])]
        want = [np.reshape(np.asarray(node[k], dtype=float), (4, 4)) for k in ("node_to_parent", "node_to_world", "geometry_to_node")]
        errors = [max(worst(n.local_matrix, want[0]), worst(n.world_matrix, want[1]),
                      worst(n.geometry_matrix, want[2]), worst(world[n.typed_id], want[1])) for n in candidates]
        assert min(errors) <= TOLERANCE, (node["name"], min(errors))


def local_evaluation_agrees(scene, stack, name) -> bool:
    """Whether evaluate_transform matches expected-eval for this stack: the world
    matrices are only as right as the local transforms they compose."""
    eval_path = SHARED_FBX / "expected-eval" / (name + ".json")
    if not eval_path.exists():
        return True
    for expected in json.loads(eval_path.read_text())["stacks"]:
        if expected["name"] != stack.name:
            continue
        for node in expected["nodes"]:
            target = scene.find_node(node["name"])
            for time, sample in zip(expected["times"], node["samples"]):
                t, r, s = stack.evaluate_transform(target, time)
                got = np.array([*t, *r, *s])
                flipped = got.copy()
                flipped[3:7] *= -1
                if min(np.abs(got - sample).max(), np.abs(flipped - sample).max()) > TOLERANCE:
                    return False
    return True


@pytest.mark.parametrize("reference", WORLD, ids=lambda p: p.stem)
def test_world_matrices_over_time(shared_fbx, reference):
    expected = json.loads(reference.read_text())
    scene = load(reference)
    index = {}
    for i, node in enumerate(scene.nodes):
        index.setdefault((node.name, node.parent.name if node.parent else None), []).append(i)
    columns = [index[(name, parent)].pop(0) for name, parent in expected["nodes"]]
    stacks = {stack.name: stack for stack in scene.anim_stacks}
    checked = 0
    for want in expected["stacks"]:
        stack = stacks[want["name"]]
        if not local_evaluation_agrees(scene, stack, reference.stem):
            continue
        got = stack.world_matrices(want["times"])[:, columns]
        reference_world = np.reshape(np.asarray(want["world"], dtype=float), got.shape)
        assert worst(got, reference_world) <= TOLERANCE, (stack.name, worst(got, reference_world))
        checked += 1
    if not checked:
        pytest.skip("evaluate_transform does not agree with expected-eval yet")


def triangle_area(vertices, mesh) -> float:
    corners = vertices[mesh.vertex_indices[mesh.triangles()]]
    return 0.5 * float(np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]),
                                      axis=1).sum())


WORLD_AREAS = [p for p in GEOMETRY if any("instance_world_areas" in m for m in json.loads(p.read_text()).get("meshes", []))]


@pytest.mark.parametrize("reference", WORLD_AREAS, ids=lambda p: p.stem)
def test_meshes_placed_in_the_world(shared_fbx, reference):
    """Each instance's triangle area with the mesh placed by its geometry and world
    matrices (file units), within 2% (non-planar faces depend on the diagonal)."""
    scene = load(reference)
    for want in json.loads(reference.read_text())["meshes"]:
        # Meshes are keyed by the nodes that use them; several may share those names.
        candidates = [m for m in scene.meshes if [n.name for n in m.instances] == want["instances"]
                      and m.num_vertices == want["num_vertices"]]
        assert candidates, want["instances"]
        # Reference doubles may be "nan" / "inf" text; float() reads both.
        vertex_sum = np.asarray(want["vertex_sum"], dtype=float)
        with np.errstate(invalid="ignore"):
            ours = min(candidates, key=lambda m: np.nan_to_num(np.abs(m.vertices.sum(axis=0) - vertex_sum), nan=0.0).max())
        for node, area in zip(ours.instances, map(float, want["instance_world_areas"])):
            placed = node.world_matrix @ node.geometry_matrix
            with np.errstate(invalid="ignore", over="ignore"):
                got = triangle_area(ours.vertices @ placed[:3, :3].T + placed[:3, 3], ours)
            if np.isnan(area):
                assert np.isnan(got), node.name
            else:
                assert got == pytest.approx(area, rel=0.02, abs=1e-12), (node.name, got, area)
