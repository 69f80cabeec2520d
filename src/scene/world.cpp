/*
 * Turns local transforms into node-to-world matrices. hierarchy_of walks the node tree breadth
 * first from node 0 and records each node's parent, inheritance mode, the ancestor its scale comes
 * from, and whether a child needs its unscaled pose. place_nodes optionally builds a root matrix
 * for a target axis and unit system and mirrors it into the root's transform record and the
 * metadata. It then walks that order, composing each node's pose from its already-composed parent
 * with compose, and stores each world matrix in the node's NodeInfo. place_nodes needs node info
 * to exist first.
 */
#include "world.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvex::scene {

namespace {

rec::Vec3 times(rec::Vec3 a, rec::Vec3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }

// The unit vector of a signed axis.
rec::Vec3 axis_vector(int32_t axis, int32_t sign) {
    // axis must be 0..2: it indexes x, y and z as consecutive members of the vector.
    rec::Vec3 v{0, 0, 0};
    (&v.x)[axis] = sign < 0 ? -1.0 : 1.0;
    return v;
}

rec::Vec3 cross(rec::Vec3 a, rec::Vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The determinant of the upper-left 3x3 block, expanded along the first row.
double determinant3(const Mat4& a) {
    return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
           a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

bool valid_axis(int32_t axis) { return axis >= 0 && axis <= 2; }

// A rotation matrix's quaternion (the matrix orthonormal with determinant 1).
rec::Quat rotation_quat(const Mat4& r) {
    // Each branch divides by the largest of 1+trace and the three diagonal forms, so s stays well
    // away from zero. Identity: trace 3, s = 4, w = 1. A half turn about X has diagonal (1,-1,-1)
    // and trace -1, so the second branch gives s = 4 and x = 1.
    const double trace = r(0, 0) + r(1, 1) + r(2, 2);
    rec::Quat q;
    if (trace > 0) {
        double s = 2.0 * std::sqrt(1.0 + trace);
        q = {(r(2, 1) - r(1, 2)) / s, (r(0, 2) - r(2, 0)) / s, (r(1, 0) - r(0, 1)) / s, 0.25 * s};
    } else if (r(0, 0) > r(1, 1) && r(0, 0) > r(2, 2)) {
        double s = 2.0 * std::sqrt(1.0 + r(0, 0) - r(1, 1) - r(2, 2));
        q = {0.25 * s, (r(0, 1) + r(1, 0)) / s, (r(0, 2) + r(2, 0)) / s, (r(2, 1) - r(1, 2)) / s};
    } else if (r(1, 1) > r(2, 2)) {
        double s = 2.0 * std::sqrt(1.0 + r(1, 1) - r(0, 0) - r(2, 2));
        q = {(r(0, 1) + r(1, 0)) / s, 0.25 * s, (r(1, 2) + r(2, 1)) / s, (r(0, 2) - r(2, 0)) / s};
    } else {
        double s = 2.0 * std::sqrt(1.0 + r(2, 2) - r(0, 0) - r(1, 1));
        q = {(r(0, 2) + r(2, 0)) / s, (r(1, 2) + r(2, 1)) / s, 0.25 * s, (r(1, 0) - r(0, 1)) / s};
    }
    return q;
}

}  // namespace

// unscaled equals world and scale is 1, so every child of the root, whatever its mode, sits under
// the whole root matrix, including the unit scale.
WorldPose root_pose(const Mat4& root_to_world) { return {root_to_world, root_to_world, {1, 1, 1}}; }

void compose(const WorldPose& parent, const WorldPose* scale_from, const rec::Transform& local, int32_t inherit,
             WorldPose& out, bool keep_unscaled) {
    // Mode 0 and any unknown mode: the scale handed on is only the node's own.
    if (inherit != INHERIT_RSRS && inherit != INHERIT_RRS) {
        out.world = mul(parent.world, trs_matrix(local));
        if (keep_unscaled) out.unscaled = mul(parent.world, trs_matrix(local.translation, local.rotation, {1, 1, 1}));
        out.scale = local.scale;
        return;
    }
    // The parent's world is parent.unscaled * scale(parent.scale): place the
    // translation by that scale, then apply the inherited scale per axis.
    rec::Vec3 translation = times(local.translation, parent.scale);
    // A mode-2 node under a mode-0 parent has no scale_from, so it keeps only its own scale.
    out.scale = scale_from ? times(local.scale, scale_from->scale) : local.scale;
    out.world = mul(parent.unscaled, trs_matrix(translation, local.rotation, out.scale));
    if (keep_unscaled) out.unscaled = mul(parent.unscaled, trs_matrix(translation, local.rotation, {1, 1, 1}));
}

Hierarchy hierarchy_of(const Scene& scene) {
    const size_t n = scene.nodes.count;
    Hierarchy h;
    h.order.reserve(n);
    // Defaults for nodes the walk never reaches a second time: no parent, no scale source, mode 0,
    // no unscaled pose needed.
    h.parent.assign(n, -1);
    h.scale_from.assign(n, -1);
    h.inherit.assign(n, INHERIT_RRSS);
    h.feeds_unscaled.assign(n, 0);
    std::vector<uint8_t> placed(n, 0);
    auto visit = [&](uint32_t id) {
        h.order.push_back(id);
        placed[id] = 1;
    };
    // Typed id 0 is the root.
    if (n) visit(0);
    // Breadth first from the root: a node's children follow it.
    for (size_t at = 0; at < h.order.size(); ++at) {
        const rec::Node* node = scene.nodes.data[h.order[at]];
        for (size_t c = 0; c < node->children.count; ++c) {
            const rec::Node* child = node->children.data[c];
            uint32_t id = child->element.typed_id;
            // This skips ids out of range, ids that do not map back to this child, and nodes
            // already placed. The last check stops duplicates and cycles, so the walk ends.
            if (id >= n || placed[id] || scene.nodes.data[id] != child) continue;
            h.parent[id] = static_cast<int32_t>(h.order[at]);
            visit(id);
        }
    }
    // The builder hangs every node in the tree; anything left over hangs from the root.
    for (uint32_t id = 1; id < n; ++id)
        if (!placed[id]) {
            // The walk is not resumed, so the children of a leftover node are also leftovers and
            // hang directly from the root.
            h.parent[id] = 0;
            visit(id);
        }
    // Parents come before children in order, so scale_from of the parent is already final when a
    // mode-2 child copies it. Example: B (mode 2) under A (mode 1) under the root gives
    // scale_from[A] = root and scale_from[B] = root.
    for (uint32_t id : h.order) {
        int32_t p = h.parent[id];
        if (p < 0) continue;
        // Without node info every node reads as mode 0.
        int32_t mode = scene.node_info_made ? node_info(*scene.nodes.data[id]).inherit_type : INHERIT_RRSS;
        if (mode != INHERIT_RSRS && mode != INHERIT_RRS) mode = INHERIT_RRSS;
        h.inherit[id] = mode;
        // The parent must keep its unscaled pose, because this child composes on it.
        if (mode != INHERIT_RRSS) h.feeds_unscaled[static_cast<size_t>(p)] = 1;
        if (mode == INHERIT_RSRS) h.scale_from[id] = p;
        else if (mode == INHERIT_RRS) h.scale_from[id] = h.scale_from[static_cast<size_t>(p)];
    }
    return h;
}

Mat4 geometry_matrix(const NodeInfo& info) {
    // The geometric rotation always uses order 0, XYZ.
    rec::Quat q = euler_to_quat(info.geometry_rotation_deg, 0);
    return trs_matrix(info.geometry_translation, q, info.geometry_scale);
}

Mat4 node_to_parent(const Scene& scene, uint32_t id) {
    // For the root this returns root_to_world, not its local_transform record.
    return id == 0 ? scene.root_to_world : trs_matrix(scene.nodes.data[id]->local_transform);
}

Mat4 target_system_matrix(Scene& scene, const TargetSystem& target) {
    const Axes& a = scene.metadata.axes;
    int32_t up = a.up_axis, up_sign = a.up_axis_sign, front = a.front_axis, front_sign = a.front_axis_sign;
    if (!valid_axis(up) || !valid_axis(front) || up == front) {
        scene.warn("GlobalSettings: up and front axes do not make a coordinate system; read as +Y up, +Z front");
        up = 1, up_sign = 1, front = 2, front_sign = 1;
    }
    rec::Vec3 file_up = axis_vector(up, up_sign), file_front = axis_vector(front, front_sign);
    // The side is up × front unless coord_axis names the third axis; its sign may then make the
    // file basis mirrored, which gives a negative determinant.
    rec::Vec3 file_side = cross(file_up, file_front);
    int32_t side = a.coord_axis;
    if (valid_axis(side) && side != up && side != front) file_side = axis_vector(side, a.coord_axis_sign);

    double unit_cm = scene.metadata.unit_scale;
    // The negated comparison also catches NaN.
    if (!(unit_cm > 0.0) || !std::isfinite(unit_cm)) {
        scene.warn("GlobalSettings: UnitScaleFactor " + std::to_string(unit_cm) + " is not a length; read as 1 cm");
        unit_cm = 1.0;
    }
    // Example: a file in centimetres (1.0) with a target unit of 1 metre gives 0.01.
    const double scale = unit_cm / 100.0 / target.unit_meters;

    rec::Vec3 to_up = axis_vector(target.up_axis, target.up_axis_sign);
    rec::Vec3 to_front = axis_vector(target.front_axis, target.front_axis_sign);
    // The target side is always up × front, so the target basis is right-handed.
    rec::Vec3 to_side = cross(to_up, to_front);
    // Sends each file direction onto its target: the sum of target * file^T.
    Mat4 m = Mat4::identity();
    const rec::Vec3 from[3] = {file_up, file_front, file_side}, to[3] = {to_up, to_front, to_side};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            double v = 0;
            // The file directions are orthonormal, so m * from[k] = scale * to[k]: each file
            // direction lands on its target direction.
            for (int k = 0; k < 3; ++k) v += (&to[k].x)[r] * (&from[k].x)[c];
            m(r, c) = v * scale;
        }
    return m;
}

void place_nodes(Scene& scene, const TargetSystem* target) {
    // Without node info nothing is placed and root_to_world is left as it was.
    const size_t n = scene.node_info_made ? scene.nodes.count : 0;
    if (n == 0) return;
    Mat4 root = Mat4::identity();
    if (target) {
        root = target_system_matrix(scene, *target);
        Metadata& m = scene.metadata;
        m.converted = true;
        m.target_unit_meters = target->unit_meters;
        m.target_axes.up_axis = target->up_axis, m.target_axes.up_axis_sign = target->up_axis_sign;
        m.target_axes.front_axis = target->front_axis, m.target_axes.front_axis_sign = target->front_axis_sign;
        rec::Vec3 side = cross(axis_vector(target->up_axis, target->up_axis_sign),
                               axis_vector(target->front_axis, target->front_axis_sign));
        for (int32_t k = 0; k < 3; ++k)
            if ((&side.x)[k] != 0.0) m.target_axes.coord_axis = k, m.target_axes.coord_axis_sign = (&side.x)[k] < 0 ? -1 : 1;
        m.target_axes.original_up_axis = m.target_axes.up_axis;
        m.target_axes.original_up_axis_sign = m.target_axes.up_axis_sign;

        // The root's own transform record shows the same placement: a
        // rotation and a uniform scale, the scale negated on X where the
        // change of axes mirrors.
        const double det = determinant3(root);
        // The root is a rotation times ±scale, so |det| = scale³: 1 cm to 1 m gives a determinant
        // of 1e-6 and a scale of 0.01. Flipping column 0 when det < 0 leaves a proper rotation for
        // rotation_quat and moves the mirror into the X scale.
        const double det_sign = det < 0 ? -1.0 : 1.0;
        const double scale = std::cbrt(std::fabs(det));
        Mat4 rotation = Mat4::identity();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) rotation(r, c) = root(r, c) / scale * (c == 0 ? det_sign : 1.0);
        rec::Transform& t = scene.nodes.data[0]->local_transform;
        t.translation = {0, 0, 0};
        t.rotation = rotation_quat(rotation);
        t.scale = {scale * det_sign, scale, scale};
    }

