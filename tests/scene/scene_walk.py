"""Walking a loaded scene through the Python API only, for the scene tests.

`reachable(scene)` hands out one of each kind of object a user can reach;
`python_dump(scene)` reads a scene into the shape of the corpus reference
files (../shared/fbx/expected/NAME.json).
"""

from __future__ import annotations

from collections import Counter
from pathlib import Path

from orvex._scene import ELEMENT_LISTS
from orvex.core.vectra import QuatProperty, Vec2Property, Vec3Property, Vec4Property

VECTORS = (Vec2Property, Vec3Property, Vec4Property, QuatProperty)

# The shared corpus (tests/conftest.py's SHARED_FBX; `conftest` names more than one module).
CORPUS_DIR = Path(__file__).resolve().parents[2].parent / "shared" / "fbx"
CORPUS = sorted(p.stem for p in CORPUS_DIR.glob("*.fbx")) if CORPUS_DIR.is_dir() else []


def reachable(scene, per_list: int = 3):
    """Objects reachable from `scene`: up to `per_list` items of every list, and
    what hangs off them (properties, transforms, layers, curves, keys, ...)."""
    seen = []

    def add(obj):
        seen.append(obj)
        return obj

    add(scene.root_node)
    if scene.anim is not None:
        add(scene.anim)
    for name in ELEMENT_LISTS + ("elements", "texture_files"):
        items = add(getattr(scene, name))
        for item in list(items)[:per_list]:
            add(item)
            if hasattr(item, "properties"):
                props = add(item.properties)
                for prop in list(props.values())[:2]:
                    add(prop)
            if name == "nodes":
                add(item.local_transform)
                add(item.children)
                if item.attrib is not None:
                    add(item.attrib)
            elif name == "anim_stacks":
                add(item.layers)
                add(item.anim)
            elif name == "anim_layers":
                for prop in list(add(item.anim_props))[:per_list]:
                    add(prop)
                    add(prop.anim_value)
                    for curve in prop.curves:
                        if curve is not None:
                            keys = add(add(curve).keyframes)
                            if len(keys):
                                add(keys[0])
            elif name == "skin_deformers":
                add(item.clusters)
            elif name == "skin_clusters" and item.bone_node is not None:
                add(item.bone_node)
    return seen


def _vec(v) -> list:
    return [float(x) for x in v]


def _names(items) -> list:
    return [x.name for x in items]


def _key(k) -> list:
    return [k.time, k.value, int(k.interpolation), *k.left, *k.right]


def python_dump(scene) -> dict:
    """The scene in the reference files' shape, read attribute by attribute."""
    types = scene.elements

    def common(e) -> dict:
        return {"name": e.name, "element_type": int(types[e.element_id].element_type)}

    def kind(name, *fields, **readers) -> list:
        out = []
        for e in getattr(scene, name):
            row = common(e)
            for f in fields:
                value = getattr(e, f)
                row[f] = _vec(value) if isinstance(value, VECTORS) else value
            for f, read in readers.items():
                row[f] = read(e)
            out.append(row)
        return out

    def curves(prop):
        return [None if c is None else [_key(k) for k in c.keyframes] for c in prop.curves]

    meta = scene.metadata
    return {
        "fbx_version": meta.version,
        "ascii": meta.ascii,
        "element_counts": {str(int(t)): n for t, n in Counter(e.element_type for e in scene.elements).items()},
        "cameras": kind("cameras", "projection_mode", "resolution_is_pixels", "resolution", "field_of_view_deg",
                        "field_of_view_tan", "orthographic_extent", "orthographic_size", "projection_plane",
                        "aspect_ratio", "near_plane", "far_plane", "aspect_mode", "aperture_mode", "gate_fit",
                        "aperture_format", "focal_length_mm", "film_size_inch", "aperture_size_inch",
                        "squeeze_ratio", instances=lambda c: _names(c.instances)),
        **{name: kind(name) for name in ("stereo_cameras", "camera_switchers", "blend_shapes", "cache_deformers",
                                         "shaders", "audio_layers", "nurbs_trim_boundaries", "characters")},
        "anim_stacks": kind("anim_stacks", "time_begin", "time_end", layers=lambda s: _names(s.layers)),
        "anim_layers": kind("anim_layers", anim_props=lambda layer: [
            {"element": p.element.name, "prop": p.prop_name, "curves": curves(p)} for p in layer.anim_props]),
        "skin_deformers": kind("skin_deformers", clusters=lambda d: _names(d.clusters)),
        "skin_clusters": kind("skin_clusters", "num_weights",
                              bone_node=lambda c: c.bone_node.name if c.bone_node is not None else None),
        "videos": kind("videos", "filename", "absolute_filename", "relative_filename"),
        "texture_files": [{"filename": t.filename, "absolute_filename": t.absolute_filename,
                           "relative_filename": t.relative_filename} for t in scene.texture_files],
        "line_curves": kind("line_curves", "color", "from_tessellated_nurbs", "num_control_points", "num_segments",
                            instances=lambda c: _names(c.instances)),
        "display_layers": kind("display_layers", "visible", "frozen"),
        "nodes": kind("nodes",
                      parent=lambda n: n.parent.name if n.parent is not None else None,
                      attrib_type=lambda n: int(n.attrib_type),
                      translation=lambda n: _vec(n.local_transform.translation),
                      rotation=lambda n: _vec(n.local_transform.rotation),
                      scale=lambda n: _vec(n.local_transform.scale)),
    }
