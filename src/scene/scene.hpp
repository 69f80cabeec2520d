// orvex scene builder: an FBX document tree in, scene records out.
//
//   auto scene = orvex::scene::load_file("cube.fbx");            // or load_bytes / build
//   for (rec::Node* node : scene->nodes) ...                     // root first, named ""
//   for (rec::Camera* cam : scene->of_type<rec::Camera>(rec::ET_CAMERA)) ...
//
// Every record, string and list of a scene lives in the scene's arena: a few
// large blocks (see memory_blocks()) freed together with the Scene. Records
// follow src/records/records.hpp byte for byte, so the wrappers read them in place.
// The Scene also keeps the parsed Document (and through it the file's bytes).
//
// Errors: a malformed file, or one that parses but makes no sound scene (a
// node that is its own ancestor, a connection to an object that does not
// exist or of an impossible kind, a count or index out of range), throws
// fbx::Error with the reason. A file that cannot be read throws
// std::system_error. Building never leaves a half-built scene behind: either
// a whole Scene comes back or nothing does. No Python here: safe to run
// without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "src/geometry/mesh_geometry.hpp"
#include "src/records/records.hpp"
#include "matrix.hpp"
#include "reader.hpp"
#include "transform.hpp"

namespace orvex::rec {

// ---------------------------------------------------------------------------
// Records the loader adds besides those of src/records/records.hpp. Every element
// kind starts with the element header, so any of them reads as an Element.

// AnimProp, AnimValue and AnimLayer are in src/records/records.hpp: the wrappers read them.

// One connection between two elements (and, for property connections, the
// properties at either end). Each element header's connections_src /
// connections_dst list points at its run of these records.
struct Connection {
    Element* src;
    Element* dst;
    String src_prop;  // empty for an object-object connection
    String dst_prop;
};

}  // namespace orvex::rec

namespace orvex::scene {

// What to do with names, property strings and file names that are not valid UTF-8.
enum class TextPolicy : uint8_t {
    Replace,  // replace each bad sequence by U+FFFD (the default: reading a name never fails)
    Keep,     // keep the bytes as they are (reading such a name raises UnicodeDecodeError)
    Strict,   // refuse the file with fbx::Error naming the object
};

// The axes and unit a scene is to be expressed in (a load option). Axis 0
// = X, 1 = Y, 2 = Z, sign +1 or -1; the third axis completes a right-handed
// system (side = up x front).
struct TargetSystem {
    int32_t up_axis = 1, up_axis_sign = 1;
    int32_t front_axis = 2, front_axis_sign = 1;
    double unit_meters = 1.0;
};

struct LoadOptions {
    fbx::Limits limits;
    // When set, the root's transform takes the scene into these axes and
    // unit; vertices and the other nodes' local transforms stay as stored.
    bool convert = false;
    TargetSystem target;
    TextPolicy text = TextPolicy::Replace;
    // The path the file was given as; names the scene and anchors relative
    // texture and video file names (load_file sets it from its argument).
    std::string filename;
    // The input is the scene's own copy (load_file's buffer, a copy of
    // caller bytes): the mesh stage may then rewrite index arrays in it.
    bool input_writable = false;
};

// A mesh's geometry and material slots (the materials connected to its node,
// in connection order).
struct MeshData {
    geometry::MeshGeometry geometry;
    std::vector<const rec::Element*> materials;
};

// A light's values as renderers read them (src/scene/shading.cpp).
struct LightData {
    int32_t type = 0;              // 0 point, 1 directional, 2 spot, 3 area, 4 volume
    rec::Vec3 color{1, 1, 1};
    double intensity = 1.0;        // the Intensity property / 100
    int32_t decay = 0;             // 0 none, 1 linear, 2 quadratic, 3 cubic
    double inner_angle = 0.0;      // degrees
    double outer_angle = 0.0;
    bool cast_light = true;
    bool cast_shadows = true;
};

// A texture's file and what the file embeds (src/scene/media.cpp, shading.cpp).
struct TextureData {
    rec::String filename{}, relative_filename{}, absolute_filename{};  // as a video's
    rec::String uv_set{};          // "" for the mesh's default set
    rec::Blob content{};           // embedded bytes (the texture's video's), or empty
};

// One texture connected to a material property.
struct MaterialTexture {
    rec::String prop;
    const rec::Element* texture;
};

// A material's classic values and its physically based view (src/scene/shading.cpp).
struct MaterialData {
    bool has_diffuse_color = false;
    rec::Vec3 diffuse_color{};
    std::vector<MaterialTexture> textures;  // connection order
    // Physically based view: from the material kind the exporter wrote
    // (shading_model), else from the classic Lambert/Phong properties.
    const char* shading_model = "lambert";
    rec::Vec4 base_color{1, 1, 1, 1};  // RGB and opacity
    double metallic = 0.0;
    double roughness = 1.0;
    rec::Vec3 emission_color{};
    double opacity = 1.0;
    const rec::Element* base_color_texture = nullptr;
    const rec::Element* metallic_texture = nullptr;
    const rec::Element* roughness_texture = nullptr;
    const rec::Element* normal_texture = nullptr;
    const rec::Element* emission_texture = nullptr;
    const rec::Element* opacity_texture = nullptr;
};

// Property flags (rec::Prop::flags).
enum PropFlag : uint32_t {
    PROP_FLAG_ANIMATABLE = 0x1,     // "A" in the file
    PROP_FLAG_USER_DEFINED = 0x2,   // "U"
    PROP_FLAG_HIDDEN = 0x4,         // "H"
    PROP_FLAG_ANIMATED = 0x8,       // an animation layer drives it
    PROP_FLAG_CONNECTED = 0x10,     // an object connects to it
    PROP_FLAG_VALUE_REAL = 0x100,   // value_real[0] holds the value
    PROP_FLAG_VALUE_VEC2 = 0x200,
    PROP_FLAG_VALUE_VEC3 = 0x400,
    PROP_FLAG_VALUE_VEC4 = 0x800,
    PROP_FLAG_VALUE_INT = 0x1000,
    PROP_FLAG_VALUE_STR = 0x2000,
    PROP_FLAG_VALUE_BLOB = 0x4000,
};

// Coordinate axes as GlobalSettings states them: axis 0 = X, 1 = Y, 2 = Z;
// sign +1 or -1.
struct Axes {
    int32_t up_axis = 1, up_axis_sign = 1;
    int32_t front_axis = 2, front_axis_sign = 1;
    int32_t coord_axis = 0, coord_axis_sign = 1;
    int32_t original_up_axis = 1, original_up_axis_sign = 1;
};

struct Metadata {
    uint32_t version = 0;        // FBX version, e.g. 7500
    bool ascii = false;
    bool big_endian = false;
    rec::String creator{};       // top-level "Creator"
    rec::String application_name{};     // SceneInfo "Original|ApplicationName" (or LastSaved)
    rec::String application_vendor{};
    rec::String application_version{};
    rec::String filename{};      // LoadOptions::filename
    double frame_rate = 24.0;    // from TimeMode (CustomFrameRate when custom)
    int32_t time_mode = 0;       // GlobalSettings "TimeMode"
    double unit_scale = 1.0;     // UnitScaleFactor: centimetres per file unit
    double original_unit_scale = 1.0;
    Axes axes;
    double time_span_begin = 0.0, time_span_end = 0.0;  // seconds (GlobalSettings TimeSpanStart/Stop)
    // The system the scene was converted into at load (LoadOptions::target), if any.
    bool converted = false;
    Axes target_axes;             // coord_axis completes it; original_up_axis unused
    double target_unit_meters = 1.0;
};

// Node details the shared record fields leave out, for evaluating animation
// later. A loaded node keeps them in its own record, in the bytes the shared
// layout leaves to the loader (node_info below): no second table of nodes.
struct NodeInfo {
    int32_t rotation_order = 0;   // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX, 6 spheric (as XYZ)
    int32_t inherit_type = 0;     // "InheritType": 0 RrSs, 1 RSrs, 2 Rrs (no scale inherit)
    rec::Vec3 geometry_translation{};

