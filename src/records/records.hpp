// Scene records as the wrappers read them in place.
//
// Every module and every producer of records (the scene builder, the test
// fixtures) shares this one byte layout: x86-64, LP64, little-endian. Each
// offset and size is pinned below so that a layout slip fails the build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex::rec {

struct String {
    const char* data;  // may be null; not zero-terminated; may hold zero bytes
    size_t length;     // bytes
};

template <class T>
struct List {
    T* data;
    size_t count;
};

struct Blob {
    const void* data;
    size_t size;
};

struct Vec2 { double x, y; };
struct Vec3 { double x, y, z; };
struct Vec4 { double x, y, z, w; };
struct Quat { double x, y, z, w; };  // scalar last

using Bool = uint8_t;  // zero is false, any other byte is true
using Enum = int32_t;

struct Node;
struct Element;

enum PropType : int32_t {
    PROP_UNKNOWN, PROP_BOOLEAN, PROP_INTEGER, PROP_NUMBER, PROP_VECTOR, PROP_COLOR,
    PROP_COLOR_WITH_ALPHA, PROP_STRING, PROP_DATE_TIME, PROP_TRANSLATION, PROP_ROTATION,
    PROP_SCALING, PROP_DISTANCE, PROP_COMPOUND, PROP_BLOB, PROP_REFERENCE,
};

struct Prop {
    String name;
    uint32_t internal_key;
    Enum type;
    uint32_t flags;
    uint32_t pad_;
    String value_str;
    Blob value_blob;
    int64_t value_int;
    double value_real[4];
};

struct Props {
    List<Prop> props;          // sorted by name
    size_t num_animated;
    const Props* defaults;     // may be null
};

struct Element {
    String name;
    Props props;
    uint32_t element_id;
    uint32_t typed_id;
    List<Node*> instances;
    Enum type;
    uint32_t pad_;
    List<void*> connections_src;  // not read by the wrappers
    List<void*> connections_dst;  // not read by the wrappers
    const void* dom_node;
    const void* scene;
};

struct Transform {
    Vec3 translation;
    Quat rotation;
    Vec3 scale;
};

struct Keyframe {
    double time;
    double value;
    Enum interpolation;
    float left_dx, left_dy;
    float right_dx, right_dy;
    uint32_t pad_;
};

struct BakedVec3 {
    double time;
    Vec3 value;
    uint32_t flags;
    uint32_t pad_;
};

struct BakedQuat {
    double time;
    Quat value;
    uint32_t flags;
    uint32_t pad_;
};

struct AnimLayer;

struct Anim {
    double time_begin;
    double time_end;
    List<AnimLayer*> layers;
    uint8_t loader_[56];  // the rest belongs to the loader
};

struct Camera {
    Element element;
    Enum projection_mode;
    Bool resolution_is_pixels;
    uint8_t pad0_[3];
    Vec2 resolution;
    Vec2 field_of_view_deg;
    Vec2 field_of_view_tan;
    double orthographic_extent;
    Vec2 orthographic_size;
    Vec2 projection_plane;
    double aspect_ratio;
    double near_plane;
    double far_plane;
    Enum projection_axes[3];  // not read
    Enum aspect_mode;
    Enum aperture_mode;
    Enum gate_fit;
    Enum aperture_format;
    uint32_t pad1_;
    double focal_length_mm;
    Vec2 film_size_inch;
    Vec2 aperture_size_inch;
    double squeeze_ratio;
};

struct StereoCamera { Element element; uint8_t rest_[16]; };
struct CameraSwitcher { Element element; };
struct BlendShape { Element element; uint8_t rest_[72]; };
struct CacheDeformer { Element element; uint8_t rest_[40]; };
struct Shader { Element element; uint8_t rest_[24]; };
struct AudioLayer { Element element; uint8_t rest_[16]; };
struct NurbsTrimBoundary { Element element; };
struct Character { Element element; };

struct AnimStack {
    Element element;
    double time_begin;
    double time_end;
    List<AnimLayer*> layers;
    const Anim* anim;
};

