// The kinds of scene objects the sibling modules hand out, one row per typed
// list class of orvex.generated.lists, in that module's class order.
//
// Each row says which class wraps an item, where that class lives, and how a
// scene list of the kind stores its items:
// - element kinds and Anim: an array of record pointers (the records live
//   elsewhere in the scene and are shared between lists);
// - properties, transforms, keys, texture files and animated properties: the
//   records themselves, back to back (`inline_size` is the record size);
// - BakedAnim and BakedNode have no record layout yet: their lists hold
//   pointers until they get one.
// The element type column lets a node's attribute find the class of its kind.
#pragma once

#include <array>
#include <iterator>

#include "frame/lazy.hpp"
#include "frame/siblings.hpp"

namespace orvex::generated {

struct Kind {
    const char* list;         // the list class, e.g. "NodeList"
    const char* module;       // module of the item class
    const char* item;         // the item class, e.g. "Node"
    Py_ssize_t item_layout;   // instance size the item class must have
    size_t inline_size;       // 0: the list holds record pointers
    int element_type;         // rec::ElementType, or -1 for records that are not elements
};

namespace modules {
inline constexpr const char* element = "orvex.elements.element";
inline constexpr const char* elements = "orvex.generated.elements";
inline constexpr const char* anim = "orvex.animation.anim";
inline constexpr const char* baked = "orvex.animation.baked";
inline constexpr const char* props = "orvex.props.prop";
}  // namespace modules

// An animated property as a layer stores it, inline (element pointer,
// internal key, property name, animation value pointer). Only its size is
// read here; the record belongs in src/records/records.hpp with the others.
struct AnimPropRecord {
    const rec::Element* element;
    uint32_t internal_key;
    uint32_t pad_;
    rec::String prop_name;
    const void* anim_value;
};
static_assert(sizeof(AnimPropRecord) == 40);

inline constexpr Py_ssize_t kPlain = frame::kWrapperSize;
inline constexpr Py_ssize_t kWeak = frame::kWeakWrapperSize;

inline constexpr Kind kKinds[] = {
    {"ElementList", modules::element, "Element", kWeak, 0, rec::ET_UNKNOWN},
    {"NodeList", modules::elements, "Node", kPlain, 0, rec::ET_NODE},
    {"PropList", modules::props, "Prop", sizeof(frame::PropObject), sizeof(rec::Prop), -1},
    {"TransformList", "orvex.core.transform", "Transform", kWeak, sizeof(rec::Transform), -1},
    {"BoneList", modules::elements, "Bone", kPlain, 0, rec::ET_BONE},
    {"AnimList", modules::anim, "Anim", kPlain, 0, -1},
    {"AnimValueList", modules::anim, "AnimValue", kPlain, 0, rec::ET_ANIM_VALUE},
    {"AnimCurveList", modules::anim, "AnimCurve", kPlain, 0, rec::ET_ANIM_CURVE},
    {"KeyframeList", "orvex.animation.keyframe", "Keyframe", kWeak, sizeof(rec::Keyframe), -1},
    {"AnimPropList", modules::anim, "AnimProp", kPlain, sizeof(AnimPropRecord), -1},
    {"AnimLayerList", modules::anim, "AnimLayer", kPlain, 0, rec::ET_ANIM_LAYER},
    {"BakedAnimList", modules::baked, "BakedAnim", kPlain, 0, -1},
    {"BakedNodeList", modules::baked, "BakedNode", kPlain, 0, -1},
    {"MeshList", modules::elements, "Mesh", kPlain, 0, rec::ET_MESH},
    {"LightList", modules::elements, "Light", kPlain, 0, rec::ET_LIGHT},
    {"CameraList", "orvex.elements.camera", "Camera", kPlain, 0, rec::ET_CAMERA},
    {"EmptyList", modules::elements, "Empty", kPlain, 0, rec::ET_EMPTY},
    {"LineCurveList", "orvex.elements.polyline", "LineCurve", kPlain, 0, rec::ET_LINE_CURVE},
    {"NurbsCurveList", modules::elements, "NurbsCurve", kPlain, 0, rec::ET_NURBS_CURVE},
    {"NurbsSurfaceList", modules::elements, "NurbsSurface", kPlain, 0, rec::ET_NURBS_SURFACE},
    {"NurbsTrimSurfaceList", modules::elements, "NurbsTrimSurface", kPlain, 0, rec::ET_NURBS_TRIM_SURFACE},
    {"NurbsTrimBoundaryList", "orvex.elements.patchrim", "NurbsTrimBoundary", kPlain, 0,
     rec::ET_NURBS_TRIM_BOUNDARY},
    {"ProceduralGeometryList", modules::elements, "ProceduralGeometry", kPlain, 0, rec::ET_PROCEDURAL_GEOMETRY},
    {"StereoCameraList", "orvex.elements.twinview", "StereoCamera", kPlain, 0, rec::ET_STEREO_CAMERA},
    {"CameraSwitcherList", "orvex.elements.shotpicker", "CameraSwitcher", kPlain, 0, rec::ET_CAMERA_SWITCHER},
    {"MarkerList", modules::elements, "Marker", kPlain, 0, rec::ET_MARKER},
    {"LodGroupList", modules::elements, "LodGroup", kPlain, 0, rec::ET_LOD_GROUP},
    {"SkinDeformerList", "orvex.elements.envelope", "SkinDeformer", kPlain, 0, rec::ET_SKIN_DEFORMER},
    {"SkinClusterList", "orvex.elements.bonebind", "SkinCluster", kPlain, 0, rec::ET_SKIN_CLUSTER},
    {"BlendDeformerList", modules::elements, "BlendDeformer", kPlain, 0, rec::ET_BLEND_DEFORMER},
    {"BlendChannelList", modules::elements, "BlendChannel", kPlain, 0, rec::ET_BLEND_CHANNEL},
    {"BlendShapeList", "orvex.elements.morphtarget", "BlendShape", kPlain, 0, rec::ET_BLEND_SHAPE},
    {"CacheDeformerList", "orvex.elements.vertstream", "CacheDeformer", kPlain, 0, rec::ET_CACHE_DEFORMER},
    {"CacheFileList", modules::elements, "CacheFile", kPlain, 0, rec::ET_CACHE_FILE},
    {"MaterialList", modules::elements, "Material", kPlain, 0, rec::ET_MATERIAL},
    {"TextureList", modules::elements, "Texture", kPlain, 0, rec::ET_TEXTURE},
    {"VideoList", "orvex.materials.video", "Video", kPlain, 0, rec::ET_VIDEO},
    {"ShaderList", "orvex.materials.shader", "Shader", kPlain, 0, rec::ET_SHADER},
    {"ShaderBindingList", modules::elements, "ShaderBinding", kPlain, 0, rec::ET_SHADER_BINDING},
    {"AnimStackList", "orvex.animation.takeset", "AnimStack", kWeak, 0, rec::ET_ANIM_STACK},
    {"DisplayLayerList", "orvex.elements.viewgroup", "DisplayLayer", kPlain, 0, rec::ET_DISPLAY_LAYER},
    {"SelectionSetList", modules::elements, "SelectionSet", kPlain, 0, rec::ET_SELECTION_SET},
    {"SelectionNodeList", modules::elements, "SelectionNode", kPlain, 0, rec::ET_SELECTION_NODE},
    {"CharacterList", "orvex.elements.character", "Character", kPlain, 0, rec::ET_CHARACTER},
    {"ConstraintList", modules::elements, "Constraint", kPlain, 0, rec::ET_CONSTRAINT},
    {"AudioLayerList", "orvex.audio.soundtrack", "AudioLayer", kPlain, 0, rec::ET_AUDIO_LAYER},
    {"AudioClipList", modules::elements, "AudioClip", kPlain, 0, rec::ET_AUDIO_CLIP},
    {"PoseList", modules::elements, "Pose", kPlain, 0, rec::ET_POSE},
    {"MetadataObjectList", modules::elements, "MetadataObject", kPlain, 0, rec::ET_METADATA_OBJECT},
    {"TextureFileList", "orvex.materials.bitmapref", "TextureFile", kPlain, sizeof(rec::TextureFile), -1},
};
inline constexpr size_t kNumKinds = std::size(kKinds);
static_assert(kNumKinds == frame::kNumListClasses);

// Index of the row named `list` (kNumKinds if none); for compile-time lookups.
constexpr size_t kind_index(const char* list) {
    for (size_t i = 0; i < kNumKinds; ++i) {
        const char* a = kKinds[i].list;
        const char* b = list;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return i;
    }
    return kNumKinds;
}

// The lazily resolved item class of every row, in row order.
inline std::array<frame::LazyClass, kNumKinds> item_classes() {
    std::array<frame::LazyClass, kNumKinds> out{};
    for (size_t i = 0; i < kNumKinds; ++i) out[i] = {kKinds[i].module, kKinds[i].item, kKinds[i].item_layout};
    return out;
}

// The row of the generic Element, for element types without a class of their own.
inline constexpr size_t kElementRow = kind_index("ElementList");

namespace detail {
constexpr std::array<size_t, rec::ET_COUNT> rows_by_type() {
    std::array<size_t, rec::ET_COUNT> rows{};
    for (size_t& r : rows) r = kElementRow;
    for (size_t i = 0; i < kNumKinds; ++i)
        if (kKinds[i].element_type > rec::ET_UNKNOWN) rows[static_cast<size_t>(kKinds[i].element_type)] = i;
    return rows;
}
inline constexpr std::array<size_t, rec::ET_COUNT> kRowOfType = rows_by_type();
}  // namespace detail

// The row whose class wraps elements of `type`; the generic Element's row for
// unknown or out-of-range values.
constexpr size_t row_of_type(int32_t type) {
    return type > rec::ET_UNKNOWN && type < rec::ET_COUNT ? detail::kRowOfType[static_cast<size_t>(type)]
                                                          : kElementRow;
}

}  // namespace orvex::generated
