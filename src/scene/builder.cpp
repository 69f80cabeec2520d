// The builder's main passes: objects, connections, element records, nodes.
#include "builder.hpp"
#include "deformers.hpp"
#include "world.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_set>

namespace orvex::scene {

namespace detail {

namespace {

using rec::ElementType;

// A row of a lookup table: a sub type or class name and the element type it maps to.
struct SubType {
    std::string_view name;
    ElementType type;
};

// Linear scan: the first row whose name equals `sub` exactly wins, and a name found in no row
// gives rec::ET_UNKNOWN.
ElementType lookup(std::string_view sub, std::initializer_list<SubType> table) {
    for (const SubType& entry : table)
        if (entry.name == sub) return entry.type;
    return rec::ET_UNKNOWN;
}

// Node attribute kinds by the sub type FBX writes (NodeAttribute objects and 6.x models).
ElementType attribute_type(std::string_view sub) {
    // Several names share one type, so "Limb", "LimbNode" and "Root" all give ET_BONE. A sub type
    // that is not listed, including an empty one, gives ET_UNKNOWN.
    return lookup(sub, {
                           {"Mesh", rec::ET_MESH},
                           {"Camera", rec::ET_CAMERA},
                           {"Light", rec::ET_LIGHT},
                           {"LimbNode", rec::ET_BONE},
                           {"Limb", rec::ET_BONE},
                           {"Root", rec::ET_BONE},
                           {"Null", rec::ET_EMPTY},
                           {"CameraStereo", rec::ET_STEREO_CAMERA},
                           {"CameraSwitcher", rec::ET_CAMERA_SWITCHER},
                           {"Marker", rec::ET_MARKER},
                           {"IKEffector", rec::ET_MARKER},
                           {"FKEffector", rec::ET_MARKER},
                           {"LodGroup", rec::ET_LOD_GROUP},
                           {"Line", rec::ET_LINE_CURVE},
                           {"NurbsCurve", rec::ET_NURBS_CURVE},
                           {"NurbsSurface", rec::ET_NURBS_SURFACE},
                           {"TrimNurbsSurface", rec::ET_NURBS_TRIM_SURFACE},
                       });
}

// Element type of an object from its node name (class) and sub type.
ElementType classify(std::string_view cls, std::string_view sub) {
    // A Model is a node whatever its sub type; any attribute it has is a separate object.
    if (cls == "Model") return rec::ET_NODE;
    // A NodeAttribute with sub type Mesh or Line is classified ET_UNKNOWN here, even though
    // attribute_type maps both names. Other sub types go through attribute_type.
    if (cls == "NodeAttribute") return sub == "Mesh" || sub == "Line" ? rec::ET_UNKNOWN : attribute_type(sub);
    if (cls == "Geometry")
        return lookup(sub, {
                               {"Mesh", rec::ET_MESH},
                               {"Shape", rec::ET_BLEND_SHAPE},
                               {"Line", rec::ET_LINE_CURVE},
                               {"NurbsCurve", rec::ET_NURBS_CURVE},
                               {"NurbsSurface", rec::ET_NURBS_SURFACE},
                               {"TrimNurbsSurface", rec::ET_NURBS_TRIM_SURFACE},
                               {"Boundary", rec::ET_NURBS_TRIM_BOUNDARY},
                           });
    // Deformer and SubDeformer share one table, so "Cluster" under either class gives
    // ET_SKIN_CLUSTER.
    if (cls == "Deformer" || cls == "SubDeformer")
        return lookup(sub, {
                               {"Skin", rec::ET_SKIN_DEFORMER},
                               {"Cluster", rec::ET_SKIN_CLUSTER},
                               {"BlendShape", rec::ET_BLEND_DEFORMER},
                               {"BlendShapeChannel", rec::ET_BLEND_CHANNEL},
                               {"VertexCacheDeformer", rec::ET_CACHE_DEFORMER},
                           });
    if (cls == "CollectionExclusive") return sub == "DisplayLayer" ? rec::ET_DISPLAY_LAYER : rec::ET_UNKNOWN;
    // Any Constraint sub type other than Character gives ET_CONSTRAINT, so this class never yields
    // ET_UNKNOWN.
    if (cls == "Constraint") return sub == "Character" ? rec::ET_CHARACTER : rec::ET_CONSTRAINT;
    // The remaining classes are told apart by class name alone, and their sub type is ignored.
    // Both Texture and LayeredTexture give ET_TEXTURE.
    return lookup(cls, {
                           {"Material", rec::ET_MATERIAL},
                           {"Texture", rec::ET_TEXTURE},
                           {"LayeredTexture", rec::ET_TEXTURE},
                           {"Video", rec::ET_VIDEO},
                           {"Implementation", rec::ET_SHADER},
                           {"BindingTable", rec::ET_SHADER_BINDING},
                           {"AnimationStack", rec::ET_ANIM_STACK},
                           {"AnimationLayer", rec::ET_ANIM_LAYER},
                           {"AnimationCurveNode", rec::ET_ANIM_VALUE},
                           {"AnimationCurve", rec::ET_ANIM_CURVE},
                           {"SelectionSet", rec::ET_SELECTION_SET},
                           {"SelectionNode", rec::ET_SELECTION_NODE},
                           {"Character", rec::ET_CHARACTER},
                           {"AudioLayer", rec::ET_AUDIO_LAYER},
                           {"Audio", rec::ET_AUDIO_CLIP},
                           {"Pose", rec::ET_POSE},
                           {"Cache", rec::ET_CACHE_FILE},
                           {"ObjectMetaData", rec::ET_METADATA_OBJECT},
                       });
}

// These are the element types that link_nodes treats as a node's attribute. Only objects of these
// types, besides nodes, take part in parenting and instance counting there.
bool is_attribute(ElementType type) {
    switch (type) {
    case rec::ET_MESH: case rec::ET_LIGHT: case rec::ET_CAMERA: case rec::ET_BONE: case rec::ET_EMPTY:
    case rec::ET_LINE_CURVE: case rec::ET_NURBS_CURVE: case rec::ET_NURBS_SURFACE:
    case rec::ET_NURBS_TRIM_SURFACE: case rec::ET_NURBS_TRIM_BOUNDARY: case rec::ET_PROCEDURAL_GEOMETRY:
    case rec::ET_STEREO_CAMERA: case rec::ET_CAMERA_SWITCHER: case rec::ET_MARKER: case rec::ET_LOD_GROUP:
        return true;
    default:
        return false;
    }
}

// Returns an empty view when value `i` is missing or is not a string, so callers cannot tell an
// absent value from an empty string.
std::string_view string_value(const fbx::Node& node, size_t i) {
    if (i >= node.values().size() || !node.values()[i].is_string()) return {};
    return node.values()[i].as_string();
}

// The first value of the child `name`, when it is a string.
std::string_view child_string(const fbx::Node& node, std::string_view name) {
    const fbx::Node* child = node.find(name);
    return child ? string_value(*child, 0) : std::string_view{};
}

// Frames per second of GlobalSettings' TimeMode.
double frame_rate_of(int64_t mode, double custom) {
    // Indexed by TimeMode; for example, mode 6 reads rates[6], which is 30.0.
    static const double rates[] = {24.0, 120.0, 100.0, 60.0, 50.0, 48.0, 30.0, 30.0, 30.0 / 1.001, 30.0 / 1.001,
                                   25.0, 24.0, 1000.0, 24.0 / 1.001, -1.0, 96.0, 72.0, 60.0 / 1.001,
                                   120.0 / 1.001};
    // Mode 14 takes CustomFrameRate when it is positive. A custom mode without a usable rate falls
    // back to 24 rather than to the table's entry.
    if (mode == 14) return custom > 0.0 ? custom : 24.0;
    // A negative or too large mode, such as 99, also gives 24.
    if (mode < 0 || mode >= static_cast<int64_t>(std::size(rates))) return 24.0;
    return rates[mode];
}

}  // namespace

// Returns the bytes to allocate for an element of `type`. Listed kinds with extra fields get their
// larger record, and every other type gets the plain rec::Element size. fill_kinds later writes
// kind fields through `rest_`, past the header.
size_t record_size(ElementType type) {
    switch (type) {
    case rec::ET_NODE: return sizeof(rec::Node);
    case rec::ET_CAMERA: return sizeof(rec::Camera);
    case rec::ET_STEREO_CAMERA: return sizeof(rec::StereoCamera);
    case rec::ET_CAMERA_SWITCHER: return sizeof(rec::CameraSwitcher);
    case rec::ET_BLEND_SHAPE: return sizeof(rec::BlendShape);
    case rec::ET_CACHE_DEFORMER: return sizeof(rec::CacheDeformer);
    case rec::ET_SHADER: return sizeof(rec::Shader);
    case rec::ET_AUDIO_LAYER: return sizeof(rec::AudioLayer);
    case rec::ET_NURBS_TRIM_BOUNDARY: return sizeof(rec::NurbsTrimBoundary);
    case rec::ET_CHARACTER: return sizeof(rec::Character);
    case rec::ET_ANIM_STACK: return sizeof(rec::AnimStack);
    case rec::ET_ANIM_LAYER: return sizeof(rec::AnimLayer);
    case rec::ET_ANIM_VALUE: return sizeof(rec::AnimValue);
    case rec::ET_ANIM_CURVE: return sizeof(AnimCurveRecord);
    case rec::ET_SKIN_DEFORMER: return sizeof(rec::SkinDeformer);
    case rec::ET_SKIN_CLUSTER: return sizeof(rec::SkinCluster);
    case rec::ET_VIDEO: return sizeof(rec::Video);
    case rec::ET_LINE_CURVE: return sizeof(rec::LineCurve);
    case rec::ET_DISPLAY_LAYER: return sizeof(rec::DisplayLayer);
    default: return sizeof(rec::Element);
    }
}

// The builder holds references only. The arena belongs to the scene, so everything allocated
// through it lives as long as the scene.
Builder::Builder(Scene& scene_, const fbx::Document& doc_, const LoadOptions& options_)
    : scene(scene_), doc(doc_), options(options_), arena(*scene_.arena_) {}

// Every fatal problem found while building leaves through this exception.
void Builder::fail(const std::string& message) const { throw fbx::Error(message); }

// The passes must run in this order, because each reads tables built by the earlier ones.
// Connections resolve the ids that collect_objects registered. make_elements needs the links to
// flag connected properties. link_nodes needs both the elements and the links. finish copies what
// all the passes produced.
void Builder::run() {
    read_metadata();
    read_templates();
    collect_objects();
    read_connections();
    make_elements();
    link_nodes();
    fill_kinds();
    build_animation();
    finish();
}

// Valid UTF-8 is always copied unchanged. For invalid text the policy decides: Keep copies the
// bytes anyway; Strict throws, naming `what` and the node's location when one is given; Replace
// leaves the switch and copies the repaired text.
rec::String Builder::text(std::string_view raw, const char* what, const fbx::Node* at) {
    if (is_valid_utf8(raw)) return arena.string(raw);
    switch (options.text) {
    case TextPolicy::Keep:
        return arena.string(raw);
    case TextPolicy::Strict:
        fail("invalid UTF-8 in " + std::string(what) + (at ? " at " + at->location() : std::string()));
    case TextPolicy::Replace:
        break;
    }
    return arena.string(replace_invalid_utf8(raw));
}

// --- metadata ---------------------------------------------------------------

void Builder::read_metadata() {
    // Settings that are not found keep Metadata's starting values; frame_rate is set at the end in
    // every case.
    Metadata& meta = scene.metadata;
    meta.version = doc.version();
    // A newer version is not rejected. It only adds a warning, and the rest is read the 7.x way.
    if (meta.version > fbx::kMaxVersion)
        scene.warn("FBX version " + std::to_string(meta.version) + " is newer than " +
                   std::to_string(fbx::kMaxVersion) + "; read as 7.x");
    meta.ascii = doc.format() == fbx::Format::Ascii;
    meta.big_endian = doc.big_endian();
    meta.filename = text(options.filename, "the file name");

    const fbx::Node& root = doc.root();
    const fbx::Node* header = root.find("FBXHeaderExtension");
    // A Creator at the top level takes precedence over one inside the header.
    const fbx::Node* creator = root.find("Creator");
    if (!creator && header) creator = header->find("Creator");
    if (creator) meta.creator = text(string_value(*creator, 0), "the creator", creator);

    const fbx::Node* objects = root.find("Objects");
    const fbx::Node* scene_info = header ? header->find("SceneInfo") : nullptr;
    const fbx::Node* settings = root.find("GlobalSettings");
    if (objects) {
        // FBX 6.x keeps both among the objects.
        if (!scene_info) scene_info = objects->find("SceneInfo");
        if (!settings) settings = objects->find("GlobalSettings");
    }

    if (scene_info) {
        rec::Props info = read_props(scene_info, nullptr);
        // Application fields prefer the Original| properties and fall back to LastSaved| when the
        // original one is missing or empty.
        auto app = [&](const char* field) {
            rec::String s = prop_string(info, std::string("Original|") + field);
            if (s.length == 0) s = prop_string(info, std::string("LastSaved|") + field);
            return s;
        };
        meta.application_name = app("ApplicationName");
        meta.application_vendor = app("ApplicationVendor");
        meta.application_version = app("ApplicationVersion");
        original_filename_ = prop_string(info, "Original|FileName");
        // When no original file name is recorded, DocumentUrl is used instead.
        if (original_filename_.length == 0) original_filename_ = prop_string(info, "DocumentUrl");
    }

    double frame_rate = 24.0;
    bool have_time_mode = false;
    if (settings) {
        rec::Props gs = read_props(settings, nullptr);
        Axes& axes = meta.axes;
        // Defaults when a property is absent: up axis 1, front axis 2, coord axis 0, and all signs
        // +1.
        axes.up_axis = static_cast<int32_t>(prop_int(gs, "UpAxis", 1));
        axes.up_axis_sign = static_cast<int32_t>(prop_int(gs, "UpAxisSign", 1));
        axes.front_axis = static_cast<int32_t>(prop_int(gs, "FrontAxis", 2));
        axes.front_axis_sign = static_cast<int32_t>(prop_int(gs, "FrontAxisSign", 1));
        axes.coord_axis = static_cast<int32_t>(prop_int(gs, "CoordAxis", 0));
        axes.coord_axis_sign = static_cast<int32_t>(prop_int(gs, "CoordAxisSign", 1));
        // The original up axis defaults to the up axis just read, not to 1, so a file that lacks
        // it reports no change of axes.
        axes.original_up_axis = static_cast<int32_t>(prop_int(gs, "OriginalUpAxis", axes.up_axis));
        axes.original_up_axis_sign = static_cast<int32_t>(prop_int(gs, "OriginalUpAxisSign", axes.up_axis_sign));
        meta.unit_scale = prop_real(gs, "UnitScaleFactor", 1.0);
        // Likewise, the original unit scale defaults to the current factor.
        meta.original_unit_scale = prop_real(gs, "OriginalUnitScaleFactor", meta.unit_scale);
        meta.time_mode = static_cast<int32_t>(prop_int(gs, "TimeMode", 0));
        // Recorded separately because a missing TimeMode reads as 0 above, which could not
        // otherwise be told from an explicit mode 0.
        have_time_mode = find_prop(gs, "TimeMode") != nullptr;
        frame_rate = frame_rate_of(meta.time_mode, prop_real(gs, "CustomFrameRate", -1.0));
        // Times are stored as integer ticks; dividing by kTicksPerSecond gives seconds.
        meta.time_span_begin = static_cast<double>(prop_int(gs, "TimeSpanStart", 0)) / kTicksPerSecond;
        meta.time_span_end = static_cast<double>(prop_int(gs, "TimeSpanStop", 0)) / kTicksPerSecond;
    }
    // This runs only when GlobalSettings has no TimeMode, so a 7.x rate always wins over the
    // Version5 text.
    if (!have_time_mode) {
        // FBX 6.x: Version5/Settings/FrameRate holds the rate as text.
        if (const fbx::Node* v5 = root.find("Version5"))
            if (const fbx::Node* s = v5->find("Settings"))
                if (const fbx::Node* fr = s->find("FrameRate")) {
                    std::string rate(string_value(*fr, 0));
                    // strtod yields 0 for text that is not a number. Such a value, or a negative,
                    // infinite or NaN one, leaves the rate as it was.
                    double value = rate.empty() ? 0.0 : std::strtod(rate.c_str(), nullptr);
                    if (value > 0.0 && std::isfinite(value)) frame_rate = value;
                }
    }
    meta.frame_rate = frame_rate;
}

// --- objects ----------------------------------------------------------------

void Builder::collect_objects() {
    // Object 0 is a synthetic root model with no document node. Connections to id 0, or to the 6.x
    // "Scene" model, resolve to it, and its element becomes scene.root_node.
    Object root;
    root.cls = "Model";
    root.type = rec::ET_NODE;
    objects_.push_back(root);

    const fbx::Node* section = doc.root().find("Objects");
    if (!section) return;
    auto children = section->children();
    objects_.reserve(children.size() + 1);
    by_id_.reserve(children.size());
    // FBX 6.x names objects; a model's NodeAttributeName may name one of them
    // (its geometry written apart) or an attribute that only the model holds.
    // A model may instead be given its attribute by connection, from a
    // geometry or attribute object written apart.
    std::unordered_set<std::string_view> named, given_attribute;
    // Gathers every leading string value, which are the names of 6.x objects, so the scan below
    // counts only attributes that exist as objects of their own.
    for (const fbx::Node& node : children)
        if (!node.values().empty() && node.values()[0].is_string()) named.insert(node.values()[0].as_string());
    if (const fbx::Node* connections = doc.root().find("Connections"))
        for (const fbx::Node& c : connections->children()) {
            std::string_view src = string_value(c, 1), dst = string_value(c, 2);
            std::string_view src_class = object_class(src);
            // A 6.x OO connection from a named Geometry or NodeAttribute marks its destination
            // model as given its attribute by connection, so no inline attribute is split off for
            // that model.
            if (string_value(c, 0) == "OO" && (src_class == "Geometry" || src_class == "NodeAttribute") &&
                named.contains(src))
                given_attribute.insert(dst);
        }
    for (const fbx::Node& node : children) {
        std::string_view cls = node.name();
        // These two are read by read_metadata, not treated as objects.
        if (cls == "GlobalSettings" || cls == "SceneInfo") continue;
        auto values = node.values();
        // A node with no values has neither an id nor a name, so it is dropped.
        if (values.empty()) continue;
        Object object;
        object.node = &node;
        object.cls = cls;
        std::string_view raw;
        uint32_t index = static_cast<uint32_t>(objects_.size());
        // 7.x objects start with a numeric id, followed by the name and sub type. 6.x objects
        // start with their name string, then the sub type. Any such object sets v6_ for the rest
        // of the build.
        if (values[0].is_number()) {
            int64_t id = values[0].as_i64();
            raw = string_value(node, 1);
            object.sub = string_value(node, 2);
            // try_emplace keeps the first object for a duplicate id or key. Later objects with the
            // same id or key are still listed, but connections never resolve to them.
            by_id_.try_emplace(id, index);
        } else {
            v6_ = true;
            raw = string_value(node, 0);
            object.sub = string_value(node, 1);
            by_key_.try_emplace(raw, index);
        }
        object.name = object_name(raw);
        object.type = classify(cls, object.sub);
        objects_.push_back(object);

        // FBX 6.x models carry their attribute (geometry, camera, ...) inline:
        // split it off as an element of its own, named by NodeAttributeName
        // (else like the model), under which connections may refer to it.
        // A model given its attribute by connection has none inline.
        if (v6_ && cls == "Model") {
            ElementType attribute = attribute_type(object.sub);
            std::string_view attribute_key = child_string(node, "NodeAttributeName");
            // The split copy is pushed right after its model, at index + 1. take_target and
            // link_nodes rely on that position and on `model` holding the model's index.
            if (attribute != rec::ET_UNKNOWN && !given_attribute.contains(raw)) {
                Object split = object;
                split.type = attribute;
                split.model = index;
                if (!attribute_key.empty()) {
                    // The attribute is registered under its NodeAttributeName key, so connections
                    // naming that key land on the split object. Without the key, the split keeps
                    // the model's name and has no key of its own.
                    split.name = object_name(attribute_key);
                    by_key_.try_emplace(attribute_key, uint32_t(objects_.size()));
                }
                objects_.push_back(split);
            }
        }
    }
}

void Builder::read_connections() {
    const fbx::Node* section = doc.root().find("Connections");
    // The count includes split 6.x attributes, and the index tables below have one slot per
    // object.
    size_t n_objects = objects_.size();
    if (section) {
        links_.reserve(section->children().size());
        // An end naming no object gives kNone: exporters write connections to
        // attribute names they never define, or to ids of objects they dropped.
        std::string unknown;
        // Maps a connection end to an object index. A numeric end is looked up by id, and an
        // unregistered id 0 means the root. A string end is looked up by key, and a "Scene" model
        // means the root. Anything else gives kNone; the first unknown end of this connection is
        // kept as text for the warning.
        auto resolve = [&](const fbx::Node& c, size_t i) -> uint32_t {
            if (i >= c.values().size()) fail("connection without both ends at " + c.location());
            const fbx::Value& v = c.values()[i];
            if (v.is_number()) {
                int64_t id = v.as_i64();
                if (auto it = by_id_.find(id); it != by_id_.end()) return it->second;
                if (id == 0) return 0;
                if (unknown.empty()) unknown = std::to_string(id);
                return kNone;
            }
            std::string_view key = v.as_string();
            if (auto it = by_key_.find(key); it != by_key_.end()) return it->second;
            if (object_name(key) == "Scene" && object_class(key) == "Model") return 0;
            if (unknown.empty()) {
                unknown = name_for_message(object_name(key));
                unknown.insert(unknown.begin(), '\'');
                unknown.push_back('\'');
            }
            return kNone;
        };
        for (const fbx::Node& c : section->children()) {
            // Any other child of Connections is ignored; "Connect" is accepted beside "C".
            if (c.name() != "C" && c.name() != "Connect") continue;
            std::string_view kind = string_value(c, 0);
            Link link{};
            link.node = &c;
            // Cleared for each connection, so the warning names an end of this connection only.
            unknown.clear();
            // Property names must be strings. A missing or non-string name is fatal, unlike an
            // unknown object.
            auto prop = [&](size_t i) {
                if (i >= c.values().size() || !c.values()[i].is_string())
                    fail("property connection without a property name at " + c.location());
                return c.values()[i].as_string();
            };
            // OO src dst | OP src dst prop | PO src prop dst | PP src prop dst prop
            if (kind == "OO" || kind == "OP") {
                // Layout examples: ("OP", 10, 20, "X") gives src 10, dst 20, dst_prop "X". ("PO",
                // 10, "X", 20) gives src 10, src_prop "X", dst 20.
                link.src = resolve(c, 1);
                link.dst = resolve(c, 2);
                if (kind == "OP") link.dst_prop = prop(3);
            } else if (kind == "PO" || kind == "PP") {
                link.src = resolve(c, 1);
                link.src_prop = prop(2);
                link.dst = resolve(c, 3);
                if (kind == "PP") link.dst_prop = prop(4);
            } else {
                // An unknown kind is fatal for the whole load; it is not skipped.
                fail("connection of unknown kind '" + std::string(kind) + "' at " + c.location());
            }
            // A link to an unknown object is dropped with a warning before its property names are
            // copied into the arena.
            if (link.src == kNone || link.dst == kNone) {
                scene.warn("connection at " + c.location() + " to unknown object " + unknown + " skipped");
                continue;
            }
            link.src_text = text(link.src_prop, "a connection's property name", &c);
            link.dst_text = text(link.dst_prop, "a connection's property name", &c);
            if (link.src == link.dst) fail("connection at " + c.location() + " connects an object to itself");
            // A source of 0, whether id 0 or the 6.x Scene model, would make the root a child, so
            // it is fatal.
            if (link.src == 0) fail("connection at " + c.location() + " makes the root node a child");
            links_.push_back(link);
        }
    }

    // Index the links by source and by destination (counting sort keeps file order).
    out_begin_.assign(n_objects + 1, 0);
    in_begin_.assign(n_objects + 1, 0);
    // Counting sort: each link adds one to the slot after its source (and after its destination).
    // After the prefix sums, object i's run spans [begin[i], begin[i + 1]). For example, sources
    // 2, 0, 2 over 3 objects give counts [0,1,0,2], then starts [0,1,1,3].
    for (const Link& l : links_) {
        ++out_begin_[l.src + 1];
        ++in_begin_[l.dst + 1];
    }
    for (size_t i = 0; i < n_objects; ++i) {
        out_begin_[i + 1] += out_begin_[i];
        in_begin_[i + 1] += in_begin_[i];
    }
    out_links_.resize(links_.size());
    in_links_.resize(links_.size());
    // Fill cursors start at each object's run start. Placing links in index order keeps each run
    // in file order.
    std::vector<uint32_t> out_fill(out_begin_.begin(), out_begin_.end() - 1);
    std::vector<uint32_t> in_fill(in_begin_.begin(), in_begin_.end() - 1);
    for (uint32_t i = 0; i < links_.size(); ++i) {
        out_links_[out_fill[links_[i].src]++] = i;
        in_links_[in_fill[links_[i].dst]++] = i;
    }
}

// --- 6.x take targets -----------------------------------------------------------

namespace {

// Properties every node has (the transform and its limits, display state):
// FBX 6.x writes them beside the attribute's own in one property list.
bool is_node_property(std::string_view name) {
    // These are matched as prefixes, so each entry covers every property name that starts with it,
    // such as "Lcl " for all local transform names.
    static constexpr std::string_view prefixes[] = {
        "Lcl ", "Visibility", "Rotation", "Scaling", "Translation", "PreRotation", "PostRotation", "Geometric",
        "PreferedAngle", "MinDamp", "MaxDamp", "InheritType", "Show", "Freeze", "LODBox", "Quaternion",
        "DefaultAttributeIndex", "LookAtProperty", "UpVectorProperty", "NegativePercentShapeSupport",
    };
    for (std::string_view prefix : prefixes)
        if (name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

// Picks the element an animated 6.x property belongs to when a model carries a split attribute.
// Node properties and user-defined properties stay on the model; any other property goes to the
// attribute at object + 1. For example, "Lcl Translation" stays on the node.
rec::Element* Builder::take_target(uint32_t object, std::string_view prop_name) const {
    rec::Element* node = objects_[object].element;
    // Only a split attribute sits at object + 1 with `model` equal to `object`; for any other
    // object the model itself is returned.
    bool has_inline_attribute = object + 1 < objects_.size() && objects_[object + 1].model == object;
    if (!has_inline_attribute || is_node_property(prop_name)) return node;
    const rec::Prop* prop = find_prop(node->props, prop_name);
    if (prop && (prop->flags & PROP_FLAG_USER_DEFINED)) return node;
    return objects_[object + 1].element;
}

// --- element records ---------------------------------------------------------

rec::Element* Builder::new_element(ElementType type, std::string_view raw_name, const fbx::Node* node,
                                   const rec::Props& props) {
    // Every record is aligned as a rec::Node, whatever its type, so records can be reinterpreted
    // as their kind-specific layout.
    size_t size = record_size(type);
    auto* element = static_cast<rec::Element*>(arena.bytes(size, alignof(rec::Node)));
    element->name = text(raw_name, "an object name", node);
    element->props = props;
    // element_id is the position in elements_, and typed_id is the position in by_type_[type].
    // Both are read before the pushes below, so each starts at 0. link_nodes uses typed_id to
    // index its per-node arrays.
    element->element_id = static_cast<uint32_t>(elements_.size());
    element->typed_id = static_cast<uint32_t>(by_type_[type].size());
    element->type = type;
    element->dom_node = node;
    element->scene = &scene;
    elements_.push_back(element);
    // Set to kNone until make_elements stores the object index. Elements created without an object
    // keep kNone.
    element_object_.push_back(kNone);
    by_type_[type].push_back(element);
    return element;
}

void Builder::make_elements() {
    elements_.reserve(objects_.size() * 2);
    element_object_.reserve(objects_.size() * 2);
    for (uint32_t i = 0; i < objects_.size(); ++i) {
        Object& object = objects_[i];
        rec::Props props = empty_props_;
        // A split 6.x attribute shares its model's property list. The model is at a lower index,
        // so its element already exists.
        if (object.model != kNone) {
            props = objects_[object.model].element->props;  // the model's own properties
        } else if (object.node) {
            // Other objects read their own properties over the template chosen for them. The
            // synthetic root has no node and keeps the empty list.
            props = read_props(object.node, template_for(object));
        }
        object.element = new_element(object.type, object.name, object.node, props);
        element_object_.back() = i;
    }
    // Properties that connections end at.
    for (const Link& link : links_) {
        // Marks the property named at each end of a kept connection on the element that owns that
        // end.
        if (!link.src_prop.empty()) flag_own_prop(objects_[link.src].element, link.src_prop, PROP_FLAG_CONNECTED);
        if (!link.dst_prop.empty()) flag_own_prop(objects_[link.dst].element, link.dst_prop, PROP_FLAG_CONNECTED);
    }
    // Object 0 is the synthetic root model, so its element is the root node.
    scene.root_node = reinterpret_cast<rec::Node*>(objects_[0].element);
}

// --- nodes ------------------------------------------------------------------

void Builder::link_nodes() {
    size_t n_nodes = by_type_[rec::ET_NODE].size();
    std::vector<uint32_t> child_count(n_nodes, 0);
    // Indexed by object rather than by node, because attributes of every kind are counted here.
    std::vector<uint32_t> instance_count(objects_.size(), 0);
    auto node_of = [&](uint32_t object) { return reinterpret_cast<rec::Node*>(objects_[object].element); };

    // Parents and attributes from object-object connections; 6.x attributes
    // belong to the model they were split from.
    for (uint32_t i = 1; i < objects_.size(); ++i) {
        Object& object = objects_[i];
        // A split 6.x attribute becomes its model's attribute unless the model already has one.
        // Only in that case is one instance counted, matching the single add_instance further
        // down.
        if (object.model != kNone) {
            rec::Node* model = node_of(object.model);
            if (!model->attrib) {
                model->attrib = object.element;
                ++instance_count[i];
            }
            continue;
        }
        // Only nodes and attribute kinds take part. Materials, deformers and the like are skipped
        // even when they are connected to a node.
        if (object.type != rec::ET_NODE && !is_attribute(object.type)) continue;
        for (uint32_t l : links_from(i)) {
            const Link& link = links_[l];
            // Property connections neither parent nor attach.
            if (!link.dst_prop.empty() || !link.src_prop.empty()) continue;
            const Object& dst = objects_[link.dst];
            if (dst.type != rec::ET_NODE) continue;
            if (object.type == rec::ET_NODE) {
                rec::Node* node = node_of(i);
                // The first OO connection to a node sets the parent; later ones are ignored.
                if (!node->parent) node->parent = node_of(link.dst);
            } else {
                rec::Node* node = node_of(link.dst);
                // Each OO connection to a node counts one instance, even when the node already
                // holds another attribute, so one attribute can be instanced under many nodes.
                ++instance_count[i];
                if (!node->attrib) node->attrib = object.element;
            }
        }
    }

    rec::Node* root = scene.root_node;
    for (rec::Element* e : by_type_[rec::ET_NODE]) {
        auto* node = reinterpret_cast<rec::Node*>(e);
        // Nodes left without a parent hang under the root. After this loop, every node except the
        // root has a parent.
        if (node != root && !node->parent) node->parent = root;
    }
    // This must run after every non-root node has a parent, because the cycle walk follows parent
    // pointers without a null check.
    check_node_cycles();

    // Child lists are allocated at their exact size. Their count is then reset to 0 and used as
    // the fill cursor below.
    for (rec::Element* e : by_type_[rec::ET_NODE]) {
        auto* node = reinterpret_cast<rec::Node*>(e);
        if (node->parent) ++child_count[node->parent->element.typed_id];
    }
    for (rec::Element* e : by_type_[rec::ET_NODE]) {
        auto* node = reinterpret_cast<rec::Node*>(e);
        node->children = arena.list<rec::Node*>(child_count[e->typed_id]);
        node->children.count = 0;
    }
    // Instances of each attribute, filled in node order.
    for (uint32_t i = 0; i < objects_.size(); ++i) {
        // Only attributes with at least one instance get a list allocated.
        if (instance_count[i]) {
            objects_[i].element->instances = arena.list<rec::Node*>(instance_count[i]);
            objects_[i].element->instances.count = 0;
        }
    }
    for (rec::Element* e : by_type_[rec::ET_NODE]) {
        auto* node = reinterpret_cast<rec::Node*>(e);
        // Each node's NodeInfo is constructed in place in the record's tail, before
        // compute_local_transform reads it through node_info.
        new (node->rest_) NodeInfo();
        // Children are appended in node order, which is the order of by_type_[ET_NODE].
        if (node->parent) node->parent->children.data[node->parent->children.count++] = node;
        uint32_t object = index_of(e);
        // Every attribute connected to this node counts it as an instance.
        auto add_instance = [&](rec::Element* attribute) {
            attribute->instances.data[attribute->instances.count++] = node;
        };
        // Uses the same filter as the counting loop above, seen from the destination, so the
        // number of instances written equals the count allocated.
        for (uint32_t l : links_to(object)) {
            const Link& link = links_[l];
            if (link.src_prop.empty() && link.dst_prop.empty() && is_attribute(objects_[link.src].type) &&
                objects_[link.src].model == kNone)
                add_instance(objects_[link.src].element);
        }
        // A split attribute is added only when it was given to this model, which is the only case
        // in which it was counted.
        if (node->attrib && objects_[index_of(node->attrib)].model == object) add_instance(node->attrib);

        if (node->attrib) {
            node->attrib_type = node->attrib->type;
            if (node->attrib->type == rec::ET_MESH) node->mesh = reinterpret_cast<rec::Mesh*>(node->attrib);
            if (node->attrib->type == rec::ET_CAMERA) node->camera = reinterpret_cast<rec::Camera*>(node->attrib);
        }
        // A missing Visibility counts as visible, and any nonzero value is visible.
        node->visible = prop_real(e->props, "Visibility", 1.0) != 0.0;
        // The root gets an identity rotation and unit scale rather than a transform computed from
        // properties, since it has none of its own.
        if (node != root) compute_local_transform(node, node_info(*node));
        else node->local_transform.rotation.w = 1.0, node->local_transform.scale = {1, 1, 1};
    }
    // Set once every node's NodeInfo has been constructed.
    scene.node_info_made = true;
}

void Builder::check_node_cycles() {
    // Each node has one parent, so following parents from any node either
    // reaches the root or runs into a loop.
    const auto& nodes = by_type_[rec::ET_NODE];
    // Indexed by typed_id. The root was the first node created, so its typed_id is 0 and it starts
    // marked as reaching the root.
    std::vector<uint8_t> state(nodes.size(), 0);  // 0 unseen, 1 on the current path, 2 reaches the root
    state[0] = 2;
    std::vector<uint32_t> path;
    for (uint32_t start = 1; start < nodes.size(); ++start) {
        path.clear();
        uint32_t at = start;
        // Walks up until it reaches a node already classified. Example: if A's parent is B and B's
        // parent is A, both become 1, and the walk returns to A with state 1, so the build fails
        // naming A.
        while (state[at] == 0) {
            state[at] = 1;
            path.push_back(at);
            at = reinterpret_cast<rec::Node*>(nodes[at])->parent->element.typed_id;
        }
        if (state[at] == 1) {
            const Object& object = objects_[index_of(nodes[at])];
            fail("Cyclic node hierarchy: node '" + replace_invalid_utf8(object.name) + "' is its own ancestor");
        }
        // Every node on a path that reached the root is marked 2, so each node joins a path at
        // most once across all starts.
        for (uint32_t n : path) state[n] = 2;
    }
}

// --- kind-specific fields ----------------------------------------------------

void Builder::fill_kinds() {
    for (rec::Element* e : by_type_[rec::ET_CAMERA]) fill_camera(reinterpret_cast<rec::Camera*>(e));

    for (rec::Element* e : by_type_[rec::ET_STEREO_CAMERA]) {
        // The record's own fields: left and right camera.
        auto* cams = reinterpret_cast<rec::Camera**>(reinterpret_cast<rec::StereoCamera*>(e)->rest_);
        // A stereo camera's record tail holds two camera pointers: left, then right.
        for (uint32_t l : links_to(index_of(e))) {
            const Link& link = links_[l];
            if (objects_[link.src].type != rec::ET_CAMERA) continue;
            auto* camera = reinterpret_cast<rec::Camera*>(objects_[link.src].element);
            // Only links into the LeftCamera or RightCamera property set them. A later link to the
            // same property overwrites an earlier one.
            if (link.dst_prop == "LeftCamera") cams[0] = camera;
            if (link.dst_prop == "RightCamera") cams[1] = camera;
        }
    }

    for (rec::Element* e : by_type_[rec::ET_LINE_CURVE])
        fill_line_curve(objects_[index_of(e)], reinterpret_cast<rec::LineCurve*>(e));
    for (rec::Element* e : by_type_[rec::ET_DISPLAY_LAYER])
        fill_display_layer(index_of(e), reinterpret_cast<rec::DisplayLayer*>(e));
    // fill_skin is called for both the deformer objects and their clusters.
    for (rec::Element* e : by_type_[rec::ET_SKIN_DEFORMER]) fill_skin(index_of(e));
    for (rec::Element* e : by_type_[rec::ET_SKIN_CLUSTER]) fill_skin(index_of(e));

    for (rec::Element* e : by_type_[rec::ET_AUDIO_LAYER]) {
        // The layer's clips: audio objects connected to it.
        uint32_t count = 0;
        // The clips are counted first so the list is allocated at its exact size, then filled in
        // connection order.
        for (uint32_t l : links_to(index_of(e))) count += objects_[links_[l].src].type == rec::ET_AUDIO_CLIP;
        auto* clips = reinterpret_cast<rec::List<rec::Element*>*>(reinterpret_cast<rec::AudioLayer*>(e)->rest_);
        *clips = arena.list<rec::Element*>(count);
        clips->count = 0;
        for (uint32_t l : links_to(index_of(e)))
            if (objects_[links_[l].src].type == rec::ET_AUDIO_CLIP)
                clips->data[clips->count++] = objects_[links_[l].src].element;
    }

    fill_videos_and_textures();
    fill_lights();
    fill_textures();
    fill_materials();
}

// --- the scene's lists ----------------------------------------------------------

void Builder::finish() {
    // Copies a builder vector into the arena, so the scene keeps the data after the builder is
    // destroyed. An empty vector gives a list with no data.
    auto copy = [&](const std::vector<rec::Element*>& from) {
        rec::List<rec::Element*> list = arena.list<rec::Element*>(from.size());
        if (!from.empty()) std::memcpy(list.data, from.data(), from.size() * sizeof(rec::Element*));
        return list;
    };
    scene.elements = copy(elements_);
    for (int t = 0; t < rec::ET_COUNT; ++t) scene.elements_by_type[t] = copy(by_type_[t]);
    auto nodes = scene.elements_by_type[rec::ET_NODE];
    // The node list shares the elements_by_type[ET_NODE] array, viewed as Node pointers.
    scene.nodes = {reinterpret_cast<rec::Node**>(nodes.data), nodes.count};

    // Connections, once ordered by source and once by destination, so that
    // each element's header lists point at its own contiguous run.
    size_t n = links_.size();
    // At least one record is allocated, so both arrays have an address even when there are no
    // connections.
    rec::Connection* by_src = arena.make<rec::Connection>(n ? n : 1);
    rec::Connection* by_dst = arena.make<rec::Connection>(n ? n : 1);
    auto make = [&](const Link& link) {
        rec::Connection c{};
        c.src = objects_[link.src].element;
        c.dst = objects_[link.dst].element;
        c.src_prop = link.src_text;
        c.dst_prop = link.dst_text;
        return c;
    };
    // by_dst is filled in in_links_ order and by_src in out_links_ order, so each object's run
    // sits at the offsets the counting sort gave it.
    for (size_t i = 0; i < n; ++i) by_dst[i] = make(links_[in_links_[i]]);
    for (size_t i = 0; i < n; ++i) by_src[i] = make(links_[out_links_[i]]);
    scene.connections = {by_src, n};
    for (uint32_t i = 0; i < objects_.size(); ++i) {
        rec::Element* e = objects_[i].element;
        // Each element's lists are slices of the shared arrays; for example, object i's outgoing
        // connections run from out_begin_[i] to out_begin_[i + 1]. The scene-wide list is the
        // by-source array.
        e->connections_src = {reinterpret_cast<void**>(by_src + out_begin_[i]), out_begin_[i + 1] - out_begin_[i]};
        e->connections_dst = {reinterpret_cast<void**>(by_dst + in_begin_[i]), in_begin_[i + 1] - in_begin_[i]};
    }
}

}  // namespace detail

// --- Scene and the entry points ------------------------------------------------

Scene::Scene() : arena_(std::make_unique<Arena>()) {}
Scene::~Scene() = default;

// Keeps at most kMaxWarnings entries. With a limit of 3, the first two warnings are listed. The
// third becomes "1 more warnings not listed" in the last slot, and each later warning rewrites
// that slot with a larger count.
void Scene::warn(std::string message) {
    if (warnings.size() + 1 < kMaxWarnings) {
        warnings.push_back(std::move(message));
        return;
    }
    // The last slot counts what did not fit, so a damaged file cannot grow the list without end.
    ++unlisted_warnings_;
    std::string summary = std::to_string(unlisted_warnings_) + " more warnings not listed";
    if (warnings.size() < kMaxWarnings) warnings.push_back(std::move(summary));
    else warnings.back() = std::move(summary);
}

std::span<const MemoryBlock> Scene::memory_blocks() const { return arena_->blocks(); }
size_t Scene::memory_used() const { return arena_->used(); }

// The document moves into the scene before building, so the document nodes that elements reference
// through dom_node stay alive with it.
std::unique_ptr<Scene> build(fbx::Document document, const LoadOptions& options) {
    auto scene = std::make_unique<Scene>();
    // Size the first block from the input so that most scenes use one or two blocks.
    size_t estimate = document.input().size() / 2 + document.memory_used() / 4 + 64 * 1024;
    // The document and the scene share one memory budget.
    uint64_t budget = options.limits.max_memory > document.memory_used()
                          ? options.limits.max_memory - document.memory_used()
                          : 0;
    // Example: a 10 MiB input whose document uses 8 MiB gives a first block of 5 MiB + 2 MiB + 64
    // KiB, capped at 256 MiB. The budget is what max_memory leaves after the document. When the
    // document already uses it all, the budget is 0 and the first allocation throws.
    scene->arena_ = std::make_unique<Arena>(std::min<size_t>(estimate, size_t{256} << 20), budget);
    scene->document_ = std::move(document);
    {  // the builder's tables go before the later stages allocate their own
        // The scope destroys the builder's tables before the later stages run.
        detail::Builder builder(*scene, scene->document_, options);
        builder.run();
    }
    // Node placement gets the target only when conversion is requested.
    place_nodes(*scene, options.convert ? &options.target : nullptr);
    build_meshes(*scene, options);
    check_deformers(*scene);
    // Later allocations are few, so the page warmer is stopped before returning.
    scene->arena_->stop_warming();
    return scene;
}

std::unique_ptr<Scene> load_file(const std::string& path, const LoadOptions& options) {
    // The path is recorded in a copy of the options, leaving the caller's options untouched, and
    // becomes the scene's file name.
    LoadOptions opts = options;
    opts.filename = path;
    fbx::Document document = fbx::parse_file(path, options.limits);
    // Whether the input may be written is known only after parsing, so it is passed on through the
    // options.
    opts.input_writable = document.input_writable();
    return build(std::move(document), opts);
}

std::unique_ptr<Scene> load_bytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t size,
                                  const LoadOptions& options) {
    // The owner goes to the parser together with the bytes. The file name stays whatever the
    // caller's options hold.
    return build(fbx::parse(std::move(owner), data, size, options.limits), options);
}

}  // namespace orvex::scene
