#include "world_eval.hpp"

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
        if (moves[id]) moving_.push_back({id, animated ? std::move(animation) : nullptr});
        int32_t from = hierarchy_.scale_from[id];
        scene::compose(poses_[static_cast<size_t>(parent)], from >= 0 ? &poses_[static_cast<size_t>(from)] : nullptr,
                       node.local_transform, hierarchy_.inherit[id], poses_[id]);
    }
}

void WorldEvaluator::evaluate(double time, scene::Mat4* out) {
    for (Moving& m : moving_) {
        const rec::Node& node = *scene_.nodes.data[m.id];
        rec::Transform local =
            m.animation ? m.animation->transform_at(time, Side::At, static_transform_inputs(node)) : node.local_transform;
        int32_t from = hierarchy_.scale_from[m.id];
        scene::compose(poses_[static_cast<size_t>(hierarchy_.parent[m.id])],
                       from >= 0 ? &poses_[static_cast<size_t>(from)] : nullptr, local, hierarchy_.inherit[m.id],
                       poses_[m.id]);
    }
    for (size_t i = 0; i < poses_.size(); ++i) out[i] = poses_[i].world;
}

}  // namespace orvex::anim
