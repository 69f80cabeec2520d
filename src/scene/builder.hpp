// The scene builder's working state, shared by the files of src/scene.
//
// One Builder turns one Document into one Scene. The passes, in order:
//   read_metadata     header, SceneInfo, GlobalSettings
//   read_templates    Definitions: property templates per object type
//   collect_objects   every object under Objects (+ the 6.x attributes split off models)
//   read_connections  links between objects, indexed both ways
//   make_elements     one record per object with its header and properties
//   link_nodes        parents, children, attributes, local transforms, cycles
//   fill_kinds        the kind-specific fields (cameras, deformers, media, ...)
//   build_animation   curves, values, layers, stacks (7.x objects or 6.x takes)
//   finish            the scene's lists
// Each object is visited a fixed number of times; lookups go through hash
// maps keyed by object id (or, in 6.x files, by object name).
#pragma once

#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "arena.hpp"
#include "scene.hpp"
#include "text.hpp"
#include "transform.hpp"

namespace orvex::scene::detail {

// FBX time unit: ticks per second.
inline constexpr double kTicksPerSecond = 46186158000.0;
inline constexpr uint32_t kNone = UINT32_MAX;

// FBX key attribute flags (KeyAttrFlags).
enum KeyFlag : uint32_t {
    KEY_CONSTANT = 0x2,
    KEY_LINEAR = 0x4,
    KEY_CUBIC = 0x8,
    KEY_TANGENT_AUTO = 0x100,  // for constant keys: "constant next"
    KEY_TANGENT_TCB = 0x200,
    KEY_TANGENT_USER = 0x400,
    KEY_TANGENT_BREAK = 0x800,
    KEY_TANGENT_CLAMP = 0x1000,
    KEY_TANGENT_TIME_INDEPENDENT = 0x2000,
    KEY_TANGENT_CLAMP_PROGRESSIVE = 0x4000,
    KEY_WEIGHTED_RIGHT = 0x1000000,
    KEY_WEIGHTED_NEXT_LEFT = 0x2000000,
    KEY_VELOCITY_RIGHT = 0x10000000,
    KEY_VELOCITY_NEXT_LEFT = 0x20000000,
};

// A key attribute as the file describes it; a run of keys shares one.
struct KeyAttr {
    uint32_t flags;
    float right_slope, next_left_slope;
    float right_weight, next_left_weight;
    float right_velocity, next_left_velocity;
    float tension, continuity, bias;  // TCB keys
};

// The attributes of a curve's keys: attrs[j] covers the keys from ends[j - 1]
// (0 for the first) up to ends[j]; the last end is the number of keys.
struct KeyAttrRuns {
    std::vector<KeyAttr> attrs;
    std::vector<size_t> ends;
};

// One key of a 6.x take channel as the channel lists it.
struct TakeKey {
    double time;  // seconds
    double value;
    KeyAttr attr;
};

// Buffers for reading a curve's arrays where they cannot be read in place,
// reused from curve to curve.
struct KeyScratch {
    std::vector<int64_t> times, flags, refs;
    std::vector<double> values, reals;
    std::vector<float> slope;
    std::vector<uint32_t> bits;
    KeyAttrRuns runs;
};

struct Object {
    const fbx::Node* node = nullptr;  // its node under Objects (a 6.x attribute: its model's)
    std::string_view cls;             // "Model", "Geometry", ...
    std::string_view sub;             // "Mesh", "Camera", ...
    std::string_view name;            // without the class part, bytes as in the file
    rec::ElementType type = rec::ET_UNKNOWN;
    rec::Element* element = nullptr;
    uint32_t model = kNone;           // 6.x attribute: the model object it was split from
};

struct Link {
    uint32_t src, dst;                    // object indices
    std::string_view src_prop, dst_prop;  // empty at an object end
    rec::String src_text, dst_text;       // the same, as scene text
    const fbx::Node* node;
};

struct Template {
    std::string_view object_type;  // "Model"
    std::string_view name;         // "FbxNode"
    rec::Props* props;
};

class Builder {
public:
    Builder(Scene& scene, const fbx::Document& doc, const LoadOptions& options);
    void run();

private:
    // builder.cpp
    void read_metadata();
    void collect_objects();
    void read_connections();
    void make_elements();
    void link_nodes();
    void check_node_cycles();
    void fill_kinds();
    void finish();
    rec::Element* new_element(rec::ElementType type, std::string_view raw_name, const fbx::Node* node,
                              const rec::Props& props);
    [[noreturn]] void fail(const std::string& message) const;