    rec::Vec3 geometry_rotation_deg{};
    rec::Vec3 geometry_scale{1, 1, 1};
    TransformInputs transform;    // the static transform properties (animation starts from them)
    // Node to world at rest (src/scene/world.hpp). Node to parent and the
    // geometric transform are made on request from the node's transform and
    // the fields above (node_to_parent, geometry_matrix in world.hpp): a
    // scene of many nodes keeps one matrix per node, not three.
    Mat4 node_to_world = Mat4::identity();
};

static_assert(std::is_trivially_destructible_v<NodeInfo> && sizeof(NodeInfo) <= sizeof(rec::Node::rest_) &&
              alignof(NodeInfo) <= alignof(rec::Node) &&
              offsetof(rec::Node, rest_) % alignof(NodeInfo) == 0);
inline NodeInfo& node_info(rec::Node& node) { return *std::launder(reinterpret_cast<NodeInfo*>(node.rest_)); }
inline const NodeInfo& node_info(const rec::Node& node) {
    return *std::launder(reinterpret_cast<const NodeInfo*>(node.rest_));
}

// Key extrapolation outside a curve's keys.
enum Extrapolation : int32_t { EXTRAP_CONSTANT, EXTRAP_REPEAT, EXTRAP_MIRROR, EXTRAP_SLOPE, EXTRAP_REPEAT_RELATIVE };

// Whether a curve's key times never go backwards, noted as its keys are read
// (records made elsewhere say "unknown" and are checked when asked).
enum KeyOrder : uint8_t { KEY_ORDER_UNKNOWN, KEY_ORDER_SORTED, KEY_ORDER_UNSORTED };

// An animation curve as laid out in the arena: the shared record (keys at
// offset 128) followed by what only the loader reads.
struct AnimCurveRecord {
    rec::AnimCurve curve;
    int32_t pre_extrapolation = EXTRAP_CONSTANT;
    int32_t post_extrapolation = EXTRAP_CONSTANT;
    double min_value = 0.0, max_value = 0.0;
    // How many times a repeating extrapolation repeats ("Repetition"); -1 without end.
    int32_t pre_repetitions = -1;
    int32_t post_repetitions = -1;
    uint8_t key_order = KEY_ORDER_UNKNOWN;
};

struct MemoryBlock {
    const void* data;
    size_t size;
};

class Arena;
namespace detail {
class Builder;
}

class Scene {
public:
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    Metadata metadata;
    rec::Node* root_node = nullptr;
    rec::List<rec::Node*> nodes{};           // root first; typed_id = index
    rec::List<rec::Element*> elements{};     // every element; element_id = index
    rec::List<rec::Element*> elements_by_type[rec::ET_COUNT]{};  // typed_id = index
    rec::List<rec::TextureFile> texture_files{};  // one per distinct file, index = position
    rec::List<rec::Connection> connections{};
    bool node_info_made = false;              // every node's NodeInfo is in its record (node_info)
    // The root's placement in the world: identity, or the change into the
    // axes and unit a load asked for (src/scene/world.hpp).
    Mat4 root_to_world = Mat4::identity();
    // The active stack's animation (the document's ActiveAnimStackName, the
    // 6.x current take), else the first stack's; an empty one without stacks.
    const rec::Anim* anim = nullptr;
    // One short line per repair the loader made (what and where), in the
    // order made; at most kMaxWarnings of them, the last saying how many more.
    std::vector<std::string> warnings;
    static constexpr size_t kMaxWarnings = 100;
    void warn(std::string message);
    // How many repairs were made, those the list leaves out included.
    size_t warning_count() const { return unlisted_warnings_ ? warnings.size() - 1 + unlisted_warnings_ : warnings.size(); }

