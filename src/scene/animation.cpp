// Animation: curves and their keys, animation values, layers and stacks,
// from FBX 7.x objects or from FBX 6.x takes.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "builder.hpp"
#include "narrow.hpp"

namespace orvex::scene::detail {

namespace {

// Tangent weight when the file gives none (the FBX SDK's default, 0.333333 as a float).
constexpr float kDefaultWeight = 0.333333f;
// Packed weights and velocities are 16-bit counts of this fraction (a float, as the SDK has it).
constexpr float kPackedUnit = 0.0001f;

// Reads a node's numbers into `out` (reused between calls, so that reading
// many curves allocates nothing once the buffers are large enough).
template <class T>
void read_array(const fbx::Node& node, std::vector<T>& out) {
    out.resize(node.array_size());
    node.copy_array<T>(std::span<T>(out));
}

// KeyAttrDataFloat items as slopes (float) and as the raw 32 bits that the
// packed weight and velocity items are. Binary files store the floats
// themselves; ASCII files write each item's bits as an integer.
void read_attr_data(const fbx::Node& node, KeyScratch& s) {
    size_t n = node.array_size();
    s.slope.resize(n);
    s.bits.resize(n);
    auto values = node.values();
    if (values.size() == 1 && values[0].type() == fbx::Type::ArrayFloat32) {
        fbx::Array a = values[0].as_array();
        const uint8_t* p = a.data();
        for (size_t i = 0; i < n; ++i) {
            uint32_t b;
            std::memcpy(&b, p + 4 * i, 4);
            if (a.big_endian()) b = __builtin_bswap32(b);
            s.bits[i] = b;
            s.slope[i] = std::bit_cast<float>(b);
        }
        return;
    }
    read_array(node, s.reals);
    bool integers = values.size() == 1 && (values[0].type() == fbx::Type::ArrayInt64 ||
                                            values[0].type() == fbx::Type::ArrayInt32);
    for (size_t i = 0; i < n; ++i) {
        double d = s.reals[i];
        bool fits = d >= -2147483648.0 && d < 4294967296.0 && d == std::floor(d);
        uint32_t b = fits ? static_cast<uint32_t>(static_cast<int64_t>(d)) : 0;
        s.bits[i] = b;
        s.slope[i] = integers ? std::bit_cast<float>(b) : to_float(d);
    }
}

int32_t interpolation_of(uint32_t flags) {
    if (flags & KEY_CONSTANT) return flags & KEY_TANGENT_AUTO ? rec::INTERP_CONSTANT_NEXT : rec::INTERP_CONSTANT_PREV;
    if (flags & KEY_LINEAR) return rec::INTERP_LINEAR;
    return rec::INTERP_CUBIC;
}

// The part of a tangent's height that a velocity leaves (1 without one).
double velocity_share(double velocity, double weight) {
    return velocity != 0.0 && weight > 0.0 ? 1.0 - velocity / weight : 1.0;
}

bool is_cubic_kind(uint32_t flags, uint32_t kind) {
    return (flags & KEY_CUBIC) && (flags & kind) && !(flags & KEY_TANGENT_USER);
}
bool is_tcb(uint32_t flags) { return is_cubic_kind(flags, KEY_TANGENT_TCB); }
bool is_auto(uint32_t flags) { return is_cubic_kind(flags, KEY_TANGENT_AUTO) && !is_tcb(flags); }

// Tangent weights of the spans on either side of a key: 1/3 unless the file
// weights them. `prev` is the previous key's attribute (null at the first key).
double left_weight(const KeyAttr* prev) {
    return prev && (prev->flags & KEY_WEIGHTED_NEXT_LEFT) ? prev->next_left_weight : kDefaultWeight;
}
double right_weight(const KeyAttr& k) { return k.flags & KEY_WEIGHTED_RIGHT ? k.right_weight : kDefaultWeight; }

// Slope of an automatic tangent: the secant through the neighbouring keys
// (one-sided at the ends), flattened where the key's clamp mode says so.
// A progressive clamp also keeps the tangent's control points from passing
// the neighbours' values, so a key next to a long span does not overshoot.
double auto_slope(std::span<const rec::Keyframe> keys, size_t i, const KeyAttr& attr, const KeyAttr* prev_attr) {
    const rec::Keyframe& k = keys[i];
    bool has_prev = i > 0, has_next = i + 1 < keys.size();
    if (!has_prev && !has_next) return 0.0;
    const rec::Keyframe& prev = has_prev ? keys[i - 1] : k;
    const rec::Keyframe& next = has_next ? keys[i + 1] : k;
    if (next.time == prev.time) return 0.0;
    double slope = (next.value - prev.value) / (next.time - prev.time);
    if (attr.flags & KEY_TANGENT_CLAMP_PROGRESSIVE) {  // flat at the ends and at extremes
        if (!has_prev || !has_next) return 0.0;
        if ((k.value >= prev.value && k.value >= next.value) || (k.value <= prev.value && k.value <= next.value))
            return 0.0;
        double limit = std::min(std::fabs(k.value - prev.value) / (left_weight(prev_attr) * std::fabs(k.time - prev.time)),
                                std::fabs(next.value - k.value) / (right_weight(attr) * std::fabs(next.time - k.time)));
        if (limit >= 0.0 && std::fabs(slope) > limit) slope = std::copysign(limit, slope);
    }
    if (attr.flags & KEY_TANGENT_CLAMP) {  // clamped: flat next to a key of the same value
        if ((has_prev && k.value == prev.value) || (has_next && k.value == next.value)) return 0.0;
    }
    return slope;
}

// Slopes of a TCB key (Kochanek-Bartels): tension, continuity and bias blend
// the secant slopes of the spans on either side. A side without a neighbour
// (at an end, or a neighbour at the same time) counts as flat, and the one
// secant left then counts in full instead of half.
void tcb_slopes(std::span<const rec::Keyframe> keys, size_t i, const KeyAttr& attr, double& left, double& right) {
    const rec::Keyframe& k = keys[i];
    bool has_prev = i > 0 && keys[i - 1].time != k.time;
    bool has_next = i + 1 < keys.size() && keys[i + 1].time != k.time;
    double in = has_prev ? (k.value - keys[i - 1].value) / (k.time - keys[i - 1].time) : 0.0;
    double out = has_next ? (keys[i + 1].value - k.value) / (keys[i + 1].time - k.time) : 0.0;
    double share = has_prev && has_next ? 0.5 : 1.0;
    double t = attr.tension, c = attr.continuity, b = attr.bias;
    left = share * ((1 - t) * (1 - c) * (1 + b) * in + (1 - t) * (1 + c) * (1 - b) * out);
    right = share * ((1 - t) * (1 + c) * (1 + b) * in + (1 - t) * (1 - c) * (1 - b) * out);
}

// Calls f(i, x) for each of `n` numbers stored as `Stored` (little endian,
// any alignment) from `p`, x as `Out`.
template <class Stored, class Out, class F>
void for_each_stored(const uint8_t* p, size_t n, F& f) {
    for (size_t i = 0; i < n; ++i) {
        Stored x;
        std::memcpy(&x, p + sizeof(Stored) * i, sizeof(Stored));
        f(i, static_cast<Out>(x));
    }
}

// Calls f(i, x) for each of a node's numbers, as int64_t (Out = int64_t) or
// as double: straight from the document's array where it holds them in a
// type that converts without a check, else through `scratch` with the
// reader's checked conversions.
template <class Out, class F>
void for_each_number(const fbx::Node& node, std::vector<Out>& scratch, F&& f) {
    auto values = node.values();
    if (std::endian::native == std::endian::little && values.size() == 1 && values[0].is_array()) {
        fbx::Array a = values[0].as_array();
        if (!a.big_endian()) {
            const fbx::Type type = a.type();
            if constexpr (std::is_same_v<Out, int64_t>) {
                if (type == fbx::Type::ArrayInt64) return for_each_stored<int64_t, Out>(a.data(), a.size(), f);
            } else {
                if (type == fbx::Type::ArrayFloat32) return for_each_stored<float, Out>(a.data(), a.size(), f);
                if (type == fbx::Type::ArrayFloat64) return for_each_stored<double, Out>(a.data(), a.size(), f);
            }
        }
    }
    read_array(node, scratch);
    for (size_t i = 0; i < scratch.size(); ++i) f(i, scratch[i]);
}

}  // namespace

// Each key's tangents are the control points of the cubic Bezier spans on
// either side: dx is the tangent weight times the span's length, dy follows
// the slope (less the velocity's share of the span when one is given). The
// span's interpolation decides the slopes of a constant (flat) or linear
// (straight) span; cubic spans take the file's slopes, or the ones that
// automatic and TCB keys set for themselves. One pass: a key reads its
// neighbours' times and values only, never their tangents.
void derive_tangents(std::span<rec::Keyframe> keys, const KeyAttrRuns& runs) {
    size_t n = keys.size();
    size_t run = 0;
    const KeyAttr* prev = nullptr;
    for (size_t i = 0; i < n; prev = &runs.attrs[run], ++i) {
        while (runs.ends[run] <= i) ++run;
        const KeyAttr& k = runs.attrs[run];
        rec::Keyframe& key = keys[i];
        key.interpolation = interpolation_of(k.flags);
        bool own = is_auto(k.flags) || is_tcb(k.flags);
        double own_left = 0.0, own_right = 0.0;
        if (is_tcb(k.flags)) tcb_slopes(keys, i, k, own_left, own_right);
        else if (own) own_left = own_right = auto_slope(keys, i, k, prev);

        // Left: the span from the previous key.
        double left_slope = 0.0, left_velocity = 0.0;
        if (prev) {
            const rec::Keyframe& p = keys[i - 1];
            if (prev->flags & KEY_VELOCITY_NEXT_LEFT) left_velocity = prev->next_left_velocity;
            int32_t span = interpolation_of(prev->flags);
            if (span == rec::INTERP_LINEAR && key.time > p.time) left_slope = (key.value - p.value) / (key.time - p.time);
            else if (span == rec::INTERP_CUBIC) left_slope = own ? own_left : prev->next_left_slope;
        }
        // Slopes are kept as floats, as the file stores them. The first key's
        // left span reaches back to time zero (none when the key is earlier).
        double weight = left_weight(prev);
        double left_span = i > 0 ? key.time - keys[i - 1].time : std::max(key.time, 0.0);
        key.left_dx = to_float(weight * left_span);
        key.left_dy = to_float(key.left_dx * to_float(left_slope) *
                                         velocity_share(left_velocity, weight));

        // Right: the span to the next key.
        double right_slope = 0.0, right_velocity = 0.0, right_span = 0.0;
        weight = right_weight(k);
        if (k.flags & KEY_VELOCITY_RIGHT) right_velocity = k.right_velocity;
        if (i + 1 < n) {
            const rec::Keyframe& next = keys[i + 1];
            right_span = next.time - key.time;
            if (key.interpolation == rec::INTERP_LINEAR && right_span > 0)
                right_slope = (next.value - key.value) / right_span;
            else if (key.interpolation == rec::INTERP_CUBIC)
                right_slope = own ? own_right : k.right_slope;
        }
        key.right_dx = to_float(weight * right_span);
        key.right_dy = to_float(key.right_dx * to_float(right_slope) *
                                          velocity_share(right_velocity, weight));
    }
}

// --- curves ---------------------------------------------------------------------

// The key attributes of a 7.x curve of `count` keys into scratch_.runs: each
// attribute's flags (KeyAttrFlags), four data words (KeyAttrDataFloat: two
// slopes, packed weights, packed velocities) and how many keys in a row use
// it (KeyAttrRefCount). A curve without attributes has smooth keys.
void Builder::read_key_attrs(const fbx::Node& node, size_t count, const std::string& where) {
    KeyScratch& s = scratch_;
    KeyAttrRuns& runs = s.runs;
    runs.attrs.clear();
    runs.ends.clear();
    s.flags.clear();
    s.refs.clear();
    s.slope.clear();
    s.bits.clear();
    if (const fbx::Node* flags = node.find("KeyAttrFlags")) read_array(*flags, s.flags);
    if (const fbx::Node* refs = node.find("KeyAttrRefCount")) read_array(*refs, s.refs);
    if (const fbx::Node* data = node.find("KeyAttrDataFloat")) read_attr_data(*data, s);
    if (s.flags.empty() && s.refs.empty()) {
        KeyAttr smooth{};
        smooth.flags = KEY_CUBIC | KEY_TANGENT_AUTO;
        smooth.right_weight = smooth.next_left_weight = kDefaultWeight;
        runs.attrs.push_back(smooth);
        runs.ends.push_back(count);
        return;
    }
    if (s.refs.empty()) s.refs.assign(1, static_cast<int64_t>(count));  // one attribute for all keys
    if (s.flags.size() < s.refs.size() || s.slope.size() < 4 * s.refs.size())
        fail(where + " has fewer key attributes than its reference counts name");
    size_t covered = 0;
    for (int64_t r : s.refs) {
        if (r < 0) fail(where + " has a negative key attribute reference count");
        if (static_cast<uint64_t>(r) > count - covered)
            fail(where + ": key attribute reference counts cover more keys than its " + std::to_string(count));
        covered += static_cast<size_t>(r);
    }
    if (covered != count)
        fail(where + ": key attribute reference counts cover " + std::to_string(covered) + " keys, not " +
             std::to_string(count));
    runs.attrs.resize(s.refs.size());
    runs.ends.resize(s.refs.size());
    size_t end = 0;
    for (size_t j = 0; j < s.refs.size(); ++j) {
        KeyAttr& k = runs.attrs[j];
        k = KeyAttr{};
        end += static_cast<size_t>(s.refs[j]);
        runs.ends[j] = end;
        k.flags = static_cast<uint32_t>(s.flags[j]);
        uint32_t weights = s.bits[4 * j + 2], velocities = s.bits[4 * j + 3];
        if (is_tcb(k.flags)) {
            // The slope and weight words hold tension, continuity and bias
            // instead; the next key's left side gets a flat slope and the
            // default weight where it takes them from this key.
            k.tension = s.slope[4 * j + 0];
            k.continuity = s.slope[4 * j + 1];
            k.bias = s.slope[4 * j + 2];
            k.flags &= ~(KEY_WEIGHTED_RIGHT | KEY_WEIGHTED_NEXT_LEFT);
            k.right_weight = k.next_left_weight = kDefaultWeight;
        } else {
            k.right_slope = s.slope[4 * j + 0];
            k.next_left_slope = s.slope[4 * j + 1];
            k.right_weight = static_cast<float>(weights & 0xFFFF) * kPackedUnit;
            k.next_left_weight = static_cast<float>(weights >> 16) * kPackedUnit;
        }
        k.right_velocity = static_cast<float>(velocities & 0xFFFF) * kPackedUnit;
        k.next_left_velocity = static_cast<float>(velocities >> 16) * kPackedUnit;
    }
}

// A 7.x curve's keys, straight into its records: times and values from the
// document's arrays (whose pages go back to the system once read: a big
// animation holds its keys once, not twice), then interpolation and tangents
// from the key attributes.
void Builder::read_curve_keys(const fbx::Node& node, AnimCurveRecord* record) {
    const fbx::Node* times = node.find("KeyTime");
    const fbx::Node* values = node.find("KeyValueFloat");
    if (!values) values = node.find("KeyValueDouble");
    if (!times && !values) return;
    auto where = [&] { return "animation curve at " + node.location(); };
    if (!times || !values) fail(where() + " has key values without times or times without values");
    size_t n = times->array_size();
    if (values->array_size() != n)
        fail(where() + " has " + std::to_string(n) + " key times but " + std::to_string(values->array_size()) +
             " values");
    read_key_attrs(node, n, where());
    if (n == 0) return;

    rec::List<rec::Keyframe> keys = arena.list<rec::Keyframe>(n);
    rec::Keyframe* k = keys.data;
    for_each_number(*times, scratch_.times, [k](size_t i, int64_t ticks) {
        k[i].time = static_cast<double>(ticks) / kTicksPerSecond;
    });
    double lo = 0.0, hi = 0.0;
    size_t backwards = 0;  // the first key earlier than the one before it, if any
    for_each_number(*values, scratch_.values, [&](size_t i, double v) {
        k[i].value = v;
        if (i == 0) lo = hi = v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        if (!backwards && i > 0 && !(k[i].time >= k[i - 1].time)) backwards = i;
    });
    release_arrays(*times);
    release_arrays(*values);
    record->curve.keyframes = keys;
    record->min_value = lo;
    record->max_value = hi;
    record->key_order = backwards ? KEY_ORDER_UNSORTED : KEY_ORDER_SORTED;
    if (backwards) warn_out_of_order(backwards, where());
    derive_tangents({k, n}, scratch_.runs);
}

// Gives the pages of a node's arrays that the document decoded (inflated or
// parsed from text) back to the system once the builder has read them; arrays
// that are views of the input stay. Nothing reads a curve's arrays twice.
void Builder::release_arrays(const fbx::Node& node) const {
    auto input = doc.input();
    auto begin = reinterpret_cast<uintptr_t>(input.data()), end = begin + input.size();
    for (const fbx::Value& v : node.values()) {
        if (!v.is_array()) continue;
        fbx::Array a = v.as_array();
        auto at = reinterpret_cast<uintptr_t>(a.data());
        if (at < begin || at >= end) fbx::big_release(a.data(), a.byte_size());
    }
}

// A curve's Pre-Extrapolation / Post-Extrapolation children (7.x curves and
// 6.x channels alike): Type is a letter (C constant, R repeat, A repeat
// relative, M mirror, K slope), Repetition a count, -1 for no end.
void Builder::read_extrapolation(const fbx::Node& node, AnimCurveRecord* record) {
    auto first_value = [&](std::string_view side, std::string_view name) -> const fbx::Value* {
        const fbx::Node* ex = node.find(side);
        const fbx::Node* child = ex ? ex->find(name) : nullptr;
        return child && !child->values().empty() ? &child->values()[0] : nullptr;
    };
    auto mode = [&](std::string_view side) {
        const fbx::Value* type = first_value(side, "Type");
        char letter = !type ? '\0' : type->is_string() ? (type->as_string().empty() ? '\0' : type->as_string()[0])
                    : type->is_number() ? static_cast<char>(type->as_i64()) : '\0';
        switch (letter) {
            case 'R': return int32_t(EXTRAP_REPEAT);
            case 'M': return int32_t(EXTRAP_MIRROR);
            case 'K': return int32_t(EXTRAP_SLOPE);
            case 'A': return int32_t(EXTRAP_REPEAT_RELATIVE);
            default: return int32_t(EXTRAP_CONSTANT);
        }
    };
    auto repetitions = [&](std::string_view side) {
        const fbx::Value* count = first_value(side, "Repetition");
        if (!count || !count->is_number()) return int32_t(-1);
        int64_t n = count->as_i64();
        return n < 0 ? int32_t(-1) : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
    };
    record->pre_extrapolation = mode("Pre-Extrapolation");
    record->post_extrapolation = mode("Post-Extrapolation");
    record->pre_repetitions = repetitions("Pre-Extrapolation");
    record->post_repetitions = repetitions("Post-Extrapolation");
}

// A curve element of a 6.x take channel, with its keys.
rec::AnimCurve* Builder::make_curve(const fbx::Node* node, const std::vector<TakeKey>& keys) {
    auto* record = reinterpret_cast<AnimCurveRecord*>(new_element(rec::ET_ANIM_CURVE, "", node, empty_props_));
    record->curve.keyframes = arena.list<rec::Keyframe>(keys.size());
    if (!keys.empty()) {
        KeyAttrRuns& runs = scratch_.runs;
        runs.attrs.clear();
        runs.ends.clear();
        rec::Keyframe* k = record->curve.keyframes.data;
        record->min_value = record->max_value = keys[0].value;
        bool sorted = true;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i > 0 && !(keys[i].time >= keys[i - 1].time)) sorted = false;
            k[i].time = keys[i].time;
            k[i].value = keys[i].value;
            record->min_value = std::min(record->min_value, keys[i].value);
            record->max_value = std::max(record->max_value, keys[i].value);
            runs.attrs.push_back(keys[i].attr);
            runs.ends.push_back(i + 1);
        }
        record->key_order = sorted ? KEY_ORDER_SORTED : KEY_ORDER_UNSORTED;
        derive_tangents({k, keys.size()}, runs);
    }
    read_extrapolation(*node, record);
    return &record->curve;
}

