#include "curve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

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
    if (near_thirds(x1, x2)) return settle_near_thirds(x1, x2, u);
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
        if (!has_keys(curve)) continue;
        out[i] = hints && side == Side::At ? evaluate_curve_at(curve_record(*curve), time, hints[i])
                                           : evaluate_curve(curve_record(*curve), time, side, hints ? hints + i : nullptr);
    }
    return result;
}

namespace {

// Four doubles in vector lanes, operated on as one; comparisons give a mask
// of four 64-bit integers.
using Lanes = double __attribute__((vector_size(32)));
using LaneMask = int64_t __attribute__((vector_size(32)));
using LaneIndex = int32_t __attribute__((vector_size(16)));  // four key indices

// Whether every lane of a mask is set.
[[gnu::always_inline]] inline bool all_lanes(LaneMask mask) { return (mask[0] & mask[1] & mask[2] & mask[3]) != 0; }

// Four spans' first keys and four times strictly inside them.
struct SpanLanes {
    const rec::Keyframe* a[4];
    Lanes t;

    SpanLanes(const rec::Keyframe* const* span, const double* times) : a{span[0], span[1], span[2], span[3]} {
        std::memcpy(&t, times, sizeof t);
    }
    // A field of each lane's span: read(k) with k[0] its first key, k[1] the next.
    template <class Read>
    Lanes field(Read read) const {
        return Lanes{read(a[0]), read(a[1]), read(a[2]), read(a[3])};
    }
    bool all(int32_t interpolation) const {
        return (a[0]->interpolation == interpolation) & (a[1]->interpolation == interpolation) &
               (a[2]->interpolation == interpolation) & (a[3]->interpolation == interpolation);
    }
};

// span_value's arithmetic for four linear spans at once.
[[gnu::always_inline]] inline Lanes linear_lanes(const SpanLanes& s) {
    Lanes at = s.field([](const rec::Keyframe* k) { return k[0].time; });
    Lanes bt = s.field([](const rec::Keyframe* k) { return k[1].time; });
    Lanes av = s.field([](const rec::Keyframe* k) { return k[0].value; });
    Lanes bv = s.field([](const rec::Keyframe* k) { return k[1].value; });
    Lanes u = (s.t - at) / (bt - at);
    return av * (1.0 - u) + bv * u;
}

// span_value's arithmetic for four cubic spans at once. `settled` is set in
// the lanes whose value holds; the others (u at an end, a span far from the
// thirds) take solve_bezier_time's way.
[[gnu::always_inline]] inline Lanes cubic_lanes(const SpanLanes& s, LaneMask& settled) {
    Lanes at = s.field([](const rec::Keyframe* k) { return k[0].time; });
    Lanes bt = s.field([](const rec::Keyframe* k) { return k[1].time; });
    Lanes av = s.field([](const rec::Keyframe* k) { return k[0].value; });
    Lanes bv = s.field([](const rec::Keyframe* k) { return k[1].value; });
    Lanes right_dx = s.field([](const rec::Keyframe* k) { return double(k[0].right_dx); });
    Lanes right_dy = s.field([](const rec::Keyframe* k) { return double(k[0].right_dy); });
    Lanes left_dx = s.field([](const rec::Keyframe* k) { return double(k[1].left_dx); });
    Lanes left_dy = s.field([](const rec::Keyframe* k) { return double(k[1].left_dy); });
    Lanes per_span = 1.0 / (bt - at);
    Lanes x1 = right_dx * per_span, x2 = 1.0 - left_dx * per_span, u = (s.t - at) * per_span;
    settled = (u > 0.0) & (u < 1.0) & near_thirds(x1, x2);
    return bezier(av, av + right_dy, bv - left_dy, bv, settle_near_thirds(x1, x2, u));
}

// The four spans' values into out[0, 4) where they are all cubic (and near
// the thirds, as cubic_lanes settles them) or all linear, and every lane of
// `required` is set; false, with nothing written, otherwise.
[[gnu::always_inline]] inline bool lanes_of_a_kind(const SpanLanes& group, double* out,
                                                   LaneMask required = ~LaneMask{}) {
    Lanes value;
    if (group.all(rec::INTERP_CUBIC)) {
        LaneMask settled;
        value = cubic_lanes(group, settled);
        required &= settled;
    } else if (group.all(rec::INTERP_LINEAR)) {
        value = linear_lanes(group);
    } else {
        return false;
    }
    if (!all_lanes(required)) return false;
    std::memcpy(out, &value, sizeof value);
    return true;
}

// values[j] = span_value(span[j][0], span[j][1], times[j]) for each j with
// a span (span[j] null: values[j] is left as it is). Groups of four spans
// of a kind run in vector lanes; the rest one by one, by span_value, which
// the lanes agree with bit for bit.
[[gnu::always_inline]] inline void values_of_spans(const rec::Keyframe* const* span, const double* times,
                                                   double* values, size_t count) {
    size_t j = 0;
    for (; j + 4 <= count; j += 4) {
        if ((span[j] != nullptr) & (span[j + 1] != nullptr) & (span[j + 2] != nullptr) & (span[j + 3] != nullptr) &&
            lanes_of_a_kind(SpanLanes(span + j, times + j), values + j))
            continue;
        for (size_t l = j; l < j + 4; ++l)
            if (span[l]) values[l] = span_value(span[l][0], span[l][1], times[l]);
    }
    for (; j < count; ++j)
        if (span[j]) values[j] = span_value(span[j][0], span[j][1], times[j]);
}

// A time on a key or outside the keys, kept out of the loops over spans.
[[gnu::noinline]] double value_elsewhere(const scene::AnimCurveRecord& curve, double time, size_t* hint) {
    return evaluate_curve(curve, time, Side::At, hint);
}

// Keys about evenly spaced in time (one a frame, as most curves are):
// each time's span is guessed from the spacing, four at a time, and taken
// where the lane's keys enclose its time strictly (the guessed key is then
// the last at or before it, whatever the order of the times); a lane whose
// guess misses is evaluated on its own. Stops after two groups in a row
// with a miss (keys not so evenly spaced, or times on the keys) and returns
// how many times it wrote.
struct EvenKeys {
    const scene::AnimCurveRecord* curve;
    const rec::Keyframe* keys;
    double first;       // the first key's time
    double per_key;     // keys per second
    double last_span;   // the first key of the last span (below 2^31)
};

[[gnu::always_inline]] inline size_t guessed_spans(const EvenKeys& even, const double* times, double* out,
                                                   size_t count) {
    size_t k = 0, hint = 0;
    bool missed = false;  // in the group before
    for (; k + 4 <= count; k += 4) {
        Lanes t;
        std::memcpy(&t, times + k, sizeof t);
        Lanes guess = (t - even.first) * even.per_key;
        guess = guess > 0.0 ? guess : 0.0;  // also for a NaN time
        guess = guess < even.last_span ? guess : even.last_span;
        const LaneIndex index = __builtin_convertvector(guess, LaneIndex);
        const rec::Keyframe* const span[4] = {even.keys + index[0], even.keys + index[1], even.keys + index[2],
                                              even.keys + index[3]};
        SpanLanes group(span, times + k);
        Lanes at = group.field([](const rec::Keyframe* key) { return key[0].time; });
        Lanes bt = group.field([](const rec::Keyframe* key) { return key[1].time; });
        const LaneMask inside = (at < group.t) & (group.t < bt);
        if (lanes_of_a_kind(group, out + k, inside)) {  // the common case, checked once
            missed = false;
            continue;
        }
        if (all_lanes(inside)) {
            missed = false;
        } else if (missed) {
            break;
        } else {
            missed = true;
        }
        for (size_t l = 0; l < 4; ++l)
            out[k + l] = inside[l] ? span_value(group.a[l][0], group.a[l][1], times[k + l])
                                   : value_elsewhere(*even.curve, times[k + l], &hint);
    }
    return k;
}

// Compiled twice: for the baseline x86-64 (two lanes at a time) and for AVX2
// (four), picked once by what the processor has. Both round every operation
// as the scalar code does.
void values_of_spans_baseline(const rec::Keyframe* const* span, const double* times, double* values, size_t count) {
    values_of_spans(span, times, values, count);
}
size_t guessed_spans_baseline(const EvenKeys& even, const double* times, double* out, size_t count) {
    return guessed_spans(even, times, out, count);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void values_of_spans_avx2(const rec::Keyframe* const* span, const double* times,
                                                  double* values, size_t count) {
    values_of_spans(span, times, values, count);
}
[[gnu::target("avx2")]] size_t guessed_spans_avx2(const EvenKeys& even, const double* times, double* out,
                                                   size_t count) {
    return guessed_spans(even, times, out, count);
}
// ORVEX_DISABLE_AVX2 (set, not empty) keeps the baseline code, to compare
// the two builds' results or to rule one out.
const bool has_avx2 = [] {
    const char* disabled = std::getenv("ORVEX_DISABLE_AVX2");
    if (disabled && *disabled) return false;
    __builtin_cpu_init();  // static initializers may run before the runtime's own
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t run_guessed_spans(const EvenKeys& even, const double* times, double* out, size_t count) {
#if defined(__x86_64__)
    if (has_avx2) return guessed_spans_avx2(even, times, out, count);
#endif
    return guessed_spans_baseline(even, times, out, count);
}

}  // namespace

void span_values(const rec::Keyframe* const* span, const double* times, double* values, size_t count) {
#if defined(__x86_64__)
    if (has_avx2) return values_of_spans_avx2(span, times, values, count);
#endif
    values_of_spans_baseline(span, times, values, count);
}

namespace {

// The last key at or before `time` (first < time < last), from key i at or
// before it: a step or two inline, a search past that.
[[gnu::always_inline]] inline size_t walk_to(const rec::Keyframe* keys, size_t n, double time, size_t i) {
    if (keys[i + 1].time > time) return i;
    ++i;
    if (keys[i + 1].time > time) return i;
    return find_key(keys, n, time, &i);
}

// Notes the span of each of `count` times (span[k], the span's first key)
// where the time falls strictly inside one, and writes out[k] for the
// others (span[k] null). `i`: a key index kept from one call to the next.
void place_times(const scene::AnimCurveRecord& curve, const double* times, double* out, const rec::Keyframe** span,
                 size_t count, size_t& i) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    const size_t n = curve.curve.keyframes.count;
    const double first = keys[0].time, last = keys[n - 1].time;
    size_t hint = i;
    bool ascending = true;
    for (size_t k = 1; k < count; ++k) ascending &= times[k - 1] <= times[k];  // false for a NaN
    if (ascending) {
        // The times inside the keys are one run [lo, hi): no other check in the walk.
        size_t lo = 0, hi = count;
        for (; lo < hi && !(times[lo] > first); ++lo) span[lo] = nullptr, out[lo] = value_elsewhere(curve, times[lo], &hint);
        for (; hi > lo && !(times[hi - 1] < last); --hi)
            span[hi - 1] = nullptr, out[hi - 1] = value_elsewhere(curve, times[hi - 1], &hint);
        if (lo == hi) return;
        if (keys[i].time > times[lo] || keys[i + 1].time <= times[lo]) i = find_key(keys, n, times[lo], &i);
        for (size_t k = lo; k < hi; ++k) {
            const double t = times[k];
            i = walk_to(keys, n, t, i);
            __builtin_prefetch(keys + std::min(i + 64, n - 1));  // the keys the walk reaches soon
            if (keys[i].time != t) [[likely]] {
                span[k] = keys + i;
            } else {  // on a key inside the curve: the last key of that time, which i is
                span[k] = nullptr;
                out[k] = keys[i].value;
            }
        }
        return;
    }
    for (size_t k = 0; k < count; ++k) {
        const double t = times[k];
        span[k] = nullptr;
        if (t > first && t < last) {
            i = keys[i].time > t ? find_key(keys, n, t, &i) : walk_to(keys, n, t, i);
            if (keys[i].time != t) {
                span[k] = keys + i;
            } else {
                out[k] = keys[i].value;
            }
            continue;
        }
        out[k] = value_elsewhere(curve, t, &hint);
    }
}

}  // namespace

// In chunks: first every time finds its span (the walk forward), noting
// the times inside spans and writing the others; then the spans' values
// are worked out side by side, their arithmetic not depending on one
// another.
void evaluate_sorted(const scene::AnimCurveRecord& curve, const double* times, double* out, size_t count) {
    const rec::Keyframe* keys = curve.curve.keyframes.data;
    const size_t n = curve.curve.keyframes.count;
    if (!keys || n == 0) {
        std::fill(out, out + count, 0.0);
        return;
    }
    constexpr size_t kChunk = 256;
    const rec::Keyframe* span[kChunk];
    size_t i = 0;
    const double first = keys[0].time, last = keys[n - 1].time;
    const bool even = n >= 2 && n < (size_t(1) << 31) && last > first && std::isfinite(last - first);
    const EvenKeys spacing{&curve, keys, first, even ? double(n - 1) / (last - first) : 0.0, double(n) - 2.0};
    for (size_t begin = 0; begin < count; begin += kChunk) {
        const size_t m = std::min(kChunk, count - begin);
        // Spans guessed from the keys' spacing first, as far as they check out; the rest by the walk.
        const size_t guessed = even ? run_guessed_spans(spacing, times + begin, out + begin, m) : 0;
        place_times(curve, times + begin + guessed, out + begin + guessed, span, m - guessed, i);
        span_values(span, times + begin + guessed, out + begin + guessed, m - guessed);
    }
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
