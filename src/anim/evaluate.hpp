// Element properties and node transforms at a time, through the layers of
// an animation stack.
//
// A property starts from its own value (the element's property, else its
// template's). Each layer that animates it then contributes the value of
// its animation value at the time (per component: the curve, or the
// value's default where a component has no curve), at the layer's weight
// (its "Weight" property over 100, animated or not):
//   - the bottom layer, and override layers, blend from the value so far
//     towards theirs: a + (b - a) * w;
//   - additive layers add theirs: a + b * w.
// Layers that accumulate rotations by layer blend "Lcl Rotation" as
// rotations (spherical interpolation, or composition when additive) rather
// than angle by angle, and layers that multiply scales blend "Lcl Scaling"
// geometrically (a^(1-w) * b^w, or a * b^w when additive).
//
// A node's transform at a time runs the node's transform properties at that
// time through the FBX transform stack (scene/transform.hpp), as the loader
// does for the static transform.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "curve.hpp"
#include "transform.hpp"

namespace orvex::anim {

using Layers = rec::List<rec::AnimLayer* const>;

inline Layers layers_of(const rec::AnimStack& stack) { return {stack.layers.data, stack.layers.count}; }
inline Layers layers_of(const rec::Anim& anim) { return {anim.layers.data, anim.layers.count}; }

// The element's property (own, then its template's), or null.
const rec::Prop* find_prop(const rec::Props& props, std::string_view name);

// A layer's animated properties of one element, sorted by name.
std::span<const rec::AnimProp> anim_props_of(const rec::AnimLayer& layer, const rec::Element* element);

// A layer's weight at `time`, 0 to 1.
double layer_weight(Layers layers, const rec::AnimLayer& layer, double time, Side side = Side::At);

// How the layers animate some properties of one element, gathered once so
// that they can be evaluated at many times (each curve remembers its place,
// so a sweep through increasing times does no searching).
class ElementAnimation {
public:
    ElementAnimation(Layers layers, const rec::Element& element, std::span<const std::string_view> names);
    ElementAnimation(const ElementAnimation&) = delete;
    ElementAnimation& operator=(const ElementAnimation&) = delete;

    bool empty() const { return count_ == 0; }

    // Whether any layer animates the name at index `name` (with curves or not).
    bool animates(size_t name) const {
        for (size_t i = 0; i < count_; ++i)
            if (items_[i].name == name) return true;
        return false;
    }

    // The animation value that alone gives the name at index `name` (the
    // only one animating anything here, taken whole at full weight), or null.
    const rec::AnimValue* sole_value(size_t name) const;

    // Readies the animation for evaluation at any times, in any order, again
    // and again: curves whose key times go backwards somewhere search from
    // their first key each time (where a time falls among such keys depends
    // on where the search starts), the others keep their place.
    void prepare_for_reuse();

    // Folds the layers into `values` (one per name; the properties' own
    // values on entry) at `time`. `rotation_order` is the element's, for
    // layers that blend rotations as rotations.
    void apply(double time, Side side, rec::Vec3* values, int32_t rotation_order);

    // The local transform of the node this animates at `time`, from its
    // static transform properties `base` (made for kTransformProps).
    // `still_rotation`, for a node whose "Lcl Rotation" this does not
    // animate, is base.rotation as a quaternion, which is then not made again.
    rec::Transform transform_at(double time, Side side, const scene::TransformInputs& base,
                                const rec::Quat* still_rotation = nullptr);

    // Calls f(curve, name index) for every curve with keys involved, the
    // name index being -1 for the curve of a layer's weight.
    template <class F>
    void for_each_curve(F&& f) const {
        for (size_t i = 0; i < count_; ++i) {
            const Item& item = items_[i];
            for (const rec::AnimCurve* c : item.value->curves)
                if (has_keys(c)) f(curve_record(*c), int(item.name));
            if (item.weight)
                for (const rec::AnimCurve* c : item.weight->curves)
                    if (has_keys(c)) f(curve_record(*c), -1);
        }
    }

private:
    struct Item {
        const rec::AnimLayer* layer;
        const rec::AnimValue* value;
        const rec::AnimValue* weight;  // the layer's animated weight, or null
        size_t hints[3];
        size_t weight_hint[3];
        uint16_t name;
        uint8_t channel;               // how the layer blends it: as numbers, a rotation or a scale
        bool bottom;                   // of the stack's bottom layer
        bool whole;                    // taken as it is (a layer's own property)
        uint8_t restart = 0;           // bits of the curves that search from their first key: value x, y, z, weight
        rec::Vec3 now;                 // the value at the time being folded
    };
    // Every item's value at `time` into its `now`: the curves' spans first,
    // then their values side by side (span_values).
    void evaluate_items(double time, Side side);
    // apply() without the rotation's last step: true when the rotation so far
    // is `rotation` (then values[rotation_name_] is stale).
    bool fold(double time, Side side, rec::Vec3* values, int32_t rotation_order, rec::Quat& rotation);

    static constexpr size_t kInline = 16;
    Item inline_[kInline];
    std::unique_ptr<Item[]> heap_;
    Item* items_ = inline_;
    size_t count_ = 0;
    size_t capacity_ = kInline;
    uint16_t rotation_name_ = 0;  // the name index blended as a rotation
    Item& add();
};

// Property `name` of `element` at `time`. Returns false (and leaves `out`)
// when the element has no such property and no layer animates one.
bool evaluate_prop(Layers layers, const rec::Element& element, std::string_view name, double time, rec::Vec3& out,
                   Side side = Side::At);

// The local transform of a node at `time`.
rec::Transform evaluate_transform(Layers layers, const rec::Node& node, double time, Side side = Side::At);

// The static transform properties of a node (what animation starts from).
scene::TransformInputs static_transform_inputs(const rec::Node& node);

// The names of a node's transform properties, in the order of
// TransformInputs' fields (translation, rotation, scale, rotation offset,
// rotation pivot, scaling offset, scaling pivot, pre- and post-rotation).
inline constexpr int kNumTransformProps = 9;
extern const std::string_view kTransformProps[kNumTransformProps];
int transform_prop_index(std::string_view name);  // -1 for other names
// Indices of kTransformProps that callers name.
enum TransformProp : int { kTranslationProp = 0, kRotationProp = 1, kScaleProp = 2, kPreRotationProp = 7, kPostRotationProp = 8 };
// TransformInputs' nine property fields as one array.
rec::Vec3* transform_values(scene::TransformInputs& in);

// Euler angles in degrees, in the given rotation order, of a unit quaternion.
rec::Vec3 quat_to_euler(rec::Quat q, int32_t order);

}  // namespace orvex::anim
