#include "curve.hpp"

#include <algorithm>
#include <cmath>

namespace orvex::anim {

// The loader's fields after the shared curve record; the test fixtures lay
// curves out the same way.
static_assert(offsetof(scene::AnimCurveRecord, curve) == 0);
static_assert(offsetof(scene::AnimCurveRecord, pre_extrapolation) == 144);
static_assert(offsetof(scene::AnimCurveRecord, post_extrapolation) == 148);
static_assert(offsetof(scene::AnimCurveRecord, pre_repetitions) == 168);
static_assert(offsetof(scene::AnimCurveRecord, post_repetitions) == 172);
static_assert(offsetof(scene::AnimCurveRecord, key_order) == 176);
static_assert(sizeof(scene::AnimCurveRecord) == 184);

// Newton steps, kept inside a bisection bracket so that flat or folded time
// curves (control points at the span's ends) still converge.
double solve_bezier_time(double x1, double x2, double u) {
    if (u <= 0.0) return 0.0;
    if (u >= 1.0) return 1.0;
    if (thirds_of_span(x1, x2)) return newton_from_u(x1, x2, u);
    x1 = std::clamp(x1, 0.0, 1.0);
    x2 = std::clamp(x2, 0.0, 1.0);
    const double c = 3.0 * x1, b = 3.0 * x2 - 6.0 * x1, a = 1.0 - 3.0 * x2 + 3.0 * x1;
    double lo = 0.0, hi = 1.0, s = u;
    for (int i = 0; i < 100; ++i) {
        double error = ((a * s + b) * s + c) * s - u;
        if (std::fabs(error) <= 1e-15) return s;  // time to ~1e-15 of the span: far below any key's precision
        if (error < 0.0) lo = s;
        else hi = s;
        double slope = (3.0 * a * s + 2.0 * b) * s + c;
        double next = slope > 0.0 ? s - error / slope : lo;
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (next == s || hi - lo <= 1e-16) return next;
        s = next;
    }
    return s;
}

namespace {

// Whether key `i` is the last at or before `time`, walking forward up to a
// few keys from it; narrows [lo, hi) (where the answer lies) otherwise.
bool probe(const rec::Keyframe* keys, size_t n, double time, size_t& i, size_t& lo, size_t& hi) {
    if (keys[i].time > time) {
        hi = i;
        return false;
    }
    for (int step = 0; step < 4 && i + 1 < n && keys[i + 1].time <= time; ++step) ++i;
    if (i + 1 == n || keys[i + 1].time > time) return true;
    lo = i + 1;
    return false;
}

}  // namespace

// Tried in turn: the remembered key (sweeps move a key or two between
// calls), the key where the time would fall if keys were evenly spaced
// (they mostly are: one per frame), then a binary search.
size_t find_key(const rec::Keyframe* keys, size_t n, double time, size_t* hint) {
    size_t lo = 0, hi = n;
    size_t i = hint && *hint < n ? *hint : 0;
    bool found = probe(keys, n, time, i, lo, hi);
    if (!found && hi - lo > 8) {
        double first = keys[lo].time, last = keys[hi - 1].time;
        if (last > first && time < last) {
            i = lo + static_cast<size_t>((time - first) / (last - first) * static_cast<double>(hi - 1 - lo));
            found = probe(keys, n, time, i, lo, hi);
        }
    }
    if (found) {
        if (hint) *hint = i;
        return i;
    }
    const rec::Keyframe* past =
        std::upper_bound(keys + lo, keys + hi, time, [](double t, const rec::Keyframe& k) { return t < k.time; });
    i = static_cast<size_t>(past - keys) - 1;
    if (hint) *hint = i;
    return i;
}

namespace {

// Value (or limit) at a time from the first key's time to the last's; the
// limits at the two ends are the end keys' values.
double inside(const rec::Keyframe* keys, size_t n, double time, Side side, size_t* hint) {
    size_t i = find_key(keys, n, time, hint);
    if (keys[i].time != time) return span_value(keys[i], keys[i + 1], time);
    switch (side) {
        case Side::At: return keys[i].value;
        case Side::After:
            if (i + 1 == n) return keys[i].value;
            return keys[i].interpolation == rec::INTERP_CONSTANT_NEXT ? keys[i + 1].value : keys[i].value;
        case Side::Before: {
            size_t j = i;
            while (j > 0 && keys[j - 1].time == time) --j;
            if (j == 0) return keys[0].value;
            return keys[j - 1].interpolation == rec::INTERP_CONSTANT_PREV ? keys[j - 1].value : keys[j].value;
        }
    }
    return keys[i].value;
}

// Slope of the curve where it leaves its keys: into the first key from the
// right, out of the last key from the left.
double edge_slope(const rec::Keyframe* keys, size_t n, bool at_start) {
    if (n < 2) return 0.0;
    const rec::Keyframe& a = at_start ? keys[0] : keys[n - 2];
    const rec::Keyframe& b = at_start ? keys[1] : keys[n - 1];
    switch (a.interpolation) {
        case rec::INTERP_CONSTANT_PREV:
        case rec::INTERP_CONSTANT_NEXT: return 0.0;
        case rec::INTERP_LINEAR: return b.time > a.time ? (b.value - a.value) / (b.time - a.time) : 0.0;
        default:
            if (at_start) return a.right_dx > 0.0f ? double(a.right_dy) / double(a.right_dx) : 0.0;
            return b.left_dx > 0.0f ? double(b.left_dy) / double(b.left_dx) : 0.0;
    }
}

bool repeats(int32_t mode) {
    return mode == scene::EXTRAP_REPEAT || mode == scene::EXTRAP_MIRROR || mode == scene::EXTRAP_REPEAT_RELATIVE;
}

}  // namespace

double evaluate_curve(const scene::AnimCurveRecord& curve, double time, Side side, size_t* hint) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    size_t n = curve.curve.keyframes.count;
    if (!keys || n == 0) return 0.0;
    if (std::isnan(time)) return time;
    double first = keys[0].time, last = keys[n - 1].time;
    bool before = time < first || (time == first && side == Side::Before);
    bool after = time > last || (time == last && side == Side::After);
    if (!before && !after) return inside(keys, n, time, side, hint);

