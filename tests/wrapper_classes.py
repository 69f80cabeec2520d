"""Every wrapper class of the package, described once for the shared tests.

Each module's tests cover what is particular to it; what all wrappers share
(construction, text forms, unbound attributes, read-only attributes,
pickling refusal, docstrings, absent attributes) is tested over this table
in tests/frame/test_conventions.py. Add a row for every new wrapper class.
"""

from __future__ import annotations

from dataclasses import dataclass, field

NON_TRIVIAL_CINIT = "no default __reduce__ due to non-trivial __cinit__"


@dataclass(frozen=True)
class WrapperCase:
    module: str
    name: str
    record: str  # record kind in tests/scene_records.LAYOUTS
    doc: str
    attrs: tuple[str, ...]  # record-backed attributes, in declaration order
    not_implemented: tuple[str, ...] = ()
    absent: tuple[str, ...] = ()  # attributes the class must not have
    repr_field: str | None = "name"  # "<Class field='...'>"; None: no text form of the shared kind
    pickle_message: str = NON_TRIVIAL_CINIT
    weakref: bool = False
    unbound_name: bool = True  # `name` reads "None" when unbound

    @property
    def id(self) -> str:
        return self.name


COMMON = ("element_id", "typed_id", "properties")

CASES: list[WrapperCase] = [
    WrapperCase(
        "orvex.elements.element", "Element", "element",
        doc="Base class for all elements in the FBX structure.",
        attrs=("element_id", "typed_id", "element_type", "instance_count"),
        absent=("properties", "instances"),
        repr_field=None,
        pickle_message="self._element cannot be converted to a Python object for pickling",
        weakref=True,
    ),
    WrapperCase(
        "orvex.elements.camera", "Camera", "camera",
        doc="Represents a camera in the FBX structure.",
        attrs=COMMON + (
            "projection_mode", "resolution_is_pixels", "resolution", "field_of_view_deg", "field_of_view_tan",
            "orthographic_extent", "orthographic_size", "projection_plane", "aspect_ratio", "near_plane",
            "far_plane", "aspect_mode", "aperture_mode", "gate_fit", "aperture_format", "focal_length_mm",
            "film_size_inch", "aperture_size_inch", "squeeze_ratio", "instances",
        ),
        absent=("element_type", "instance_count", "projection_axes"),
    ),
    WrapperCase(
        "orvex.elements.twinview", "StereoCamera", "stereo_camera",
        doc="Represents a stereo camera in the FBX structure.",
        attrs=COMMON, not_implemented=("instances",), absent=("element_type",),
    ),
    WrapperCase(
        "orvex.elements.shotpicker", "CameraSwitcher", "camera_switcher",
        doc="Represents a camera switcher in the FBX structure.",
        attrs=COMMON, not_implemented=("instances",), absent=("element_type",),
    ),
    WrapperCase(
        "orvex.elements.morphtarget", "BlendShape", "blend_shape",
        doc="Represents a blend shape in the FBX structure.",
        attrs=COMMON, not_implemented=("offsets",), absent=("instances", "cache_file"),
    ),
    WrapperCase(
        "orvex.elements.vertstream", "CacheDeformer", "cache_deformer",
        doc="Represents a cache deformer in the FBX structure.",
        attrs=COMMON, not_implemented=("cache_file",), absent=("instances", "offsets"),
    ),
    WrapperCase(
        "orvex.materials.video", "Video", "video",
        doc="Represents a video in the FBX structure.",
        attrs=COMMON + ("filename", "absolute_filename", "relative_filename"),
        not_implemented=("raw_filename", "raw_absolute_filename", "raw_relative_filename", "content"),
        absent=("instances",),
    ),
    WrapperCase(
        "orvex.materials.bitmapref", "TextureFile", "texture_file",
        doc="Represents a texture file in the FBX structure (not an Element).",
        attrs=(),  # its file names read "None" when unbound, like `name` elsewhere
        not_implemented=("raw_filename", "raw_absolute_filename", "raw_relative_filename"),
        absent=("name", "element_id", "typed_id", "properties", "instances", "content"),
        repr_field="filename",
        unbound_name=False,
    ),
    WrapperCase(
        "orvex.materials.shader", "Shader", "shader",
        doc="Represents a shader in the FBX structure.",
        attrs=COMMON, not_implemented=("bindings",), absent=("instances",),
    ),
    WrapperCase(
        "orvex.audio.soundtrack", "AudioLayer", "audio_layer",
        doc="Represents an audio layer in the FBX structure.",
        attrs=COMMON, not_implemented=("clips",), absent=("instances",),
    ),
    WrapperCase(
        "orvex.elements.polyline", "LineCurve", "line_curve",
        doc="Represents a line curve in the FBX structure.",
        attrs=COMMON + ("color", "from_tessellated_nurbs", "instances", "num_control_points", "num_segments"),
        absent=("element_type", "control_points", "segments"),
    ),
    WrapperCase(
        "orvex.elements.patchrim", "NurbsTrimBoundary", "nurbs_trim_boundary",
        doc="Represents a NURBS trim boundary in the FBX structure.",
        attrs=COMMON, not_implemented=("instances",), absent=("element_type",),
    ),
    WrapperCase(
        "orvex.elements.viewgroup", "DisplayLayer", "display_layer",
        doc="Represents a display layer in the FBX structure.",
        attrs=COMMON + ("visible", "frozen"), not_implemented=("nodes",), absent=("instances", "ui_color"),
    ),
    WrapperCase(
        "orvex.elements.character", "Character", "character",
        doc="Represents a character in the FBX structure.",
        attrs=COMMON, not_implemented=("limbs",), absent=("instances",),
    ),
    WrapperCase(
        "orvex.animation.keyframe", "Keyframe", "keyframe",
        doc=" Keyframe representation. ",
        attrs=("time", "value", "interpolation", "left", "right"),
        absent=("name", "properties"),
        repr_field=None,
        pickle_message="self._keyframe cannot be converted to a Python object for pickling",
        weakref=True,
        unbound_name=False,
    ),
    WrapperCase(
        "orvex.animation.takeset", "AnimStack", "anim_stack",
        doc="Represents an animation stack in the FBX structure.",
        attrs=COMMON + ("layers", "time_begin", "time_end", "anim"),
        absent=("instances", "element_type"),
        weakref=True,
    ),
    WrapperCase(
        "orvex.elements.envelope", "SkinDeformer", "skin_deformer",
        doc="Represents a skin deformer in the FBX structure.",
        attrs=COMMON + ("clusters",),
        absent=("instances", "element_type", "skinning_method"),
    ),
    WrapperCase(
        "orvex.elements.bonebind", "SkinCluster", "skin_cluster",
        doc="Represents a skin cluster in the FBX structure.",
        attrs=COMMON + ("bone_node", "num_weights"),
        absent=("instances", "element_type"),
    ),
    WrapperCase(
        "orvex.core.transform", "Transform", "transform",
        doc="Wrapper for ufbx_transform with conversion methods.",
        attrs=("translation", "rotation", "scale"),
        absent=("name", "properties"),
        repr_field=None,
        pickle_message="self._transform cannot be converted to a Python object for pickling",
        weakref=True,
        unbound_name=False,
    ),
]

