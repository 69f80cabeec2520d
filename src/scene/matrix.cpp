/*
 * Implements the affine Mat4 helpers: composing two matrices, building a
 * translation-rotation-scale matrix from a quaternion, inverting by cofactors, and moving a point.
 * Each function that returns a Mat4 writes the bottom row 0 0 0 1 itself, so results chain through
 * mul, inverse_affine and transform_point without ever reading an input's bottom row. Translation
 * sits in m[3], m[7] and m[11].
 */
#include "matrix.hpp"

#include <cmath>

namespace orvex::scene {

Mat4 mul(const Mat4& a, const Mat4& b) {
    // Both affine: the last rows are (0, 0, 0, 1), so only the top three rows
    // of the product need computing.
    Mat4 r;
    for (int i = 0; i < 3; ++i) {
        const double a0 = a.m[i * 4], a1 = a.m[i * 4 + 1], a2 = a.m[i * 4 + 2];
        // Each entry is row i of a's 3x3 part times column j of b's. b's bottom row is taken as
        // zero in these columns, so it adds nothing.
        for (int j = 0; j < 3; ++j) r.m[i * 4 + j] = a0 * b.m[j] + a1 * b.m[4 + j] + a2 * b.m[8 + j];
        // The product's translation is a's 3x3 part applied to b's translation, plus a's own
        // translation. For example, a = translate(1,0,0) and b = translate(0,2,0) give (1,2,0).
        r.m[i * 4 + 3] = a0 * b.m[3] + a1 * b.m[7] + a2 * b.m[11] + a.m[i * 4 + 3];
    }
    // The bottom row is written, not computed, so whatever the inputs hold there is ignored.
    r.m[12] = r.m[13] = r.m[14] = 0.0;
    r.m[15] = 1.0;
    return r;
}

Mat4 trs_matrix(rec::Vec3 t, rec::Quat q, rec::Vec3 s) {
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double xx = x * x, yy = y * y, zz = z * z, xy = x * y, xz = x * z, yz = y * z, wx = w * x, wy = w * y,
                 wz = w * z;
    // Each column is a rotated axis times that axis's scale, then the translation column. The
    // rotation formula assumes a unit quaternion. With q = (0,0,0,1) and scale (2,3,4), the 3x3
    // part is the diagonal 2, 3, 4.
    return {{
        (1 - 2 * (yy + zz)) * s.x, 2 * (xy - wz) * s.y, 2 * (xz + wy) * s.z, t.x,
        2 * (xy + wz) * s.x, (1 - 2 * (xx + zz)) * s.y, 2 * (yz - wx) * s.z, t.y,
        2 * (xz - wy) * s.x, 2 * (yz + wx) * s.y, (1 - 2 * (xx + yy)) * s.z, t.z,
        0, 0, 0, 1,
    }};
}

bool inverse_affine(const Mat4& a, Mat4& out) {
    // The inverse of the 3x3 part by cofactors, then -inverse * translation.
    const double a00 = a.m[0], a01 = a.m[1], a02 = a.m[2];
    const double a10 = a.m[4], a11 = a.m[5], a12 = a.m[6];
    const double a20 = a.m[8], a21 = a.m[9], a22 = a.m[10];
    // These are the cofactors of the first row; det is expanded along that row.
    const double c00 = a11 * a22 - a12 * a21, c01 = a12 * a20 - a10 * a22, c02 = a10 * a21 - a11 * a20;
    const double det = a00 * c00 + a01 * c01 + a02 * c02;
    // The negated comparison rejects both zero and NaN, and isfinite rejects infinities. In every
    // rejected case out is not written.
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) return false;
    const double k = 1.0 / det;
    Mat4 r;
    r.m[0] = c00 * k;
    // The remaining entries are the adjugate (the transposed cofactors) scaled by 1/det.
    r.m[1] = (a02 * a21 - a01 * a22) * k;
    r.m[2] = (a01 * a12 - a02 * a11) * k;
    r.m[4] = c01 * k;
    r.m[5] = (a00 * a22 - a02 * a20) * k;
    r.m[6] = (a02 * a10 - a00 * a12) * k;
    r.m[8] = c02 * k;
    r.m[9] = (a01 * a20 - a00 * a21) * k;
    r.m[10] = (a00 * a11 - a01 * a10) * k;
    // The inverse translation is minus the inverted 3x3 part times the old translation. An
    // identity 3x3 with translation (1,2,3) gives (-1,-2,-3).
    for (int i = 0; i < 3; ++i)
        r.m[i * 4 + 3] = -(r.m[i * 4] * a.m[3] + r.m[i * 4 + 1] * a.m[7] + r.m[i * 4 + 2] * a.m[11]);
    r.m[12] = r.m[13] = r.m[14] = 0.0;
    r.m[15] = 1.0;
    out = r;
    return true;
}

// p is taken as (x, y, z, 1): the bottom row is never read and there is no perspective divide.
rec::Vec3 transform_point(const Mat4& a, rec::Vec3 p) {
    return {
        a.m[0] * p.x + a.m[1] * p.y + a.m[2] * p.z + a.m[3],
        a.m[4] * p.x + a.m[5] * p.y + a.m[6] * p.z + a.m[7],
        a.m[8] * p.x + a.m[9] * p.y + a.m[10] * p.z + a.m[11],
    };
}

}  // namespace orvex::scene