    int32_t mode = before ? curve.pre_extrapolation : curve.post_extrapolation;
    int32_t repetitions = before ? curve.pre_repetitions : curve.post_repetitions;
    const rec::Keyframe& edge = before ? keys[0] : keys[n - 1];
    if (mode == scene::EXTRAP_SLOPE) {
        double slope = edge_slope(keys, n, before);
        return slope == 0.0 ? edge.value : edge.value + slope * (time - edge.time);
    }
    double period = last - first;
    double distance = before ? first - time : time - last;  // >= 0
    if (!repeats(mode) || !(period > 0.0) || repetitions == 0 || !std::isfinite(distance)) return edge.value;

    // Repetition k (k >= 1) covers the k-th period beyond the keys. A time on
    // the border of two repetitions belongs to the nearer one, except for the
    // limit from the outer side.
    Side outward = before ? Side::Before : Side::After;
    double cycles = distance / period;
    double k = side == outward ? std::floor(cycles) + 1.0 : std::max(1.0, std::ceil(cycles));
    double phase;
    Side phase_side = side;
    if (repetitions > 0 && k > repetitions) {
        k = repetitions;  // held at the outer end of the last repetition
        phase = before ? first : last;
        phase_side = Side::At;
    } else {
        phase = std::clamp(before ? time + k * period : time - k * period, first, last);
    }
    if (mode == scene::EXTRAP_MIRROR && std::fmod(k, 2.0) == 1.0) {
        phase = first + last - phase;
        if (phase_side == Side::Before) phase_side = Side::After;
        else if (phase_side == Side::After) phase_side = Side::Before;
    }
    double value = inside(keys, n, phase, phase_side, hint);
    if (mode == scene::EXTRAP_REPEAT_RELATIVE) {
        double change = keys[n - 1].value - keys[0].value;
        value += before ? -k * change : k * change;
    }
    return value;
}

