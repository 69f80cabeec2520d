// Every node's node-to-world matrix at many times under one animation: each
// node's local transform evaluated as evaluate_transform evaluates it, then
// composed parent first under the node's inheritance mode (scene/world.hpp),
// in the root's frame (which holds any axis and unit conversion of the load).
//
// An evaluator is made once per sweep: it gathers each node's animation, and
// the matrices of the nodes that nothing animates (nor any of their parents)
// once. Each evaluate() then allocates nothing, and the curves keep their
// place between calls, so increasing times cost O(1) per curve. The matrices
// at a time do not depend on the times evaluated before it.
#pragma once

#include <memory>
#include <vector>

#include "evaluate.hpp"
#include "world.hpp"

namespace orvex::anim {

class WorldEvaluator {
public:
    WorldEvaluator(const scene::Scene& scene, Layers layers);

    size_t num_nodes() const { return poses_.size(); }

    // The matrices of every node (scene.nodes order) at `time` into out[0, num_nodes()).
    void evaluate(double time, scene::Mat4* out);

private:
    struct Moving {
        uint32_t id;
        std::unique_ptr<ElementAnimation> animation;  // null when only a parent moves
        scene::TransformInputs base;                  // the node's static transform properties
    };
    const scene::Scene& scene_;
    scene::Hierarchy hierarchy_;
    std::vector<Moving> moving_;            // parents first
    std::vector<scene::WorldPose> poses_;   // by typed id; the still ones stay as first composed
};

// The matrices of every node at each of `times` into out[i * num nodes ...]
// for time i, in any order of times; a long job is split by time over the
// cores. Throws std::bad_alloc.
void world_matrices(const scene::Scene& scene, Layers layers, const double* times, size_t count, scene::Mat4* out);

}  // namespace orvex::anim
