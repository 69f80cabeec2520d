// 4x4 affine matrices acting on column vectors (translation in the last
// column), stored row-major: m[row * 4 + col]. That is also numpy's C order
// for a (4, 4) array, so a matrix copies out as it is.
#pragma once

#include "src/records/records.hpp"

namespace orvex::scene {

struct Mat4 {
    double m[16];

    static constexpr Mat4 identity() { return {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}; }
    double operator()(int row, int col) const { return m[row * 4 + col]; }
    double& operator()(int row, int col) { return m[row * 4 + col]; }
};

// a * b for affine matrices (the bottom rows are taken as 0 0 0 1).
Mat4 mul(const Mat4& a, const Mat4& b);

// T * R * S: translation, rotation (a unit quaternion), then scale per axis.
Mat4 trs_matrix(rec::Vec3 translation, rec::Quat rotation, rec::Vec3 scale);
inline Mat4 trs_matrix(const rec::Transform& t) { return trs_matrix(t.translation, t.rotation, t.scale); }

// The inverse of an affine matrix; false (and `out` left alone) when it is singular.
bool inverse_affine(const Mat4& a, Mat4& out);

// The point p transformed by a.
rec::Vec3 transform_point(const Mat4& a, rec::Vec3 p);

}  // namespace orvex::scene
