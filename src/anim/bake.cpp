#include "bake.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "src/fbx/big_memory.hpp"
#include "src/fbx/parallel.hpp"

namespace orvex::anim {

namespace {

// What a sample time stands for (bits).
enum SampleKind : uint8_t {
    kGrid = 0x1,             // on the sampling grid, or an end of the span
    kKeyTranslation = 0x2,   // a key of "Lcl Translation"
    kKeyRotation = 0x4,      // a key of "Lcl Rotation", "PreRotation" or "PostRotation"
    kKeyScale = 0x8,         // a key of "Lcl Scaling"
    kKeyOther = 0x10,        // any other key involved: pivots, weights, repetitions
    kMayJump = 0x20,         // a curve involved may jump here
};
constexpr uint8_t kKeyOwn = kKeyTranslation;  // a baked property's own keys

struct SampleTime {
    double time;
    uint8_t kind;
};

// Sample lists run to millions of entries on long animations: their memory
// comes in huge pages (fbx/big_memory.hpp), whose first touch costs far less.
template <class T>
using Samples = fbx::BigVector<T>;

// Grid samples in a span are limited so that a mistaken rate fails cleanly.
constexpr double kMaxGridSamples = 1e8;

// A list of at least twice this many samples is sampled in parts, each on a
// thread of its own: a part then takes milliseconds, a thread's start tens
// of microseconds.
constexpr size_t kSamplesPerPart = 50'000;

// Nodes bake on threads of their own when there are at least twice this
// many: a node of a few hundred keys per curve takes a few hundred
// microseconds.
constexpr size_t kNodesPerPart = 16;

// The sample times of one list: the keys of every curve involved, merged
// with the grid over the span.
class SampleTimes {
public:
    SampleTimes(double begin, double end, double rate) : begin_(begin), end_(end), rate_(rate) {
        double steps = std::floor((end - begin) * rate + 1e-9);
        grid_steps_ = static_cast<size_t>(steps) + 1;
        grid_count_ = grid_steps_ + (grid(grid_steps_ - 1) < end ? 1 : 0);
        mapped_budget_ = std::max<size_t>(4 * grid_count_, 10000);
    }

    // The curves involved, each with what its keys stand for.
    struct Curve {
        const scene::AnimCurveRecord* record;
        uint8_t kind;
    };

    void add_curves(const std::vector<Curve>& curves) {
        // Each curve is scanned whole (whether it may jump, whether its
        // times are those of the curve before): long curves side by side.
        size_t n = curves.size(), keys = 0;
        for (const Curve& c : curves) keys += c.record->curve.keyframes.count;
        std::vector<uint8_t> jumps(n), in_order(n), same_times(n);
        std::atomic<size_t> next{0};
        fbx::run_parts(fbx::parts_for(keys, kSamplesPerPart), [&](size_t) {
            for (size_t task; (task = next.fetch_add(1, std::memory_order_relaxed)) < 2 * n;) {
                size_t i = task / 2;
                const rec::AnimCurve& curve = curves[i].record->curve;
                if (task % 2 == 0) {
                    jumps[i] = may_jump(*curves[i].record);
                    in_order[i] = anim::keys_in_order(curve);
                } else {
                    same_times[i] = i > 0 && same_key_times(curves[i - 1].record->curve, curve);
                }
            }
        });
        for (size_t i = 0; i < n; ++i) {
            if (!in_order[i]) keys_in_order_ = false;
            add_curve(*curves[i].record, static_cast<uint8_t>(curves[i].kind | (jumps[i] ? kMayJump : 0)), same_times[i]);
        }
    }

private:
    static bool same_key_times(const rec::AnimCurve& a, const rec::AnimCurve& b) {
        return a.keyframes.count == b.keyframes.count &&
               std::equal(a.keyframes.data, a.keyframes.data + a.keyframes.count, b.keyframes.data,
                          [](const rec::Keyframe& x, const rec::Keyframe& y) { return x.time == y.time; });
    }