struct SkinCluster;

struct SkinDeformer {
    Element element;
    Enum skinning_method;  // not read
    uint32_t pad_;
    List<SkinCluster*> clusters;
};

struct SkinCluster {
    Element element;
    const Node* bone_node;  // may be null
    uint8_t rest_[464];
    size_t num_weights;
};

struct Video {
    Element element;
    String filename;
    String absolute_filename;
    String relative_filename;
    Blob raw_filename;
    Blob raw_absolute_filename;
    Blob raw_relative_filename;
    Blob content;
};

struct TextureFile {
    uint32_t index;
    uint32_t pad_;
    String filename;
    String absolute_filename;
    String relative_filename;
};

struct LineSegment {
    uint32_t index_begin;
    uint32_t num_indices;
};

struct LineCurve {
    Element element;
    Vec3 color;
    List<Vec3> control_points;
    List<uint32_t> point_indices;  // not read
    List<LineSegment> segments;
    Bool from_tessellated_nurbs;
};

struct DisplayLayer {
    Element element;
    List<Node*> nodes;  // not read by the wrapper
    Bool visible;
    Bool frozen;
    uint8_t pad_[6];
    Vec3 ui_color;  // not read
};

struct Mesh;

struct Node {
    Element element;
    Node* parent;  // null at the root
    List<Node*> children;
    Mesh* mesh;
    uint8_t pad0_[8];
    Camera* camera;
    uint8_t pad1_[8];
    Element* attrib;
    uint8_t pad2_[16];
    Enum attrib_type;
    uint8_t pad3_[28];
    Transform local_transform;
    uint8_t rest_[768];
    Bool visible;
    uint8_t pad4_[15];
};

struct AnimCurve {
    Element element;
    List<Keyframe> keyframes;
};

struct AnimValue;

// One animated property of a layer: which element, which property, and the
// animation value (with up to three curves, one per component) driving it.
struct AnimProp {
    Element* element;
    uint32_t internal_key;  // not used (zero)
    uint32_t pad_;
    String prop_name;
    AnimValue* anim_value;
};

// AnimationCurveNode: a property's default value and its component curves
// (x, y, z; a curve is null where the component is not animated).
struct AnimValue {
    Element element;
    Vec3 default_value;
    AnimCurve* curves[3];
};

// FBX layer blend modes (the layer's "BlendMode" property).
enum BlendMode : int32_t { BLEND_ADDITIVE = 0, BLEND_OVERRIDE = 1, BLEND_OVERRIDE_PASSTHROUGH = 2 };

struct AnimLayer {
    Element element;
    double weight;             // 0..1 ("Weight" / 100)
    Bool weight_is_animated;
    Bool blended;              // blend mode is not plain override at full weight
    Bool additive;             // blend mode additive
    Bool compose_rotation;     // "RotationAccumulationMode" is by channel (0)
    Bool compose_scale;        // "ScaleAccumulationMode" is multiplicative (0)
    uint8_t pad0_[3];
    Enum blend_mode;           // BlendMode
    uint32_t pad1_;
    List<AnimValue*> anim_values;
    List<AnimProp> anim_props;  // sorted by element id, then property name
    const Anim* anim;           // this layer alone, at its weight
};

// Baked animation: key lists sampled from an animation stack, in memory of
// their own (orvex.animation.baked reads them; src/anim makes them).
enum BakedKeyFlag : uint32_t {
    BAKED_STEP_BEGIN = 0x1,  // the value jumps after this key: the next key has the same time
    BAKED_STEP_END = 0x2,    // the value just after a jump: the previous key has the same time
    BAKED_KEYFRAME = 0x4,    // at an original key's time, holding the value at that time
};

struct BakedNode {
    String name;
    uint32_t typed_id;  // the node's index in the scene's node list
    uint32_t element_id;
    List<BakedVec3> translation_keys;
    List<BakedQuat> rotation_keys;
    List<BakedVec3> scale_keys;
    Bool constant_translation;
    Bool constant_rotation;
    Bool constant_scale;
    uint8_t pad_[5];
};

