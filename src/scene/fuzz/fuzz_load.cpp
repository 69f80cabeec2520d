// libFuzzer entry for the whole load: bytes -> FBX document -> scene records,
// then every record read back through dump_json(), which walks the nodes,
// elements, properties, connections, curves and keys the wrappers read, and
// the animation evaluated and baked as the animation modules do it, and
// every mesh's arrays read, its faces triangulated and its corners split
// into vertices as the glTF export does.
// A crash, a sanitizer report or any exception other than fbx::Error (which
// orvex.load_bytes turns into FBXError) is a bug.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "bake.hpp"
#include "corner_split.hpp"
#include "curve.hpp"
#include "evaluate.hpp"
#include "scene.hpp"

namespace {

using namespace orvex;

// Curves and transforms at a few times in and around the span, then a bake
// with a sample rate that keeps each list short (the rate is not under test).
void animate(const scene::Scene& scene) {
    const rec::Anim* anim = scene.anim;
    if (!anim) return;
    const double begin = anim->time_begin, end = anim->time_end;
    const double times[] = {begin, end, 0.5 * (begin + end), begin - 1.5, end + 2.25, -1e9, 1e9};
    const rec::List<rec::AnimCurve*> curves = scene.of_type<rec::AnimCurve>(rec::ET_ANIM_CURVE);
    for (size_t i = 0; i < curves.count; ++i) {
        const rec::AnimCurve* curve = curves.data[i];
        if (curve->keyframes.count == 0) continue;
        for (double t : times)
            for (anim::Side side : {anim::Side::At, anim::Side::Before, anim::Side::After})
                (void)anim::evaluate_curve(anim::curve_record(*curve), t, side);
    }
    anim::Layers layers = anim::layers_of(*anim);
    for (size_t i = 0; i < std::min<size_t>(scene.nodes.count, 64); ++i)
        for (double t : times) (void)anim::evaluate_transform(layers, *scene.nodes.data[i], t);
    if (!(std::isfinite(begin) && std::isfinite(end) && begin < end)) return;
    anim::BakeOptions options;
    options.sample_rate = std::min(30.0, 1000.0 / (end - begin));
    if (!(options.sample_rate > 0)) return;
    try {
        (void)anim::bake(layers, {scene.nodes.data, scene.nodes.count}, begin, end, options);
    } catch (const std::length_error&) {  // more samples than a list may hold: refused by design
    }
}

// Every mesh's arrays read end to end and its faces triangulated, as the
// Mesh class does.
void read_meshes(const scene::Scene& scene) {
    double sum = 0;
    for (const scene::MeshData& data : scene.mesh_data) {
        const geometry::MeshGeometry& g = data.geometry;
        for (size_t i = 0; i < g.num_vertices * 3; ++i) sum += g.vertex_items()[i];
        for (size_t i = 0; i < g.num_indices; ++i) sum += g.index_items()[i];
        auto last = [&](const uint8_t* corners, size_t width) {  // the last value of a per-corner array
            if (corners && g.num_indices) sum += geometry::Items<double>{corners}[g.num_indices * width - 1];
        };
        for (const uint8_t* corners : {g.normals, g.tangents, g.bitangents}) last(corners, 3);
        for (const auto& set : g.uv_sets) last(set.data, 2);
        for (const auto& set : g.color_sets) last(set.data, 4);
        if (g.face_materials && g.num_faces) sum += g.face_materials[g.num_faces - 1];
        if (g.smooth_faces && g.num_faces) sum += g.smooth_faces[g.num_faces - 1];
        std::vector<uint32_t> triangles(g.num_triangles * 3);
        geometry::triangulate(g, triangles.data());
        for (uint32_t corner : triangles)
            if (corner >= g.num_indices) __builtin_trap();
        // The glTF export's split of the corners into vertices and index buffers.
        geometry::SplitMesh split = geometry::split_corners(g, data.materials.size());
        for (const geometry::IndexGroup& group : split.groups)
            for (size_t i = 0; i < group.count; ++i) {
                const uint8_t* at = group.bytes.get() + i * (split.wide_indices ? 4 : 2);
                size_t vertex = split.wide_indices ? geometry::Items<uint32_t>{at}[0] : geometry::Items<uint16_t>{at}[0];
                if (vertex >= split.num_vertices) __builtin_trap();
            }
    }
    if (sum == 12345.678) __builtin_trap();  // keeps the reads
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scene::LoadOptions options;
    options.limits.max_array_bytes = 64 << 20;
    options.limits.max_memory = 256 << 20;
    // Each text policy takes its own paths through names and strings; the
    // input's length picks one, so seeds keep their meaning.
    options.text = static_cast<scene::TextPolicy>(size % 3);
    // A copy the scene may write to, as load_file's buffer (index arrays are
    // converted in place there).
    std::vector<uint8_t> copy(data, data + size);
    options.input_writable = true;
    try {
        auto loaded = scene::load_bytes(nullptr, copy.data(), size, options);
        std::string json = scene::dump_json(*loaded);
        if (json.empty()) __builtin_trap();
        animate(*loaded);
        read_meshes(*loaded);
    } catch (const fbx::Error&) {
    }
    return 0;
}