    // `same_times`: the curve's key times are those of the curve added
    // before, which are those of the last curve whose times were added.
    void add_curve(const scene::AnimCurveRecord& curve, uint8_t kind, bool same_times) {
        const rec::Keyframe* keys = curve.curve.keyframes.data;
        size_t n = curve.curve.keyframes.count;
        // Curves keyed together (x, y and z of a property, often every
        // property of a node) add their times once.
        if (same_times) {
            for (size_t i = last_begin_; i < last_end_; ++i) times_[i].kind |= kind;
        } else {
            last_begin_ = times_.size();
            run_starts_.push_back(times_.size());
            for (size_t i = 0; i < n; ++i)
                if (keys[i].time >= begin_ && keys[i].time <= end_) times_.push_back({keys[i].time, kind});
            last_end_ = times_.size();
        }
        // Repetitions of the keys that extrapolation brings into the span.
        add_repetitions(curve, true, static_cast<uint8_t>((kind & kMayJump) | kKeyOther));
        add_repetitions(curve, false, static_cast<uint8_t>((kind & kMayJump) | kKeyOther));
    }

public:
    // Whether the key times of every curve added never go backwards. Where
    // they do, the value found at a time depends on where the search for
    // its key starts, so such lists are sampled in one sweep.
    bool keys_in_order() const { return keys_in_order_; }

    // Sorted, each time once, grid samples within a hair of a key dropped
    // (the key's exact time is what counts).
    const Samples<SampleTime>& merged() {
        sort_runs();
        // The grid joins the keys here, as it is read: each time once, the
        // kinds of its samples together.
        size_t g = 0, k = 0;
        auto pull = [&](SampleTime& s) {
            bool grid_left = g < grid_count_, keys_left = k < times_.size();
            if (!grid_left && !keys_left) return false;
            if (grid_left && (!keys_left || grid(g) <= times_[k].time)) s = {grid(g++), kGrid};
            else s = times_[k++];
            for (;;) {
                if (g < grid_count_ && grid(g) == s.time) s.kind |= kGrid, ++g;
                else if (k < times_.size() && times_[k].time == s.time) s.kind |= times_[k++].kind;
                else return true;
            }
        };
        Samples<SampleTime> out;
        out.reserve(grid_count_ + times_.size());  // pages are touched only as written
        SampleTime before{}, at{}, after{};
        bool has_before = false, has_at = pull(at);
        while (has_at) {
            bool has_after = pull(after);
            double hair = 1e-9 * std::max(1.0, std::fabs(at.time));
            bool near_key = (has_before && before.kind != kGrid && at.time - before.time <= hair) ||
                            (has_after && after.kind != kGrid && after.time - at.time <= hair);
            if (!(at.kind == kGrid && near_key)) out.push_back(at);
            before = at, has_before = true;
            at = after, has_at = has_after;
        }
        times_ = std::move(out);
        return times_;
    }

private:
    // The times were added in runs (each curve's keys, each extrapolated
    // stretch), each sorted on its own as a rule: sorting the
    // runs that are not and merging them costs far less than sorting all.
    void sort_runs() {
        auto by_time = [](const SampleTime& a, const SampleTime& b) { return a.time < b.time; };
        std::vector<size_t> bounds{0};
        for (size_t start : run_starts_)
            if (start > bounds.back() && start < times_.size()) bounds.push_back(start);
        bounds.push_back(times_.size());
        auto at = [&](size_t i) { return times_.begin() + static_cast<std::ptrdiff_t>(i); };
        for (size_t r = 0; r + 1 < bounds.size(); ++r)
            if (!std::is_sorted(at(bounds[r]), at(bounds[r + 1]), by_time))
                std::sort(at(bounds[r]), at(bounds[r + 1]), by_time);
        while (bounds.size() > 2) {  // merge neighbouring runs pairwise until one is left
            std::vector<size_t> next{0};
            size_t r = 0;
            for (; r + 2 < bounds.size(); r += 2) {
                std::inplace_merge(at(bounds[r]), at(bounds[r + 1]), at(bounds[r + 2]), by_time);
                next.push_back(bounds[r + 2]);
            }
            if (r + 1 < bounds.size()) next.push_back(bounds[r + 1]);  // an odd run out carries over
            bounds.swap(next);
        }
    }