// --- layers and stacks -----------------------------------------------------------

rec::Anim* Builder::make_anim(rec::List<rec::AnimLayer*> layers, double begin, double end) {
    auto* anim = arena.make<rec::Anim>();
    anim->time_begin = begin;
    anim->time_end = end;
    anim->layers = layers;
    return anim;
}

void Builder::mark_animated(rec::Element* element, std::string_view prop_name) {
    if (flag_own_prop(element, prop_name, PROP_FLAG_ANIMATED)) ++element->props.num_animated;
}

void Builder::finish_layer(rec::AnimLayer* layer, std::vector<rec::AnimProp>& props) {
    std::sort(props.begin(), props.end(), [](const rec::AnimProp& a, const rec::AnimProp& b) {
        if (a.element->element_id != b.element->element_id) return a.element->element_id < b.element->element_id;
        std::string_view x(a.prop_name.data, a.prop_name.length), y(b.prop_name.data, b.prop_name.length);
        return x < y;
    });
    layer->anim_props = arena.list<rec::AnimProp>(props.size());
    if (!props.empty()) std::memcpy(layer->anim_props.data, props.data(), props.size() * sizeof(rec::AnimProp));
    layer->anim = make_anim({arena.make<rec::AnimLayer*>(), 1}, 0.0, 0.0);
    const_cast<rec::Anim*>(layer->anim)->layers.data[0] = layer;
}

