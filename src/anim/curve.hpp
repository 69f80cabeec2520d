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

// The value of a curve with at least one key at `time`. `hint`, when given,
// is a key index remembered between calls at increasing times, which makes
// a sweep through the keys cost O(1) per call instead of a search.
double evaluate_curve(const scene::AnimCurveRecord& curve, double time, Side side = Side::At,
                      size_t* hint = nullptr);

// The components of an animation value: each curve with keys at `time`,
// the value's default for a component without one. `hints`, when given,
// holds one remembered key index per component.
rec::Vec3 evaluate_value(const rec::AnimValue& value, double time, Side side = Side::At, size_t* hints = nullptr);

// Whether the curve may jump anywhere: a constant span between different
// values, keys sharing a time, or a repeating extrapolation whose ends differ.
bool may_jump(const scene::AnimCurveRecord& curve);

}  // namespace orvex::anim