    void add_repetitions(const scene::AnimCurveRecord& curve, bool before, uint8_t kind) {
        const rec::Keyframe* keys = curve.curve.keyframes.data;
        size_t n = curve.curve.keyframes.count;
        int32_t mode = before ? curve.pre_extrapolation : curve.post_extrapolation;
        int32_t repetitions = before ? curve.pre_repetitions : curve.post_repetitions;
        if (n < 2 || (mode != scene::EXTRAP_REPEAT && mode != scene::EXTRAP_MIRROR &&
                      mode != scene::EXTRAP_REPEAT_RELATIVE))
            return;
        double first = keys[0].time, last = keys[n - 1].time, period = last - first;
        if (!(period > 0.0) || (before ? begin_ >= first : end_ <= last)) return;
        run_starts_.push_back(times_.size());
        for (double k = 1; repetitions < 0 || k <= repetitions; ++k) {
            double shift = before ? -k * period : k * period;
            if (before ? last + shift < begin_ : first + shift > end_) break;
            bool mirrored = mode == scene::EXTRAP_MIRROR && std::fmod(k, 2.0) == 1.0;
            for (size_t i = 0; i < n; ++i) {
                if (mapped_ == mapped_budget_) return;  // the grid alone samples the rest
                double t = (mirrored ? first + last - keys[i].time : keys[i].time) + shift;
                if (t >= begin_ && t <= end_) {
                    times_.push_back({t, kind});
                    ++mapped_;
                }
            }
        }
    }

    // Grid sample k: k steps from the start, or the span's end after the last step.
    double grid(size_t k) const { return k < grid_steps_ ? begin_ + static_cast<double>(k) / rate_ : end_; }