void Builder::build_animation() {
    if (v6_ || doc.version() < 7000) build_takes();
    else build_stacks_from_objects();

    // The scene's animation: the active stack's (named in the document), else the first stack's.
    const auto& stacks = by_type_[rec::ET_ANIM_STACK];
    rec::String active{};
    if (const fbx::Node* documents = doc.root().find("Documents"))
        if (const fbx::Node* document = documents->find("Document")) {
            rec::Props props = read_props(document, nullptr);
            active = prop_string(props, "ActiveAnimStackName");
        }
    if (const fbx::Node* takes = doc.root().find("Takes"); takes && !active.length)
        if (const fbx::Node* current = takes->find("Current"); current && !current->values().empty() &&
                                                               current->values()[0].is_string())
            active = text(current->values()[0].as_string(), "the current take", current);
    const rec::AnimStack* chosen = stacks.empty() ? nullptr : reinterpret_cast<rec::AnimStack*>(stacks[0]);
    for (rec::Element* e : stacks)
        if (e->name.length == active.length && active.length && std::memcmp(e->name.data, active.data, active.length) == 0)
            chosen = reinterpret_cast<rec::AnimStack*>(e);
    scene.anim = chosen ? chosen->anim : make_anim({}, 0.0, 0.0);
}

namespace {

// The time span (ticks) of a take: its LocalTime, else its ReferenceTime.
bool span_of_take(const fbx::Node& take, int64_t& begin, int64_t& end) {
    for (std::string_view field : {"LocalTime", "ReferenceTime"}) {
        const fbx::Node* span = take.find(field);
        if (span && span->values().size() >= 2 && span->values()[0].is_number() && span->values()[1].is_number()) {
            begin = span->values()[0].as_i64();
            end = span->values()[1].as_i64();
            return true;
        }
    }
    return false;
}

}  // namespace