rec::Vec3 evaluate_value(const rec::AnimValue& value, double time, Side side, size_t* hints) {
    rec::Vec3 result = value.default_value;
    double* out = &result.x;
    for (int i = 0; i < 3; ++i) {
        const rec::AnimCurve* curve = value.curves[i];
        if (curve && curve->keyframes.data && curve->keyframes.count)
            out[i] = evaluate_curve(curve_record(*curve), time, side, hints ? hints + i : nullptr);
    }
    return result;
}

void SpanBatch::solve() {
    Queued& q = queue_;
    const size_t lanes = (pending_ + 3) & ~size_t(3);  // whole vectors
    for (size_t j = pending_; j < lanes; ++j) {  // idle lanes: a plain span
        q.at[j] = 0.0, q.bt[j] = 1.0, q.t[j] = 0.5, q.right_dx[j] = q.left_dx[j] = 1.0 / 3.0;
        q.av[j] = q.bv[j] = q.y1[j] = q.y2[j] = 0.0;
    }
    for (size_t j = 0; j < lanes; ++j) {  // span_value and solve_bezier_time's arithmetic, lane by lane
        double per_span = 1.0 / (q.bt[j] - q.at[j]);
        q.x1[j] = q.right_dx[j] * per_span;
        q.x2[j] = 1.0 - q.left_dx[j] * per_span;
        q.u[j] = (q.t[j] - q.at[j]) * per_span;
        double s = newton_from_u(q.x1[j], q.x2[j], q.u[j]);
        double r = 1.0 - s;
        q.value[j] = r * r * r * q.av[j] + 3.0 * (r * r * s * q.y1[j] + r * s * s * q.y2[j]) + s * s * s * q.bv[j];
    }
    for (size_t j = 0; j < pending_; ++j) {
        if (q.u[j] > 0.0 && q.u[j] < 1.0 && thirds_of_span(q.x1[j], q.x2[j]))
            *q.out[j] = q.value[j];
        else
            *q.out[j] = bezier_value(q.span[j][0], q.span[j][1], solve_bezier_time(q.x1[j], q.x2[j], q.u[j]));
    }
    pending_ = 0;
}

void evaluate_sorted(const scene::AnimCurveRecord& curve, const double* times, double* out, size_t count) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    const size_t n = curve.curve.keyframes.count;
    if (!keys || n == 0) {
        std::fill(out, out + count, 0.0);
        return;
    }
    const double first = keys[0].time, last = keys[n - 1].time;
    SpanBatch batch;
    size_t i = n, hint = 0;  // no place among the keys yet
    for (size_t k = 0; k < count; ++k) {
        const double t = times[k];
        if (t > first && t < last) {
            if (i == n || keys[i].time > t) i = find_key(keys, n, t, &hint);  // the first time, or the times went back
            while (keys[i + 1].time <= t) ++i;  // stops before the last key: t < last
            if (keys[i].time != t) {
                batch.add(keys + i, t, out + k);
                continue;
            }
        }
        out[k] = evaluate_curve(curve, t, Side::At, &hint);
    }
    batch.solve();
}

bool keys_in_order(const rec::AnimCurve& curve) {
    switch (curve_record(curve).key_order) {
        case scene::KEY_ORDER_SORTED: return true;
        case scene::KEY_ORDER_UNSORTED: return false;
        default: break;
    }
    const rec::Keyframe* keys = curve.keyframes.data;
    if (!keys) return true;
    for (size_t i = 1; i < curve.keyframes.count; ++i)
        if (!(keys[i - 1].time <= keys[i].time)) return false;
    return true;
}

bool may_jump(const scene::AnimCurveRecord& curve) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    size_t n = curve.curve.keyframes.count;
    if (!keys || n == 0) return false;
    for (size_t i = 0; i + 1 < n; ++i) {
        const rec::Keyframe &a = keys[i], &b = keys[i + 1];
        if (a.value == b.value) continue;
        if (a.time == b.time || a.interpolation == rec::INTERP_CONSTANT_PREV ||
            a.interpolation == rec::INTERP_CONSTANT_NEXT)
            return true;
    }
    bool ends_differ = keys[0].value != keys[n - 1].value;
    return ends_differ && (curve.pre_extrapolation == scene::EXTRAP_REPEAT ||
                           curve.post_extrapolation == scene::EXTRAP_REPEAT);
}

}  // namespace orvex::anim
