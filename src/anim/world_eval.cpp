#include "world_eval.hpp"

#include <algorithm>
#include <numeric>

#include "src/fbx/parallel.hpp"

namespace orvex::anim {

WorldEvaluator::WorldEvaluator(const scene::Scene& scene, Layers layers)
    : scene_(scene), hierarchy_(scene::hierarchy_of(scene)), poses_(scene.nodes.count) {
    const size_t n = scene.nodes.count;
    std::vector<uint8_t> moves(n, 0);
    for (uint32_t id : hierarchy_.order) {
        const rec::Node& node = *scene.nodes.data[id];
        int32_t parent = hierarchy_.parent[id];
        if (parent < 0) {
            poses_[id] = scene::root_pose(scene.root_to_world);
            continue;
        }
        auto animation = std::make_unique<ElementAnimation>(layers, node.element, kTransformProps);
        bool animated = !animation->empty();
        moves[id] = animated || moves[static_cast<size_t>(parent)];
        if (moves[id]) {
            // Curves whose keys go backwards somewhere search from their first key
            // each time, so a time's matrices are the same whatever came before.
            if (animated) animation->prepare_for_reuse();
            moving_.push_back({id, animated ? std::move(animation) : nullptr, static_transform_inputs(node)});
        }
        int32_t from = hierarchy_.scale_from[id];
        scene::compose(poses_[static_cast<size_t>(parent)], from >= 0 ? &poses_[static_cast<size_t>(from)] : nullptr,
                       node.local_transform, hierarchy_.inherit[id], poses_[id]);
    }
}

void WorldEvaluator::evaluate(double time, scene::Mat4* out) {
    for (Moving& m : moving_) {
        const rec::Node& node = *scene_.nodes.data[m.id];
        rec::Transform local = m.animation ? m.animation->transform_at(time, Side::At, m.base) : node.local_transform;
        int32_t from = hierarchy_.scale_from[m.id];
        scene::compose(poses_[static_cast<size_t>(hierarchy_.parent[m.id])],
                       from >= 0 ? &poses_[static_cast<size_t>(from)] : nullptr, local, hierarchy_.inherit[m.id],
                       poses_[m.id], hierarchy_.feeds_unscaled[m.id]);
    }
    for (size_t i = 0; i < poses_.size(); ++i) out[i] = poses_[i].world;
}

void world_matrices(const scene::Scene& scene, Layers layers, const double* times, size_t count, scene::Mat4* out) {
    const size_t n = scene.nodes.count;
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    if (!std::is_sorted(times, times + count))
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] < times[b]; });
    // Each part sweeps its own run of increasing times with an evaluator of
    // its own; a part of fewer than ~50 000 node matrices (a few ms) would
    // not pay for its thread.
    const size_t parts = fbx::parts_for(count, std::max<size_t>(1, 50'000 / std::max<size_t>(n, 1)));
    fbx::run_ranges(count, parts, [&](size_t, size_t begin, size_t end) {
        if (begin == end) return;
        WorldEvaluator evaluator(scene, layers);
        for (size_t k = begin; k < end; ++k) evaluator.evaluate(times[order[k]], out + order[k] * n);
    });
}

}  // namespace orvex::anim