// The time span (ticks) of the take named `name` under Takes: its
// LocalTime, else its ReferenceTime. False when there is none.
bool Builder::take_span(std::string_view name, int64_t& begin, int64_t& end) const {
    const fbx::Node* takes = doc.root().find("Takes");
    if (!takes) return false;
    for (const fbx::Node& take : takes->children()) {
        if (take.name() != "Take" || take.values().empty() || !take.values()[0].is_string() ||
            take.values()[0].as_string() != name)
            continue;
        return span_of_take(take, begin, end);
    }
    return false;
}

void Builder::build_stacks_from_objects() {
    // Curves.
    for (rec::Element* e : by_type_[rec::ET_ANIM_CURVE]) {
        auto* record = reinterpret_cast<AnimCurveRecord*>(e);
        const fbx::Node* node = objects_[index_of(e)].node;
        read_curve_keys(*node, record);
        read_extrapolation(*node, record);
    }

    // Values: defaults from "d|X" .. and up to three component curves.
    for (rec::Element* e : by_type_[rec::ET_ANIM_VALUE]) {
        auto* value = reinterpret_cast<rec::AnimValue*>(e);
        uint32_t index = index_of(e);
        double* defaults = &value->default_value.x;
        int component = 0;
        for (size_t i = 0; i < e->props.props.count && component < 3; ++i) {
            const rec::Prop& p = e->props.props.data[i];
            std::string_view name(p.name.data, p.name.length);
            if (name.substr(0, 2) != "d|" || !(p.flags & PROP_FLAG_VALUE_REAL)) continue;
            std::string_view axis = name.substr(2);
            int slot = axis == "X" ? 0 : axis == "Y" ? 1 : axis == "Z" ? 2 : component;
            defaults[slot] = p.value_real[0];
            component = std::max(component, slot + 1);
        }
        for (uint32_t l : links_to(index)) {
            const Link& link = links_[l];
            if (objects_[link.src].type != rec::ET_ANIM_CURVE) continue;
            std::string_view prop = link.dst_prop;
            size_t bar = prop.rfind('|');
            std::string_view axis = bar == std::string_view::npos ? prop : prop.substr(bar + 1);
            int slot = axis == "X" ? 0 : axis == "Y" ? 1 : axis == "Z" ? 2 : 0;
            if (!value->curves[slot])
                value->curves[slot] = &reinterpret_cast<AnimCurveRecord*>(objects_[link.src].element)->curve;
        }
    }

    // Layers: their values and the properties those drive.
    std::vector<rec::AnimProp> props;
    for (rec::Element* e : by_type_[rec::ET_ANIM_LAYER]) {
        auto* layer = reinterpret_cast<rec::AnimLayer*>(e);
        uint32_t index = index_of(e);
        props.clear();
        size_t n_values = 0;
        for (uint32_t l : links_to(index)) n_values += objects_[links_[l].src].type == rec::ET_ANIM_VALUE;
        layer->anim_values = arena.list<rec::AnimValue*>(n_values);
        layer->anim_values.count = 0;
        for (uint32_t l : links_to(index)) {
            uint32_t src = links_[l].src;
            if (objects_[src].type != rec::ET_ANIM_VALUE || !links_[l].dst_prop.empty()) continue;
            auto* value = reinterpret_cast<rec::AnimValue*>(objects_[src].element);
            layer->anim_values.data[layer->anim_values.count++] = value;
            for (uint32_t m : links_from(src)) {
                const Link& target = links_[m];
                if (target.dst_prop.empty()) continue;  // its layer
                rec::AnimProp prop{};
                prop.element = objects_[target.dst].element;
                prop.prop_name = target.dst_text;
                prop.anim_value = value;
                props.push_back(prop);
                mark_animated(prop.element, target.dst_prop);
                if (prop.element->type == rec::ET_ANIM_LAYER && target.dst_prop == "Weight")
                    reinterpret_cast<rec::AnimLayer*>(prop.element)->weight_is_animated = 1;
            }
        }
        const rec::Props& p = e->props;
        layer->weight = prop_real(p, "Weight", 100.0) / 100.0;
        layer->blend_mode = static_cast<rec::Enum>(prop_int(p, "BlendMode", rec::BLEND_ADDITIVE));
        layer->additive = layer->blend_mode == rec::BLEND_ADDITIVE;
        layer->blended = layer->blend_mode != rec::BLEND_OVERRIDE || layer->weight != 1.0;
        layer->compose_rotation = prop_int(p, "RotationAccumulationMode", 0) == 0;
        layer->compose_scale = prop_int(p, "ScaleAccumulationMode", 0) == 0;
        finish_layer(layer, props);
    }

    // Stacks: their layers, in connection order, and their time span.
    for (rec::Element* e : by_type_[rec::ET_ANIM_STACK]) {
        auto* stack = reinterpret_cast<rec::AnimStack*>(e);
        uint32_t index = index_of(e);
        size_t n = 0;
        for (uint32_t l : links_to(index)) n += objects_[links_[l].src].type == rec::ET_ANIM_LAYER;
        stack->layers = arena.list<rec::AnimLayer*>(n);
        stack->layers.count = 0;
        for (uint32_t l : links_to(index))
            if (objects_[links_[l].src].type == rec::ET_ANIM_LAYER)
                stack->layers.data[stack->layers.count++] = reinterpret_cast<rec::AnimLayer*>(objects_[links_[l].src].element);
        int64_t begin = prop_int(e->props, "LocalStart", 0), end = prop_int(e->props, "LocalStop", 0);
        rec::Props own = e->props;
        own.defaults = nullptr;
        if (!find_prop(own, "LocalStart") && !find_prop(own, "LocalStop") &&
            take_span(objects_[index].name, begin, end)) {
            // the take of the stack's name has it
        } else if (begin == 0 && end == 0) {
            begin = prop_int(e->props, "ReferenceStart", 0);
            end = prop_int(e->props, "ReferenceStop", 0);
        }
        stack->time_begin = static_cast<double>(begin) / kTicksPerSecond;
        stack->time_end = static_cast<double>(end) / kTicksPerSecond;
        stack->anim = make_anim(stack->layers, stack->time_begin, stack->time_end);
    }
}

