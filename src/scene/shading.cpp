// Lights, textures and materials as renderers read them: a light's type,
// colour, intensity and cone; a texture's UV set and embedded image; a
// material's classic values, its connected textures and one physically
// based view (base colour, metallic, roughness, normal, emission, opacity)
// from whichever material kind the exporter wrote.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "builder.hpp"

namespace orvex::scene::detail {

namespace {

// The first of `names` the properties hold, the element's own before its
// template's; later names in the list are the newer spellings and win.
const rec::Prop* newest_prop(const rec::Props& props, std::initializer_list<std::string_view> names) {
    rec::Props own = props;
    own.defaults = nullptr;
    for (const rec::Props* set : {static_cast<const rec::Props*>(&own), props.defaults}) {
        if (!set) continue;
        for (auto it = std::rbegin(names); it != std::rend(names); ++it)
            if (const rec::Prop* p = Builder::find_prop(*set, *it)) return p;
    }
    return nullptr;
}

double real_of(const rec::Prop* p, double fallback) {
    return p && (p->flags & PROP_FLAG_VALUE_REAL) ? p->value_real[0] : fallback;
}

rec::Vec3 scaled(rec::Vec3 v, double f) { return {v.x * f, v.y * f, v.z * f}; }

// Into [0, 1]; NaN becomes `fallback`.
double clamp01(double x, double fallback) { return std::isnan(x) ? fallback : std::clamp(x, 0.0, 1.0); }

// The material kinds exporters write besides the classic Lambert/Phong:
// which property marks the kind and which properties hold each value.
// Texture properties are tried in order.
struct PbrKind {
    const char* model;
    const char* marker;             // a property only this kind has
    const char* base_color;
    const char* base_weight;        // multiplies base_color ("" when none)
    std::initializer_list<const char*> base_color_maps;
    const char* metallic;
    std::initializer_list<const char*> metallic_maps;
    const char* roughness;
    const char* roughness_inverted;  // Bool: the value is glossiness ("" when none)
    std::initializer_list<const char*> roughness_maps;
    const char* emission_color;
    const char* emission_weight;
    std::initializer_list<const char*> emission_maps;
    const char* opacity;             // a number or a colour (averaged)
    const char* transparency;        // 1 - opacity, when there is no opacity
    std::initializer_list<const char*> normal_maps;
};

const PbrKind kPbrKinds[] = {
    // Maya's Stingray PBS shader.
    {"stingray_pbs", "Maya|TEX_color_map", "Maya|base_color", "", {"Maya|TEX_color_map"}, "Maya|metallic",
     {"Maya|TEX_metallic_map"}, "Maya|roughness", "", {"Maya|TEX_roughness_map"}, "Maya|emissive",
     "Maya|emissive_intensity", {"Maya|TEX_emissive_map"}, "Maya|opacity", "", {"Maya|TEX_normal_map"}},
    // 3ds Max Physical Material.
    {"max_physical", "3dsMax|Parameters|base_weight", "3dsMax|Parameters|base_color", "3dsMax|Parameters|base_weight",
     {"3dsMax|Parameters|base_color_map"}, "3dsMax|Parameters|metalness", {"3dsMax|Parameters|metalness_map"},
     "3dsMax|Parameters|roughness", "3dsMax|Parameters|roughness_inv", {"3dsMax|Parameters|roughness_map"},
     "3dsMax|Parameters|emit_color", "3dsMax|Parameters|emission", {"3dsMax|Parameters|emit_color_map"}, "",
     "3dsMax|Parameters|transparency", {"3dsMax|Parameters|bump_map", "3dsMax|Parameters|normalCamera"}},
    // Arnold Standard Surface as 3ds Max writes it.
    {"arnold_standard_surface", "3dsMax|Parameters|specular_roughness", "3dsMax|Parameters|base_color",
     "3dsMax|Parameters|base", {"3dsMax|Parameters|base_color_map", "3dsMax|Parameters|base_color.shader"},
     "3dsMax|Parameters|metalness", {"3dsMax|Parameters|metalness_map", "3dsMax|Parameters|metalness.shader"},
     "3dsMax|Parameters|specular_roughness", "",
     {"3dsMax|Parameters|specular_roughness_map", "3dsMax|Parameters|specular_roughness.shader"},
     "3dsMax|Parameters|emission_color", "3dsMax|Parameters|emission",
     {"3dsMax|Parameters|emission_color_map", "3dsMax|Parameters|emission_color.shader"}, "3dsMax|Parameters|opacity",
     "", {"3dsMax|Parameters|normal_map", "3dsMax|Parameters|normalCamera", "3dsMax|Parameters|normal.shader"}},
    // Arnold Standard Surface as Maya writes it.
    {"arnold_standard_surface", "Maya|specularRoughness", "Maya|baseColor", "Maya|base", {"Maya|baseColor"},
     "Maya|metalness", {"Maya|metalness"}, "Maya|specularRoughness", "", {"Maya|specularRoughness"},
     "Maya|emissionColor", "Maya|emission", {"Maya|emissionColor"}, "Maya|opacity", "", {"Maya|normalCamera"}},
};

}  // namespace

void Builder::fill_lights() {
    scene.light_data.assign(by_type_[rec::ET_LIGHT].size(), {});
    for (rec::Element* e : by_type_[rec::ET_LIGHT]) {
        LightData& light = scene.light_data[e->typed_id];
        const rec::Props& p = e->props;
        std::string where = "light '" + replace_invalid_utf8(objects_[index_of(e)].name) + "'";
        auto enumeration = [&](const char* name, int64_t last) {
            int64_t value = prop_int(p, name, 0);
            if (value >= 0 && value <= last) return static_cast<int32_t>(value);
            scene.warn(where + ": " + name + " " + std::to_string(value) + " is out of range, read as 0");
            return 0;
        };
        light.type = enumeration("LightType", 4);
        light.decay = enumeration("DecayType", 3);
        light.color = prop_vec3(p, "Color", {1, 1, 1});
        light.intensity = prop_real(p, "Intensity", 100.0) / 100.0;
        light.inner_angle = real_of(newest_prop(p, {"HotSpot", "InnerAngle"}), 0.0);
        light.outer_angle = real_of(newest_prop(p, {"Cone angle", "ConeAngle", "OuterAngle"}), 0.0);
        light.cast_light = real_of(newest_prop(p, {"CastLightOnObject", "CastLight"}), 1.0) != 0.0;
        light.cast_shadows = prop_real(p, "CastShadows", 1.0) != 0.0;
    }
}

void Builder::fill_textures() {
    // File names come from fill_videos_and_textures; here the UV set and the
    // image the file embeds (in the texture's video).
    // Exporters embed a file once: videos of the same file share the content.
    std::unordered_map<std::string_view, rec::Blob> embedded;
    for (rec::Element* e : by_type_[rec::ET_VIDEO]) {
        const auto* video = reinterpret_cast<const rec::Video*>(e);
        if (!video->content.size) continue;
        for (const rec::String& name : {video->filename, video->absolute_filename})
            if (name.length) embedded.try_emplace({name.data, name.length}, video->content);
    }
    for (rec::Element* e : by_type_[rec::ET_TEXTURE]) {
        TextureData& data = scene.texture_data[e->typed_id];
        rec::String uv_set = prop_string(e->props, "UVSet");
        if (std::string_view(uv_set.data, uv_set.length) != "default") data.uv_set = uv_set;
        for (uint32_t l : links_to(index_of(e))) {
            const Object& src = objects_[links_[l].src];
            if (src.type != rec::ET_VIDEO || !links_[l].dst_prop.empty()) continue;
            const rec::Blob& content = reinterpret_cast<const rec::Video*>(src.element)->content;
            if (content.size) {
                data.content = content;
                break;
            }
        }
        for (const rec::String& name : {data.filename, data.absolute_filename}) {
            if (data.content.size || !name.length) break;
            if (auto it = embedded.find({name.data, name.length}); it != embedded.end()) data.content = it->second;
        }
    }
}

// The texture a renderer samples for `texture`: itself when it names a file
// or embeds one, else (a procedural or wrapper map, as 3ds Max writes for
// normal bump and OSL maps) the first such texture beneath it, breadth first
// in connection order; null when there is none.
const rec::Element* Builder::image_texture(const rec::Element* texture) const {
    std::vector<const rec::Element*> queue{texture};
    std::unordered_set<const rec::Element*> seen{texture};
    for (size_t i = 0; i < queue.size(); ++i) {
        const TextureData& data = scene.texture_data[queue[i]->typed_id];
        if (data.filename.length || data.absolute_filename.length || data.content.size) return queue[i];
        for (uint32_t l : links_to(index_of(queue[i]))) {
            const Object& src = objects_[links_[l].src];
            if (src.type == rec::ET_TEXTURE && seen.insert(src.element).second) queue.push_back(src.element);
        }
    }
    return nullptr;
}

// 3ds Max puts a MULTIOUTPUT_TO_OSLMap between a material and an OSL map to
// pick one of the map's outputs. Picking the first output of a map that
// feeds no other such wrapper, it is the map itself: the map is returned
// in its place; otherwise the wrapper (object index) is.
rec::Element* Builder::through_output_wrapper(uint32_t texture) const {
    rec::Element* wrapper = objects_[texture].element;
    rec::String kind = prop_string(wrapper->props, "3dsMax|MaxTexture");
    if (std::string_view(kind.data, kind.length) != "MULTIOUTPUT_TO_OSLMap" ||
        prop_int(wrapper->props, "3dsMax|parameters|outputChannelIndex", 0) != 0)
        return wrapper;
    for (uint32_t l : links_to(texture)) {
        const Link& link = links_[l];
        if (objects_[link.src].type != rec::ET_TEXTURE || link.dst_prop != "3dsMax|parameters|sourceMap") continue;
        size_t wrappers = 0;
        for (uint32_t out : links_from(link.src)) wrappers += links_[out].dst_prop == "3dsMax|parameters|sourceMap";
        return wrappers == 1 ? objects_[link.src].element : wrapper;
    }
    return wrapper;
}

void Builder::fill_materials() {
    scene.material_data.assign(by_type_[rec::ET_MATERIAL].size(), {});
    for (rec::Element* e : by_type_[rec::ET_MATERIAL]) {
        MaterialData& m = scene.material_data[e->typed_id];
        const rec::Props& p = e->props;
        for (uint32_t l : links_to(index_of(e))) {
            const Link& link = links_[l];
            if (objects_[link.src].type == rec::ET_TEXTURE && !link.dst_prop.empty())
                m.textures.push_back({link.dst_text, through_output_wrapper(link.src)});
        }
        // A map is switched off by "<map>_on" (3ds Max) or, for Stingray's
        // "Maya|TEX_<x>_map", by "Maya|use_<x>_map" being 0.
        auto map_enabled = [&](std::string_view name) {
            std::string flag = name.starts_with("Maya|TEX_") ? "Maya|use_" + std::string(name.substr(9))
                                                              : std::string(name) + "_on";
            return prop_real(p, flag, 1.0) != 0.0;
        };
        // The image of the first enabled texture on one of `names`.
        auto first_map = [&](std::initializer_list<const char*> names) -> const rec::Element* {
            for (const char* name : names) {
                if (!map_enabled(name)) continue;
                for (const MaterialTexture& t : m.textures)
                    if (std::string_view(t.prop.data, t.prop.length) == name)
                        if (const rec::Element* image = image_texture(t.texture)) return image;
            }
            return nullptr;
        };
        auto has = [&](std::string_view name) { return !name.empty() && find_prop(p, name); };

        if (const rec::Prop* diffuse = find_prop(p, "DiffuseColor"); diffuse && (diffuse->flags & PROP_FLAG_VALUE_REAL)) {
            m.has_diffuse_color = true;
            m.diffuse_color = {diffuse->value_real[0], diffuse->value_real[1], diffuse->value_real[2]};
        }

        const PbrKind* kind = nullptr;
        for (const PbrKind& k : kPbrKinds)
            if (has(k.marker)) {
                kind = &k;
                break;
            }

        rec::Vec3 base{}, emission{};
        if (kind) {
            m.shading_model = kind->model;
            double weight = has(kind->base_weight) ? prop_real(p, kind->base_weight, 1.0) : 1.0;
            base = scaled(prop_vec3(p, kind->base_color, {1, 1, 1}), weight);
            m.base_color_texture = first_map(kind->base_color_maps);
            if (m.base_color_texture) base = {weight, weight, weight};
            m.metallic = prop_real(p, kind->metallic, 0.0);
            m.metallic_texture = first_map(kind->metallic_maps);
            m.roughness = prop_real(p, kind->roughness, 0.5);
            if (has(kind->roughness_inverted) && prop_real(p, kind->roughness_inverted, 0.0) != 0.0)
                m.roughness = 1.0 - m.roughness;
            m.roughness_texture = first_map(kind->roughness_maps);
            double emission_weight = has(kind->emission_weight) ? prop_real(p, kind->emission_weight, 1.0) : 1.0;
            emission = scaled(prop_vec3(p, kind->emission_color, {0, 0, 0}), emission_weight);
            m.emission_texture = first_map(kind->emission_maps);
            if (m.emission_texture) emission = {emission_weight, emission_weight, emission_weight};
            m.normal_texture = first_map(kind->normal_maps);
            if (const rec::Prop* o = has(kind->opacity) ? find_prop(p, kind->opacity) : nullptr) {
                double a = real_of(o, 1.0);
                if (o->flags & (PROP_FLAG_VALUE_VEC3 | PROP_FLAG_VALUE_VEC4))
                    a = (o->value_real[0] + o->value_real[1] + o->value_real[2]) / 3.0;
                m.opacity = a;
            } else if (has(kind->transparency)) {
                m.opacity = 1.0 - prop_real(p, kind->transparency, 0.0);
            }
        } else {
            // Lambert and Phong: a connected texture replaces the colour it is
            // connected to, so the colour then only carries its factor.
            double diffuse_factor = prop_real(p, "DiffuseFactor", 1.0);
            base = scaled(m.has_diffuse_color ? m.diffuse_color : rec::Vec3{0.2, 0.2, 0.2}, diffuse_factor);
            m.base_color_texture = first_map({"DiffuseColor"});
            if (m.base_color_texture) base = {diffuse_factor, diffuse_factor, diffuse_factor};
            double emissive_factor = prop_real(p, "EmissiveFactor", 1.0);
            emission = scaled(prop_vec3(p, "EmissiveColor", {0, 0, 0}), emissive_factor);
            m.emission_texture = first_map({"EmissiveColor"});
            if (m.emission_texture) emission = {emissive_factor, emissive_factor, emissive_factor};
            m.normal_texture = first_map({"NormalMap", "Bump"});
            // Phong's specular exponent n as roughness sqrt(2 / (n + 2)), the
            // usual match of Blinn-Phong to a microfacet model; Lambert is fully rough.
            const rec::Prop* shininess = newest_prop(p, {"Shininess", "ShininessExponent"});
            if (shininess && (shininess->flags & PROP_FLAG_VALUE_REAL)) {
                m.shading_model = "phong";
                m.roughness = std::sqrt(2.0 / (std::max(shininess->value_real[0], 0.0) + 2.0));
            }
            if (const rec::Prop* opacity = find_prop(p, "Opacity"); opacity && (opacity->flags & PROP_FLAG_VALUE_REAL)) {
                m.opacity = opacity->value_real[0];
            } else {
                // Transparency is TransparentColor x TransparencyFactor; either alone states it.
                const rec::Prop* color = find_prop(p, "TransparentColor");
                rec::Vec3 c = prop_vec3(p, "TransparentColor", {1, 1, 1});
                double factor = prop_real(p, "TransparencyFactor", color ? 1.0 : 0.0);
                m.opacity = 1.0 - (c.x + c.y + c.z) / 3.0 * factor;
            }
        }
        m.opacity = clamp01(m.opacity, 1.0);
        m.metallic = clamp01(m.metallic, 0.0);
        m.roughness = clamp01(m.roughness, 1.0);
        m.base_color = {base.x, base.y, base.z, m.opacity};
        m.emission_color = emission;
    }
}

}  // namespace orvex::scene::detail
