// Animation curves evaluated at any time: between keys by the interpolation
// of the earlier key, outside them by the curve's extrapolation.
//
// Between two keys a and b (a.time < t < b.time) the value follows
// a.interpolation: constant-previous holds a.value, constant-next takes
// b.value, linear blends the two, cubic runs the Bezier span through
//   (a.time, a.value), (a.time + a.right_dx, a.value + a.right_dy),
//   (b.time - b.left_dx, b.value - b.left_dy), (b.time, b.value).
// At a key's time the value is that key's value (the last key of that time
// when several share it). Before the first key and after the last the
// curve extrapolates: constant, repeated, mirrored, repeated with the
// change of each cycle added, or continued along the end key's slope; a
// repetition count ends a repeating extrapolation at the value it reached.
//
// Where a curve jumps (a constant span, two keys at one time, a repetition
// that does not join up) the limits from either side differ from the value;
// `Side` asks for one of them. Nothing here allocates or touches Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/records/records.hpp"
#include "scene.hpp"

namespace orvex::anim {

enum class Side : uint8_t {
    At,      // the value at the time
    Before,  // the limit approaching the time from earlier times
    After,   // the limit approaching it from later times
};

// The extrapolation settings the loader keeps after a curve's shared record.
inline const scene::AnimCurveRecord& curve_record(const rec::AnimCurve& curve) {
    return *reinterpret_cast<const scene::AnimCurveRecord*>(&curve);
}

// Whether there is a curve with keys to evaluate (else its value's default holds).
inline bool has_keys(const rec::AnimCurve* curve) { return curve && curve->keyframes.data && curve->keyframes.count; }

// The parameter s in [0, 1] at which a cubic span's time curve
//   x(s) = 3 x1 s (1-s)^2 + 3 x2 s^2 (1-s) + s^3
// reaches u (x1, x2: the inner control points' times as fractions of the span).
double solve_bezier_time(double x1, double x2, double u);

// Tangents without weights put a span's inner control points a third of the
// span from its ends, up to the rounding of their lengths: float tangents
// are off by ~1e-7 of the span, six-digit weights (0.333333) by 3e-7. With
// x1 = 1/3 + e1, x2 = 2/3 + e2 the time curve is x(s) = s + g(s),
//   g(s) = 3 s (1 - s) (e1 (1 - s) + e2 s),
// and for e1^2 + e2^2 <= e^2, e = 1e-6, the root of x(s) = u is, by
// Lagrange's inversion, s = u - g(u) + g(u) g'(u) + r with |r| <= 22 e^3 s,
// which is under a quarter of the last bit of s. No division, no branch, no
// loop: the few steps run side by side in vector lanes too.
// Both are written once for a double and for vector lanes of doubles (where
// the comparison gives a mask per lane).
template <class Real>
inline auto near_thirds(Real x1, Real x2) {
    const Real e1 = x1 - 1.0 / 3.0, e2 = x2 - 2.0 / 3.0;  // as settle_near_thirds has them
    return e1 * e1 + e2 * e2 <= 1e-12;
}
template <class Real>
inline Real settle_near_thirds(Real x1, Real x2, Real u) {
    const Real e1 = x1 - 1.0 / 3.0, e2 = x2 - 2.0 / 3.0;  // exact: x1, x2 lie within a factor 2 of the thirds
    const Real w = 1.0 - u;
    const Real p = e1 * w + e2 * u, uw = u * w;
    const Real g = 3.0 * uw * p;
    const Real slope = 3.0 * ((w - u) * p + uw * (e2 - e1));  // g'(u)
    return (u - g) + g * slope;
}

// Farther from the thirds (up to 1e-4: weights written with four digits),
// x(s) is s to within 1e-4, x' stays within 1 +- 0.001 and x'' under 0.006,
// so two Newton steps from s = u land within 1e-19 of the root (the error
// squares, times x''/2x', at each step).
inline bool thirds_of_span(double x1, double x2) {
    return x1 - 1.0 / 3.0 <= 1e-4 && 1.0 / 3.0 - x1 <= 1e-4 && x2 - 2.0 / 3.0 <= 1e-4 && 2.0 / 3.0 - x2 <= 1e-4;
}
inline double newton_from_u(double x1, double x2, double u) {
    const double c = 3.0 * x1, b = 3.0 * x2 - 6.0 * x1, a = 1.0 - 3.0 * x2 + 3.0 * x1;
    double s = u;
    for (int i = 0; i < 2; ++i) s -= (((a * s + b) * s + c) * s - u) / ((3.0 * a * s + 2.0 * b) * s + c);
    return s;
}

// The cubic Bezier value at parameter s through y0, y1, y2, y3 (doubles or lanes).
template <class Real>
inline Real bezier(Real y0, Real y1, Real y2, Real y3, Real s) {
    Real r = 1.0 - s;
    return r * r * r * y0 + 3.0 * (r * r * s * y1 + r * s * s * y2) + s * s * s * y3;
}

// The cubic span's value at parameter s.
inline double bezier_value(const rec::Keyframe& a, const rec::Keyframe& b, double s) {
    return bezier<double>(a.value, a.value + a.right_dy, b.value - b.left_dy, b.value, s);
}

// The value strictly inside the span from key a to key b (a.time < time <
// b.time), by a's interpolation.
inline double span_value(const rec::Keyframe& a, const rec::Keyframe& b, double time) {
    switch (a.interpolation) {
        case rec::INTERP_CONSTANT_PREV: return a.value;
        case rec::INTERP_CONSTANT_NEXT: return b.value;
        case rec::INTERP_LINEAR: {
            double u = (time - a.time) / (b.time - a.time);
            return a.value * (1.0 - u) + b.value * u;
        }
        default: {  // cubic
            double per_span = 1.0 / (b.time - a.time);
            double x1 = a.right_dx * per_span, x2 = 1.0 - b.left_dx * per_span, u = (time - a.time) * per_span;
            // solve_bezier_time's first way, inline
            double s = u > 0.0 && u < 1.0 && near_thirds(x1, x2) ? settle_near_thirds(x1, x2, u)
                                                                : solve_bezier_time(x1, x2, u);
            return bezier_value(a, b, s);
        }
    }
}

// The last key at or before `time` among keys in time order, the first key
// being at or before it. `hint` as for evaluate_curve.
size_t find_key(const rec::Keyframe* keys, size_t n, double time, size_t* hint);

// The value of a curve with at least one key at `time`. `hint`, when given,
// is a key index remembered between calls at increasing times, which makes
// a sweep through the keys cost O(1) per call instead of a search.
double evaluate_curve(const scene::AnimCurveRecord& curve, double time, Side side = Side::At,
                      size_t* hint = nullptr);

// Where evaluate_curve finds the value for the commonest call, inline: a
// time inside the keys of a loaded curve whose keys run in time order, a
// few keys past the remembered one. Returns the first key of the
// linear or cubic span the time lies strictly inside (its value is
// span_value's there), or null with the value written to `value` (on a key,
// in a constant span, or anything else: evaluate_curve's).
inline const rec::Keyframe* locate_at(const scene::AnimCurveRecord& curve, double time, size_t& hint, double& value) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    const size_t n = curve.curve.keyframes.count;
    size_t i = hint;
    // Keys in order, keys[i] at or before the time and the last key after
    // it: keys[i + 1] exists at each step.
    if (curve.key_order == scene::KEY_ORDER_SORTED && i < n && keys[i].time <= time && time < keys[n - 1].time) {
        for (int step = 0; step < 4 && keys[i + 1].time <= time; ++step) ++i;
        if (keys[i + 1].time > time) {
            hint = i;
            const int32_t kind = keys[i].interpolation;
            if (keys[i].time != time && (kind == rec::INTERP_LINEAR || kind == rec::INTERP_CUBIC)) return keys + i;
            value = keys[i].time != time ? span_value(keys[i], keys[i + 1], time) : keys[i].value;
            return nullptr;
        }
    }
    value = evaluate_curve(curve, time, Side::At, &hint);
    return nullptr;
}