    // Every mesh's geometry, by the mesh's typed_id (built by build_meshes).
    std::vector<MeshData> mesh_data;
    const MeshData* mesh_data_of(const rec::Element& mesh) const {
        return mesh.type == rec::ET_MESH && mesh.typed_id < mesh_data.size() ? &mesh_data[mesh.typed_id] : nullptr;
    }

    // Lights, textures and materials by typed_id (filled by the builder).
    std::vector<LightData> light_data;
    std::vector<TextureData> texture_data;
    std::vector<MaterialData> material_data;
    template <class T>
    static const T* data_of(const std::vector<T>& table, const rec::Element& e, rec::ElementType type) {
        return e.type == type && e.typed_id < table.size() ? &table[e.typed_id] : nullptr;
    }
    const LightData* light_data_of(const rec::Element& e) const { return data_of(light_data, e, rec::ET_LIGHT); }
    const TextureData* texture_data_of(const rec::Element& e) const {
        return data_of(texture_data, e, rec::ET_TEXTURE);
    }
    const MaterialData* material_data_of(const rec::Element& e) const {
        return data_of(material_data, e, rec::ET_MATERIAL);
    }

    // The elements of one type as their record type, e.g. of_type<rec::Camera>(rec::ET_CAMERA).
    template <class T>
    rec::List<T*> of_type(rec::ElementType type) const {
        const auto& list = elements_by_type[type];
        return {reinterpret_cast<T**>(list.data), list.count};
    }
    rec::List<rec::AnimStack*> anim_stacks() const { return of_type<rec::AnimStack>(rec::ET_ANIM_STACK); }
    rec::List<rec::AnimLayer*> anim_layers() const { return of_type<rec::AnimLayer>(rec::ET_ANIM_LAYER); }

    // The arena's blocks: every record, string and list of the scene lies in one of them.
    std::span<const MemoryBlock> memory_blocks() const;
    size_t memory_used() const;
    // The document the scene was built from (its bytes stay reachable).
    const fbx::Document& document() const { return document_; }

private:
    friend class detail::Builder;
    friend std::unique_ptr<Scene> build(fbx::Document document, const LoadOptions& options);
    fbx::Document document_;
    std::unique_ptr<Arena> arena_;
    size_t unlisted_warnings_ = 0;
};

// The mesh stage: every mesh's geometry and material slots, from the
// document, after the builder (src/scene/meshes.cpp).
void build_meshes(Scene& scene, const LoadOptions& options);

// Builds the scene of a parsed document (taken over by the scene).
std::unique_ptr<Scene> build(fbx::Document document, const LoadOptions& options = {});
// Parses and builds. The path is used as given (options.filename is set from it).
std::unique_ptr<Scene> load_file(const std::string& path, const LoadOptions& options = {});
// Same from bytes in memory; `owner` keeps them alive as long as the scene.
std::unique_ptr<Scene> load_bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size,
                                  const LoadOptions& options = {});

// A JSON description of the scene in the shape of the corpus reference
// files (element counts, nodes, cameras, animation, deformers, media ...),
// for tests and debugging.
std::string dump_json(const Scene& scene);

// The loader's details of `node` when it is a node of a loaded scene, else
// null (a node record made by hand has none).
inline const NodeInfo* loaded_node_info(const rec::Node& node) {
    const auto* s = static_cast<const Scene*>(node.element.scene);
    uint32_t id = node.element.typed_id;
    if (!s || !s->node_info_made || id >= s->nodes.count || s->nodes.data[id] != &node) return nullptr;
    return &node_info(node);
}

}  // namespace orvex::scene
