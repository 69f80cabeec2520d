// What deforms a mesh, read from the document on request: the skin
// influences of its first skin deformer (per vertex, heaviest first) with
// each cluster's bind matrix, and its blend shape targets.
//
// Indices past the mesh's control points are skipped (the load warned about
// them, see check_deformers), so nothing read here can index out of range.
#pragma once

#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "scene.hpp"

namespace orvex::scene {

struct SkinInfluences {
    std::vector<const rec::Node*> bones;  // per cluster (null where a cluster has no bone)
    std::vector<Mat4> bind_matrices;      // per cluster: mesh geometry to bone space at bind time
    size_t num_vertices = 0;
    size_t width = 0;                     // influences per vertex kept
    std::vector<int32_t> indices;         // num_vertices * width cluster indices, -1 as padding
    std::vector<double> weights;          // num_vertices * width, heaviest first, 0 as padding
};

// The influences of the mesh's first skin deformer, at most `max_per_vertex`
// per vertex (0: all; the kept weights then scaled back to their vertex's
// sum). False when no skin deformer acts on the mesh. Throws fbx::Error
// when the file's arrays are not numbers.
bool skin_influences(const Scene& scene, const rec::Element& mesh, size_t max_per_vertex, SkinInfluences& out);

struct BlendTarget {
    uint32_t channel_index = 0;           // among all the mesh's channels
    const rec::Element* channel = nullptr;
    const rec::Element* shape = nullptr;
    double weight = 0.0;                  // the channel's DeformPercent / 100
    double target_weight = 1.0;           // its FullWeights entry for this shape / 100
    std::vector<uint32_t> vertex_indices;
    std::vector<double> offsets;          // 3 per index
    std::vector<double> normal_offsets;   // 3 per index, or empty
    bool has_normals = false;
};

// Every blend shape target of the mesh in deformer, channel, in-between order.
std::vector<BlendTarget> blend_targets(const Scene& scene, const rec::Element& mesh);

// Warns (Scene::warn) about deformer indices the mesh's control points do
// not have, and index and value arrays of different lengths.
void check_deformers(Scene& scene);

}  // namespace orvex::scene
