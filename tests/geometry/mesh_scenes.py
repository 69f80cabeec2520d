"""Small mesh documents for the geometry tests, written with orvex.fbx.writer."""

from __future__ import annotations

import numpy as np

from orvex.fbx.writer import Node
from scene.fbx_scenes import Doc, model


def polygon_vertex_index(faces: list[list[int]]) -> np.ndarray:
    """PolygonVertexIndex of `faces`: the last corner of each face stored as ~index."""
    out = []
    for face in faces:
        out += list(face[:-1]) + [~face[-1]]
    return np.asarray(out, dtype=np.int32)


def layer(kind: str, data_name: str, data, mapping: str, reference: str = "Direct", index=None,
          name: str = "", index_name: str | None = None) -> Node:
    """A LayerElement<kind> with its data (and index) arrays."""
    children = [Node("Version", [101]), Node("Name", [name]), Node("MappingInformationType", [mapping]),
                Node("ReferenceInformationType", [reference]), Node(data_name, [np.asarray(data).ravel()])]
    if index is not None:
        children.append(Node(index_name or f"{data_name}Index", [np.asarray(index, dtype=np.int32)]))
    return Node(f"LayerElement{kind}", [0], children)


def mesh_doc(vertices, faces=None, layers=(), materials: int = 0, pvi=None, extra=(), version: int = 7500) -> Doc:
    """One mesh node 'm' with geometry from `vertices` and `faces` (or a raw
    PolygonVertexIndex `pvi`), the given layer elements and `materials` materials."""
    doc = Doc(version=version)
    pvi = polygon_vertex_index(faces) if pvi is None else np.asarray(pvi, dtype=np.int32)
    geometry = doc.add("Geometry", "m", "Mesh", children=[
        Node("Vertices", [np.asarray(vertices, dtype=np.float64).ravel()]),
        Node("PolygonVertexIndex", [pvi]),
        *extra,
        Node("GeometryVersion", [124]),
        *layers,
    ])
    node = model(doc, "m", sub="Mesh")
    doc.connect(geometry, node)
    for i in range(materials):
        doc.connect(doc.add("Material", f"mat{i}", ""), node)
    return doc
