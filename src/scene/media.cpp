// Media and the smaller kinds: videos, texture files, line curves, display
// layers, skin deformers and clusters.
#include <map>
#include <memory>

#include "builder.hpp"
#include "paths.hpp"

namespace orvex::scene::detail {

namespace {

// Returns the first value of node's child `name` when that value is a string. Otherwise, or for a
// null node, a missing child or a child with no values, it returns an empty view. The view points
// into the document.
std::string_view child_string(const fbx::Node* node, std::string_view name) {
    if (!node) return {};
    const fbx::Node* child = node->find(name);
    if (!child || child->values().empty() || !child->values()[0].is_string()) return {};
    return child->values()[0].as_string();
}

// The file name a 3ds Max bitmap shader (OSL bitmaps, Arnold image nodes)
// keeps in a "3dsMax|<shader>|Filename" property, for textures without a
// FileName. Other shaders that name files (tiling generators and the like)
// are not file textures.
std::string_view shader_map_filename(const rec::Props& props) {
    // Properties are scanned in order, and the first that matches wins.
    for (size_t i = 0; i < props.props.count; ++i) {
        const rec::Prop& p = props.props.data[i];
        std::string_view name(p.name.data, p.name.length);
        // Properties with an empty string value are skipped as well, even when their name fits.
        if (!name.starts_with("3dsMax|") || !p.value_str.length) continue;
        size_t bar = name.rfind('|');
        // shader is the text between "3dsMax|" and the last '|'. For "3dsMax|OSLBitmap2|Filename"
        // that is "OSLBitmap2", and last is "Filename". When the prefix's own bar is the last one,
        // shader is empty and fails every check below.
        std::string_view shader = name.substr(7, bar > 7 ? bar - 7 : 0);
        if (!shader.starts_with("OSLBitmap") && !shader.starts_with("UberBitmap") && !shader.starts_with("ai_image"))
            continue;
        std::string_view last = name.substr(bar + 1);
        // Three spellings of the last part are accepted; any other last part does not count as a
        // file name.
        if (last == "Filename" || last == "filename" || last == "FileName") return {p.value_str.data, p.value_str.length};
    }
    return {};
}

}  // namespace

// The path a program should open: the relative file name taken from the
// folder of the path the file was loaded from (unless it is absolute after
// all); without one, the absolute name.
std::string Builder::resolve_filename(std::string_view relative, std::string_view absolute) const {
    // With no relative name, the absolute one comes back as written, not normalised. Otherwise
    // resolve_path joins the relative name to the loaded file's folder, or normalises it alone
    // when it is itself absolute.
    if (relative.empty()) return std::string(absolute);
    return resolve_path(folder_of(options.filename), relative);
}

void Builder::fill_videos_and_textures() {
    // Without a relative name, one is derived from the absolute name and the
    // folder the file was first saved in (kept in `derived`: views stay valid).
    std::string_view original_folder =
        folder_of({original_filename_.data ? original_filename_.data : "", original_filename_.length});
    // Each string is held by pointer, so growing the vector never moves the characters a returned
    // view points at.
    std::vector<std::unique_ptr<std::string>> derived;
    // Derives a relative name only when none was given and an absolute one exists. relative_path
    // yields "" when the roots differ or either path is not absolute. For example,
    // "C:/proj/tex/a.png" with original folder "C:/proj/" gives "tex/a.png".
    auto relative_of = [&](std::string_view relative, std::string_view absolute) -> std::string_view {
        if (!relative.empty() || absolute.empty()) return relative;
        derived.push_back(std::make_unique<std::string>(relative_path(absolute, original_folder)));
        return *derived.back();
    };

    // The absolute name comes from the Filename child, then FileName, then the Path property. The
    // relative name comes from RelativeFilename, then RelPath.
    for (rec::Element* e : by_type_[rec::ET_VIDEO]) {
        auto* video = reinterpret_cast<rec::Video*>(e);
        const fbx::Node* node = objects_[index_of(e)].node;
        std::string_view absolute = child_string(node, "Filename");
        if (absolute.empty()) absolute = child_string(node, "FileName");
        // prop_string returns {"", 0} when Path is missing or not a string, so the fallback chain
        // simply ends empty.
        if (absolute.empty()) absolute = {prop_string(e->props, "Path").data, prop_string(e->props, "Path").length};
        std::string_view relative = child_string(node, "RelativeFilename");
        if (relative.empty())
            relative = {prop_string(e->props, "RelPath").data, prop_string(e->props, "RelPath").length};
        relative = relative_of(relative, absolute);
        const char* what = "a video's file name";
        video->absolute_filename = text(absolute, what, node);
        video->relative_filename = text(relative, what, node);
        // filename is the resolved path from resolve_filename. The raw_ fields below hold byte
        // copies of the same three names made through arena.string.
        video->filename = text(resolve_filename(relative, absolute), what, node);
        auto raw = [&](std::string_view bytes) {
            rec::String copy = arena.string(bytes);
            return rec::Blob{copy.data, copy.length};
        };
        video->raw_absolute_filename = raw(absolute);
        video->raw_relative_filename = raw(relative);
        video->raw_filename = raw(resolve_filename(relative, absolute));
        // Content is kept only when its first value is a string. The view points into the document
        // and is not copied.
        if (const fbx::Node* content = node ? node->find("Content") : nullptr)
            if (!content->values().empty() && content->values()[0].is_string()) {
                std::string_view bytes = content->values()[0].as_string();
                video->content = {bytes.data(), bytes.size()};  // stays in the document
            }
    }

    // Texture files: one per distinct file the textures name, in texture order.
    std::map<std::pair<std::string, std::string>, uint32_t> seen;
    struct File {
        std::string_view absolute, relative;
        const fbx::Node* owner;
    };
    std::vector<File> files;
    // Entries are indexed by typed_id. Textures that name no file keep their default entry.
    scene.texture_data.assign(by_type_[rec::ET_TEXTURE].size(), {});
    for (rec::Element* e : by_type_[rec::ET_TEXTURE]) {
        const fbx::Node* node = objects_[index_of(e)].node;
        std::string_view absolute = child_string(node, "FileName");
        if (absolute.empty()) absolute = {prop_string(e->props, "FileName").data, prop_string(e->props, "FileName").length};
        std::string_view relative = child_string(node, "RelativeFilename");
        // The 3ds Max shader fallback is tried only when neither name was found.
        if (absolute.empty() && relative.empty()) absolute = shader_map_filename(e->props);
        relative = relative_of(relative, absolute);
        // A texture with no name at all gets no TextureData fields and no file entry.
        if (absolute.empty() && relative.empty()) continue;
        TextureData& data = scene.texture_data[e->typed_id];
        const char* what = "a texture's file name";
        data.absolute_filename = text(absolute, what, node);
        data.relative_filename = text(relative, what, node);
        data.filename = text(resolve_filename(relative, absolute), what, node);
        // Only the first texture naming a pair inserts it; the stored value is the new file's
        // index. That texture's node is kept as owner for the file's messages.
        if (seen.try_emplace({std::string(absolute), std::string(relative)}, uint32_t(files.size())).second)
            files.push_back({absolute, relative, node});
    }
    // The list is allocated only after the loop, once the number of distinct files is known.
    scene.texture_files = arena.list<rec::TextureFile>(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        rec::TextureFile& f = scene.texture_files.data[i];
        const char* what = "a texture's file name";
        f.index = static_cast<uint32_t>(i);
        f.absolute_filename = text(files[i].absolute, what, files[i].owner);
        f.relative_filename = text(files[i].relative, what, files[i].owner);
        f.filename = text(resolve_filename(files[i].relative, files[i].absolute), what, files[i].owner);
    }
}

void Builder::fill_line_curve(const Object& object, rec::LineCurve* curve) {
    rec::Element& e = curve->element;
    // Color defaults to white when the property is missing or has no number.
    curve->color = prop_vec3(e.props, "Color", {1, 1, 1});
    const fbx::Node* node = object.node;
    // Without a document node, only the color is set.
    if (!node) return;
    std::string where = "line '" + replace_invalid_utf8(object.name) + "' at " + node->location();
    if (const fbx::Node* points = node->find("Points")) {
        size_t n = points->array_size();
        // n counts doubles, so 7 values, for example, fail as not whole 3-vectors.
        if (n % 3) fail("the points of " + where + " are not whole 3-vectors");
        curve->control_points = arena.list<rec::Vec3>(n / 3);
        // n doubles are written from the first point's x onward, filling the points as consecutive
        // x, y, z triples.
        if (n) points->copy_array<double>(std::span<double>(&curve->control_points.data->x, n));
    }
    const fbx::Node* index_node = node->find("PointsIndex");
    if (!index_node) return;
    std::vector<int32_t> indices = index_node->array_i32();
    // A negative index ends a segment: it stands for point ~index.
    size_t segments = 0;
    // A segment ends at each negative index, and at the last index even when it is not negative.
    // For [0, 1, -3, 3, 4], segments end at i = 2 and i = 4, so there are 2 segments.
    for (size_t i = 0; i < indices.size(); ++i)
        if (indices[i] < 0 || i + 1 == indices.size()) ++segments;
    curve->point_indices = arena.list<uint32_t>(indices.size());
    curve->segments = arena.list<rec::LineSegment>(segments);
    size_t segment = 0, begin = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
        // ~(-3) is 2, so a negative index never stays negative here.
        int32_t index = indices[i] < 0 ? ~indices[i] : indices[i];
        if (static_cast<size_t>(index) >= curve->control_points.count)
            fail("point index " + std::to_string(index) + " of " + where + " is out of range");
        curve->point_indices.data[i] = static_cast<uint32_t>(index);
        if (indices[i] < 0 || i + 1 == indices.size()) {
            // Each segment is {first position in point_indices, count}. For the example above,
            // that gives {0, 3} and then {3, 2}.
            curve->segments.data[segment++] = {static_cast<uint32_t>(begin), static_cast<uint32_t>(i + 1 - begin)};
            begin = i + 1;
        }
    }
}

