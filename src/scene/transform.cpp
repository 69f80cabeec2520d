// Node local transforms: the FBX transform stack reduced to translation,
// rotation (a unit quaternion) and scale relative to the parent.
#include "transform.hpp"

#include "builder.hpp"

namespace orvex::scene {

namespace {

constexpr double kDegreesToRadians = 3.14159265358979323846 / 180.0;

// sin x and cos x for |x| <= pi/4: the usual minimax polynomials, within
// an ulp there.
inline double sin_kernel(double x) {
    const double z = x * x;
    const double r = 8.33333333332248946124e-03 +
                     z * (-1.98412698298579493134e-04 +
                          z * (2.75573137070700676789e-06 +
                               z * (-2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)));
    return x + z * x * (-1.66666666666666324348e-01 + z * r);
}
inline double cos_kernel(double x) {
    const double z = x * x;
    const double r =
        z * (4.16666666666666019037e-02 +
             z * (-1.38888888888741095749e-03 +
                  z * (2.48015872894767294178e-05 +
                       z * (-2.75573143513906633035e-07 +
                            z * (2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))));
    const double half_z = 0.5 * z, w = 1.0 - half_z;
    return w + (((1.0 - w) - half_z) + z * r);
}

// The sine and cosine of an angle in degrees. Whole quarter turns come off
// in degrees, exactly, before the rest becomes radians: quarter turns give
// exact values (cos 90 = 0) and large angles lose nothing to the rounding
// of pi. Within 1.6 units in the last place of the exact values. Inline:
// euler_to_quat takes three side by side.
[[gnu::always_inline]] inline void sine_cosine(double degrees, double& sine, double& cosine) {
    if (!(std::fabs(degrees) < 1e15)) [[unlikely]] {  // too large to reduce exactly (or not finite)
        sine = std::sin(degrees * kDegreesToRadians), cosine = std::cos(degrees * kDegreesToRadians);
        return;
    }
    // Rounded to the nearest whole number by adding and taking away 1.5 * 2^52
    // (|degrees / 90| < 2^51), without a call into the maths library.
    constexpr double kRound = 6755399441055744.0;
    const double turns = (degrees / 90.0 + kRound) - kRound;
    const double x = (degrees - 90.0 * turns) * kDegreesToRadians;  // the subtraction is exact
    const double s = sin_kernel(x), c = cos_kernel(x);
    // The quarter turns modulo 4 (negative ones too): an odd one swaps sine
    // and cosine, the third and fourth negate both.
    const int64_t quarter = static_cast<int64_t>(turns) & 3;
    const double sign = quarter & 2 ? -1.0 : 1.0;
    sine = (quarter & 1 ? c : s) * sign;
    cosine = (quarter & 1 ? -s : c) * sign;
}

rec::Quat conjugate(rec::Quat q) { return {-q.x, -q.y, -q.z, q.w}; }

// The turn about `axis` whose half angle has sine s and cosine c.
rec::Quat axis_turn(int axis, double s, double c) {
    switch (axis) {
        case 0: return {s, 0, 0, c};
        case 1: return {0, s, 0, c};
        default: return {0, 0, s, c};
    }
}

// q turned first by axis_turn(axis, s, c): quat_mul of the two without the
// products by the turn's zero components.
rec::Quat turn_about(int axis, double s, double c, rec::Quat q) {
    switch (axis) {
        case 0: return {c * q.x + s * q.w, c * q.y - s * q.z, c * q.z + s * q.y, c * q.w - s * q.x};
        case 1: return {c * q.x + s * q.z, c * q.y + s * q.w, c * q.z - s * q.x, c * q.w - s * q.y};
        default: return {c * q.x - s * q.y, c * q.y + s * q.x, c * q.z + s * q.w, c * q.w - s * q.z};
    }
}

bool is_zero(rec::Vec3 v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

}  // namespace

rec::Quat quat_mul(rec::Quat a, rec::Quat b) {
    return {
        a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
        a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
        a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w,
        a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
    };
}

rec::Vec3 quat_rotate(rec::Quat q, rec::Vec3 v) {
    // v + 2w (q x v) + 2 q x (q x v)
    rec::Vec3 u{q.x, q.y, q.z};
    rec::Vec3 t{2 * (u.y * v.z - u.z * v.y), 2 * (u.z * v.x - u.x * v.z), 2 * (u.x * v.y - u.y * v.x)};
    return {
        v.x + q.w * t.x + (u.y * t.z - u.z * t.y),
        v.y + q.w * t.y + (u.z * t.x - u.x * t.z),
        v.z + q.w * t.z + (u.x * t.y - u.y * t.x),
    };
}

// FBX rotation orders name the axes in the order they apply: XYZ rotates
// about X first, so its matrix is Rz * Ry * Rx. Order 6 (spheric) reads as XYZ.
rec::Quat euler_to_quat(rec::Vec3 degrees, int32_t order) {
    static const int axes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
    const int* first_to_last = axes[order >= 0 && order < 6 ? order : 0];
    const double angle[3] = {degrees.x, degrees.y, degrees.z};
    double s[3], c[3];  // of the half angles
    for (int axis = 0; axis < 3; ++axis) sine_cosine(angle[axis] * 0.5, s[axis], c[axis]);  // side by side
    rec::Quat q{0, 0, 0, 1};
    bool turned = false;
    for (int i = 0; i < 3; ++i) {
        int axis = first_to_last[i];
        if (angle[axis] == 0.0) continue;
        q = turned ? turn_about(axis, s[axis], c[axis], q) : axis_turn(axis, s[axis], c[axis]);
        turned = true;
    }
    return q;
}

rec::Transform local_transform(const TransformInputs& in) {
    return local_transform(in, euler_to_quat(in.rotation, in.rotation_order));
}

rec::Transform local_transform(const TransformInputs& in, rec::Quat rotation) {
    return TranslatedTransform(in, rotation).at(in.translation);
}

TranslatedTransform::TranslatedTransform(const TransformInputs& in, rec::Quat rotation)
    : ro_(in.rotation_offset), rp_(in.rotation_pivot), scale_(in.scale) {
    rec::Quat q = rotation;  // most nodes have neither pre- nor post-rotation
    if (!is_zero(in.pre_rotation)) q = quat_mul(euler_to_quat(in.pre_rotation, 0), q);
    if (!is_zero(in.post_rotation)) q = quat_mul(q, conjugate(euler_to_quat(in.post_rotation, 0)));
    const rec::Vec3 &s = in.scale, &sp = in.scaling_pivot, &so = in.scaling_offset, &rp = in.rotation_pivot;
    rec::Vec3 inner{
        so.x + sp.x - rp.x - s.x * sp.x,
        so.y + sp.y - rp.y - s.y * sp.y,
        so.z + sp.z - rp.z - s.z * sp.z,
    };
    turned_ = quat_rotate(q, inner);
    rotation_ = q;
}

namespace detail {

namespace {

// The properties a node's transform is made of, where they go and what a
// node without them takes.
struct TransformProp {
    std::string_view name;
    rec::Vec3 NodeInfo::*vec3;   // or null for an integer
    int32_t NodeInfo::*integer;
    rec::Vec3 fallback;
};
constexpr rec::Vec3 kZero{0, 0, 0}, kOne{1, 1, 1};
const TransformProp kTransformProps[] = {
    {"Lcl Translation", nullptr, nullptr, kZero},  // the inputs' own fields: see field_of
    {"Lcl Rotation", nullptr, nullptr, kZero},
    {"Lcl Scaling", nullptr, nullptr, kOne},
    {"RotationOffset", nullptr, nullptr, kZero},
    {"RotationPivot", nullptr, nullptr, kZero},
    {"ScalingOffset", nullptr, nullptr, kZero},
    {"ScalingPivot", nullptr, nullptr, kZero},
    {"PreRotation", nullptr, nullptr, kZero},
    {"PostRotation", nullptr, nullptr, kZero},
    {"GeometricTranslation", &NodeInfo::geometry_translation, nullptr, kZero},
    {"GeometricRotation", &NodeInfo::geometry_rotation_deg, nullptr, kZero},
    {"GeometricScaling", &NodeInfo::geometry_scale, nullptr, kOne},
    {"RotationOrder", nullptr, &NodeInfo::rotation_order, kZero},
    {"InheritType", nullptr, &NodeInfo::inherit_type, kZero},
};
constexpr size_t kInputVectors = 9;  // the first nine fill TransformInputs in its order

rec::Vec3& field_of(NodeInfo& info, size_t k) {
    return k < kInputVectors ? (&info.transform.translation)[k] : info.*(kTransformProps[k].vec3);
}

// Sets entry k from property p (found under the entry's name), as
// prop_vec3 / prop_int read it: a property without a number gives the fallback.
void take(NodeInfo& info, size_t k, const rec::Prop* p) {
    const TransformProp& t = kTransformProps[k];
    if (t.integer) {
        info.*(t.integer) = p && (p->flags & PROP_FLAG_VALUE_INT) ? static_cast<int32_t>(p->value_int) : 0;
        return;
    }
    field_of(info, k) = p && (p->flags & PROP_FLAG_VALUE_REAL)
                            ? rec::Vec3{p->value_real[0], p->value_real[1], p->value_real[2]}
                            : t.fallback;
}

static_assert(offsetof(TransformInputs, post_rotation) - offsetof(TransformInputs, translation) ==
              (kInputVectors - 1) * sizeof(rec::Vec3));

}  // namespace

// The template's values are worked out once per template; a node then looks
// up only its own properties (a few) instead of every name in the template's
// (often seventy).
void Builder::compute_local_transform(rec::Node* node, NodeInfo& info) {
    const rec::Props& p = node->element.props;
    auto [cached, fresh] = template_transforms_.try_emplace(p.defaults);
    if (fresh) {
        for (size_t k = 0; k < std::size(kTransformProps); ++k)
            take(cached->second, k, p.defaults ? find_prop(*p.defaults, kTransformProps[k].name) : nullptr);
    }
    info = cached->second;  // both fresh apart from the template's values (the world matrix is made later)
    rec::Props own = p;
    own.defaults = nullptr;
    if (own.props.count)
        for (size_t k = 0; k < std::size(kTransformProps); ++k)
            if (const rec::Prop* found = find_prop(own, kTransformProps[k].name)) take(info, k, found);
    info.transform.rotation_order = info.rotation_order;
    node->local_transform = local_transform(info.transform);
}

}  // namespace detail
}  // namespace orvex::scene
