"""Reading exported glTF back (pygltflib for the structure, numpy for the data) and checking it."""

from __future__ import annotations

from pathlib import Path

import numpy as np

pygltflib = __import__("pytest").importorskip("pygltflib", reason="pygltflib is a test requirement (scripts/env.sh)")

DTYPES = {5120: np.int8, 5121: np.uint8, 5122: np.int16, 5123: np.uint16, 5125: np.uint32, 5126: np.float32}
WIDTHS = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4, "MAT4": 16}


class Gltf:
    """A glTF file read back: the JSON as pygltflib gives it, and its one binary buffer."""

    def __init__(self, path: Path) -> None:
        self.doc = pygltflib.GLTF2().load(str(path))
        if path.suffix == ".glb":
            self.blob = self.doc.binary_blob() or b""
        else:
            buffers = self.doc.buffers
            self.blob = (path.parent / buffers[0].uri).read_bytes() if buffers else b""

    def accessor(self, index: int) -> np.ndarray:
        acc = self.doc.accessors[index]
        view = self.doc.bufferViews[acc.bufferView]
        width = WIDTHS[acc.type]
        dtype = np.dtype(DTYPES[acc.componentType])
        start = view.byteOffset + (acc.byteOffset or 0)
        data = np.frombuffer(self.blob, dtype, acc.count * width, start)
        return data.reshape(acc.count, width) if width > 1 else data

    def local(self, node) -> np.ndarray:
        if node.matrix:
            return np.array(node.matrix, np.float64).reshape(4, 4).T
        m = np.eye(4)
        if node.rotation:
            x, y, z, w = node.rotation
            m[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                         [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                         [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]]
        if node.scale:
            m[:3, :3] *= np.array(node.scale)[None, :]
        if node.translation:
            m[:3, 3] = node.translation
        return m

    def worlds(self) -> dict[int, np.ndarray]:
        out: dict[int, np.ndarray] = {}
        stack = [(i, np.eye(4)) for i in self.doc.scenes[self.doc.scene or 0].nodes]
        while stack:
            index, parent = stack.pop()
            assert index not in out, "a node reached twice"
            out[index] = parent @ self.local(self.doc.nodes[index])
            stack.extend((c, out[index]) for c in self.doc.nodes[index].children or [])
        return out

    def instances(self) -> list[tuple[int, float]]:
        """(triangle count, world-space area) of every node carrying a mesh."""
        out = []
        for index, world in self.worlds().items():
            node = self.doc.nodes[index]
            if node.mesh is None:
                continue
            count, area = 0, 0.0
            for primitive in self.doc.meshes[node.mesh].primitives:
                points = self.accessor(primitive.attributes.POSITION).astype(np.float64)
                points = points @ world[:3, :3].T + world[:3, 3]
                tris = self.accessor(primitive.indices).reshape(-1, 3)
                count += len(tris)
                area += triangle_area(points[tris])
            out.append((count, area))
        return sorted(out)


def triangle_area(corners: np.ndarray) -> float:
    return float(0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]),
                                      axis=1).sum())


def scene_instances(scene) -> list[tuple[int, float]]:
    """(triangle count, world-space area) of every mesh instance, from the scene's own geometry."""
    out = []
    for node in scene.nodes:
        mesh = node.mesh
        if mesh is None or mesh.num_triangles == 0:
            continue
        m = node.world_matrix @ node.geometry_matrix
        points = mesh.vertices @ m[:3, :3].T + m[:3, 3]
        tris = mesh.vertex_indices[mesh.triangles()]
        out.append((len(tris), triangle_area(points[tris])))
    return sorted(out)


