// Where nodes are in the world: local transforms composed into node-to-world
// matrices under each node's inheritance mode, the matrices of every node at
// rest, and the placement of a whole scene in other axes and units.
//
// Inheritance ("InheritType" of a node):
//   0 RrSs  the plain product: world = parent world * local.
//   1 RSrs  the parent's scale applies per axis on top of the node's own
//           scale instead of through its rotation, so nothing shears.
//   2 Rrs   the parent's own scale does not reach the node (scale
//           compensation), though what the parent inherits still does.
// Nodes of modes 1 and 2 compose on their parent's world without the scale
// it carries (`unscaled`), placing their translation by that scale and
// taking their scale per axis from the node their scale comes from: the
// parent for mode 1; for mode 2 whatever the parent takes its own from
// (nothing under a mode-0 parent, whose own scale is the one left out).
#pragma once

#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "scene.hpp"

namespace orvex::scene {

enum InheritType : int32_t { INHERIT_RRSS = 0, INHERIT_RSRS = 1, INHERIT_RRS = 2 };

// What a composed node hands on to its children.
struct WorldPose {
    Mat4 world;        // node to world
    Mat4 unscaled;     // the same without the scale the node carries
    rec::Vec3 scale;   // the scale the node carries: its own, times what it inherits per axis (modes 1, 2)
};

// The pose of the root, the frame every other node hangs in.
WorldPose root_pose(const Mat4& root_to_world);

// The pose of a node with `local` transform and inheritance mode `inherit`
// under `parent`; `scale_from` is the pose a mode 1 or 2 node takes its
// scale from (null: none). `out.unscaled` is left as it was when
// `keep_unscaled` is false (no child of the node reads it).
void compose(const WorldPose& parent, const WorldPose* scale_from, const rec::Transform& local, int32_t inherit,
             WorldPose& out, bool keep_unscaled = true);

// The node tree laid out for composing, indices by typed id (scene.nodes order).
struct Hierarchy {
    std::vector<uint32_t> order;       // root first, every parent before its children
    std::vector<int32_t> parent;       // -1 for the root
    std::vector<int32_t> scale_from;   // where a mode 1 or 2 node's scale comes from; -1 for nowhere
    std::vector<int32_t> inherit;      // the node's inheritance mode (unknown modes read as 0)
    std::vector<uint8_t> feeds_unscaled;  // a child composes on the node's pose without its scale (modes 1, 2)
};
Hierarchy hierarchy_of(const Scene& scene);

// The geometric transform of a node: translation, rotation (XYZ, degrees)
// and scale that apply to its attribute but not to its children.
Mat4 geometry_matrix(const NodeInfo& info);

// A node's transform at rest as a matrix, node to parent (the root's: its
// placement in the world). `id` is the node's typed_id, below scene.nodes.count.
Mat4 node_to_parent(const Scene& scene, uint32_t id);

// The matrix taking the file's coordinates to the target's: the file's
// up, front and side directions onto the target's, scaled by file units
// per target unit. Repairs (with a warning) file axes that do not make a basis.
Mat4 target_system_matrix(Scene& scene, const TargetSystem& target);

// Fills every node's matrices at rest (NodeInfo) once the scene is built;
// with a target system, the root first takes the scene into it.
void place_nodes(Scene& scene, const TargetSystem* target);

}  // namespace orvex::scene
