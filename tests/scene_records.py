"""Scene records laid out byte by byte, for binding wrappers in tests.

An ``Arena`` is one fixed buffer (it never moves) in which records, strings
and lists are written at the offsets of the scene record layout. Wrappers are
bound to records exactly as the loader binds them, through the private
``orvex._testing`` helper, and keep the arena alive while they live.

    arena = Arena()
    cam = arena.record("camera", name=b"Cam", element_id=0xFFFFFFFF, near_plane=0.5)
    wrapper = arena.bind(Camera(), cam)

Field values:
- scene string: ``bytes``/``str`` (UTF-8), ``None`` for a null pointer with
  length 0, or ``Raw(address, length)`` for any pointer/length pair;
- scene list: a list of record offsets (a pointer list), ``Items(fmt, values)``
  for inline items, or ``Raw(address, count)``;
- pointer: a record offset, ``None`` for null, or ``Raw(address)``;
- numbers and vectors: as Python numbers and tuples.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass

import numpy as np

from orvex import _testing

ELEMENT_HEADER = {
    "name": (0, "string"),
    "props": (16, "list"),
    "num_animated": (32, "Q"),
    "props_defaults": (40, "ptr"),
    "element_id": (48, "I"),
    "typed_id": (52, "I"),
    "instances": (56, "list"),
    "element_type": (72, "i"),
}

# kind -> (size, fields); element kinds start with the element header.
LAYOUTS: dict[str, tuple[int, dict[str, tuple[int, str]]]] = {
    "element": (128, {}),
    "camera": (328, {
        "projection_mode": (128, "i"), "resolution_is_pixels": (132, "B"), "resolution": (136, "2d"),
        "field_of_view_deg": (152, "2d"), "field_of_view_tan": (168, "2d"), "orthographic_extent": (184, "d"),
        "orthographic_size": (192, "2d"), "projection_plane": (208, "2d"), "aspect_ratio": (224, "d"),
        "near_plane": (232, "d"), "far_plane": (240, "d"), "projection_axes": (248, "3i"),
        "aspect_mode": (260, "i"), "aperture_mode": (264, "i"), "gate_fit": (268, "i"),
        "aperture_format": (272, "i"), "focal_length_mm": (280, "d"), "film_size_inch": (288, "2d"),
        "aperture_size_inch": (304, "2d"), "squeeze_ratio": (320, "d"),
    }),
    "stereo_camera": (144, {}),
    "camera_switcher": (128, {}),
    "blend_shape": (200, {}),
    "cache_deformer": (168, {}),
    "shader": (152, {}),
    "audio_layer": (144, {}),
    "nurbs_trim_boundary": (128, {}),
    "character": (128, {}),
    "anim_stack": (168, {"time_begin": (128, "d"), "time_end": (136, "d"), "layers": (144, "list"),
                         "anim": (160, "ptr")}),
    "skin_deformer": (152, {"skinning_method": (128, "i"), "clusters": (136, "list")}),
    "skin_cluster": (608, {"bone_node": (128, "ptr"), "num_weights": (600, "Q")}),
    "video": (240, {"filename": (128, "string"), "absolute_filename": (144, "string"),
                    "relative_filename": (160, "string")}),
    "line_curve": (208, {"color": (128, "3d"), "control_points": (152, "list"), "point_indices": (168, "list"),
                         "segments": (184, "list"), "from_tessellated_nurbs": (200, "B")}),
    "display_layer": (176, {"nodes": (128, "list"), "visible": (144, "B"), "frozen": (145, "B"),
                            "ui_color": (152, "3d")}),
    "node": (1104, {"parent": (128, "ptr"), "children": (136, "list"), "mesh": (152, "ptr"),
                    "camera": (168, "ptr"), "attrib": (184, "ptr"), "attrib_type": (208, "i"),
                    "translation": (240, "3d"), "rotation": (264, "4d"), "scale": (296, "3d"),
                    "visible": (1088, "B")}),
    # The loader keeps a curve's extrapolation after the shared record (-1 repetitions: without end).
    "anim_curve": (184, {"keyframes": (128, "list"), "pre_extrapolation": (144, "i"), "post_extrapolation": (148, "i"),
                         "pre_repetitions": (168, "i"), "post_repetitions": (172, "i"),
                         "key_order": (176, "B")}),
    "anim_layer": (192, {"weight": (128, "d"), "weight_is_animated": (136, "B"), "additive": (138, "B"),
                         "compose_rotation": (139, "B"), "compose_scale": (140, "B"), "blend_mode": (144, "i"),
                         "anim_values": (152, "list"), "anim_props": (168, "list"), "anim": (184, "ptr")}),
    "anim_value": (176, {"default_value": (128, "3d"), "curve_x": (152, "ptr"), "curve_y": (160, "ptr"),
                         "curve_z": (168, "ptr")}),
    # Records that are not elements.
    "texture_file": (56, {"index": (0, "I"), "filename": (8, "string"), "absolute_filename": (24, "string"),
                          "relative_filename": (40, "string")}),
    "transform": (80, {"translation": (0, "3d"), "rotation": (24, "4d"), "scale": (56, "3d")}),
    "keyframe": (40, {"time": (0, "d"), "value": (8, "d"), "interpolation": (16, "i"), "left": (20, "2f"),
                      "right": (28, "2f")}),
    "baked_vec3": (40, {"time": (0, "d"), "value": (8, "3d"), "flags": (32, "I")}),
    "baked_quat": (48, {"time": (0, "d"), "value": (8, "4d"), "flags": (40, "I")}),
    "anim": (88, {"time_begin": (0, "d"), "time_end": (8, "d"), "layers": (16, "list")}),
    "prop": (104, {"name": (0, "string"), "internal_key": (16, "I"), "type": (20, "i"), "flags": (24, "I"),
                   "value_str": (32, "string"), "value_blob": (48, "list"), "value_int": (64, "q"),
                   "value_real": (72, "4d")}),
    "props": (32, {"props": (0, "list"), "num_animated": (16, "Q"), "defaults": (24, "ptr")}),
    "anim_prop": (40, {"element": (0, "ptr"), "internal_key": (8, "I"), "prop_name": (16, "string"),
                       "anim_value": (32, "ptr")}),
    "baked_anim": (64, {"nodes": (0, "list"), "props": (16, "list"), "time_begin": (32, "d"), "time_end": (40, "d"),
                        "sample_rate": (48, "d"), "tolerance": (56, "d")}),
    "baked_node": (80, {"name": (0, "string"), "typed_id": (16, "I"), "element_id": (20, "I"),
                        "translation_keys": (24, "list"), "rotation_keys": (40, "list"), "scale_keys": (56, "list"),
                        "constant_translation": (72, "B"), "constant_rotation": (73, "B"), "constant_scale": (74, "B")}),
}
NOT_ELEMENTS = {"texture_file", "transform", "keyframe", "baked_vec3", "baked_quat", "anim", "prop", "props",
                "anim_prop", "baked_anim", "baked_node"}


@dataclass(frozen=True)
class Raw:
    """A pointer (and length or count) written as given."""

    address: int
    length: int = 0


@dataclass(frozen=True)
class Items:
    """Inline list items packed with a struct format, e.g. Items("3d", [(1, 2, 3)])."""

    fmt: str
    values: list


class Arena:
    """A fixed buffer holding records; wrappers bound into it keep it alive."""

    def __init__(self, size: int = 1 << 20):
        self.buffer = np.zeros(size, dtype=np.uint8)
        self.base = _testing.address(self.buffer, 0)
        self.top = 64  # offset 0 is never a record, so 0 can mean "null"

    def alloc(self, size: int, align: int = 16) -> int:
        offset = (self.top + align - 1) // align * align
        if offset + size > len(self.buffer):
            raise MemoryError("arena full")
        self.top = offset + max(size, 1)
        return offset

    def addr(self, offset: int) -> int:
        return self.base + offset

    def bytes_at(self, data: bytes) -> int:
        offset = self.alloc(len(data), 1)
        self.buffer[offset:offset + len(data)] = np.frombuffer(data, dtype=np.uint8)
        return offset

    def pack(self, offset: int, fmt: str, *values) -> None:
        struct.pack_into("<" + fmt, self.buffer, offset, *values)

    def record(self, kind: str, **fields) -> int:
        """Lays out a record of `kind`; returns its offset. Unset fields are zero."""
        size, layout = LAYOUTS[kind]
        if kind not in NOT_ELEMENTS:
            layout = {**ELEMENT_HEADER, **layout}
        offset = self.alloc(size)
        for key, value in fields.items():
            field_offset, fmt = layout[key]
            self.write(offset + field_offset, fmt, value)
        return offset

    def array(self, kind: str, items: list[dict]) -> int:
        """Lays out records of `kind` back to back, as a scene list's inline
        items (e.g. a curve's keys); returns the offset of the first."""
        size, layout = LAYOUTS[kind]
        if kind not in NOT_ELEMENTS:
            layout = {**ELEMENT_HEADER, **layout}
        offset = self.alloc(size * len(items))
        for i, fields in enumerate(items):
            for key, value in fields.items():
                field_offset, fmt = layout[key]
                self.write(offset + i * size + field_offset, fmt, value)
        return offset

    def write(self, at: int, fmt: str, value) -> None:
        if fmt == "string":
            if value is None:
                self.pack(at, "QQ", 0, 0)
            elif isinstance(value, Raw):
                self.pack(at, "QQ", value.address, value.length)
            else:
                data = value.encode() if isinstance(value, str) else bytes(value)
                self.pack(at, "QQ", self.addr(self.bytes_at(data)) if data else self.addr(self.alloc(1)), len(data))
        elif fmt == "list":
            if isinstance(value, Raw):
                self.pack(at, "QQ", value.address, value.length)
            elif isinstance(value, Items):
                item = struct.calcsize("<" + value.fmt)
                data = self.alloc(item * len(value.values) or 1)
                for i, v in enumerate(value.values):
                    self.pack(data + i * item, value.fmt, *(v if isinstance(v, (tuple, list)) else (v,)))
                self.pack(at, "QQ", self.addr(data), len(value.values))
            else:
                data = self.alloc(8 * len(value) or 1, 8)
                for i, v in enumerate(value):
                    self.pack(data + 8 * i, "Q", self.pointer(v))
                self.pack(at, "QQ", self.addr(data), len(value))
        elif fmt == "ptr":
            self.pack(at, "Q", self.pointer(value))
        elif fmt[0].isdigit():
            self.pack(at, fmt, *value)
        else:
            self.pack(at, fmt, value)

    def pointer(self, value) -> int:
        if value is None:
            return 0
        if isinstance(value, Raw):
            return value.address
        return self.addr(value)

    def bind(self, wrapper, offset: int):
        """Binds an unbound wrapper to the record at `offset` and returns it."""
        return _testing.bind(wrapper, self.buffer, offset)

    def close(self) -> None:
        """Unbinds every object bound into this arena, as closing a scene does."""
        _testing.close(self.buffer)