# The sibling modules' element classes: the common four, the kind and the instances.
SIBLING_ELEMENT = COMMON + ("element_type", "instances")
SIBLING_ELEMENT_KINDS = [
    ("AudioClip", "an audio clip"), ("BlendChannel", "a blend channel"), ("BlendDeformer", "a blend deformer"),
    ("Bone", "a bone"), ("CacheFile", "a cache file"), ("Constraint", "a constraint"), ("Empty", "an empty"),
    ("Light", "a light"), ("LodGroup", "a level-of-detail group"), ("Marker", "a marker"), ("Mesh", "a mesh"),
    ("MetadataObject", "a metadata object"), ("NurbsCurve", "a NURBS curve"), ("NurbsSurface", "a NURBS surface"),
    ("NurbsTrimSurface", "a NURBS trim surface"), ("Pose", "a pose"),
    ("ProceduralGeometry", "a procedural geometry"), ("SelectionNode", "a selection node"),
    ("SelectionSet", "a selection set"), ("Material", "a material"), ("ShaderBinding", "a shader binding"),
    ("Texture", "a texture"),
]
CASES += [
    WrapperCase("orvex.generated.elements", name, "element", doc=f"Represents {what} in the FBX structure.",
                attrs=SIBLING_ELEMENT, absent=("instance_count",))
    for name, what in SIBLING_ELEMENT_KINDS
]
CASES += [
    WrapperCase(
        "orvex.generated.elements", "Node", "node",
        doc="Represents a node in the FBX structure.",
        attrs=SIBLING_ELEMENT + ("parent", "children", "attrib", "attrib_type", "mesh", "camera", "visible",
                                 "local_transform", "local_matrix", "world_matrix", "geometry_matrix"),
    ),
    WrapperCase(
        "orvex.animation.anim", "AnimLayer", "anim_layer",
        doc="Represents an animation layer in the FBX structure.", attrs=SIBLING_ELEMENT + ("anim_props",),
    ),
    WrapperCase(
        "orvex.animation.anim", "AnimValue", "anim_value",
        doc="Represents an animation value in the FBX structure.", attrs=SIBLING_ELEMENT + ("curves",),
    ),
    WrapperCase(
        "orvex.animation.anim", "AnimProp", "anim_prop",
        doc="An animated property of a layer: which element property an animation value drives.",
        attrs=("element", "prop_name", "anim_value", "curves"), absent=("name", "properties"),
        repr_field="prop_name", unbound_name=False,
    ),
    WrapperCase(
        "orvex.animation.anim", "AnimCurve", "anim_curve",
        doc="Represents an animation curve in the FBX structure.", attrs=SIBLING_ELEMENT,
    ),
    WrapperCase(
        "orvex.animation.anim", "Anim", "anim",
        doc="An animation: the time span and the layers it combines.",
        attrs=("time_begin", "time_end", "layers"), absent=("name", "properties"),
        repr_field=None, unbound_name=False,
    ),
]
# Objects without a record layout yet: plain wrappers with no attributes
# (bound to any record, they read nothing).
CASES += [
    WrapperCase(module, name, "element", doc=doc, attrs=(), absent=("name",), repr_field=None, unbound_name=False)
    for module, name, doc in [
        ("orvex.animation.anim", "BakedAnim", "Animation baked into key arrays."),
    ]
]
# Baked animation (records made by baking, tests/animation/test_bake.py).
CASES += [
    WrapperCase(
        "orvex.animation.baked", "BakedAnim", "baked_anim",
        doc="Animation baked into key arrays.",
        attrs=("nodes", "props", "time_begin", "time_end", "sample_rate", "tolerance"),
        absent=("name",), repr_field=None, unbound_name=False,
    ),
    WrapperCase(
        "orvex.animation.baked", "BakedNode", "baked_node",
        doc="The baked keys of one node.",
        attrs=("typed_id", "element_id", "translation_keys", "rotation_keys", "scale_keys",
               "constant_translation", "constant_rotation", "constant_scale"),
        absent=("properties",),
    ),
]