// --- FBX 6.x takes ------------------------------------------------------------------

namespace {

bool is_letter(const fbx::Value& v) { return v.type() == fbx::Type::Bool || v.is_string(); }

char letter_of(const fbx::Value& v) {
    if (v.type() == fbx::Type::Bool) return static_cast<char>(v.as_i64());
    std::string_view s = v.as_string();
    return s.empty() ? '\0' : s[0];
}

// A channel's property: T, R and S are the node's local transform.
std::string_view channel_property(std::string_view channel) {
    if (channel == "T") return "Lcl Translation";
    if (channel == "R") return "Lcl Rotation";
    if (channel == "S") return "Lcl Scaling";
    return channel;
}

int component_of(std::string_view name) {
    if (name == "X") return 0;
    if (name == "Y") return 1;
    if (name == "Z") return 2;
    return -1;
}

std::string_view channel_name(const fbx::Node& c) {
    return !c.values().empty() && c.values()[0].is_string() ? c.values()[0].as_string() : std::string_view();
}

double default_of(const fbx::Node& channel) {
    const fbx::Node* d = channel.find("Default");
    return d && !d->values().empty() && d->values()[0].is_number() ? d->values()[0].as_f64() : 0.0;
}

}  // namespace

// Keys of a 6.x channel: "Key:" lists time, value and an interpolation letter
// per key, then letters and numbers that depend on it:
//   C s|n            constant (standard or next)
//   L                linear
//   U mode ...       cubic, with a slope mode and its numbers:
//                      s, b    right slope, next-left slope
//                      a       none (automatic tangents)
//                      p, q    two numbers not understood (automatic tangents)
//                      t       three numbers, TCB-like (automatic tangents)
//                      d       one number (automatic tangents)
//                    then, where the exporter writes them, weight modes:
//                      n, c    none
//                      a w w   right and next-left weights
//                      r w     right weight
//                      l w     next-left weight
// Which slope modes are followed by weight modes (none, one or two) depends
// on KeyVer; as a key always starts with a number, the letters themselves
// tell, and the reading below follows them.
void Builder::read_take_keys(const fbx::Node& channel, std::vector<TakeKey>& keys) {
    keys.clear();
    const fbx::Node* key_node = channel.find("Key");
    auto where = [&] { return "take channel at " + channel.location(); };
    if (!key_node) {
        if (const fbx::Node* count = channel.find("KeyCount"))
            if (!count->values().empty() && count->values()[0].is_number() && count->values()[0].as_i64() != 0)
                fail(where() + " counts keys but has none");
        return;
    }
    auto v = key_node->values();
    if (v.size() == 1 && v[0].is_array()) {
        fail(where() + " stores its keys as an array, which this loader does not read");
    }
    size_t i = 0;
    auto is_number = [&] { return i < v.size() && v[i].is_number() && !is_letter(v[i]); };
    auto number = [&]() {
        if (!is_number()) fail(where() + ": key list ends early or holds a letter where a number belongs");
        return v[i++];
    };
    auto take_letter = [&]() { return i < v.size() && is_letter(v[i]) ? letter_of(v[i++]) : '\0'; };
    size_t backwards = 0;
    while (i < v.size()) {
        TakeKey key{};
        key.time = static_cast<double>(number().as_i64()) / kTicksPerSecond;
        key.value = number().as_f64();
        if (!backwards && !keys.empty() && !(key.time >= keys.back().time)) backwards = keys.size();
        KeyAttr& k = key.attr;
        k.right_weight = k.next_left_weight = kDefaultWeight;
        char mode = take_letter();
        if (mode == 'C') {
            k.flags = KEY_CONSTANT;
            if (take_letter() == 'n') k.flags |= KEY_TANGENT_AUTO;  // constant next
        } else if (mode == 'L') {
            k.flags = KEY_LINEAR;
        } else if (mode == 'U') {
            char slope_mode = take_letter();
            int numbers = 0;
            switch (slope_mode) {
                case 's': case 'b': numbers = 2; break;
                case 'p': case 'q': numbers = 2; break;
                case 't': numbers = 3; break;
                case 'd': numbers = 1; break;
                default: break;  // 'a' and unknown modes: none
            }
            double slopes[3] = {0, 0, 0};
            for (int j = 0; j < numbers; ++j) slopes[j] = number().as_f64();
            if (slope_mode == 's' || slope_mode == 'b') {
                k.flags = KEY_CUBIC | KEY_TANGENT_USER;
                k.right_slope = to_float(slopes[0]);
                k.next_left_slope = to_float(slopes[1]);
            } else {
                k.flags = KEY_CUBIC | KEY_TANGENT_AUTO | KEY_TANGENT_CLAMP_PROGRESSIVE;
            }
            for (int j = 0; j < 2 && i < v.size() && is_letter(v[i]); ++j) {
                char weights = take_letter();
                if (weights == 'a') {
                    k.flags |= KEY_WEIGHTED_RIGHT | KEY_WEIGHTED_NEXT_LEFT;
                    k.right_weight = to_float(number().as_f64());
                    k.next_left_weight = to_float(number().as_f64());
                } else if (weights == 'r') {
                    k.flags |= KEY_WEIGHTED_RIGHT;
                    k.right_weight = to_float(number().as_f64());
                } else if (weights == 'l') {
                    k.flags |= KEY_WEIGHTED_NEXT_LEFT;
                    k.next_left_weight = to_float(number().as_f64());
                }
            }
        } else {
            k.flags = KEY_CUBIC | KEY_TANGENT_AUTO;
        }
        keys.push_back(key);
    }
    if (backwards) warn_out_of_order(backwards, where());
    if (const fbx::Node* count = channel.find("KeyCount"))
        if (!count->values().empty() && count->values()[0].is_number() &&
            count->values()[0].as_i64() != static_cast<int64_t>(keys.size()))
            fail(where() + " counts " + std::to_string(count->values()[0].as_i64()) + " keys but lists " +
                 std::to_string(keys.size()));
}