// One animated element property other than a node's transform.
struct BakedProp {
    String element_name;
    String prop_name;
    uint32_t element_id;
    Enum element_type;
    List<BakedVec3> keys;  // a number in x (y and z zero), or up to three components
    Bool constant;
    uint8_t pad_[7];
};

struct BakedAnim {
    List<BakedNode*> nodes;
    List<BakedProp> props;
    double time_begin;
    double time_end;
    double sample_rate;
    double tolerance;  // of the key reduction; 0 when keys were not reduced
};

// Pinned offsets and sizes.
#define ORVEX_PIN(T, field, off) static_assert(offsetof(T, field) == (off), #T "." #field)
static_assert(sizeof(String) == 16 && sizeof(List<int>) == 16 && sizeof(Blob) == 16);
static_assert(sizeof(Vec2) == 16 && sizeof(Vec3) == 24 && sizeof(Vec4) == 32 && sizeof(Quat) == 32);
static_assert(sizeof(Bool) == 1 && sizeof(Enum) == 4);

ORVEX_PIN(Element, name, 0);
ORVEX_PIN(Element, props, 16);
ORVEX_PIN(Element, element_id, 48);
ORVEX_PIN(Element, typed_id, 52);
ORVEX_PIN(Element, instances, 56);
ORVEX_PIN(Element, type, 72);
ORVEX_PIN(Element, connections_src, 80);
ORVEX_PIN(Element, connections_dst, 96);
ORVEX_PIN(Element, dom_node, 112);
ORVEX_PIN(Element, scene, 120);
static_assert(sizeof(Element) == 128);

ORVEX_PIN(Props, props, 0);
ORVEX_PIN(Props, num_animated, 16);
ORVEX_PIN(Props, defaults, 24);
static_assert(sizeof(Props) == 32);

ORVEX_PIN(Prop, name, 0);
ORVEX_PIN(Prop, internal_key, 16);
ORVEX_PIN(Prop, type, 20);
ORVEX_PIN(Prop, flags, 24);
ORVEX_PIN(Prop, value_str, 32);
ORVEX_PIN(Prop, value_blob, 48);
ORVEX_PIN(Prop, value_int, 64);
ORVEX_PIN(Prop, value_real, 72);
static_assert(sizeof(Prop) == 104);

ORVEX_PIN(Camera, projection_mode, 128);
ORVEX_PIN(Camera, resolution_is_pixels, 132);
ORVEX_PIN(Camera, resolution, 136);
ORVEX_PIN(Camera, field_of_view_deg, 152);
ORVEX_PIN(Camera, field_of_view_tan, 168);
ORVEX_PIN(Camera, orthographic_extent, 184);
ORVEX_PIN(Camera, orthographic_size, 192);
ORVEX_PIN(Camera, projection_plane, 208);
ORVEX_PIN(Camera, aspect_ratio, 224);
ORVEX_PIN(Camera, near_plane, 232);
ORVEX_PIN(Camera, far_plane, 240);
ORVEX_PIN(Camera, projection_axes, 248);
ORVEX_PIN(Camera, aspect_mode, 260);
ORVEX_PIN(Camera, aperture_mode, 264);
ORVEX_PIN(Camera, gate_fit, 268);
ORVEX_PIN(Camera, aperture_format, 272);
ORVEX_PIN(Camera, focal_length_mm, 280);
ORVEX_PIN(Camera, film_size_inch, 288);
ORVEX_PIN(Camera, aperture_size_inch, 304);
ORVEX_PIN(Camera, squeeze_ratio, 320);
static_assert(sizeof(Camera) == 328);

static_assert(sizeof(StereoCamera) == 144);
static_assert(sizeof(CameraSwitcher) == 128);
static_assert(sizeof(BlendShape) == 200);
static_assert(sizeof(CacheDeformer) == 168);
static_assert(sizeof(Shader) == 152);
static_assert(sizeof(AudioLayer) == 144);
static_assert(sizeof(NurbsTrimBoundary) == 128);
static_assert(sizeof(Character) == 128);

