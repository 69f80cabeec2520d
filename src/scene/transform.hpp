// The FBX transform stack of a node, shared by the scene builder (the static
// local transform) and animation evaluation (the transform at a time).
#pragma once

#include <cstdint>

#include "src/records/records.hpp"

namespace orvex::scene {

// A node's transform properties, angles in degrees, as the node's
// properties (or their animated values) hold them.
struct TransformInputs {
    rec::Vec3 translation{0, 0, 0};
    rec::Vec3 rotation{0, 0, 0};
    rec::Vec3 scale{1, 1, 1};
    rec::Vec3 rotation_offset{0, 0, 0};
    rec::Vec3 rotation_pivot{0, 0, 0};
    rec::Vec3 scaling_offset{0, 0, 0};
    rec::Vec3 scaling_pivot{0, 0, 0};
    rec::Vec3 pre_rotation{0, 0, 0};
    rec::Vec3 post_rotation{0, 0, 0};
    int32_t rotation_order = 0;  // 0 XYZ, 1 XZY, 2 YZX, 3 YXZ, 4 ZXY, 5 ZYX, 6 spheric (as XYZ)
};

// The local matrix T * Roff * Rp * Rpre * R * Rpost^-1 * Rp^-1 * Soff * Sp * S * Sp^-1
// as translation, rotation (a unit quaternion) and scale.
rec::Transform local_transform(const TransformInputs& in);
// The same with the rotation R given as a unit quaternion (in.rotation unused).
rec::Transform local_transform(const TransformInputs& in, rec::Quat rotation);

// local_transform of inputs that change in their translation only, the
// rest (rotation, scale, pivots) worked out once: the same results, for a
// node sampled at many times.
class TranslatedTransform {
public:
    TranslatedTransform(const TransformInputs& in, rec::Quat rotation);
    rec::Transform at(const rec::Vec3& t) const {
        return {{t.x + ro_.x + rp_.x + turned_.x, t.y + ro_.y + rp_.y + turned_.y, t.z + ro_.z + rp_.z + turned_.z},
                rotation_,
                scale_};
    }

private:
    rec::Vec3 ro_, rp_, turned_, scale_;
    rec::Quat rotation_;
};

// Rotation helpers. Euler angles in degrees, applied in `order` (XYZ turns
// about X first).
rec::Quat euler_to_quat(rec::Vec3 degrees, int32_t order);
rec::Quat quat_mul(rec::Quat a, rec::Quat b);
rec::Vec3 quat_rotate(rec::Quat q, rec::Vec3 v);

}  // namespace orvex::scene
