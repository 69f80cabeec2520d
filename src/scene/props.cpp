// Properties: an object's own (Properties70 / Properties60), sorted by name,
// layered over the template its type has in Definitions.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "builder.hpp"

namespace orvex::scene::detail {

namespace {

// Pairs a type name as written in the file with its property type.
struct TypeName {
    std::string_view name;
    rec::PropType type;
};

// Property type by the type name FBX writes.
rec::PropType prop_type(std::string_view name) {
    // The match is linear, exact and case-sensitive. Several spellings map to one type, and an
    // unlisted name gives PROP_UNKNOWN.
    static constexpr TypeName table[] = {
        {"Boolean", rec::PROP_BOOLEAN},        {"bool", rec::PROP_BOOLEAN},
        {"Bool", rec::PROP_BOOLEAN},           {"Visibility Inheritance", rec::PROP_BOOLEAN},
        {"Integer", rec::PROP_INTEGER},        {"int", rec::PROP_INTEGER},
        {"enum", rec::PROP_INTEGER},           {"Enum", rec::PROP_INTEGER},
        {"ULongLong", rec::PROP_INTEGER},      {"LongLong", rec::PROP_INTEGER},
        {"KTime", rec::PROP_INTEGER},          {"Number", rec::PROP_NUMBER},
        {"double", rec::PROP_NUMBER},          {"Real", rec::PROP_NUMBER},
        {"Float", rec::PROP_NUMBER},           {"float", rec::PROP_NUMBER},
        {"Visibility", rec::PROP_NUMBER},      {"FieldOfView", rec::PROP_NUMBER},
        {"FieldOfViewX", rec::PROP_NUMBER},    {"FieldOfViewY", rec::PROP_NUMBER},
        {"Roll", rec::PROP_NUMBER},            {"Intensity", rec::PROP_NUMBER},
        {"Opacity", rec::PROP_NUMBER},         {"Vector3D", rec::PROP_VECTOR},
        {"Vector", rec::PROP_VECTOR},          {"vector", rec::PROP_VECTOR},
        {"Color", rec::PROP_COLOR},            {"ColorRGB", rec::PROP_COLOR},
        {"ColorAndAlpha", rec::PROP_COLOR_WITH_ALPHA}, {"ColorRGBA", rec::PROP_COLOR_WITH_ALPHA},
        {"KString", rec::PROP_STRING},         {"charptr", rec::PROP_STRING},
        {"DateTime", rec::PROP_DATE_TIME},     {"Lcl Translation", rec::PROP_TRANSLATION},
        {"Lcl Rotation", rec::PROP_ROTATION},  {"Lcl Scaling", rec::PROP_SCALING},
        {"Distance", rec::PROP_DISTANCE},      {"Compound", rec::PROP_COMPOUND},
        {"Blob", rec::PROP_BLOB},              {"object", rec::PROP_REFERENCE},
        {"Reference", rec::PROP_REFERENCE},
    };
    for (const TypeName& entry : table)
        if (entry.name == name) return entry.type;
    return rec::PROP_UNKNOWN;
}

// A value that is not a string reads as an empty view.
std::string_view as_text(const fbx::Value& v) { return v.is_string() ? v.as_string() : std::string_view(); }

// Orders by bytes with a shorter prefix first, so "Color" sorts before "ColorRGB". This matches
// compare_name, so the binary search in find_prop agrees with the sort.
bool name_less(const rec::Prop& a, const rec::Prop& b) {
    size_t n = std::min(a.name.length, b.name.length);
    int c = n ? std::memcmp(a.name.data, b.name.data, n) : 0;
    return c < 0 || (c == 0 && a.name.length < b.name.length);
}

// memcmp is skipped when either length is 0, so a name with null data and zero length compares
// safely.
int compare_name(const rec::String& a, std::string_view b) {
    size_t n = std::min(a.length, b.size());
    int c = n ? std::memcmp(a.data, b.data(), n) : 0;
    if (c) return c;
    return a.length < b.size() ? -1 : (a.length > b.size() ? 1 : 0);
}

// Compares ASCII letters ignoring case. The unsigned char cast keeps tolower's argument in range
// for bytes above 127.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Reads the P / Property entries under `object_node`'s Properties70 (7.x) or
// Properties60 (6.x) child. Later entries of the same name replace earlier ones.
rec::Props Builder::read_props(const fbx::Node* object_node, const rec::Props* defaults) {
    // defaults is set even when there is no property block, so lookups still fall through to the
    // template.
    rec::Props result{};
    result.defaults = defaults;
    if (!object_node) return result;
    const fbx::Node* block = object_node->find("Properties70");
    // Properties70 is preferred when both exist, and the version decides where values start.
    bool v7 = block != nullptr;
    if (!block) block = object_node->find("Properties60");
    if (!block) return result;

    auto entries = block->children();
    // Space is sized for every child, some of which may be skipped, and is at least one element
    // when there are none.
    rec::Prop* props = arena.make<rec::Prop>(entries.empty() ? 1 : entries.size());
    size_t count = 0;
    for (const fbx::Node& entry : entries) {
        auto values = entry.values();
        // Entries without a string name are skipped without using a slot.
        if (values.empty() || !values[0].is_string()) continue;
        // 7.x: name, type, label, flags, value...; 6.x: name, type, flags, value...
        size_t first_value = v7 ? 4 : 3;
        rec::Prop& prop = props[count++];
        std::string_view name = values[0].as_string();
        prop.name = text(name, "a property name", &entry);
        std::string_view type_name = values.size() > 1 ? as_text(values[1]) : std::string_view();
        prop.type = prop_type(type_name);
        // The flags field sits just before the first value: index 3 for 7.x and 2 for 6.x.
        std::string_view flags = values.size() > first_value - 1 ? as_text(values[first_value - 1]) : "";
        for (char f : flags) {
            if (f == 'A') prop.flags |= PROP_FLAG_ANIMATABLE;
            if (f == 'U') prop.flags |= PROP_FLAG_USER_DEFINED;
            if (f == 'H') prop.flags |= PROP_FLAG_HIDDEN;
        }
        size_t reals = 0;
        bool have_int = false;
        // Only the first four numbers are stored, but reals counts all of them. value_int comes
        // from the first number. A float is truncated toward zero when within ±9.2e18, which lies
        // inside int64's range, and becomes 0 otherwise, including NaN. For example, 2.7 gives 2.
        for (size_t i = first_value; i < values.size(); ++i) {
            const fbx::Value& v = values[i];
            if (v.is_number()) {
                if (reals < 4) prop.value_real[reals] = v.as_f64();
                if (!have_int) {
                    if (v.type() == fbx::Type::Float32 || v.type() == fbx::Type::Float64) {
                        double d = v.as_f64();
                        prop.value_int = d >= -9.2e18 && d <= 9.2e18 ? static_cast<int64_t>(d) : 0;
                    } else {
                        prop.value_int = v.as_i64();
                    }
                    have_int = true;
                }
                ++reals;
            } else if (v.type() == fbx::Type::Raw) {
                std::string_view bytes = v.as_string();
                prop.value_blob = {bytes.data(), bytes.size()};
                prop.flags |= PROP_FLAG_VALUE_BLOB;
            } else if (v.is_string() && !(prop.flags & PROP_FLAG_VALUE_STR)) {
                prop.value_str = text(v.as_string(), "a property value", &entry);
                prop.flags |= PROP_FLAG_VALUE_STR;
            }
        }
        // Any number sets both the integer and real flags. The vector flag follows the count: 3
        // numbers set VEC3, while a single number sets no vector flag.
        if (reals) {
            prop.flags |= PROP_FLAG_VALUE_INT | PROP_FLAG_VALUE_REAL;
            if (reals == 2) prop.flags |= PROP_FLAG_VALUE_VEC2;
            if (reals == 3) prop.flags |= PROP_FLAG_VALUE_VEC3;
            if (reals >= 4) prop.flags |= PROP_FLAG_VALUE_VEC4;
        }
        // A property without a string value still gets a non-null empty string.
        if (!(prop.flags & PROP_FLAG_VALUE_STR)) prop.value_str = {"", 0};
    }
    // Sort by name; of equal names keep the last written.
    std::stable_sort(props, props + count, name_less);
    size_t unique = 0;
    for (size_t i = 0; i < count; ++i) {
        if (unique && compare_name(props[unique - 1].name, {props[i].name.data, props[i].name.length}) == 0)
            props[unique - 1] = props[i];
        else
            props[unique++] = props[i];
    }
    // With no entries, data is null; unique never exceeds count.
    result.props = {count ? props : nullptr, unique};
    return result;
}

const rec::Prop* Builder::find_prop(const rec::Props& props, std::string_view name) {
    // The own set is searched before each defaults set in turn, so an object's own property
    // shadows its template's. The binary search relies on the name_less order set in read_props.
    for (const rec::Props* set = &props; set; set = set->defaults) {
        const rec::Prop* begin = set->props.data;
        size_t lo = 0, hi = set->props.count;
        while (lo < hi) {
            size_t mid = (lo + hi) / 2;
            int c = compare_name(begin[mid].name, name);
            if (c == 0) return &begin[mid];
            if (c < 0) lo = mid + 1;
            else hi = mid;
        }
    }
    return nullptr;
}

// Searches the element's own properties only, with the template chain cut on a copy. It returns
// true only when the flag was newly set, and false when the property is absent or already flagged.
bool Builder::flag_own_prop(rec::Element* element, std::string_view name, uint32_t flag) {
    rec::Props own = element->props;
    own.defaults = nullptr;
    auto* prop = const_cast<rec::Prop*>(find_prop(own, name));  // the element's own, in its arena
    if (!prop || (prop->flags & flag)) return false;
    prop->flags |= flag;
    return true;
}

// The fallback is used when the property is missing or holds no number.
double Builder::prop_real(const rec::Props& props, std::string_view name, double fallback) {
    const rec::Prop* p = find_prop(props, name);
    return p && (p->flags & PROP_FLAG_VALUE_REAL) ? p->value_real[0] : fallback;
}

int64_t Builder::prop_int(const rec::Props& props, std::string_view name, int64_t fallback) {
    const rec::Prop* p = find_prop(props, name);
    return p && (p->flags & PROP_FLAG_VALUE_INT) ? p->value_int : fallback;
}

rec::Vec3 Builder::prop_vec3(const rec::Props& props, std::string_view name, rec::Vec3 fallback) {
    const rec::Prop* p = find_prop(props, name);
    if (!p || !(p->flags & PROP_FLAG_VALUE_REAL)) return fallback;
    return {p->value_real[0], p->value_real[1], p->value_real[2]};
}

rec::String Builder::prop_string(const rec::Props& props, std::string_view name) {
    const rec::Prop* p = find_prop(props, name);
    // Returns an empty string when the property is missing or has no string value.
    return p && (p->flags & PROP_FLAG_VALUE_STR) ? p->value_str : rec::String{"", 0};
}

// --- templates ----------------------------------------------------------------

void Builder::read_templates() {
    // Templates come from each Definitions ObjectType's PropertyTemplate children. They are read
    // without defaults of their own and kept in document order.
    const fbx::Node* definitions = doc.root().find("Definitions");
    if (!definitions) return;
    for (const fbx::Node& type : definitions->children()) {
        if (type.name() != "ObjectType" || type.values().empty() || !type.values()[0].is_string()) continue;
        for (const fbx::Node& t : type.children()) {
            if (t.name() != "PropertyTemplate") continue;
            std::string_view name = t.values().empty() ? "" : as_text(t.values()[0]);
            auto* props = arena.make<rec::Props>();
            *props = read_props(&t, nullptr);
            // Each template is stored with the ObjectType's name as its object type, plus the
            // template's own name.
            templates_.push_back({type.values()[0].as_string(), name, props});
        }
    }
}

// The template for an object: the one named after the object's sub type
// ("FbxCamera" for a Camera attribute, "FbxSurfacePhong" for a material with
// the phong shading model), else its type's only one.
const rec::Props* Builder::template_for(const Object& object) const {
    const Template* only = nullptr;
    size_t candidates = 0;
    // The wanted name is "Fbx" plus the sub type. A Model wants FbxNode, and the skeleton sub
    // types override that with FbxSkeleton. A material with a ShadingModel wants "FbxSurface" plus
    // the model, so "phong" becomes "FbxSurfacephong", which matches "FbxSurfacePhong" ignoring
    // case.
    std::string wanted = "Fbx" + std::string(object.sub);
    if (object.cls == "Model") wanted = "FbxNode";
    if (object.sub == "LimbNode" || object.sub == "Limb" || object.sub == "Root") wanted = "FbxSkeleton";
    if (object.cls == "Material" && object.node)
        if (const fbx::Node* model = object.node->find("ShadingModel"); model && !model->values().empty())
            wanted = "FbxSurface" + std::string(as_text(model->values()[0]));
    // The first template of the class whose name matches is returned. only ends as the last
    // template of the class seen.
    for (const Template& t : templates_) {
        if (t.object_type != object.cls) continue;
        ++candidates;
        only = &t;
        if (equal_ignoring_case(t.name, wanted)) return t.props;
    }
    // A type's only template stands in for a sub type without its own (a
    // material's "unknown" shading model), but node attribute templates each
    // describe one kind: a camera's never describes a light.
    if (object.cls == "NodeAttribute") return nullptr;
    // The fallback applies only when the class has exactly one template.
    return candidates == 1 ? only->props : nullptr;
}

}  // namespace orvex::scene::detail