// Keys whose times go backwards are kept in file order (as other readers
// keep them); the curve then runs back in time there, which is worth a word.
// `key` is the first key earlier than the one before it.
void Builder::warn_out_of_order(size_t key, const std::string& where) {
    scene.warn(where + ": key times go backwards at key " + std::to_string(key) + ", kept in file order");
}

void Builder::build_takes() {
    const fbx::Node* takes = doc.root().find("Takes");
    if (!takes) return;
    std::vector<TakeKey> keys;
    std::vector<rec::AnimProp> props;
    std::vector<rec::AnimValue*> values;
    for (const fbx::Node& take : takes->children()) {
        if (take.name() != "Take") continue;
        std::string_view take_name = channel_name(take);
        auto* stack = reinterpret_cast<rec::AnimStack*>(new_element(rec::ET_ANIM_STACK, take_name, &take, empty_props_));
        auto* layer = reinterpret_cast<rec::AnimLayer*>(new_element(rec::ET_ANIM_LAYER, "BaseLayer", &take, empty_props_));
        layer->weight = 1.0;
        layer->blend_mode = rec::BLEND_ADDITIVE;
        layer->additive = 1;
        layer->compose_rotation = layer->compose_scale = 1;
        props.clear();
        values.clear();

        if (int64_t begin, end; span_of_take(take, begin, end)) {
            stack->time_begin = static_cast<double>(begin) / kTicksPerSecond;
            stack->time_end = static_cast<double>(end) / kTicksPerSecond;
        }

        for (const fbx::Node& target : take.children()) {
            if (target.values().empty() || !target.values()[0].is_string() || target.name() == "FileName" ||
                target.name() == "Comment")
                continue;
            auto found = by_key_.find(target.values()[0].as_string());
            if (found == by_key_.end()) continue;  // a take may name objects the file no longer has

            // Walk the channel tree: containers (Transform) hold properties;
            // a property's X / Y / Z channels are its components.
            auto add_value = [&](const fbx::Node& channel) {
                std::string_view name = channel_name(channel);
                auto* value = reinterpret_cast<rec::AnimValue*>(new_element(rec::ET_ANIM_VALUE, name, &channel, empty_props_));
                values.push_back(value);
                rec::AnimProp prop{};
                prop.element = take_target(found->second, channel_property(name));
                prop.prop_name = text(channel_property(name), "a take channel name", &channel);
                prop.anim_value = value;
                props.push_back(prop);
                mark_animated(prop.element, channel_property(name));
                return value;
            };
            auto visit = [&](auto&& self, const fbx::Node& channel) -> void {
                bool has_components = false, has_children = false;
                for (const fbx::Node& c : channel.children()) {
                    if (c.name() != "Channel") continue;
                    has_children = true;
                    if (component_of(channel_name(c)) >= 0) has_components = true;
                }
                if (has_components) {
                    rec::AnimValue* value = add_value(channel);
                    for (const fbx::Node& c : channel.children()) {
                        if (c.name() != "Channel") continue;
                        int slot = component_of(channel_name(c));
                        if (slot < 0) continue;
                        (&value->default_value.x)[slot] = default_of(c);
                        read_take_keys(c, keys);
                        if (!keys.empty() && !value->curves[slot])
                            value->curves[slot] = make_curve(&c, keys);
                    }
                } else if (has_children) {
                    for (const fbx::Node& c : channel.children())
                        if (c.name() == "Channel") self(self, c);
                } else {
                    rec::AnimValue* value = add_value(channel);
                    value->default_value.x = default_of(channel);
                    read_take_keys(channel, keys);
                    if (!keys.empty()) value->curves[0] = make_curve(&channel, keys);
                }
            };
            for (const fbx::Node& channel : target.children())
                if (channel.name() == "Channel") visit(visit, channel);
        }

        layer->anim_values = arena.list<rec::AnimValue*>(values.size());
        if (!values.empty()) std::memcpy(layer->anim_values.data, values.data(), values.size() * sizeof(rec::AnimValue*));
        finish_layer(layer, props);
        stack->layers = arena.list<rec::AnimLayer*>(1);
        stack->layers.data[0] = layer;
        stack->anim = make_anim(stack->layers, stack->time_begin, stack->time_end);
    }
}

}  // namespace orvex::scene::detail