// evaluate_curve(curve, time, Side::At, &hint), by locate_at's way where it can.
inline double evaluate_curve_at(const scene::AnimCurveRecord& curve, double time, size_t& hint) {
    double value;
    const rec::Keyframe* span = locate_at(curve, time, hint, value);
    return span ? span_value(span[0], span[1], time) : value;
}

// span_value(span[j][0], span[j][1], times[j]) into values[j] for each of
// `count` spans, bit for bit (a null span[j] leaves values[j] as it is):
// groups of four linear or four cubic spans are worked out side by side in
// vector lanes.
void span_values(const rec::Keyframe* const* span, const double* times, double* values, size_t count);

// The components of an animation value: each curve with keys at `time`,
// the value's default for a component without one. `hints`, when given,
// holds one remembered key index per component.
rec::Vec3 evaluate_value(const rec::AnimValue& value, double time, Side side = Side::At, size_t* hints = nullptr);

// evaluate_curve at each of `count` times into `out`, bit for bit, for a
// curve with keys in time order (keys_in_order).
void evaluate_sorted(const scene::AnimCurveRecord& curve, const double* times, double* out, size_t count);

// Whether a curve's key times never go backwards (the loader keeps the keys
// of a file whose times do in file order); true for a curve without keys.
// The loader notes it as it reads the keys; other records are checked.
bool keys_in_order(const rec::AnimCurve& curve);

// Whether the curve may jump anywhere: a constant span between different
// values, keys sharing a time, or a repeating extrapolation whose ends differ.
bool may_jump(const scene::AnimCurveRecord& curve);

}  // namespace orvex::anim