void Builder::fill_display_layer(uint32_t index, rec::DisplayLayer* layer) {
    const rec::Props& p = layer->element.props;
    // Any non-zero number counts as true. Missing properties default to shown, not frozen and
    // grey.
    layer->visible = prop_real(p, "Show", 1.0) != 0.0;
    layer->frozen = prop_real(p, "Freeze", 0.0) != 0.0;
    layer->ui_color = prop_vec3(p, "Color", {0.8, 0.8, 0.8});
    size_t count = 0;
    // Links are scanned twice: once to count Node sources, once to fill. The count is reset to 0
    // so it can serve as the write cursor, and it ends equal to the first count.
    for (uint32_t l : links_to(index)) count += objects_[links_[l].src].type == rec::ET_NODE;
    layer->nodes = arena.list<rec::Node*>(count);
    layer->nodes.count = 0;
    for (uint32_t l : links_to(index))
        if (objects_[links_[l].src].type == rec::ET_NODE)
            layer->nodes.data[layer->nodes.count++] = reinterpret_cast<rec::Node*>(objects_[links_[l].src].element);
}

void Builder::fill_skin(uint32_t index) {
    const Object& object = objects_[index];
    if (object.type == rec::ET_SKIN_DEFORMER) {
        auto* skin = reinterpret_cast<rec::SkinDeformer*>(object.element);
        std::string_view method = child_string(object.node, "SkinningType");
        // A missing or unlisted SkinningType maps to 0.
        skin->skinning_method = method == "Rigid" ? 1 : method == "DualQuaternion" ? 2 : method == "Blend" ? 3 : 0;
        size_t count = 0;
        // This uses the same count-then-fill pattern as display layers, keeping only cluster
        // sources.
        for (uint32_t l : links_to(index)) count += objects_[links_[l].src].type == rec::ET_SKIN_CLUSTER;
        skin->clusters = arena.list<rec::SkinCluster*>(count);
        skin->clusters.count = 0;
        for (uint32_t l : links_to(index))
            if (objects_[links_[l].src].type == rec::ET_SKIN_CLUSTER)
                skin->clusters.data[skin->clusters.count++] =
                    reinterpret_cast<rec::SkinCluster*>(objects_[links_[l].src].element);
        return;
    }
    // Every object that is not a skin deformer is handled as a cluster from here on.
    auto* cluster = reinterpret_cast<rec::SkinCluster*>(object.element);
    for (uint32_t l : links_to(index)) {
        const Link& link = links_[l];
        // Only an object connection (no destination property) from a Node sets the bone. The first
        // one found wins, and bone_node is left unchanged when none exists.
        if (objects_[link.src].type == rec::ET_NODE && link.dst_prop.empty()) {
            cluster->bone_node = reinterpret_cast<rec::Node*>(objects_[link.src].element);
            break;
        }
    }
    if (!object.node) return;
    const fbx::Node* weights = object.node->find("Weights");
    const fbx::Node* indexes = object.node->find("Indexes");
    size_t n_weights = weights ? weights->array_size() : 0;
    size_t n_indexes = indexes ? indexes->array_size() : 0;
    std::string where = "skin cluster '" + replace_invalid_utf8(object.name) + "' at " + object.node->location();
    // A missing Weights or Indexes child counts as 0 entries, so a cluster with neither passes.
    if (n_weights != n_indexes)
        fail(where + " has " + std::to_string(n_indexes) + " vertex indices but " + std::to_string(n_weights) +
             " weights");
    if (indexes)
        for (int32_t i : indexes->array_i32())
            if (i < 0) fail(where + " has a negative vertex index");
    // Only the weight count is recorded here; the arrays themselves are not copied.
    cluster->num_weights = n_weights;
}

}  // namespace orvex::scene::detail