ORVEX_PIN(AnimStack, time_begin, 128);
ORVEX_PIN(AnimStack, time_end, 136);
ORVEX_PIN(AnimStack, layers, 144);
ORVEX_PIN(AnimStack, anim, 160);

ORVEX_PIN(SkinDeformer, skinning_method, 128);
ORVEX_PIN(SkinDeformer, clusters, 136);
ORVEX_PIN(SkinCluster, bone_node, 128);
ORVEX_PIN(SkinCluster, num_weights, 600);

ORVEX_PIN(Video, filename, 128);
ORVEX_PIN(Video, absolute_filename, 144);
ORVEX_PIN(Video, relative_filename, 160);
ORVEX_PIN(Video, raw_filename, 176);
ORVEX_PIN(Video, raw_absolute_filename, 192);
ORVEX_PIN(Video, raw_relative_filename, 208);
ORVEX_PIN(Video, content, 224);

ORVEX_PIN(TextureFile, index, 0);
ORVEX_PIN(TextureFile, filename, 8);
ORVEX_PIN(TextureFile, absolute_filename, 24);
ORVEX_PIN(TextureFile, relative_filename, 40);

ORVEX_PIN(LineCurve, color, 128);
ORVEX_PIN(LineCurve, control_points, 152);
ORVEX_PIN(LineCurve, point_indices, 168);
ORVEX_PIN(LineCurve, segments, 184);
ORVEX_PIN(LineCurve, from_tessellated_nurbs, 200);

ORVEX_PIN(DisplayLayer, nodes, 128);
ORVEX_PIN(DisplayLayer, visible, 144);
ORVEX_PIN(DisplayLayer, frozen, 145);
ORVEX_PIN(DisplayLayer, ui_color, 152);

ORVEX_PIN(Keyframe, time, 0);
ORVEX_PIN(Keyframe, value, 8);
ORVEX_PIN(Keyframe, interpolation, 16);
ORVEX_PIN(Keyframe, left_dx, 20);
ORVEX_PIN(Keyframe, left_dy, 24);
ORVEX_PIN(Keyframe, right_dx, 28);
ORVEX_PIN(Keyframe, right_dy, 32);
static_assert(sizeof(Keyframe) == 40);

ORVEX_PIN(Transform, translation, 0);
ORVEX_PIN(Transform, rotation, 24);
ORVEX_PIN(Transform, scale, 56);
static_assert(sizeof(Transform) == 80);

ORVEX_PIN(BakedVec3, time, 0);
ORVEX_PIN(BakedVec3, value, 8);
ORVEX_PIN(BakedVec3, flags, 32);
static_assert(sizeof(BakedVec3) == 40);
ORVEX_PIN(BakedQuat, time, 0);
ORVEX_PIN(BakedQuat, value, 8);
ORVEX_PIN(BakedQuat, flags, 40);
static_assert(sizeof(BakedQuat) == 48);

ORVEX_PIN(Anim, time_begin, 0);
ORVEX_PIN(Anim, time_end, 8);
ORVEX_PIN(Anim, layers, 16);
static_assert(sizeof(Anim) == 88);

ORVEX_PIN(Node, parent, 128);
ORVEX_PIN(Node, children, 136);
ORVEX_PIN(Node, mesh, 152);
ORVEX_PIN(Node, camera, 168);
ORVEX_PIN(Node, attrib, 184);
ORVEX_PIN(Node, attrib_type, 208);
ORVEX_PIN(Node, local_transform, 240);
ORVEX_PIN(Node, visible, 1088);
static_assert(sizeof(Node) == 1104);

ORVEX_PIN(AnimCurve, keyframes, 128);