def check_structure(g: Gltf) -> None:
    """Accessors within their views and buffer, indices and joints in range, weights summing to 1,
    POSITION bounds, increasing animation times."""
    doc = g.doc
    assert doc.asset.version == "2.0"
    for view in doc.bufferViews:
        assert view.buffer == 0 and view.byteOffset + view.byteLength <= doc.buffers[0].byteLength
    assert doc.buffers == [] or len(g.blob) >= doc.buffers[0].byteLength
    for acc in doc.accessors:
        view = doc.bufferViews[acc.bufferView]
        size = np.dtype(DTYPES[acc.componentType]).itemsize * WIDTHS[acc.type]
        assert acc.count >= 1
        assert (acc.byteOffset or 0) + acc.count * (view.byteStride or size) <= view.byteLength
        assert (view.byteOffset + (acc.byteOffset or 0)) % np.dtype(DTYPES[acc.componentType]).itemsize == 0
    skins_of_mesh: dict[int, set[int]] = {}
    for node in doc.nodes:
        if node.mesh is not None and node.skin is not None:
            skins_of_mesh.setdefault(node.mesh, set()).add(node.skin)
    for m, mesh in enumerate(doc.meshes):
        for primitive in mesh.primitives:
            attributes = primitive.attributes
            position = doc.accessors[attributes.POSITION]
            points = g.accessor(attributes.POSITION)
            assert position.min is not None and position.max is not None
            assert np.allclose(points.min(axis=0), position.min) and np.allclose(points.max(axis=0), position.max)
            assert np.isfinite(points).all()
            indices = g.accessor(primitive.indices)
            assert indices.dtype in (np.uint16, np.uint32) and len(indices) % 3 == 0
            assert indices.max() < position.count
            if indices.dtype == np.uint16:
                assert position.count < 0xFFFF
            if attributes.NORMAL is not None:
                assert np.allclose(np.linalg.norm(g.accessor(attributes.NORMAL), axis=1), 1.0, atol=1e-5)
            if attributes.JOINTS_0 is not None:
                joints, weights = g.accessor(attributes.JOINTS_0), g.accessor(attributes.WEIGHTS_0)
                assert np.allclose(weights.sum(axis=1), 1.0, atol=1e-5) and (weights >= 0).all()
                assert m in skins_of_mesh
                for skin in skins_of_mesh[m]:
                    assert joints.max() < len(doc.skins[skin].joints)
                    assert len(g.accessor(doc.skins[skin].inverseBindMatrices)) == len(doc.skins[skin].joints)
            for target in primitive.targets or []:
                assert doc.accessors[target["POSITION"]].count == position.count
    for skin in doc.skins:
        assert len(set(skin.joints)) == len(skin.joints)
    for animation in doc.animations:
        for sampler in animation.samplers:
            times = g.accessor(sampler.input)
            assert doc.accessors[sampler.input].min is not None
            assert (np.diff(times) > 0).all()
            outputs = len(g.accessor(sampler.output))
            assert outputs % len(times) == 0
        for channel in animation.channels:
            assert doc.nodes[channel.target.node].matrix in (None, [])


def assert_same_instances(got: list[tuple[int, float]], want: list[tuple[int, float]], rel: float = 1e-3) -> None:
    """The same triangle counts, and areas within `rel` of each other (where the scene's area is a
    number: non-finite positions are written as 0)."""
    assert [count for count, _ in got] == [count for count, _ in want]
    for (_, area), (_, expected) in zip(got, want):
        if not np.isfinite(expected):
            continue
        assert abs(area - expected) <= rel * abs(expected) + 1e-12, (area, expected)


def sample_channel(times: np.ndarray, values: np.ndarray, interpolation: str, at: float, rotation: bool):
    """A sampler's value at time `at`: STEP holds, LINEAR interpolates (slerp for rotations)."""
    if at <= times[0]:
        return values[0]
    if at >= times[-1]:
        return values[-1]
    i = int(np.searchsorted(times, at, side="right")) - 1
    if interpolation == "STEP":
        return values[i]
    u = (at - times[i]) / (times[i + 1] - times[i])
    a, b = values[i].astype(np.float64), values[i + 1].astype(np.float64)
    if not rotation:
        return a + (b - a) * u
    dot = float(a @ b)
    if dot < 0:
        b, dot = -b, -dot
    if dot > 0.9995:
        q = a + (b - a) * u
        return q / np.linalg.norm(q)
    angle = np.arccos(dot)
    return (np.sin((1 - u) * angle) * a + np.sin(u * angle) * b) / np.sin(angle)


def animated_worlds(g: Gltf, animation: int, at: float) -> dict[int, np.ndarray]:
    """Every node's world matrix at time `at` of an animation."""
    anim = g.doc.animations[animation]
    overrides: dict[int, dict[str, np.ndarray]] = {}
    for channel in anim.channels:
        if channel.target.path == "weights":
            continue
        sampler = anim.samplers[channel.sampler]
        value = sample_channel(g.accessor(sampler.input), g.accessor(sampler.output), sampler.interpolation, at,
                               channel.target.path == "rotation")
        overrides.setdefault(channel.target.node, {})[channel.target.path] = value
    saved = {}
    for index, fields in overrides.items():
        node = g.doc.nodes[index]
        saved[index] = (node.translation, node.rotation, node.scale)
        for path, value in fields.items():
            setattr(node, path, [float(v) for v in value])
    try:
        return g.worlds()
    finally:
        for index, (t, r, s) in saved.items():
            node = g.doc.nodes[index]
            node.translation, node.rotation, node.scale = t, r, s