    double begin_, end_, rate_;
    size_t grid_steps_ = 0, grid_count_ = 0;  // samples on the grid, the end among them if off the grid
    Samples<SampleTime> times_;  // the keys' times, then every sample time
    size_t last_begin_ = 0, last_end_ = 0;  // where the key times added last lie
    size_t mapped_ = 0, mapped_budget_ = 0;
    bool keys_in_order_ = true;
    std::vector<size_t> run_starts_;  // where each run of key times starts
};

bool same(const rec::Vec3& a, const rec::Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool same(const rec::Quat& a, const rec::Quat& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

template <class Key>
constexpr size_t kDims = sizeof(Key::value) / sizeof(double);

// The keys of one list at one time: the value there, and where the
// animation jumps, the values just before and after.
template <class Key, class Value>
void emit(Samples<Key>& out, double time, const Value& before, const Value& at, const Value& after, bool keyframe) {
    uint32_t flag = keyframe ? uint32_t(rec::BAKED_KEYFRAME) : 0u;
    bool jump_in = !same(before, at), jump_out = !same(after, at);
    if (jump_in) out.push_back({time, before, rec::BAKED_STEP_BEGIN, 0});
    out.push_back({time, at, flag | (jump_in ? rec::BAKED_STEP_END : 0u) | (jump_out ? rec::BAKED_STEP_BEGIN : 0u), 0});
    if (jump_out) out.push_back({time, after, rec::BAKED_STEP_END, 0});
}

// take(sample, before, value, after) for each of samples [first, end): the
// value `at` gives at the sample's time, and where the animation may jump
// there, the limits from either side (the value itself elsewhere).
template <class At, class Take>
void sample_each(const Samples<SampleTime>& samples, size_t first, size_t end, At&& at, Take&& take) {
    for (size_t i = first; i < end; ++i) {
        const SampleTime& s = samples[i];
        auto v = at(s.time, Side::At), before = v, after = v;
        if (s.kind & kMayJump) {
            before = at(s.time, Side::Before);
            after = at(s.time, Side::After);
        }
        take(s, before, v, after);
    }
}

// Key reduction of keys[0, n) in place; returns how many are kept (at the
// front). From each kept key (the anchor) the next keys are dropped while
// one straight line from the anchor can pass within `tolerance` of every
// dropped key and end on a kept one: the lines allowed so far form an
// interval of slopes per component, narrowed by each dropped key, and the
// first key whose own slope leaves it ends the run at the key before it.
// The first and last keys and every key with flags are kept, and each of
// them starts a run afresh: what is kept after one depends on the keys from
// it on only.
template <class Key>
size_t reduce_run(Key* keys, size_t n, double tolerance) {
    constexpr size_t dims = kDims<Key>;
    if (n <= 2) return n;
    auto values = [](const Key& k) { return &k.value.x; };
    // Kept keys are written over the front of the list: the next one kept
    // is never before the last anchor, and only anchors and keys past
    // them are read again.
    size_t kept = 1;
    size_t anchor = 0;
    double lo[dims], hi[dims];
    auto reset = [&] { std::fill(lo, lo + dims, -INFINITY), std::fill(hi, hi + dims, INFINITY); };
    reset();
    for (size_t j = 1; j < n;) {
        const Key& a = keys[anchor];
        const Key& k = keys[j];
        double dt = k.time - a.time;
        bool fits = dt > 0.0;
        for (size_t d = 0; fits && d < dims; ++d) {
            double slope = (values(k)[d] - values(a)[d]) / dt;
            fits = slope >= lo[d] && slope <= hi[d];
        }
        if (!fits && j - 1 > anchor) {  // the run ends at the key before
            anchor = j - 1;
            keys[kept++] = keys[anchor];
            reset();
            continue;
        }
        if (!fits || k.flags || j + 1 == n) {  // kept in any case
            anchor = j++;
            keys[kept++] = keys[anchor];
            reset();
            continue;
        }
        for (size_t d = 0; d < dims; ++d) {
            lo[d] = std::max(lo[d], (values(k)[d] - tolerance - values(a)[d]) / dt);
            hi[d] = std::min(hi[d], (values(k)[d] + tolerance - values(a)[d]) / dt);
        }
        ++j;
    }
    return kept;
}

// The keys of one list. They are sampled in parts (consecutive stretches of
// the sample times, each on a thread of its own when the list is long) and
// stay where they were sampled: the list is then the pieces of the parts
// that reduction keeps, in order.
template <class Key>
class KeyList {
public:
    // Empties the list, to be sampled in `parts` parts.
    void reset(size_t parts) {
        while (parts_.size() < parts) parts_.emplace_back();
        for (Samples<Key>& p : parts_) p.clear();
        used_ = parts;
        joints_.clear();
        pieces_.clear();
    }

    Samples<Key>& part(size_t p) { return parts_[p]; }

    // Each quaternion on the shortest path from the one before it (before
    // reduction).
    void shortest_path() {
        const rec::Quat* before = nullptr;
        for (size_t p = 0; p < used_; ++p) {
            for (Key& key : parts_[p]) {
                rec::Quat& q = key.value;
                if (before && before->x * q.x + before->y * q.y + before->z * q.z + before->w * q.w < 0.0)
                    q = {-q.x, -q.y, -q.z, -q.w};
                before = &q;
            }
        }
    }

    // Every key sampled, without reduction.
    void keep_all() {
        pieces_.clear();
        for (size_t p = 0; p < used_; ++p)
            if (!parts_[p].empty()) pieces_.push_back({parts_[p].data(), parts_[p].size()});
    }

    // Key reduction (reduce_run) of the whole list, giving what one run over
    // it gives. The keys that start a run afresh (the anchors: the list's
    // ends and every key with flags) split it: each part's keys from its
    // first anchor to its last reduce on their own, the parts side by side;
    // the stretches between (from one part's last anchor to the next
    // anchor, across part borders) are reduced after that, joined.
    void reduce(double tolerance) {
        std::vector<Anchors> anchors(used_);
        size_t first_part = kNone, last_part = kNone;
        for (size_t p = 0; p < used_; ++p) {
            if (parts_[p].empty()) continue;
            if (first_part == kNone) first_part = p;
            last_part = p;
        }
        for (size_t p = 0; p < used_; ++p) {
            const Samples<Key>& keys = parts_[p];
            Anchors& a = anchors[p];
            for (size_t i = 0; i < keys.size() && a.first == kNone; ++i)
                if (keys[i].flags) a.first = i;
            for (size_t i = keys.size(); i-- > 0 && a.last == kNone;)
                if (keys[i].flags) a.last = i;
            if (p == first_part) a.first = 0, a.last = a.last == kNone ? 0 : a.last;
            if (p == last_part) a.first = a.first == kNone ? keys.size() - 1 : a.first, a.last = keys.size() - 1;
        }
        auto reduce_part = [&](size_t p) {
            Anchors& a = anchors[p];
            if (a.first != kNone) a.kept = reduce_run(parts_[p].data() + a.first, a.last - a.first + 1, tolerance);
        };
        fbx::run_parts(used_, reduce_part);  // one part (or none) runs right here
        pieces_.clear();
        joints_.clear();
        Samples<Key> joint;  // from the last anchor so far on
        for (size_t p = 0; p < used_; ++p) {
            Samples<Key>& keys = parts_[p];
            const Anchors& a = anchors[p];
            if (a.first == kNone) {
                joint.append(keys.begin(), keys.end());
                continue;
            }
            if (!joint.empty()) {
                joint.append(keys.begin(), keys.begin() + a.first + 1);
                size_t kept = reduce_run(joint.data(), joint.size(), tolerance);
                // Its ends are anchors, which the pieces beside it hold.
                if (kept > 2) pieces_.push_back({joint.data() + 1, kept - 2});
                joints_.push_back(std::move(joint));
                joint.clear();
            }
            pieces_.push_back({keys.data() + a.first, a.kept});
            joint.append(keys.begin() + a.last, keys.end());
        }
    }

    size_t size() const {
        size_t n = 0;
        for (const Piece& piece : pieces_) n += piece.count;
        return n;
    }

    bool constant() const {
        if (pieces_.empty()) return true;
        const auto& value = pieces_.front().data[0].value;
        for (const Piece& piece : pieces_)
            for (size_t i = 0; i < piece.count; ++i)
                if (!same(piece.data[i].value, value)) return false;
        return true;
    }

    // A copy in the arena; long lists are copied in parts side by side.
    rec::List<Key> store(scene::Arena& arena) const {
        rec::List<Key> list = arena.list<Key>(size());
        fbx::run_ranges(list.count, fbx::parts_for(list.count, kSamplesPerPart), [&](size_t, size_t begin, size_t end) {
            size_t at = 0;  // where the piece starts in the list
            for (const Piece& piece : pieces_) {
                size_t from = std::max(begin, at), to = std::min(end, at + piece.count);
                if (from < to) std::memcpy(static_cast<void*>(list.data + from), piece.data + (from - at), (to - from) * sizeof(Key));
                at += piece.count;
            }
        });
        return list;
    }

private:
    static constexpr size_t kNone = SIZE_MAX;
    // A part's first and last anchor, and how many keys from the first on reduction keeps.
    struct Anchors {
        size_t first = kNone, last = kNone, kept = 0;
    };
    struct Piece {
        const Key* data;
        size_t count;
    };
    std::vector<Samples<Key>> parts_;
    size_t used_ = 0;
    std::vector<Samples<Key>> joints_;  // the reduced stretches across part borders
    std::vector<Piece> pieces_;
};

// The span of the keys of every curve the layers hold (empty if none).
void key_span(Layers layers, double& begin, double& end) {
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < layers.count; ++i) {
        if (!layers.data[i]) continue;
        for (const rec::AnimProp& p : std::span(layers.data[i]->anim_props.data, layers.data[i]->anim_props.count)) {
            if (!p.anim_value) continue;
            for (const rec::AnimCurve* c : p.anim_value->curves)
                if (has_keys(c)) {
                    lo = std::min(lo, c->keyframes.data[0].time);
                    hi = std::max(hi, c->keyframes.data[c->keyframes.count - 1].time);
                }
        }
    }
    if (lo <= hi) begin = lo, end = hi;
}

uint8_t key_kind(int transform_prop) {
    switch (transform_prop) {
        case kTranslationProp: return kKeyTranslation;
        case kRotationProp:
        case kPreRotationProp:
        case kPostRotationProp: return kKeyRotation;
        case kScaleProp: return kKeyScale;
        default: return kKeyOther;
    }
}

struct NodeLists {
    KeyList<rec::BakedVec3> translation, scale;
    KeyList<rec::BakedQuat> rotation;
};

// A list that nothing animates: the one value at the first and last sample
// times (what reduction leaves of it), or at every sample without reduction.
// False for a value that is not finite, which goes through reduction as sampled.
template <class Key, class Value>
bool fill_still(KeyList<Key>& list, const Samples<SampleTime>& samples, const Value& value, bool reduced) {
    const double* v = &value.x;
    for (size_t d = 0; d < kDims<Key>; ++d)
        if (!std::isfinite(v[d])) return false;
    list.reset(1);
    Samples<Key>& out = list.part(0);
    if (reduced && samples.size() > 2) {
        out.push_back({samples.front().time, value, 0, 0});
        out.push_back({samples.back().time, value, 0, 0});
    } else {
        for (const SampleTime& s : samples) out.push_back({s.time, value, 0, 0});
    }
    list.keep_all();
    return true;
}

// How many parts a list of these samples is sampled in.
size_t sample_parts(const SampleTimes& times, size_t samples) {
    return times.keys_in_order() ? fbx::parts_for(samples, kSamplesPerPart) : 1;
}

// Calls sample(animation, part, begin, end) for the samples [begin, end) of
// each of `parts` parts, each part on a thread of its own. The first part
// samples with `animation`; the others each with one of their own (an
// animation remembers where it found each curve's keys last).
template <class Sample>
void sample_in_parts(size_t count, size_t parts, ElementAnimation& animation, Layers layers,
                     const rec::Element& element, std::span<const std::string_view> names, Sample&& sample) {
    fbx::run_ranges(count, parts, [&](size_t part, size_t begin, size_t end) {  // one part runs right here
        if (part == 0) return sample(animation, part, begin, end);
        ElementAnimation own(layers, element, names);
        sample(own, part, begin, end);
    });
}

template <class Key>
void finish(KeyList<Key>& keys, const BakeOptions& options, double tolerance) {
    if (options.key_reduction) keys.reduce(tolerance);
    else keys.keep_all();
}

void bake_node(Layers layers, const rec::Node& node, ElementAnimation& animation, double begin, double end,
               const BakeOptions& options, NodeLists& out) {
    SampleTimes times(begin, end, options.sample_rate);
    std::vector<SampleTimes::Curve> curves;
    animation.for_each_curve([&](const scene::AnimCurveRecord& c, int prop) { curves.push_back({&c, key_kind(prop)}); });
    times.add_curves(curves);
    const scene::TransformInputs base = static_transform_inputs(node);
    out.translation.reset(1);
    out.rotation.reset(1);
    out.scale.reset(1);
    const Samples<SampleTime>& samples = times.merged();
    if (samples.empty()) return;  // (the grid gives at least one)
    // "Lcl Rotation" as a quaternion, the same at every time when nothing animates it.
    const rec::Quat still_rotation = scene::euler_to_quat(base.rotation, base.rotation_order);
    const rec::Quat* rotation = animation.animates(kRotationProp) ? nullptr : &still_rotation;
    // The rotation comes from the rotation and pre- and post-rotation alone,
    // the scale from the scale: lists that nothing animates hold one value.
    const rec::Transform first = animation.transform_at(samples.front().time, Side::At, base, rotation);
    const bool reduced = options.key_reduction;
    bool rotates = animation.animates(kRotationProp) || animation.animates(kPreRotationProp) ||
                   animation.animates(kPostRotationProp) ||
                   !fill_still(out.rotation, samples, first.rotation, reduced);
    bool scales = animation.animates(kScaleProp) || !fill_still(out.scale, samples, first.scale, reduced);
    size_t parts = sample_parts(times, samples.size());
    out.translation.reset(parts);
    if (rotates) out.rotation.reset(parts);
    if (scales) out.scale.reset(parts);
    // A node moved by its translation alone (most are that, or still) has
    // the rest of its transform worked out once.
    bool moves_only = true;
    for (int prop = 0; prop < kNumTransformProps; ++prop)
        if (prop != kTranslationProp && animation.animates(prop)) moves_only = false;
    const scene::TranslatedTransform moved(base, still_rotation);
    // Most of those have one animation value, at full weight, with keys in
    // order: its curves are read in sweeps over many times at once.
    const rec::AnimValue* sole = moves_only && times.keys_in_order() ? animation.sole_value(kTranslationProp) : nullptr;
    sample_in_parts(samples.size(), parts, animation, layers, node.element, kTransformProps,
                    [&](ElementAnimation& own, size_t part, size_t first_sample, size_t end_sample) {
        auto at = [&](double time, Side side) {
            if (!moves_only) return own.transform_at(time, side, base, rotation);
            scene::TransformInputs in = base;
            own.apply(time, side, transform_values(in), in.rotation_order);
            return moved.at(in.translation);
        };
        Samples<rec::BakedVec3>& translation = out.translation.part(part);
        Samples<rec::BakedQuat>& rotations = out.rotation.part(part);
        Samples<rec::BakedVec3>& scale = out.scale.part(part);
        translation.reserve(end_sample - first_sample);
        if (rotates) rotations.reserve(end_sample - first_sample);
        if (scales) scale.reserve(end_sample - first_sample);
        auto take = [&](const SampleTime& s, const rec::Transform& before, const rec::Transform& v,
                        const rec::Transform& after) {
            emit(translation, s.time, before.translation, v.translation, after.translation, s.kind & kKeyTranslation);
            if (rotates) emit(rotations, s.time, before.rotation, v.rotation, after.rotation, s.kind & kKeyRotation);
            if (scales) emit(scale, s.time, before.scale, v.scale, after.scale, s.kind & kKeyScale);
        };
        if (!sole) {
            sample_each(samples, first_sample, end_sample, at, take);
            return;
        }
        constexpr size_t kChunk = 256;
        double chunk[kChunk], values[3][kChunk];
        size_t hints[3] = {0, 0, 0};
        for (size_t c = first_sample; c < end_sample; c += kChunk) {
            size_t m = std::min(kChunk, end_sample - c);
            for (size_t i = 0; i < m; ++i) chunk[i] = samples[c + i].time;
            for (int d = 0; d < 3; ++d) {
                const rec::AnimCurve* curve = sole->curves[d];
                if (has_keys(curve))
                    evaluate_sorted(curve_record(*curve), chunk, values[d], m);
                else
                    std::fill(values[d], values[d] + m, (&sole->default_value.x)[d]);
            }
            for (size_t i = 0; i < m; ++i) {
                const SampleTime& s = samples[c + i];
                rec::Transform v = moved.at({values[0][i], values[1][i], values[2][i]}), before = v, after = v;
                if (s.kind & kMayJump) {
                    before = moved.at(evaluate_value(*sole, s.time, Side::Before, hints));
                    after = moved.at(evaluate_value(*sole, s.time, Side::After, hints));
                }
                take(s, before, v, after);
            }
        }
    });
    if (rotates) out.rotation.shortest_path();
    finish(out.translation, options, options.tolerance);
    // Within tolerance / 4 per component before normalising is within
    // tolerance per component after it.
    if (rotates) finish(out.rotation, options, options.tolerance / 4);
    if (scales) finish(out.scale, options, options.tolerance);
}

// An animated element property other than a node's transform.
struct PropRef {
    const rec::Element* element;
    rec::String name;
};

std::string_view view(const rec::String& s) { return {s.data ? s.data : "", s.data ? s.length : 0}; }

std::vector<PropRef> animated_props(Layers layers) {
    std::vector<PropRef> props;
    for (size_t i = 0; i < layers.count; ++i) {
        if (!layers.data[i]) continue;
        for (const rec::AnimProp& p : std::span(layers.data[i]->anim_props.data, layers.data[i]->anim_props.count)) {
            if (!p.element || !p.anim_value) continue;
            if (p.element->type == rec::ET_NODE && transform_prop_index(view(p.prop_name)) >= 0) continue;
            props.push_back({p.element, p.prop_name});
        }
    }
    auto less = [](const PropRef& a, const PropRef& b) {
        if (a.element->element_id != b.element->element_id) return a.element->element_id < b.element->element_id;
        if (a.element != b.element) return a.element < b.element;
        return view(a.name) < view(b.name);
    };
    std::sort(props.begin(), props.end(), less);
    props.erase(std::unique(props.begin(), props.end(),
                            [](const PropRef& a, const PropRef& b) {
                                return a.element == b.element && view(a.name) == view(b.name);
                            }),
                props.end());
    return props;
}

void bake_prop(Layers layers, const PropRef& ref, double begin, double end, const BakeOptions& options,
               KeyList<rec::BakedVec3>& out) {
    std::string_view name = view(ref.name);
    ElementAnimation animation(layers, *ref.element, {&name, 1});
    SampleTimes times(begin, end, options.sample_rate);
    std::vector<SampleTimes::Curve> curves;
    animation.for_each_curve([&](const scene::AnimCurveRecord& c, int prop) {
        curves.push_back({&c, prop >= 0 ? kKeyOwn : uint8_t(kKeyOther)});
    });
    times.add_curves(curves);
    rec::Vec3 base{0, 0, 0};
    if (const rec::Prop* p = find_prop(ref.element->props, name); p && (p->flags & scene::PROP_FLAG_VALUE_REAL))
        base = {p->value_real[0], p->value_real[1], p->value_real[2]};
    const Samples<SampleTime>& samples = times.merged();
    size_t parts = sample_parts(times, samples.size());
    out.reset(parts);
    sample_in_parts(samples.size(), parts, animation, layers, *ref.element, {&name, 1},
                    [&](ElementAnimation& own, size_t part, size_t first_sample, size_t end_sample) {
        auto at = [&](double time, Side side) {
            rec::Vec3 v = base;
            own.apply(time, side, &v, 0);
            return v;
        };
        Samples<rec::BakedVec3>& keys = out.part(part);
        sample_each(samples, first_sample, end_sample, at,
                    [&](const SampleTime& s, const rec::Vec3& before, const rec::Vec3& v, const rec::Vec3& after) {
                        emit(keys, s.time, before, v, after, s.kind & kKeyOwn);
                    });
    });
    finish(out, options, options.tolerance);
}

}  // namespace

std::unique_ptr<Baked> bake(Layers layers, rec::List<rec::Node* const> nodes, double time_begin, double time_end,
                            const BakeOptions& options) {
    if (!(time_begin < time_end)) key_span(layers, time_begin, time_end);
    if (!(time_begin <= time_end)) time_end = time_begin;
    if (!std::isfinite(time_begin) || !std::isfinite(time_end))
        throw std::domain_error("the animation's time span is not finite");
    if ((time_end - time_begin) * options.sample_rate > kMaxGridSamples)
        throw std::length_error("more than 10^8 samples per list: lower sample_rate");

    auto baked = std::make_unique<Baked>();
    scene::Arena& arena = baked->arena_;
    auto* anim = arena.make<rec::BakedAnim>();
    baked->anim_ = anim;
    anim->time_begin = time_begin;
    anim->time_end = time_end;
    anim->sample_rate = options.sample_rate;
    anim->tolerance = options.key_reduction ? options.tolerance : 0.0;

    // Nodes bake side by side, each thread taking the next node in turn; a
    // node's lists go into the result's arena under a lock (a copy of what
    // reduction kept), and the records keep the nodes' order.
    std::vector<rec::BakedNode*> by_node(nodes.count, nullptr);
    std::mutex arena_lock;
    std::atomic<size_t> next_node{0};
    fbx::run_parts(fbx::parts_for(nodes.count, kNodesPerPart), [&](size_t) {
        NodeLists lists;
        for (size_t i; (i = next_node.fetch_add(1, std::memory_order_relaxed)) < nodes.count;) {
            const rec::Node* node = nodes.data[i];
            if (!node) continue;
            ElementAnimation animation(layers, node->element, kTransformProps);
            if (animation.empty()) continue;
            bake_node(layers, *node, animation, time_begin, time_end, options, lists);
            std::lock_guard<std::mutex> hold(arena_lock);
            auto* record = arena.make<rec::BakedNode>();
            record->name = arena.string(view(node->element.name));
            record->typed_id = node->element.typed_id;
            record->element_id = node->element.element_id;
            record->translation_keys = lists.translation.store(arena);
            record->rotation_keys = lists.rotation.store(arena);
            record->scale_keys = lists.scale.store(arena);
            record->constant_translation = lists.translation.constant();
            record->constant_rotation = lists.rotation.constant();
            record->constant_scale = lists.scale.constant();
            by_node[i] = record;
        }
    });
    std::vector<rec::BakedNode*> baked_nodes;
    for (rec::BakedNode* record : by_node)
        if (record) baked_nodes.push_back(record);
    anim->nodes = arena.list<rec::BakedNode*>(baked_nodes.size());
    std::copy(baked_nodes.begin(), baked_nodes.end(), anim->nodes.data);

    std::vector<PropRef> props = animated_props(layers);
    anim->props = arena.list<rec::BakedProp>(props.size());
    KeyList<rec::BakedVec3> keys;
    for (size_t i = 0; i < props.size(); ++i) {
        bake_prop(layers, props[i], time_begin, time_end, options, keys);
        rec::BakedProp& record = anim->props.data[i];
        record.element_name = arena.string(view(props[i].element->name));
        record.prop_name = arena.string(view(props[i].name));
        record.element_id = props[i].element->element_id;
        record.element_type = props[i].element->type;
        record.keys = keys.store(arena);
        record.constant = keys.constant();
    }
    arena.stop_warming();  // done: no thread stays for the result's lifetime
    return baked;
}

}  // namespace orvex::anim