ORVEX_PIN(AnimProp, element, 0);
ORVEX_PIN(AnimProp, internal_key, 8);
ORVEX_PIN(AnimProp, prop_name, 16);
ORVEX_PIN(AnimProp, anim_value, 32);
static_assert(sizeof(AnimProp) == 40);
ORVEX_PIN(AnimValue, default_value, 128);
ORVEX_PIN(AnimValue, curves, 152);
static_assert(sizeof(AnimValue) == 176);
ORVEX_PIN(AnimLayer, weight, 128);
ORVEX_PIN(AnimLayer, weight_is_animated, 136);
ORVEX_PIN(AnimLayer, blend_mode, 144);
ORVEX_PIN(AnimLayer, anim_values, 152);
ORVEX_PIN(AnimLayer, anim_props, 168);
ORVEX_PIN(AnimLayer, anim, 184);
static_assert(sizeof(AnimLayer) == 192);
ORVEX_PIN(BakedNode, name, 0);
ORVEX_PIN(BakedNode, typed_id, 16);
ORVEX_PIN(BakedNode, element_id, 20);
ORVEX_PIN(BakedNode, translation_keys, 24);
ORVEX_PIN(BakedNode, rotation_keys, 40);
ORVEX_PIN(BakedNode, scale_keys, 56);
ORVEX_PIN(BakedNode, constant_translation, 72);
ORVEX_PIN(BakedNode, constant_rotation, 73);
ORVEX_PIN(BakedNode, constant_scale, 74);
static_assert(sizeof(BakedNode) == 80);
ORVEX_PIN(BakedProp, element_name, 0);
ORVEX_PIN(BakedProp, prop_name, 16);
ORVEX_PIN(BakedProp, element_id, 32);
ORVEX_PIN(BakedProp, element_type, 36);
ORVEX_PIN(BakedProp, keys, 40);
ORVEX_PIN(BakedProp, constant, 56);
static_assert(sizeof(BakedProp) == 64);
ORVEX_PIN(BakedAnim, nodes, 0);
ORVEX_PIN(BakedAnim, props, 16);
ORVEX_PIN(BakedAnim, time_begin, 32);
ORVEX_PIN(BakedAnim, time_end, 40);
ORVEX_PIN(BakedAnim, sample_rate, 48);
ORVEX_PIN(BakedAnim, tolerance, 56);
static_assert(sizeof(BakedAnim) == 64);
#undef ORVEX_PIN

// Element type values.
enum ElementType : int32_t {
    ET_UNKNOWN, ET_NODE, ET_MESH, ET_LIGHT, ET_CAMERA, ET_BONE, ET_EMPTY, ET_LINE_CURVE,
    ET_NURBS_CURVE, ET_NURBS_SURFACE, ET_NURBS_TRIM_SURFACE, ET_NURBS_TRIM_BOUNDARY,
    ET_PROCEDURAL_GEOMETRY, ET_STEREO_CAMERA, ET_CAMERA_SWITCHER, ET_MARKER, ET_LOD_GROUP,
    ET_SKIN_DEFORMER, ET_SKIN_CLUSTER, ET_BLEND_DEFORMER, ET_BLEND_CHANNEL, ET_BLEND_SHAPE,
    ET_CACHE_DEFORMER, ET_CACHE_FILE, ET_MATERIAL, ET_TEXTURE, ET_VIDEO, ET_SHADER,
    ET_SHADER_BINDING, ET_ANIM_STACK, ET_ANIM_LAYER, ET_ANIM_VALUE, ET_ANIM_CURVE,
    ET_DISPLAY_LAYER, ET_SELECTION_SET, ET_SELECTION_NODE, ET_CHARACTER, ET_CONSTRAINT,
    ET_AUDIO_LAYER, ET_AUDIO_CLIP, ET_POSE, ET_METADATA_OBJECT, ET_COUNT
};

enum Interpolation : int32_t {
    INTERP_CONSTANT_PREV, INTERP_CONSTANT_NEXT, INTERP_LINEAR, INTERP_CUBIC
};

}  // namespace orvex::rec
