"""Draws every mesh of an FBX file in world space with matplotlib (the README's picture).

    python examples/render_mesh.py ../shared/fbx/maya_node_attribute_zoo_7500_binary.fbx docs/images/meshes.png

Each mesh instance is placed by its node's world matrix times its geometry
matrix, triangulated with `mesh.triangles()` and shaded by the angle of each
triangle to a fixed light. Needs matplotlib (`pip install orvex[plot]`).
"""

from __future__ import annotations

import sys

import numpy as np

import orvex


def world_triangles(scene: orvex.Scene) -> np.ndarray:
    """(T, 3, 3): every triangle of every mesh instance, corners in world space."""
    parts = []
    for mesh in scene.meshes:
        corners = mesh.vertex_indices[mesh.triangles()]  # (T, 3) control-point indices
        for node in mesh.instances:
            to_world = node.world_matrix @ node.geometry_matrix
            points = mesh.vertices @ to_world[:3, :3].T + to_world[:3, 3]
            parts.append(points[corners])
    return np.concatenate(parts) if parts else np.zeros((0, 3, 3))


def render(path: str, out: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    with orvex.load_file(path, up_axis="+Z", front_axis="-Y") as scene:  # matplotlib's 3D axes are Z-up
        triangles = world_triangles(scene)
    normals = np.cross(triangles[:, 1] - triangles[:, 0], triangles[:, 2] - triangles[:, 0])
    lengths = np.linalg.norm(normals, axis=1, keepdims=True)
    normals = np.divide(normals, lengths, out=np.zeros_like(normals), where=lengths > 0)
    light = np.array([0.4, -0.6, 0.7]) / np.linalg.norm([0.4, -0.6, 0.7])
    shade = 0.35 + 0.65 * np.abs(normals @ light)
    colors = np.column_stack([0.30 * shade, 0.55 * shade, 0.85 * shade, np.ones_like(shade)])

    figure = plt.figure(figsize=(6, 5), dpi=110)
    axes = figure.add_subplot(projection="3d")
    axes.add_collection3d(Poly3DCollection(triangles, facecolors=colors, edgecolors=(0, 0, 0, 0.15), linewidths=0.3))
    points = triangles.reshape(-1, 3)
    low, high = points.min(axis=0), points.max(axis=0)
    centre, radius = (low + high) / 2, (high - low).max() / 2
    for setter, c in zip((axes.set_xlim, axes.set_ylim, axes.set_zlim), centre):
        setter(c - radius, c + radius)
    axes.set_box_aspect((1, 1, 1))
    axes.set_title(f"{path.rsplit('/', 1)[-1]}: {len(triangles)} triangles in world space", fontsize=9)
    figure.tight_layout()
    figure.savefig(out)
    print(f"wrote {out}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: render_mesh.py FILE.fbx OUT.png")
    render(sys.argv[1], sys.argv[2])
