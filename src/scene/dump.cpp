// The scene as JSON, in the shape of the corpus reference files: element
// counts, nodes, cameras, animation, deformers, media. For tests and debugging.
#include <cmath>
#include <cstdio>
#include <map>

#include "builder.hpp"

namespace orvex::scene {

namespace {

// Builds JSON by appending to `out`. Callers write their own commas and brackets, so the order of
// calls decides whether the text is valid.
class Json {
public:
    std::string out;

    void raw(std::string_view s) { out.append(s); }
    void number(double d) {
        // NaN and infinities have no JSON number form, so they are written as the strings "nan",
        // "inf" and "-inf".
        if (std::isnan(d)) return raw("\"nan\"");
        if (std::isinf(d)) return raw(d > 0 ? "\"inf\"" : "\"-inf\"");
        char buf[40];
        // %.17g prints enough digits for a double to read back as the same value, e.g. 0.1 as
        // 0.10000000000000001.
        std::snprintf(buf, sizeof buf, "%.17g", d);
        raw(buf);
    }
    void integer(long long v) { raw(std::to_string(v)); }
    void boolean(bool b) { raw(b ? "true" : "false"); }
    // Record strings carry a pointer and a length rather than a terminator.
    void string(const rec::String& s) { string(std::string_view(s.data ? s.data : "", s.length)); }
    void string(std::string_view s) {
        out.push_back('"');
        // Bytes are read unsigned, so bytes of 0x80 and up fail the < 0x20 test and pass through
        // unchanged, UTF-8 included.
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
            } else if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                raw(buf);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        out.push_back('"');
    }
    // Writes n doubles as a JSON array through number(), so non-finite entries appear as strings.
    void vec(const double* v, int n) {
        raw("[");
        for (int i = 0; i < n; ++i) {
            if (i) raw(",");
            number(v[i]);
        }
        raw("]");
    }
    void key(std::string_view k) {
        string(k);
        raw(": ");
    }
};

// Every element object opens with its name and numeric type. Callers write ", " before any further
// key.
void header(Json& j, const rec::Element* e) {
    j.key("name");
    j.string(e->name);
    j.raw(", ");
    j.key("element_type");
    j.integer(e->type);
}

// The three forms of a media file name, as videos and texture files hold them.
void file_names(Json& j, const rec::String& name, const rec::String& absolute, const rec::String& relative) {
    j.key("filename");
    j.string(name);
    j.raw(", ");
    j.key("absolute_filename");
    j.string(absolute);
    j.raw(", ");
    j.key("relative_filename");
    j.string(relative);
}

template <class T, class F>
void section(Json& j, std::string_view name, rec::List<T*> items, F&& body) {
    j.raw(",\n");
    j.key(name);
    j.raw("[");
    for (size_t i = 0; i < items.count; ++i) {
        // Commas go before every object but the first, with a two-space indent.
        j.raw(i ? ",\n  {" : "\n  {");
        body(items.data[i]);
        j.raw("}");
    }
    j.raw("]");
}

template <class T>
void names(Json& j, rec::List<T*> items) {
    j.raw("[");
    for (size_t i = 0; i < items.count; ++i) {
        if (i) j.raw(",");
        j.string(reinterpret_cast<const rec::Element*>(items.data[i])->name);
    }
    j.raw("]");
}

}  // namespace

