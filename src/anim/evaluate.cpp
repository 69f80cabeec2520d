/*
 * Evaluates an element's animated properties by folding each layer's animation into the element's
 * static values. ElementAnimation collects, layer by layer, the animated properties whose names
 * were asked for as items. fold first clears the key hints of curves that prepare_for_reuse marked
 * as out of order. It then evaluates every item, batching linear and cubic spans through
 * span_values, and blends each item into the values by layer weight and blend mode, optionally
 * turning rotations into a quaternion on the way. evaluate_prop and evaluate_transform build one
 * ElementAnimation per call from static inputs, which come from the loaded node info or from the
 * element's properties.
 */
#include "evaluate.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "builder.hpp"

namespace orvex::anim {

// Kept in the order of TransformInputs' fields from translation on, so transform_values(in)[i] is
// the field named kTransformProps[i].
const std::string_view kTransformProps[kNumTransformProps] = {
    "Lcl Translation", "Lcl Rotation", "Lcl Scaling", "RotationOffset", "RotationPivot",
    "ScalingOffset",   "ScalingPivot", "PreRotation", "PostRotation",
};

namespace {

constexpr double kPi = 3.14159265358979323846;
// quat_to_euler divides radians by this to return degrees.
constexpr double kDegreesToRadians = kPi / 180.0;

// How a layer blends a property.
enum Channel : uint8_t { kNumbers, kRotation, kScale };

// TransformInputs' property fields lie one after another.
static_assert(offsetof(scene::TransformInputs, rotation) == 1 * sizeof(rec::Vec3));
// With rotation one Vec3 past translation and post_rotation eight past it, the nine fields can be
// indexed as one array.
static_assert(offsetof(scene::TransformInputs, post_rotation) == 8 * sizeof(rec::Vec3));

// A null string gives an empty view, so it never equals a non-empty property name.
std::string_view view(const rec::String& s) { return {s.data ? s.data : "", s.data ? s.length : 0}; }

// A property without an element sorts under id 0 for anim_props_of's lower_bound.
uint32_t id_of(const rec::AnimProp& p) { return p.element ? p.element->element_id : 0; }

double dot(rec::Quat a, rec::Quat b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

rec::Quat slerp(rec::Quat a, rec::Quat b, double t) {
    double d = dot(a, b);
    // q and -q are the same rotation; flipping b when the dot is negative makes the blend take the
    // shorter arc.
    if (d < 0.0) {
        b = {-b.x, -b.y, -b.z, -b.w};
        d = -d;
    }
    double wa = 1.0 - t, wb = t;
    // For nearly equal rotations, sin(angle) approaches 0, so plain linear weights are used
    // instead; the normalization below brings the result back to unit length.
    if (d < 0.9999999) {
        double angle = std::acos(d), s = std::sin(angle);
        wa = std::sin((1.0 - t) * angle) / s;
        wb = std::sin(t * angle) / s;
    }
    rec::Quat q{wa * a.x + wb * b.x, wa * a.y + wb * b.y, wa * a.z + wb * b.z, wa * a.w + wb * b.w};
    double n = std::sqrt(dot(q, q));
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// slerp from no rotation to b by t: t times b's turn about its axis (the
// shorter way), in closed form. A whole turn is b itself.
rec::Quat partial_turn(rec::Quat b, double t) {
    // Returns b exactly, sign included, so a full-weight additive layer multiplies by b itself.
    if (t == 1.0) return b;
    // With w >= 0, atan2 gives a half angle in [0, pi/2], so the turn is at most 180 degrees. For
    // example, b = 90 degrees about z with t = 0.5 gives half = 22.5 degrees, a 45 degree turn.
    if (b.w < 0.0) b = {-b.x, -b.y, -b.z, -b.w};
    double sin_half = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z);
    // No axis: any fraction of no turn is the identity.
    if (sin_half == 0.0) return {0, 0, 0, 1};
    double half = std::atan2(sin_half, b.w) * t;
    double scale = std::sin(half) / sin_half;
    return {b.x * scale, b.y * scale, b.z * scale, std::cos(half)};
}

// b^w keeping b's sign (a negative scale raised to a fractional weight).
double signed_pow(double b, double w) {
    if (w == 1.0) return b;
    // For example, signed_pow(-8, 1/3) is -2, where pow(-8, 1/3) alone would give NaN.
    return std::copysign(std::pow(std::fabs(b), w), b);
}

// Folds one layer's value `v` at weight `w` into the value so far, number
// by number (or scale by scale, geometrically).
void blend_numbers(rec::Vec3& acc, rec::Vec3 v, double w, bool additive, bool geometric) {
    // Walks x, y and z as three consecutive doubles.
    double* a = &acc.x;
    const double* b = &v.x;
    // Geometric override is a^(1-w) * b^w (a = 2, b = 8, w = 0.5 gives 4); geometric additive
    // multiplies by b^w.
    if (geometric) {
        for (int i = 0; i < 3; ++i)
            a[i] = additive ? a[i] * signed_pow(b[i], w) : signed_pow(a[i], 1.0 - w) * signed_pow(b[i], w);
    } else {
        // Override moves toward b by w (a = 2, b = 8, w = 0.25 gives 3.5); additive adds b * w
        // (giving 4).
        for (int i = 0; i < 3; ++i) a[i] = additive ? a[i] + b[i] * w : a[i] + (b[i] - a[i]) * w;
    }
}

const rec::AnimProp* find_in(std::span<const rec::AnimProp> props, std::string_view name) {
    // Linear scan; the first property with the name wins.
    for (const rec::AnimProp& p : props)
        if (view(p.prop_name) == name) return &p;
    return nullptr;
}

// The animation value of a layer's "Weight" in any of the layers, or null.
const rec::AnimValue* weight_value(Layers layers, const rec::AnimLayer& layer) {
    // Without the flag, weight_at uses the static layer.weight.
    if (!layer.weight_is_animated) return nullptr;
    // The weight may be animated in any layer. The first layer that has a "Weight" property with a
    // value on this layer's element supplies it.
    for (size_t i = 0; i < layers.count; ++i) {
        if (!layers.data[i]) continue;
        const rec::AnimProp* p = find_in(anim_props_of(*layers.data[i], &layer.element), "Weight");
        if (p && p->anim_value) return p->anim_value;
    }
    return nullptr;
}

double weight_at(const rec::AnimLayer& layer, const rec::AnimValue* weight, double time, Side side, size_t* hints) {
    // The animated weight is read in percent from x. Clamping keeps either source in [0, 1], so
    // 150 gives 1.0 and -20 gives 0.
    double w = weight ? evaluate_value(*weight, time, side, hints).x / 100.0 : layer.weight;
    return std::clamp(w, 0.0, 1.0);
}

}  // namespace

const rec::Prop* find_prop(const rec::Props& props, std::string_view name) {
    return scene::detail::Builder::find_prop(props, name);
}

std::span<const rec::AnimProp> anim_props_of(const rec::AnimLayer& layer, const rec::Element* element) {
    const rec::AnimProp* begin = layer.anim_props.data;
    if (!begin || !element) return {};
    const rec::AnimProp* end = begin + layer.anim_props.count;
    uint32_t id = element->element_id;
    // The layer's properties must be sorted by element id for lower_bound; [first, last) is the
    // run with this id.
    const rec::AnimProp* first =
        std::lower_bound(begin, end, id, [](const rec::AnimProp& p, uint32_t v) { return id_of(p) < v; });
    const rec::AnimProp* last = first;
    while (last != end && id_of(*last) == id) ++last;
    // Skip records of other elements with the same id (only hand-made records have them).
    while (first != last && first->element != element) ++first;
    const rec::AnimProp* stop = first;
    while (stop != last && stop->element == element) ++stop;
    return {first, stop};
}

double layer_weight(Layers layers, const rec::AnimLayer& layer, double time, Side side) {
    // No hints are passed, so each call searches the keys afresh.
    return weight_at(layer, weight_value(layers, layer), time, side, nullptr);
}

// ---------------------------------------------------------------------------
// ElementAnimation

ElementAnimation::ElementAnimation(Layers layers, const rec::Element& element,
                                   std::span<const std::string_view> names) {
    // Only nodes blend rotation and scale specially; other elements blend every property number by
    // number.
    bool node = element.type == rec::ET_NODE;
    for (size_t i = 0; i < layers.count; ++i) {
        const rec::AnimLayer* layer = layers.data[i];
        if (!layer) continue;
        const rec::AnimValue* weight = nullptr;
        bool weight_found = false;
        for (const rec::AnimProp& p : anim_props_of(*layer, &element)) {
            if (!p.anim_value) continue;
            std::string_view prop = view(p.prop_name);
            for (size_t n = 0; n < names.size(); ++n) {
                if (names[n] != prop) continue;
                // The weight is looked up once per layer, and only when some property matches,
                // because weight_value scans every layer.
                if (!weight_found) {
                    weight = weight_value(layers, *layer);
                    weight_found = true;
                }
                uint8_t channel = !node ? kNumbers
                                  : prop == kTransformProps[kRotationProp] ? kRotation
                                  : prop == kTransformProps[kScaleProp] ? kScale
                                                               : kNumbers;
                // The last rotation item's name index; apply writes the final quaternion back
                // there.
                if (channel == kRotation) rotation_name_ = static_cast<uint16_t>(n);
                Item& item = add();
                item.layer = layer;
                item.value = p.anim_value;
                item.weight = weight;
                item.name = static_cast<uint16_t>(n);
                item.channel = channel;
                // The item from layer slot 0 never blends additively.
                item.bottom = i == 0;
                // A layer's own properties (its animated weight) are not blended by themselves.
                item.whole = &layer->element == &element;
                break;
            }
        }
    }
}

ElementAnimation::Item& ElementAnimation::add() {
    // Doubles the capacity and moves the items to a new block, so an Item reference from an
    // earlier add may no longer be usable after growth.
    if (count_ == capacity_) {
        auto bigger = std::make_unique<Item[]>(capacity_ * 2);
        std::copy(items_, items_ + count_, bigger.get());
        heap_ = std::move(bigger);
        items_ = heap_.get();
        capacity_ *= 2;
    }
    Item& item = items_[count_++];
    // Hints start at key 0, which locate_at accepts as a starting point.
    std::fill(std::begin(item.hints), std::end(item.hints), 0);
    std::fill(std::begin(item.weight_hint), std::end(item.weight_hint), 0);
    item.restart = 0;
    return item;
}

const rec::AnimValue* ElementAnimation::sole_value(size_t name) const {
    // A value stands alone only if it is the one item, for this name, and replaces the static
    // value outright. That holds when it is the layer's own property, or when a non-additive layer
    // has a static weight of at least 1; the time passed to weight_at does not matter without an
    // animated weight.
    if (count_ != 1 || items_[0].name != name) return nullptr;
    const Item& item = items_[0];
    bool additive = !item.bottom && item.layer->blend_mode == rec::BLEND_ADDITIVE;
    bool full = !item.weight && !additive && weight_at(*item.layer, nullptr, 0.0, Side::At, nullptr) >= 1.0;
    return item.whole || full ? item.value : nullptr;
}

void ElementAnimation::prepare_for_reuse() {
    for (size_t i = 0; i < count_; ++i) {
        Item& item = items_[i];
        // Bits 0-2 mark value curves and bits 3-5 weight curves whose keys run out of order; fold
        // zeroes those hints before every evaluation.
        item.restart = 0;
        for (int c = 0; c < 3; ++c) {
            const rec::AnimCurve* value = item.value->curves[c];
            const rec::AnimCurve* weight = item.weight ? item.weight->curves[c] : nullptr;
            if (value && !keys_in_order(*value)) item.restart |= uint8_t(1u << c);
            if (weight && !keys_in_order(*weight)) item.restart |= uint8_t(8u << c);
        }
    }
}

void ElementAnimation::evaluate_items(double time, Side side) {
    // Limits from one side skip batching and go component by component through evaluate_value.
    if (side != Side::At) {
        for (size_t i = 0; i < count_; ++i) items_[i].now = evaluate_value(*items_[i].value, time, side, items_[i].hints);
        return;
    }
    // Linear and cubic spans are gathered up to 32 at a time. solve writes each result through
    // out[j] into its item's component, which stays valid because items_ does not change here.
    constexpr size_t kBatch = 32;
    const rec::Keyframe* spans[kBatch];
    double times[kBatch], values[kBatch], *out[kBatch];
    size_t pending = 0;
    auto solve = [&] {
        if (pending == 0) return;
        span_values(spans, times, values, pending);
        for (size_t j = 0; j < pending; ++j) *out[j] = values[j];
        pending = 0;
    };
    for (size_t i = 0; i < count_; ++i) {
        Item& item = items_[i];
        // A component without keys keeps the default.
        item.now = item.value->default_value;
        for (int c = 0; c < 3; ++c) {
            const rec::AnimCurve* curve = item.value->curves[c];
            if (!has_keys(curve)) continue;
            double* component = &item.now.x + c;
            // Writes the value directly on a key, in a constant span or off the fast path;
            // otherwise it returns a span to solve later.
            const rec::Keyframe* span = locate_at(curve_record(*curve), time, item.hints[c], *component);
            if (!span) continue;
            // The batch is flushed before it overflows.
            if (pending == kBatch) solve();
            spans[pending] = span, times[pending] = time, out[pending] = component;
            ++pending;
        }
    }
    // Flushes the last partial batch.
    solve();
}

// Layers that blend rotations as rotations work on a quaternion: the
// rotation so far becomes one at the first such layer and stays one through
// the following layers (back to angles only for a layer that blends angle by
// angle), so three layers cost three conversions, not a round trip each.
bool ElementAnimation::fold(double time, Side side, rec::Vec3* values, int32_t rotation_order, rec::Quat& rotation) {
    for (size_t i = 0; i < count_; ++i) {
        Item& item = items_[i];
        if (item.restart) {
            for (int c = 0; c < 3; ++c) {
                if (item.restart & (1u << c)) item.hints[c] = 0;
                if (item.restart & (8u << c)) item.weight_hint[c] = 0;
            }
        }
    }
    evaluate_items(time, side);
    const rec::AnimLayer* layer = nullptr;
    double w = 0.0;
    bool as_quat = false;  // the rotation so far is `rotation`, not its angles in `values`
    for (size_t i = 0; i < count_; ++i) {
        Item& item = items_[i];
        // The weight is evaluated once per layer, using the weight hints of that layer's first
        // item.
        if (item.layer != layer) {  // items come layer by layer
            layer = item.layer;
            w = weight_at(*layer, item.weight, time, side, item.weight_hint);
        }
        const rec::Vec3& v = item.now;
        rec::Vec3& acc = values[item.name];
        bool additive = !item.bottom && layer->blend_mode == rec::BLEND_ADDITIVE;
        // The layer's own property, or a full-weight override, replaces the value; acc now holds
        // angles, so any quaternion so far is dropped.
        if (item.whole || (!additive && w >= 1.0)) {
            acc = v;
            if (item.channel == kRotation) as_quat = false;
            continue;
        }
        if (item.channel == kRotation) {
            if (layer->compose_rotation) {
                rec::Quat a = as_quat ? rotation : scene::euler_to_quat(acc, rotation_order);
                rec::Quat b = scene::euler_to_quat(v, rotation_order);
                // Additive applies a w-fraction of b's turn after a; override slerps from a to b
                // by w.
                rotation = additive ? scene::quat_mul(a, partial_turn(b, w)) : slerp(a, b, w);
                as_quat = true;
                continue;
            }
            // A layer that blends angle by angle needs the quaternion so far back as angles first.
            if (as_quat) acc = quat_to_euler(rotation, rotation_order);
            as_quat = false;
        }
        // Scale blends geometrically only where the layer asks for composed scale.
        blend_numbers(acc, v, w, additive, item.channel == kScale && layer->compose_scale);
    }
    // True means the rotation's result is in `rotation`, and callers must convert it themselves.
    return as_quat;
}

void ElementAnimation::apply(double time, Side side, rec::Vec3* values, int32_t rotation_order) {
    rec::Quat rotation;
    // rotation is read only when fold has filled it.
    if (fold(time, side, values, rotation_order, rotation)) values[rotation_name_] = quat_to_euler(rotation, rotation_order);
}

rec::Transform ElementAnimation::transform_at(double time, Side side, const scene::TransformInputs& base,
                                              const rec::Quat* still_rotation) {
    scene::TransformInputs in = base;
    rec::Quat rotation;
    // Works on a copy, so base stays as it is. The quaternion goes straight to local_transform,
    // with no round trip through angles.
    if (fold(time, side, transform_values(in), in.rotation_order, rotation)) return scene::local_transform(in, rotation);
    // still_rotation is used only when no layer left the rotation as a quaternion.
    return still_rotation ? scene::local_transform(in, *still_rotation) : scene::local_transform(in);
}

// ---------------------------------------------------------------------------
// Properties and transforms

int transform_prop_index(std::string_view name) {
    // Returns -1 for a name that is not a transform property.
    for (int i = 0; i < kNumTransformProps; ++i)
        if (kTransformProps[i] == name) return i;
    return -1;
}

// The first of the nine consecutive fields in kTransformProps order.
rec::Vec3* transform_values(scene::TransformInputs& in) { return &in.translation; }

scene::TransformInputs static_transform_inputs(const rec::Node& node) {
    // Loaded scenes keep them per node; hand-made records are read from their properties.
    if (const scene::NodeInfo* info = scene::loaded_node_info(node)) return info->transform;
    scene::TransformInputs in;
    rec::Vec3* values = transform_values(in);
    for (int i = 0; i < kNumTransformProps; ++i) {
        const rec::Prop* p = find_prop(node.element.props, kTransformProps[i]);
        // Only real-valued properties overwrite the TransformInputs defaults.
        if (p && (p->flags & scene::PROP_FLAG_VALUE_REAL)) values[i] = {p->value_real[0], p->value_real[1], p->value_real[2]};
    }
    const rec::Prop* order = find_prop(node.element.props, "RotationOrder");
    if (order && (order->flags & scene::PROP_FLAG_VALUE_INT)) in.rotation_order = static_cast<int32_t>(order->value_int);
    return in;
}

bool evaluate_prop(Layers layers, const rec::Element& element, std::string_view name, double time, rec::Vec3& out,
                   Side side) {
    int32_t rotation_order = 0;
    bool found = false;
    rec::Vec3 value{0, 0, 0};
    // For a node, transform names are read from the static transform inputs, which come from the
    // loaded info when there is one; other names come from the element's properties.
    if (element.type == rec::ET_NODE) {
        scene::TransformInputs in = static_transform_inputs(reinterpret_cast<const rec::Node&>(element));
        rotation_order = in.rotation_order;
        if (int index = transform_prop_index(name); index >= 0) {
            value = transform_values(in)[index];
            found = true;
        }
    }
    if (!found) {
        if (const rec::Prop* p = find_prop(element.props, name)) {
            found = true;
            // A property that is found but not real-valued counts as present and stays at zero.
            if (p->flags & scene::PROP_FLAG_VALUE_REAL) value = {p->value_real[0], p->value_real[1], p->value_real[2]};
        }
    }
    ElementAnimation animation(layers, element, {&name, 1});
    // Returns false only if the name has neither a static value nor any animation.
    if (!found && animation.empty()) return false;
    animation.apply(time, side, &value, rotation_order);
    out = value;
    return true;
}

rec::Transform evaluate_transform(Layers layers, const rec::Node& node, double time, Side side) {
    ElementAnimation animation(layers, node.element, kTransformProps);
    return animation.transform_at(time, side, static_transform_inputs(node));
}

// The rotation matrix of q, then angles for R = R_last * R_middle * R_first
// (the first axis turns first). `sign` is +1 for the cyclic orders (XYZ,
// YZX, ZXY) and -1 for the others.
rec::Vec3 quat_to_euler(rec::Quat q, int32_t order) {
    // Axis indices for orders 0-5: XYZ, XZY, YZX, YXZ, ZXY, ZYX. An out-of-range order is treated
    // as 0.
    static const int axes[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}};
    const int* a = axes[order >= 0 && order < 6 ? order : 0];
    const int i = a[0], j = a[1], k = a[2];
    // For example, XYZ has j = i + 1 and so sign +1; XZY gives -1.
    const double sign = (j == (i + 1) % 3) ? 1.0 : -1.0;
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double m[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)},
    };
    double angle[3];
    double sin_middle = -sign * m[k][i];
    // Near plus or minus 1 the other two angles share one axis (gimbal lock). All of the turn goes
    // to the first axis, and the last angle is set to 0.
    if (std::fabs(sin_middle) < 1.0 - 1e-12) {
        angle[j] = std::asin(sin_middle);
        angle[i] = std::atan2(sign * m[k][j], m[k][k]);
        angle[k] = std::atan2(sign * m[j][i], m[i][i]);
    } else {  // the middle axis at +-90 degrees: only first - last (or first + last) is defined
        angle[j] = std::copysign(kPi / 2, sin_middle);
        angle[i] = std::atan2(-sign * m[j][k], m[j][j]);
        angle[k] = 0.0;
    }
    // Angles are stored by axis, so the result is x, y, z in degrees whatever the order.
    return {angle[0] / kDegreesToRadians, angle[1] / kDegreesToRadians, angle[2] / kDegreesToRadians};
}

}  // namespace orvex::anim