    // This is set before the walk, because node_to_parent reads it for the root.
    scene.root_to_world = root;
    Hierarchy h = hierarchy_of(scene);
    // Poses are kept only for nodes that have children (a node takes its
    // scale from an ancestor, so that is one of them too): leaves, most nodes
    // of a big scene, leave their world matrix and nothing else.
    std::vector<int32_t> slot(n, -1);
    size_t parents = 0;
    for (size_t id = 0; id < n; ++id)
        if (int32_t p = h.parent[id]; p >= 0 && slot[static_cast<size_t>(p)] < 0)
            slot[static_cast<size_t>(p)] = static_cast<int32_t>(parents++);
    std::vector<WorldPose> poses(parents);
    auto pose_of = [&](int32_t id) { return &poses[static_cast<size_t>(slot[static_cast<size_t>(id)])]; };
    // One scratch pose is shared by all leaves: only its world matrix is read, right after
    // compose.
    WorldPose leaf;
    for (uint32_t id : h.order) {
        rec::Node* node = scene.nodes.data[id];
        // Because parents come first in order, pose_of(p) and any scale_from pose are composed
        // before the child reads them.
        WorldPose& pose = slot[id] >= 0 ? *pose_of(static_cast<int32_t>(id)) : leaf;
        int32_t p = h.parent[id];
        if (p < 0) {
            // The root's pose comes from the placement matrix alone, never from its local
            // transform record.
            pose = root_pose(root);
        } else {
            const WorldPose* from = h.scale_from[id] >= 0 ? pose_of(h.scale_from[id]) : nullptr;
            // The unscaled matrix is built only when some child of this node composes in mode 1 or
            // 2.
            compose(*pose_of(p), from, node->local_transform, h.inherit[id], pose, h.feeds_unscaled[id] != 0);
        }
        node_info(*node).node_to_world = pose.world;
    }
}

}  // namespace orvex::scene