// Top-level keys come in a fixed order: version, ascii flag, element counts, warnings, then the
// sections, each starting with ",\n".
std::string dump_json(const Scene& scene) {
    Json j;
    const Metadata& m = scene.metadata;
    j.raw("{\n");
    j.key("fbx_version");
    j.integer(m.version);
    j.raw(",\n");
    j.key("ascii");
    j.boolean(m.ascii);
    j.raw(",\n");
    j.key("element_counts");
    j.raw("{");
    bool first = true;
    // Only types that have elements appear. Each is keyed by its numeric type written as a string,
    // since JSON keys must be strings.
    for (int t = 0; t < rec::ET_COUNT; ++t) {
        if (!scene.elements_by_type[t].count) continue;
        if (!first) j.raw(", ");
        first = false;
        j.string(std::to_string(t));
        j.raw(": ");
        j.integer(static_cast<long long>(scene.elements_by_type[t].count));
    }
    j.raw("}");
    j.raw(",\n");
    j.key("warnings");
    j.raw("[");
    for (size_t i = 0; i < scene.warnings.size(); ++i) {
        if (i) j.raw(", ");
        j.string(scene.warnings[i]);
    }
    j.raw("]");

    section(j, "cameras", scene.of_type<rec::Camera>(rec::ET_CAMERA), [&](const rec::Camera* c) {
        header(j, &c->element);
        // Each helper writes its own leading ", ", so the fields can follow the header in any
        // order.
        auto real = [&](std::string_view k, double v) { j.raw(", "); j.key(k); j.number(v); };
        auto pair = [&](std::string_view k, rec::Vec2 v) { j.raw(", "); j.key(k); j.vec(&v.x, 2); };
        auto whole = [&](std::string_view k, long long v) { j.raw(", "); j.key(k); j.integer(v); };
        whole("projection_mode", c->projection_mode);
        j.raw(", ");
        j.key("resolution_is_pixels");
        j.boolean(c->resolution_is_pixels);
        pair("resolution", c->resolution);
        pair("field_of_view_deg", c->field_of_view_deg);
        pair("field_of_view_tan", c->field_of_view_tan);
        real("orthographic_extent", c->orthographic_extent);
        pair("orthographic_size", c->orthographic_size);
        pair("projection_plane", c->projection_plane);
        real("aspect_ratio", c->aspect_ratio);
        real("near_plane", c->near_plane);
        real("far_plane", c->far_plane);
        whole("aspect_mode", c->aspect_mode);
        whole("aperture_mode", c->aperture_mode);
        whole("gate_fit", c->gate_fit);
        whole("aperture_format", c->aperture_format);
        real("focal_length_mm", c->focal_length_mm);
        pair("film_size_inch", c->film_size_inch);
        pair("aperture_size_inch", c->aperture_size_inch);
        real("squeeze_ratio", c->squeeze_ratio);
        j.raw(", ");
        j.key("instances");
        names(j, c->element.instances);
    });
    // A section for types whose entries carry only the header.
    auto plain = [&](std::string_view name, rec::ElementType type) {
        section(j, name, scene.elements_by_type[type], [&](const rec::Element* e) { header(j, e); });
    };
    plain("stereo_cameras", rec::ET_STEREO_CAMERA);
    plain("camera_switchers", rec::ET_CAMERA_SWITCHER);
    plain("blend_shapes", rec::ET_BLEND_SHAPE);
    plain("cache_deformers", rec::ET_CACHE_DEFORMER);
    plain("shaders", rec::ET_SHADER);
    plain("audio_layers", rec::ET_AUDIO_LAYER);
    plain("nurbs_trim_boundaries", rec::ET_NURBS_TRIM_BOUNDARY);
    plain("characters", rec::ET_CHARACTER);

    section(j, "anim_stacks", scene.anim_stacks(), [&](const rec::AnimStack* s) {
        header(j, &s->element);
        j.raw(", ");
        j.key("time_begin");
        j.number(s->time_begin);
        j.raw(", ");
        j.key("time_end");
        j.number(s->time_end);
        j.raw(", ");
        j.key("layers");
        names(j, s->layers);
    });
    section(j, "anim_layers", scene.anim_layers(), [&](const rec::AnimLayer* layer) {
        header(j, &layer->element);
        j.raw(", ");
        j.key("anim_props");
        j.raw("[");
        for (size_t i = 0; i < layer->anim_props.count; ++i) {
            const rec::AnimProp& p = layer->anim_props.data[i];
            j.raw(i ? ",\n    {" : "\n    {");
            j.key("element");
            j.string(p.element->name);
            j.raw(", ");
            j.key("prop");
            j.string(p.prop_name);
            j.raw(", ");
            j.key("curves");
            j.raw("[");
            // Each animated value has three curve slots; an empty slot prints null.
            for (int c = 0; c < 3; ++c) {
                if (c) j.raw(", ");
                const rec::AnimCurve* curve = p.anim_value ? p.anim_value->curves[c] : nullptr;
                if (!curve) {
                    j.raw("null");
                    continue;
                }
                j.raw("[");
                for (size_t k = 0; k < curve->keyframes.count; ++k) {
                    const rec::Keyframe& key = curve->keyframes.data[k];
                    if (k) j.raw(",");
                    // Each keyframe is a 7-number row: time, value, interpolation as a number,
                    // then the left and right tangent deltas.
                    const double row[7] = {key.time, key.value, double(key.interpolation), key.left_dx,
                                           key.left_dy, key.right_dx, key.right_dy};
                    j.vec(row, 7);
                }
                j.raw("]");
            }
            j.raw("]}");
        }
        j.raw("]");
    });
    section(j, "skin_deformers", scene.of_type<rec::SkinDeformer>(rec::ET_SKIN_DEFORMER), [&](const rec::SkinDeformer* d) {
        header(j, &d->element);
        j.raw(", ");
        j.key("clusters");
        names(j, d->clusters);
    });
    section(j, "skin_clusters", scene.of_type<rec::SkinCluster>(rec::ET_SKIN_CLUSTER), [&](const rec::SkinCluster* c) {
        header(j, &c->element);
        j.raw(", ");
        j.key("bone_node");
        // A cluster without a bone prints null.
        if (c->bone_node) j.string(c->bone_node->element.name);
        else j.raw("null");
        j.raw(", ");
        j.key("num_weights");
        j.integer(static_cast<long long>(c->num_weights));
    });
    section(j, "videos", scene.of_type<rec::Video>(rec::ET_VIDEO), [&](const rec::Video* v) {
        header(j, &v->element);
        j.raw(", ");
        file_names(j, v->filename, v->absolute_filename, v->relative_filename);
    });
    // texture_files holds records by value rather than pointers, so section() is not used here;
    // the loop writes the same layout itself.
    j.raw(",\n");
    j.key("texture_files");
    j.raw("[");
    for (size_t i = 0; i < scene.texture_files.count; ++i) {
        const rec::TextureFile& f = scene.texture_files.data[i];
        j.raw(i ? ",\n  {" : "\n  {");
        file_names(j, f.filename, f.absolute_filename, f.relative_filename);
        j.raw("}");
    }
    j.raw("]");
    section(j, "line_curves", scene.of_type<rec::LineCurve>(rec::ET_LINE_CURVE), [&](const rec::LineCurve* c) {
        header(j, &c->element);
        j.raw(", ");
        j.key("color");
        j.vec(&c->color.x, 3);
        j.raw(", ");
        j.key("num_control_points");
        j.integer(static_cast<long long>(c->control_points.count));
        j.raw(", ");
        j.key("num_segments");
        j.integer(static_cast<long long>(c->segments.count));
        j.raw(", ");
        j.key("from_tessellated_nurbs");
        j.boolean(c->from_tessellated_nurbs);
        j.raw(", ");
        j.key("instances");
        names(j, c->element.instances);
    });
    section(j, "display_layers", scene.of_type<rec::DisplayLayer>(rec::ET_DISPLAY_LAYER), [&](const rec::DisplayLayer* d) {
        header(j, &d->element);
        j.raw(", ");
        j.key("visible");
        j.boolean(d->visible);
        j.raw(", ");
        j.key("frozen");
        j.boolean(d->frozen);
        j.raw(", ");
        j.key("nodes");
        names(j, d->nodes);
    });
    section(j, "nodes", scene.nodes, [&](const rec::Node* n) {
        header(j, &n->element);
        j.raw(", ");
        j.key("parent");
        // A node with no parent prints null.
        if (n->parent) j.string(n->parent->element.name);
        else j.raw("null");
        j.raw(", ");
        j.key("attrib_type");
        j.integer(n->attrib_type);
        const rec::Transform& t = n->local_transform;
        j.raw(", ");
        j.key("translation");
        j.vec(&t.translation.x, 3);
        j.raw(", ");
        j.key("rotation");
        // rotation is written as four numbers, translation and scale as three.
        j.vec(&t.rotation.x, 4);
        j.raw(", ");
        j.key("scale");
        j.vec(&t.scale.x, 3);
    });
    j.raw("\n}\n");
    // Closes the top-level object; the buffer is moved out, not copied.
    return std::move(j.out);
}

}  // namespace orvex::scene
