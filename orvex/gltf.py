"""glTF 2.0 export of a loaded scene: `scene.export_gltf(path)` and `orvex convert`.

    orvex.load_file("shot.fbx").export_gltf("shot.glb")          # one binary file
    export_gltf(scene, "shot.gltf")                              # JSON + shot.bin
    glb = glb_bytes(scene)                                       # the same GLB in memory

The output is in metres with +Y up and +Z front: a scene loaded without
axis or unit conversion gets one root node carrying it. Meshes are
triangulated; face corners become vertices by their unique (control point,
normal, UVs, colours) tuples; one primitive per material slot. Skins,
blend shapes (morph targets), every animation stack, cameras and lights
(KHR_lights_punctual) follow. The JSON and the binary buffer are written
here with json and numpy.

What glTF cannot carry is dropped or approximated, each case listed once in
the notes `export_gltf` returns (the README lists them all).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, BinaryIO, Callable
import json
import math
import os
import re
import stat
import struct

import numpy as np

from orvex._gltf import split_mesh

__all__ = ["export_gltf", "glb_bytes", "load_for_gltf"]

FLOAT, UNSIGNED_BYTE, UNSIGNED_SHORT, UNSIGNED_INT = 5126, 5121, 5123, 5125
ARRAY_BUFFER, ELEMENT_ARRAY_BUFFER = 34962, 34963
COMPONENT_TYPES = {np.dtype("<f4"): FLOAT, np.dtype("u1"): UNSIGNED_BYTE, np.dtype("<u2"): UNSIGNED_SHORT,
                   np.dtype("<u4"): UNSIGNED_INT}
ACCESSOR_TYPES = {1: "SCALAR", 2: "VEC2", 3: "VEC3", 4: "VEC4", 16: "MAT4"}
GLB_MAGIC, GLB_JSON, GLB_BIN = 0x46546C67, 0x4E4F534A, 0x004E4942

# Cameras look down their local +X in FBX and down -Z in glTF; spot and
# directional lights shine down -Y in FBX and down -Z in glTF. An extra child
# node with these rotations (x, y, z, w) carries each camera and light.
CAMERA_ROTATION = [0.0, -math.sqrt(0.5), 0.0, math.sqrt(0.5)]
LIGHT_ROTATION = [-math.sqrt(0.5), 0.0, 0.0, math.sqrt(0.5)]
LIGHT_TYPES = {0: "point", 1: "directional", 2: "spot"}

# Images glTF itself can hold, by their first bytes.
IMAGE_SIGNATURES = ((b"\x89PNG\r\n\x1a\n", "image/png", ".png"), (b"\xff\xd8\xff", "image/jpeg", ".jpg"))
MAX_IMAGE_BYTES = 512 << 20
# Samples per animation stack at most: a stack spanning days of frames is
# sampled more sparsely (its keys are still exact).
MAX_SAMPLES = 100_000


# ---------------------------------------------------------------------------
# The binary buffer and accessors


class Buffer:
    """The one binary buffer: views appended 4-byte aligned, kept as a list of arrays (no joining)."""

    def __init__(self) -> None:
        self.parts: list[np.ndarray] = []
        self.length = 0
        self.views: list[dict] = []

    def add(self, data: np.ndarray | bytes, target: int | None = None) -> int:
        raw = np.frombuffer(data, np.uint8) if isinstance(data, bytes) else \
            np.ascontiguousarray(data).reshape(-1).view(np.uint8)
        pad = -self.length % 4
        if pad:
            self.parts.append(np.zeros(pad, np.uint8))
            self.length += pad
        view: dict[str, Any] = {"buffer": 0, "byteOffset": self.length, "byteLength": int(raw.nbytes)}
        if target is not None:
            view["target"] = target
        self.parts.append(raw)
        self.length += raw.nbytes
        self.views.append(view)
        return len(self.views) - 1

    def padded_length(self) -> int:
        return self.length + (-self.length % 4)

    def write(self, out: BinaryIO) -> None:
        for part in self.parts:
            out.write(memoryview(part))
        out.write(b"\0" * (-self.length % 4))


@dataclass
class Document:
    """The glTF JSON being built, its buffer and the notes about what it could not carry."""

    buffer: Buffer = field(default_factory=Buffer)
    json: dict[str, list] = field(default_factory=lambda: {
        key: [] for key in ("nodes", "meshes", "materials", "textures", "images", "samplers", "skins",
                            "animations", "cameras", "accessors")})
    lights: list[dict] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)

    def add(self, kind: str, item: dict) -> int:
        self.json[kind].append(item)
        return len(self.json[kind]) - 1

    def note(self, text: str) -> None:
        if text not in self.notes:
            self.notes.append(text)

    def accessor(self, array: np.ndarray, target: int | None = None, bounds: bool | tuple = False,
                 normalized: bool = False) -> int:
        """One accessor over its own buffer view; `array` is (n,) or (n, k) in its final dtype.
        `bounds`: True to compute min and max, or (min, max) already known."""
        width = 1 if array.ndim == 1 else array.shape[1]
        item: dict[str, Any] = {
            "bufferView": self.buffer.add(array, target),
            "componentType": COMPONENT_TYPES[array.dtype],
            "count": int(array.shape[0]),
            "type": ACCESSOR_TYPES[width],
        }
        if normalized:
            item["normalized"] = True
        if isinstance(bounds, tuple):
            if len(array):
                item["min"], item["max"] = [float(v) for v in bounds[0]], [float(v) for v in bounds[1]]
        elif bounds and len(array):
            rows = array.reshape(len(array), -1)  # column by column: reducing along rows is slow
            item["min"] = [float(rows[:, j].min()) for j in range(rows.shape[1])]
            item["max"] = [float(rows[:, j].max()) for j in range(rows.shape[1])]
        return self.add("accessors", item)


# ---------------------------------------------------------------------------
# Small matrix and value helpers


def column_major(matrix: np.ndarray) -> list[float]:
    return [float(x) for x in np.asarray(matrix, np.float64).T.ravel()]


def quat_matrix(q) -> np.ndarray:
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def trs_matrix(t, q, s) -> np.ndarray:
    m = np.eye(4)
    m[:3, :3] = quat_matrix(q) * np.asarray(s, np.float64)[None, :]
    m[:3, 3] = t
    return m


def matrix_quat(r: np.ndarray) -> list[float]:
    """The unit quaternion (x, y, z, w) of a rotation matrix."""
    trace = r[0, 0] + r[1, 1] + r[2, 2]
    if trace > 0:
        s = 2.0 * math.sqrt(trace + 1.0)
        q = [(r[2, 1] - r[1, 2]) / s, (r[0, 2] - r[2, 0]) / s, (r[1, 0] - r[0, 1]) / s, 0.25 * s]
    else:
        i = int(np.argmax([r[0, 0], r[1, 1], r[2, 2]]))
        j, k = (i + 1) % 3, (i + 2) % 3
        s = 2.0 * math.sqrt(max(1.0 + r[i, i] - r[j, j] - r[k, k], 1e-300))
        q = [0.0, 0.0, 0.0, (r[k, j] - r[j, k]) / s]
        q[i] = 0.25 * s
        q[j] = (r[j, i] + r[i, j]) / s
        q[k] = (r[k, i] + r[i, k]) / s
    norm = math.sqrt(sum(v * v for v in q)) or 1.0
    return [v / norm for v in q]


def trs_item(matrix: np.ndarray) -> dict[str, Any] | None:
    """TRS fields of a matrix without shear, or None when it has shear (or is not finite)."""
    if not np.isfinite(matrix).all():
        return None
    scale = np.linalg.norm(matrix[:3, :3], axis=0)
    if (scale < 1e-30).any():
        return None
    if np.linalg.det(matrix[:3, :3]) < 0:
        scale[0] = -scale[0]
    rotation = matrix[:3, :3] / scale[None, :]
    if not np.allclose(rotation.T @ rotation, np.eye(3), atol=1e-6):
        return None
    item: dict[str, Any] = {}
    if matrix[:3, 3].any():
        item["translation"] = [float(v) for v in matrix[:3, 3]]
    if not np.allclose(rotation, np.eye(3), rtol=0, atol=1e-15):
        item["rotation"] = matrix_quat(rotation)
    if not np.allclose(scale, 1.0, rtol=0, atol=1e-15):
        item["scale"] = [float(v) for v in scale]
    return item


def partial_inheritance(nodes: list, animated: set[int]) -> set[int]:
    """Nodes that do not inherit their parent's transform fully (FBX InheritType other than
    1) and move under an animation: below an animated node, or animated themselves."""
    moving: set[int] = set()
    out: set[int] = set()
    for node in nodes:  # parents come before their children
        parent = node.parent
        if parent is None:
            continue
        if node.typed_id in animated or parent.typed_id in moving:
            moving.add(node.typed_id)
            prop = node.properties.get("InheritType")
            if (prop.value_int if prop is not None else 0) != 1 and parent.parent is not None:
                out.add(node.typed_id)
    return out


def decompose(matrices: np.ndarray, approximate: bool = False) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
    """(translations, unit quaternions x y z w, scales) of (T, 4, 4) matrices; None when one is
    not finite, or has shear (unless `approximate`: then the nearest rotation and its scales).
    Consecutive quaternions keep to one hemisphere."""
    if not np.isfinite(matrices).all():
        return None
    a = matrices[:, :3, :3]
    scale = np.linalg.norm(a, axis=1)
    if (scale < 1e-30).any():
        return None
    flip = np.linalg.det(a) < 0
    scale[flip, 0] *= -1
    r = a / scale[:, None, :]
    sheared = ~np.isclose(np.einsum("tji,tjk->tik", r, r), np.eye(3), rtol=0, atol=1e-5).all(axis=(1, 2))
    if sheared.any():
        if not approximate:
            return None
        # The nearest rotation (polar decomposition) and the scale along its axes.
        u, _, vt = np.linalg.svd(a[sheared])
        nearest = u @ vt
        nearest[np.linalg.det(nearest) < 0] *= -1
        r[sheared] = nearest
        scale[sheared] = np.einsum("tji,tji->ti", nearest, a[sheared])
    m = r
    w = np.sqrt(np.maximum(0.0, 1 + m[:, 0, 0] + m[:, 1, 1] + m[:, 2, 2])) / 2
    x = np.copysign(np.sqrt(np.maximum(0.0, 1 + m[:, 0, 0] - m[:, 1, 1] - m[:, 2, 2])) / 2, m[:, 2, 1] - m[:, 1, 2])
    y = np.copysign(np.sqrt(np.maximum(0.0, 1 - m[:, 0, 0] + m[:, 1, 1] - m[:, 2, 2])) / 2, m[:, 0, 2] - m[:, 2, 0])
    z = np.copysign(np.sqrt(np.maximum(0.0, 1 - m[:, 0, 0] - m[:, 1, 1] + m[:, 2, 2])) / 2, m[:, 1, 0] - m[:, 0, 1])
    q = np.stack([x, y, z, w], axis=1)
    q /= np.linalg.norm(q, axis=1)[:, None]
    if len(q) > 1:
        turns = np.einsum("ij,ij->i", q[1:], q[:-1]) < 0
        q[1:][np.cumsum(turns) % 2 == 1] *= -1
    return matrices[:, :3, 3].copy(), q, scale


def finite(values, default=0.0) -> list[float]:
    return [float(v) if math.isfinite(v) else default for v in values]


def axis_vector(axis: str) -> np.ndarray:
    v = np.zeros(3)
    v["XYZ".index(axis[1].upper())] = -1.0 if axis[0] == "-" else 1.0
    return v


def conversion_matrix(scene) -> np.ndarray:
    """Maps the scene's world space to glTF's: +Y up, +Z front, +X to the side, metres."""
    meta = scene.metadata
    if meta.target_up_axis is not None:  # converted at load: the root node already carries the file's axes
        axes = (meta.target_up_axis, meta.target_front_axis, meta.target_coord_axis)
        metres = meta.target_unit_meters
    else:
        axes = (meta.up_axis, meta.front_axis, meta.coord_axis)
        metres = (meta.unit_scale if meta.unit_scale > 0 and math.isfinite(meta.unit_scale) else 1.0) / 100.0
    m = np.eye(4)
    try:
        source = np.stack([axis_vector(a) for a in axes], axis=1)  # columns: up, front, side
        if abs(abs(np.linalg.det(source)) - 1.0) > 1e-9:
            raise ValueError
        m[:3, :3] = np.array([[0.0, 0, 1], [1, 0, 0], [0, 1, 0]]) @ source.T
    except (ValueError, IndexError):
        pass  # axes the file does not state soundly: taken as glTF's
    m[:3, :3] *= metres
    return m


def scene_unit_meters(scene) -> float:
    return float(np.cbrt(abs(np.linalg.det(conversion_matrix(scene)[:3, :3])))) or 1.0


def prop_values(element, name: str, count: int):
    prop = element.properties.get(name)
    return None if prop is None else tuple(prop.value_real[:count])


# ---------------------------------------------------------------------------
# Meshes


@dataclass
class MeshExport:
    index: int                   # the glTF mesh
    vertex_point: np.ndarray     # control point of each glTF vertex
    morph_channels: list[str]    # channel name of each morph target


class Exporter:
    def __init__(self, scene, embed_images: bool, image_folder: Path | None) -> None:
        self.scene = scene
        self.doc = Document()
        self.embed_images = embed_images
        self.image_folder = image_folder  # where referenced images are copied when not embedded
        self.meshes: dict[int, MeshExport | None] = {}
        self.materials: dict[int, int] = {}
        self.textures: dict[int, int | None] = {}
        self.images: dict[str, int] = {}
        self.image_names: set[str] = set()
        self.node_index: dict[int, int] = {}
        self.mesh_nodes: dict[int, list[int]] = {}  # FBX mesh -> glTF nodes carrying it
        self.metres = scene_unit_meters(scene)
        file_name = scene.metadata.file_name
        self.scene_folder = Path(os.fsdecode(file_name)).parent if file_name else None

    # -- nodes ---------------------------------------------------------------

    def run(self) -> Document:
        scene, doc = self.scene, self.doc
        baked = self.bake_stacks()
        animated = {node.typed_id for stack in baked for node in stack[1].nodes}
        world = scene.world_matrices()
        nodes = list(scene.nodes)
        self.from_world = partial_inheritance(nodes, animated)
        animated |= self.from_world
        root = scene.root_node
        for node in nodes:  # glTF node i is scene.nodes[i]; extra nodes follow them
            self.node_index[node.typed_id] = len(self.node_index)
        items = []
        for node in nodes:
            item: dict[str, Any] = {"name": node.name or ("RootNode" if node.parent is None else "")}
            if node.parent is None:
                matrix = conversion_matrix(scene) @ root.local_matrix
                if not np.allclose(matrix, np.eye(4), rtol=0, atol=1e-12):
                    item["matrix"] = column_major(matrix)
            else:
                self.node_transform(item, node, world, node.typed_id in animated)
            items.append(doc.add("nodes", item))
        for node, index in zip(nodes, items):
            item = doc.json["nodes"][index]
            children = [self.node_index[c.typed_id] for c in node.children]
            self.attach(item, node, children)
            if children:
                item["children"] = children
        for stack, bake in baked:
            self.animation(stack, bake)
        return doc

    def node_transform(self, item: dict, node, world: np.ndarray, animated: bool) -> None:
        """TRS from the node's local transform, or the matrix between parent and node world
        where the file's inheritance modes make them differ (glTF always inherits fully)."""
        local = node.local_transform
        t, q, s = tuple(local.translation), tuple(local.rotation), tuple(local.scale)
        parent_world = world[node.parent.typed_id]
        if node.typed_id in self.from_world and abs(np.linalg.det(parent_world[:3, :3])) > 1e-30:
            rest = decompose(np.linalg.solve(parent_world, world[node.typed_id])[None])
            if rest is not None:
                t, q, s = (tuple(float(v) for v in part[0]) for part in rest)
        matrix = None
        if not animated and abs(np.linalg.det(parent_world[:3, :3])) > 1e-30:
            matrix = np.linalg.solve(parent_world, world[node.typed_id])
            if np.allclose(trs_matrix(t, q, s), matrix, rtol=1e-9, atol=1e-9 * max(1.0, np.abs(matrix).max())):
                matrix = None
        if matrix is not None and np.isfinite(matrix).all():
            item["matrix"] = column_major(matrix)
            self.doc.note("nodes whose scale or rotation does not inherit fully are written as matrices")
            return
        if any(v != 0.0 for v in t):
            item["translation"] = finite(t)
        if tuple(q) != (0.0, 0.0, 0.0, 1.0):
            norm = math.sqrt(sum(v * v for v in q)) or 1.0
            item["rotation"] = finite([v / norm for v in q]) if math.isfinite(norm) else [0.0, 0.0, 0.0, 1.0]
        if tuple(s) != (1.0, 1.0, 1.0):
            item["scale"] = finite(s, 1.0)

    def child(self, children: list[int], item: dict) -> int:
        index = self.doc.add("nodes", item)
        children.append(index)
        return index

    def attach(self, item: dict, node, children: list[int]) -> None:
        """The node's mesh, camera or light, on the node or on an extra child node."""
        kind = node.attrib_type.name if node.attrib_type is not None else ""
        if kind == "MESH" and node.mesh is not None:
            exported = self.mesh(node.mesh)
            if exported is None:
                return
            geometry = node.geometry_matrix
            target = item
            if not np.array_equal(geometry, np.eye(4)):
                target = {"name": f"{node.name} geometry",
                          **(trs_item(geometry) or {"matrix": column_major(geometry)})}
                index = self.child(children, target)
            else:
                index = self.node_index[node.typed_id]
            target["mesh"] = exported.index
            skin = self.skin(node, node.mesh, exported, children)
            if skin is not None:
                target["skin"] = skin
            self.mesh_nodes.setdefault(node.mesh.element_id, []).append(index)
        elif kind == "CAMERA" and node.camera is not None:
            camera = self.camera(node.camera)
            self.child(children, {"name": f"{node.name} camera", "rotation": CAMERA_ROTATION, "camera": camera})
        elif kind == "LIGHT" and node.attrib is not None:
            light = self.light(node.attrib)
            self.child(children, {"name": f"{node.name} light", "rotation": LIGHT_ROTATION,
                                  "extensions": {"KHR_lights_punctual": {"light": light}}})
        elif kind not in ("", "UNKNOWN", "EMPTY", "BONE", "MESH", "CAMERA", "LIGHT"):
            self.doc.note(f"{kind.lower().replace('_', ' ')} attributes have no glTF form and are left out")

    # -- meshes --------------------------------------------------------------

    def mesh(self, mesh) -> MeshExport | None:
        if mesh.element_id in self.meshes:
            return self.meshes[mesh.element_id]
        self.meshes[mesh.element_id] = exported = self.build_mesh(mesh)
        return exported

    def build_mesh(self, mesh) -> MeshExport | None:
        doc = self.doc
        if mesh.num_triangles == 0:
            if mesh.num_faces:
                doc.note("faces of fewer than three corners (points, lines) are left out")
            return None
        if mesh.num_faces and mesh.num_triangles * 3 < mesh.num_indices - 2 * mesh.num_faces:
            doc.note("faces of fewer than three corners (points, lines) are left out")
        # Corners into vertices, attribute rows and index buffers in one native pass.
        split = split_mesh(mesh)
        if split["repaired_attributes"]:
            doc.note("non-finite normals, UVs or colours are written as 0")
        if split["repaired_positions"]:
            doc.note("non-finite vertex positions are written as 0")
        vertex_point = split["vertex_point"]
        shared = {"POSITION": doc.accessor(split["positions"], ARRAY_BUFFER,
                                           bounds=(split["position_min"], split["position_max"]))}
        if split["normals"] is not None:
            shared["NORMAL"] = doc.accessor(split["normals"], ARRAY_BUFFER)
        for i, rows in enumerate(split["uv_sets"]):
            shared[f"TEXCOORD_{i}"] = doc.accessor(rows, ARRAY_BUFFER)
        for i, rows in enumerate(split["color_sets"]):
            shared[f"COLOR_{i}"] = doc.accessor(rows, ARRAY_BUFFER)
        if mesh.tangents is not None:
            doc.note("tangents and bitangents are left out (viewers derive them from normals and UVs)")

        materials = mesh.materials
        primitives = []
        targets, channels, weights = self.morph_targets(mesh, vertex_point, split["normals"] is not None)
        for slot, part in split["groups"]:
            if len(part) == 0:
                continue
            primitive: dict[str, Any] = {"attributes": dict(shared),
                                         "indices": doc.accessor(part, ELEMENT_ARRAY_BUFFER),
                                         "mode": 4}
            if materials:
                primitive["material"] = self.material(materials[slot], mesh)
            if targets:
                primitive["targets"] = targets
            primitives.append(primitive)
        item: dict[str, Any] = {"name": mesh.name, "primitives": primitives}
        if targets:
            item["weights"] = weights
            item["extras"] = {"targetNames": channels}
        return MeshExport(doc.add("meshes", item), vertex_point, channels)

    def morph_targets(self, mesh, vertex_point: np.ndarray, with_normals: bool):
        """One morph target per blend channel: its full-weight shape; the channel weights."""
        by_channel: dict[int, Any] = {}
        for target in mesh.blend_targets():
            best = by_channel.get(target.channel_index)
            if best is not None:
                self.doc.note("in-between blend shapes are left out (glTF morph targets are linear)")
            if best is None or abs(target.target_weight - 1.0) < abs(best.target_weight - 1.0):
                by_channel[target.channel_index] = target
        targets, names, weights = [], [], []
        num_points = len(mesh.vertices)
        for _, target in sorted(by_channel.items()):
            morph: dict[str, int] = {}
            for name, values in (("POSITION", target.offsets), ("NORMAL", target.normal_offsets)):
                if values is None or (name == "NORMAL" and not with_normals):
                    continue
                dense = np.zeros((num_points, 3), np.float32)
                keep = target.vertex_indices < num_points
                dense[target.vertex_indices[keep]] = np.nan_to_num(values[keep])
                morph[name] = self.doc.accessor(dense[vertex_point], ARRAY_BUFFER, bounds=name == "POSITION")
            if "POSITION" not in morph:
                continue
            targets.append(morph)
            names.append(target.channel)
            weight = target.weight if math.isfinite(target.weight) else 0.0
            weights.append(float(weight))
        return targets, names, weights

    def skin(self, node, mesh, exported: MeshExport, children: list[int]) -> int | None:
        influences = mesh.skin_influences(4)
        if influences is None:
            return None
        doc = self.doc
        joints: list[int] = []
        bind: list[np.ndarray] = []
        cluster_joint = np.zeros(max(len(influences.bones), 1), np.int64)
        for c, bone in enumerate(influences.bones):
            if bone is None:
                cluster_joint[c] = -1
                continue
            index = self.node_index[bone.typed_id]
            if index in joints:
                doc.note("clusters sharing a bone are merged into one joint (the first one's bind matrix)")
                cluster_joint[c] = joints.index(index)
                continue
            cluster_joint[c] = len(joints)
            joints.append(index)
            bind.append(influences.bind_matrices[c])
        # JOINTS_0 and WEIGHTS_0 hold four influences: pad narrower tables with empty ones.
        clusters = np.full((len(influences.indices), 4), -1, np.int64)
        clusters[:, :influences.indices.shape[1]] = influences.indices[:, :4]
        weights = np.zeros(clusters.shape)
        weights[:, :influences.weights.shape[1]] = influences.weights[:, :4]
        weights = np.where(clusters >= 0, weights, 0.0)
        joint_of = np.where(clusters >= 0, cluster_joint[np.maximum(clusters, 0)], -1)
        weights = np.where(joint_of >= 0, np.nan_to_num(weights, nan=0.0, posinf=0.0, neginf=0.0).clip(0), 0.0)
        total = weights.sum(axis=1)
        loose = total <= 0
        if loose.any():
            # Control points no cluster moves stay with the mesh's node: it joins the skin.
            doc.note("control points no skin cluster weighs follow the mesh's node")
            joint_of[loose, 0] = len(joints)
            weights[loose, 0] = 1.0
            total[loose] = 1.0
            joints.append(self.node_index[node.typed_id])
            bind.append(node.geometry_matrix)
        weights = weights / total[:, None]
        joint_of = np.maximum(joint_of, 0)
        if not joints:
            return None
        joint_type = np.dtype("u1") if len(joints) <= 256 else np.dtype("<u2")
        vertex_joints = joint_of.astype(joint_type)[exported.vertex_point]
        vertex_weights = weights.astype(np.float32)[exported.vertex_point]
        ibm = np.stack([np.asarray(m, np.float64).T for m in bind]).astype(np.float32).reshape(-1, 16)
        skin = {"joints": joints, "inverseBindMatrices": doc.accessor(ibm), "name": mesh.name}
        # The skin attributes live on the mesh; a mesh skinned once is the usual case.
        mesh_json = doc.json["meshes"][exported.index]
        attributes = mesh_json["primitives"][0]["attributes"]
        if "JOINTS_0" not in attributes:
            joints_accessor = doc.accessor(vertex_joints, ARRAY_BUFFER)
            weights_accessor = doc.accessor(vertex_weights, ARRAY_BUFFER)
            for primitive in mesh_json["primitives"]:
                primitive["attributes"]["JOINTS_0"] = joints_accessor
                primitive["attributes"]["WEIGHTS_0"] = weights_accessor
        return doc.add("skins", skin)

    # -- materials and images -------------------------------------------------

    def material(self, material, mesh) -> int:
        key = material.element_id
        if key in self.materials:
            return self.materials[key]
        uv_names = [name for name, _ in mesh.uv_sets]
        base = getattr(material, "base_color", None)
        if base is None:
            diffuse = getattr(material, "diffuse_color", None) or prop_values(material, "DiffuseColor", 3)
            base = (*(diffuse or (0.8, 0.8, 0.8)), 1.0)
        opacity = getattr(material, "opacity", None)
        base = [min(max(v, 0.0), 1.0) for v in finite(base, 1.0)]
        if len(base) == 3:
            base.append(1.0)
        if opacity is not None and math.isfinite(opacity):
            base[3] = min(max(float(opacity), 0.0), 1.0)
        pbr: dict[str, Any] = {"baseColorFactor": base}
        for key_name, attr, default in (("metallicFactor", "metallic", 0.0), ("roughnessFactor", "roughness", 0.5)):
            value = getattr(material, attr, None)
            pbr[key_name] = min(max(float(value), 0.0), 1.0) if value is not None and math.isfinite(value) else default
        item: dict[str, Any] = {"name": material.name, "pbrMetallicRoughness": pbr}
        texture = self.texture_ref(getattr(material, "base_color_texture", None), uv_names)
        if texture:
            pbr["baseColorTexture"] = texture
        texture = self.texture_ref(getattr(material, "normal_texture", None), uv_names)
        if texture:
            item["normalTexture"] = texture
        emission = getattr(material, "emission_color", None)
        if emission is not None:
            emissive = [min(max(v, 0.0), 1.0) for v in finite(tuple(emission)[:3])]
            if any(emissive):
                item["emissiveFactor"] = emissive
        texture = self.texture_ref(getattr(material, "emission_texture", None), uv_names)
        if texture:
            item["emissiveTexture"] = texture
            item.setdefault("emissiveFactor", [1.0, 1.0, 1.0])
        if base[3] < 1.0:
            item["alphaMode"] = "BLEND"
        index = self.doc.add("materials", item)
        self.materials[key] = index
        return index

    def texture_ref(self, texture, uv_names: list[str]) -> dict | None:
        if texture is None:
            return None
        if texture.element_id not in self.textures:
            image = self.image(texture)
            self.textures[texture.element_id] = None if image is None else \
                self.doc.add("textures", {"source": image, "name": texture.name})
        index = self.textures[texture.element_id]
        if index is None:
            return None
        ref: dict[str, Any] = {"index": index}
        uv_set = getattr(texture, "uv_set", "") or ""
        if uv_set in uv_names and uv_names.index(uv_set) > 0:
            ref["texCoord"] = uv_names.index(uv_set)
        return ref

    def image(self, texture) -> int | None:
        """The texture's image: its embedded bytes, else the file it names (if PNG or JPEG)."""
        data = getattr(texture, "content", None)
        source = ""
        if not data:
            data, source = self.read_image_file(texture)
        if not data:
            self.doc.note("textures whose image is neither embedded nor found are left out")
            return None
        data = bytes(data)
        kind = next(((mime, ext) for magic, mime, ext in IMAGE_SIGNATURES if data.startswith(magic)), None)
        if kind is None:
            self.doc.note("images other than PNG and JPEG are left out (glTF holds only those)")
            return None
        mime, ext = kind
        key = source or f"embedded:{texture.element_id}"
        if key in self.images:
            return self.images[key]
        stored = source or os.fsdecode(getattr(texture, "relative_filename", "") or texture.name)
        name = os.path.basename(stored.replace("\\", "/"))  # Windows folders too
        item: dict[str, Any] = {"name": name}
        if self.embed_images or self.image_folder is None:
            item["bufferView"] = self.doc.buffer.add(data)
            item["mimeType"] = mime
        else:
            item["uri"] = self.write_image(name, ext, data)
        index = self.doc.add("images", item)
        self.images[key] = index
        return index

    def read_image_file(self, texture) -> tuple[bytes | None, str]:
        candidates = []
        absolute = getattr(texture, "absolute_filename", "") or ""
        relative = getattr(texture, "relative_filename", "") or ""
        if absolute:
            candidates.append(os.fsdecode(absolute))
        if relative and self.scene_folder is not None:
            candidates.append(str(self.scene_folder / os.fsdecode(relative).replace("\\", "/")))
        for candidate in candidates:
            try:
                if os.path.isfile(candidate) and os.path.getsize(candidate) <= MAX_IMAGE_BYTES:
                    with open(candidate, "rb") as f:
                        return f.read(), os.path.realpath(candidate)
            except (OSError, ValueError):
                continue
        return None, ""

    def write_image(self, name: str, ext: str, data: bytes) -> str:
        """Writes an image beside the output under a safe, unused name; returns its URI."""
        assert self.image_folder is not None
        stem = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.splitext(name)[0]).lstrip(".") or "image"
        candidate, n = stem + ext, 1
        while candidate in self.image_names or (self.image_folder / candidate).exists():
            n += 1
            candidate = f"{stem}_{n}{ext}"
        self.image_names.add(candidate)
        (self.image_folder / candidate).write_bytes(data)
        return candidate

    # -- cameras and lights -----------------------------------------------------

    def camera(self, camera) -> int:
        near = camera.near_plane * self.metres
        far = camera.far_plane * self.metres
        if not (math.isfinite(near) and near > 0):
            near = 0.01
        if not (math.isfinite(far) and far > near):
            far = near * 1e4
        if camera.projection_mode == 1:
            size = [v * self.metres / 2 for v in finite(tuple(camera.orthographic_size), 1.0)]
            item = {"type": "orthographic", "orthographic": {
                "xmag": size[0] or 1.0, "ymag": size[1] or 1.0, "znear": near, "zfar": far}}
        else:
            fov_x, fov_y = (math.radians(v) for v in finite(tuple(camera.field_of_view_deg), 45.0))
            if not 0 < fov_y < math.pi:
                fov_y = math.radians(45.0)
            perspective: dict[str, float] = {"yfov": fov_y, "znear": near, "zfar": far}
            if 0 < fov_x < math.pi:
                perspective["aspectRatio"] = math.tan(fov_x / 2) / math.tan(fov_y / 2)
            item = {"type": "perspective", "perspective": perspective}
        item["name"] = camera.name
        return self.doc.add("cameras", item)

    def light(self, light) -> int:
        kind = getattr(light, "light_type", None)
        if kind is None:
            kind = int((prop_values(light, "LightType", 1) or (0,))[0])
        if kind not in LIGHT_TYPES:
            self.doc.note("area and volume lights are written as point lights")
        color = getattr(light, "color", None) or prop_values(light, "Color", 3) or (1.0, 1.0, 1.0)
        intensity = getattr(light, "intensity", None)
        if intensity is None:
            intensity = (prop_values(light, "Intensity", 1) or (100.0,))[0] / 100.0
        item: dict[str, Any] = {"name": light.name, "type": LIGHT_TYPES.get(kind, "point"),
                                "color": [min(max(v, 0.0), 1.0) for v in finite(tuple(color)[:3], 1.0)],
                                "intensity": max(float(intensity), 0.0) if math.isfinite(intensity) else 1.0}
        if item["type"] == "spot":
            inner = getattr(light, "inner_angle", None)
            outer = getattr(light, "outer_angle", None)
            if outer is None:
                outer = (prop_values(light, "OuterAngle", 1) or prop_values(light, "Cone angle", 1) or (45.0,))[0]
            if inner is None:
                inner = (prop_values(light, "InnerAngle", 1) or prop_values(light, "HotSpot", 1) or (0.0,))[0]
            outer_rad = min(max(math.radians(outer) / 2, 1e-4), math.pi / 2) if math.isfinite(outer) else math.pi / 4
            inner_rad = min(max(math.radians(inner) / 2, 0.0), outer_rad * 0.999) if math.isfinite(inner) else 0.0
            item["spot"] = {"innerConeAngle": inner_rad, "outerConeAngle": outer_rad}
        self.doc.lights.append(item)
        return len(self.doc.lights) - 1

    # -- animation ---------------------------------------------------------------

    def bake_stacks(self) -> list:
        rate = self.scene.metadata.frame_rate
        if not (math.isfinite(rate) and rate > 0):
            rate = 30.0
        out = []
        for stack in self.scene.anim_stacks:
            span = stack.time_end - stack.time_begin
            stack_rate = rate
            if math.isfinite(span) and span * rate > MAX_SAMPLES:
                stack_rate = MAX_SAMPLES / span
                self.doc.note(f"animations longer than {MAX_SAMPLES} frames are sampled more sparsely "
                              "(their keys stay exact)")
            out.append((stack, self.scene.bake_anim(stack, sample_rate=stack_rate)))
        return out

    def animation(self, stack, baked) -> None:
        from orvex.animation.baked import STEP_BEGIN

        doc = self.doc
        start = stack.time_begin if math.isfinite(stack.time_begin) else 0.0
        samplers: list[dict] = []
        channels: list[dict] = []
        inputs: dict[bytes, int] = {}

        def add_channel(node_index: int, path: str, times: np.ndarray, values: np.ndarray, interpolation: str):
            times32 = (times - start).astype(np.float32)
            key = times32.tobytes()
            if key not in inputs:
                inputs[key] = doc.accessor(times32, bounds=True)
            samplers.append({"input": inputs[key], "interpolation": interpolation,
                             "output": doc.accessor(np.ascontiguousarray(values, np.float32))})
            channels.append({"sampler": len(samplers) - 1, "target": {"node": node_index, "path": path}})

        times = np.unique(np.concatenate([np.zeros(0)] + [keys["time"] for node in baked.nodes for keys in (
            node.translation_keys, node.rotation_keys, node.scale_keys)]))
        derived = self.world_locals(stack, times) if len(times) else {}
        for typed_id, (t, q, s) in derived.items():
            for path, values in (("translation", t), ("rotation", q), ("scale", s)):
                add_channel(self.node_index[typed_id], path, times, values, "LINEAR")
        for node in baked.nodes:
            index = self.node_index.get(node.typed_id)
            if index is None or node.typed_id in derived:
                continue
            for path, keys, fields in (("translation", node.translation_keys, "xyz"),
                                       ("rotation", node.rotation_keys, "xyzw"),
                                       ("scale", node.scale_keys, "xyz")):
                if len(keys) == 0:
                    continue
                times, values, interpolation = sampler_keys(keys, fields, STEP_BEGIN)
                if path == "rotation":
                    values /= np.maximum(np.linalg.norm(values, axis=1), 1e-30)[:, None]
                add_channel(index, path, times, values, interpolation)
        self.morph_animation(baked, add_channel)
        if channels:
            doc.add("animations", {"name": stack.name, "samplers": samplers, "channels": channels})

    def world_locals(self, stack, times: np.ndarray) -> dict[int, tuple]:
        """Local TRS over time of the nodes whose inheritance is partial, taken from their
        parents' and their own world matrices (glTF inherits fully)."""
        nodes = [n for n in self.scene.nodes if n.typed_id in self.from_world]
        if not nodes:
            return {}
        ids = np.array([n.typed_id for n in nodes])
        parents = np.array([n.parent.typed_id for n in nodes])
        locals_ = np.empty((len(times), len(nodes), 4, 4))
        chunk = max(1, (1 << 22) // (16 * len(self.scene.nodes)))  # bounded memory: 32 MB of matrices
        for start in range(0, len(times), chunk):
            worlds = stack.world_matrices(times[start:start + chunk])
            parent_worlds = worlds[:, parents]
            singular = np.abs(np.linalg.det(parent_worlds[..., :3, :3])) < 1e-30
            parent_worlds[singular] = np.eye(4)
            locals_[start:start + chunk] = np.linalg.solve(parent_worlds, worlds[:, ids])
        out = {}
        for i, node in enumerate(nodes):
            parts = decompose(locals_[:, i])
            if parts is None:
                self.doc.note("nodes that partial inheritance shears under non-uniform scale take the "
                              "nearest unsheared transform")
                parts = decompose(locals_[:, i], approximate=True)
            if parts is not None:
                out[node.typed_id] = parts
        return out

    def morph_animation(self, baked, add_channel) -> None:
        """Morph weights of every mesh whose blend channels the stack animates, on one time grid."""
        curves = {prop.element_name: prop.keys for prop in baked.props if prop.prop_name == "DeformPercent"}
        if not curves:
            return
        for mesh_id, exported in self.meshes.items():
            if exported is None or not exported.morph_channels:
                continue
            animated = [curves.get(name) for name in exported.morph_channels]
            if all(keys is None for keys in animated):
                continue
            mesh_json = self.doc.json["meshes"][exported.index]
            times = np.unique(np.concatenate([k["time"] for k in animated if k is not None]))
            values = np.empty((len(times), len(animated)))
            for i, keys in enumerate(animated):
                if keys is None:
                    values[:, i] = mesh_json["weights"][i]
                else:
                    order = np.argsort(keys["time"], kind="stable")
                    values[:, i] = np.interp(times, keys["time"][order], keys["value"]["x"][order] / 100.0)
            for node_index in self.mesh_nodes.get(mesh_id, []):
                add_channel(node_index, "weights", times, values.reshape(-1), "LINEAR")


def sampler_keys(keys: np.ndarray, fields: str, step_begin: int):
    """Key times and values of one baked channel, and its interpolation.

    A jump in the baked keys is two keys at one time (the value reached, then
    the value after). When every span between keys holds its value, the
    channel is STEP with the values after each jump; otherwise LINEAR, the key
    before each jump moved a little earlier (glTF times strictly increase).
    """
    times = keys["time"].astype(np.float64)
    values = np.stack([keys["value"][c] for c in fields], axis=1).astype(np.float64)
    values = np.nan_to_num(values, nan=0.0, posinf=0.0, neginf=0.0)
    begin = (keys["flags"] & step_begin) != 0
    if begin.any():
        kept = np.flatnonzero(~begin)
        before = values[kept].copy()  # the value reached just before each kept key
        jump_at = np.flatnonzero(begin)
        owner = np.searchsorted(kept, jump_at)  # the kept key at each jump's time
        valid = owner < len(kept)
        before[owner[valid]] = values[jump_at[valid]]
        tolerance = 1e-6 * max(1.0, float(np.abs(values).max(initial=0.0)))
        if len(kept) and np.allclose(before[1:], values[kept[:-1]], rtol=0, atol=tolerance):
            return times[kept], values[kept], "STEP"
        gap = np.diff(times, prepend=times[0] - 1.0)
        shifted = times.copy()
        shifted[begin] -= np.minimum(1e-3, np.where(gap[begin] > 0, gap[begin], 1.0) / 2)
        times = shifted
    # float32 times must still increase strictly: keep only keys past every earlier one.
    times32 = times.astype(np.float32)
    keep = np.ones(len(times), bool)
    keep[1:] = times32[1:] > np.maximum.accumulate(times32)[:-1]
    return times[keep], values[keep], "LINEAR"


# ---------------------------------------------------------------------------
# Writing


def build(scene, embed_images: bool = True, image_folder: Path | None = None) -> Document:
    return Exporter(scene, embed_images, image_folder).run()


def gltf_json(doc: Document, uri: str | None) -> dict:
    root_nodes = [0] if doc.json["nodes"] else []
    out: dict[str, Any] = {"asset": {"version": "2.0", "generator": "orvex"}, "scene": 0,
                           "scenes": [{"nodes": root_nodes}]}
    for key, items in doc.json.items():
        if items:
            out[key] = items
    if doc.buffer.length:
        out["bufferViews"] = doc.buffer.views
        buffer: dict[str, Any] = {"byteLength": doc.buffer.padded_length()}
        if uri is not None:
            buffer["uri"] = uri
        out["buffers"] = [buffer]
    if doc.lights:
        out["extensionsUsed"] = ["KHR_lights_punctual"]
        out["extensions"] = {"KHR_lights_punctual": {"lights": doc.lights}}
    return out


def json_bytes(value: dict) -> bytes:
    return json.dumps(value, separators=(",", ":"), allow_nan=False).encode()


def write_glb(doc: Document, out: BinaryIO) -> None:
    text = json_bytes(gltf_json(doc, None))
    text += b" " * (-len(text) % 4)
    binary = doc.buffer.padded_length()
    total = 12 + 8 + len(text) + (8 + binary if doc.buffer.length else 0)
    out.write(struct.pack("<III", GLB_MAGIC, 2, total))
    out.write(struct.pack("<II", len(text), GLB_JSON))
    out.write(text)
    if doc.buffer.length:
        out.write(struct.pack("<II", binary, GLB_BIN))
        doc.buffer.write(out)


def glb_bytes(scene, embed_images: bool = True) -> bytes:
    """The scene as a GLB in memory (images embedded)."""
    import io

    out = io.BytesIO()
    write_glb(build(scene, embed_images=True), out)
    return out.getvalue()


def write_over(path: Path, write: Callable[[BinaryIO], None]) -> None:
    """Writes the file at `path` through `write`. An existing file is written
    over in place and then cut to the new length: its pages and disk blocks
    are reused, where emptying it first would free them all and take new ones
    (for a large file, as long as the writing itself)."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o666)
    with open(fd, "wb") as out:
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
        try:
            write(out)
        finally:
            if regular:  # also after a failure: no old bytes stay past the new ones
                out.truncate()


def export_gltf(scene, path, embed_images: bool = False) -> list[str]:
    """Writes the scene as glTF 2.0: binary `.glb`, or `.gltf` JSON with a `.bin` beside it.

    Images come from embedded texture content or the files textures name;
    with `embed_images` they go into the binary buffer, otherwise they are
    copied beside the output under sanitised names. Returns notes on what
    glTF could not carry.
    """
    path = Path(os.fsdecode(path))
    suffix = path.suffix.lower()
    if suffix not in (".glb", ".gltf"):
        raise ValueError(f"{path}: the output must end in .glb or .gltf")
    folder = path.parent if str(path.parent) else Path(".")
    doc = build(scene, embed_images=embed_images, image_folder=folder)
    if suffix == ".glb":
        write_over(path, lambda out: write_glb(doc, out))
    else:
        bin_name = path.stem + ".bin"
        write_over(folder / bin_name, doc.buffer.write)
        text = json_bytes(gltf_json(doc, bin_name if doc.buffer.length else None))
        write_over(path, lambda out: out.write(text))
    return list(doc.notes)


def load_for_gltf(path):
    """Loads an FBX file converted to glTF's axes and unit (+Y up, +Z front, metres)."""
    import orvex

    return orvex.load_file(path, up_axis="+Y", front_axis="+Z", unit_meters=1.0)