    // props.cpp
    void read_templates();
    const rec::Props* template_for(const Object& object) const;
    rec::Props read_props(const fbx::Node* object_node, const rec::Props* defaults);

public:
    // Text from the file, repaired (or refused) as the options say, copied
    // into the arena. `what` and `at` name it in the error of a refusal.
    rec::String text(std::string_view raw, const char* what, const fbx::Node* at = nullptr);
    // Property lookup: the element's own properties, then its template's.
    static const rec::Prop* find_prop(const rec::Props& props, std::string_view name);
    static double prop_real(const rec::Props& props, std::string_view name, double fallback);
    static int64_t prop_int(const rec::Props& props, std::string_view name, int64_t fallback);
    static rec::Vec3 prop_vec3(const rec::Props& props, std::string_view name, rec::Vec3 fallback);
    static rec::String prop_string(const rec::Props& props, std::string_view name);
    // Sets `flag` on the element's own property `name` (templates are shared,
    // so their properties are never flagged); true when it was not set before.
    static bool flag_own_prop(rec::Element* element, std::string_view name, uint32_t flag);

private:
    // transform.cpp
    void compute_local_transform(rec::Node* node, NodeInfo& info);
    // A node's transform properties as its template gives them, by template.
    std::unordered_map<const rec::Props*, NodeInfo> template_transforms_;

    // camera.cpp
    void fill_camera(rec::Camera* camera);

    // media.cpp
    void fill_videos_and_textures();
    void fill_line_curve(const Object& object, rec::LineCurve* curve);
    void fill_display_layer(uint32_t index, rec::DisplayLayer* layer);
    void fill_skin(uint32_t index);
    std::string resolve_filename(std::string_view relative, std::string_view absolute) const;

    // shading.cpp
    void fill_lights();
    void fill_textures();
    void fill_materials();
    const rec::Element* image_texture(const rec::Element* texture) const;
    rec::Element* through_output_wrapper(uint32_t texture) const;

    // animation.cpp
    void build_animation();
    void build_stacks_from_objects();
    void build_takes();
    rec::AnimCurve* make_curve(const fbx::Node* node, const std::vector<TakeKey>& keys);
    void read_curve_keys(const fbx::Node& curve_node, AnimCurveRecord* record);
    void read_key_attrs(const fbx::Node& curve_node, size_t count, const std::string& where);
    void release_arrays(const fbx::Node& node) const;
    void read_take_keys(const fbx::Node& channel, std::vector<TakeKey>& keys);
    void warn_out_of_order(size_t key, const std::string& where);
    void read_extrapolation(const fbx::Node& curve_node, AnimCurveRecord* record);
    bool take_span(std::string_view name, int64_t& begin, int64_t& end) const;
    void finish_layer(rec::AnimLayer* layer, std::vector<rec::AnimProp>& props);
    rec::Anim* make_anim(rec::List<rec::AnimLayer*> layers, double begin, double end);
    void mark_animated(rec::Element* element, std::string_view prop_name);

    // The element a 6.x take channel of `object` animates: the model's own
    // properties stay on the node, others belong to its inline attribute.
    rec::Element* take_target(uint32_t object, std::string_view prop_name) const;

    // Connection lookups (indices into links_, in file order).
    std::span<const uint32_t> links_from(uint32_t object) const {
        return {out_links_.data() + out_begin_[object], out_begin_[object + 1] - out_begin_[object]};
    }
    std::span<const uint32_t> links_to(uint32_t object) const {
        return {in_links_.data() + in_begin_[object], in_begin_[object + 1] - in_begin_[object]};
    }
    uint32_t index_of(const rec::Element* element) const { return element_object_[element->element_id]; }

public:
    Scene& scene;
    const fbx::Document& doc;
    const LoadOptions& options;
    Arena& arena;

private:
    bool v6_ = false;      // FBX 6.x object naming (objects named, not numbered)
    std::string_view objects_section_;
    std::vector<Object> objects_;                          // [0] is the root node
    std::unordered_map<int64_t, uint32_t> by_id_;           // 7.x
    std::unordered_map<std::string_view, uint32_t> by_key_; // 6.x: the name as written
    std::vector<Link> links_;
    std::vector<uint32_t> out_begin_, out_links_, in_begin_, in_links_;
    std::vector<Template> templates_;
    std::vector<rec::Element*> elements_;
    std::vector<uint32_t> element_object_;                  // element id -> object index (kNone if none)
    std::vector<rec::Element*> by_type_[rec::ET_COUNT];
    rec::Props empty_props_{};
    rec::String original_filename_{};  // where the file was first saved (SceneInfo)
    KeyScratch scratch_;
};

// Element record sizes per type (the shared layout's, or the loader's own).
size_t record_size(rec::ElementType type);

// Interpolation and tangents of a curve's keys, whose times and values are
// set, from their attributes (animation.cpp).
void derive_tangents(std::span<rec::Keyframe> keys, const KeyAttrRuns& runs);

}  // namespace orvex::scene::detail
