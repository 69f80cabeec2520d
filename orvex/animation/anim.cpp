// orvex.animation.anim: Anim (an animation: time span and layers), the
// animation element kinds (AnimLayer, AnimValue, AnimCurve) and the objects
// without a record layout of their own yet (BakedAnim, AnimProp).
//
// Imports only the lists, the property sets and ElementType, none of which
// imports this module, so it can be imported before anything else.
#include "frame/lazy.hpp"
#include "frame/siblings.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

PropsFactory props_factory;
ListFactories lists;

Attr anim_attrs[] = {
    attr::real("time_begin", offsetof(rec::Anim, time_begin)),
    attr::real("time_end", offsetof(rec::Anim, time_end)),
    attr::list("layers", offsetof(rec::Anim, layers), &lists.anim_layer),
};

ClassDef anim = {
    .name = "Anim",
    .doc = "An animation: the time span and the layers it combines.",
    .attrs = anim_attrs,
    .repr_field = nullptr,
};

ClassDef baked_anim = {
    .name = "BakedAnim",
    .doc = "Animation baked into key arrays.",
    .repr_field = nullptr,
};

Attr layer_attrs[] = {ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node)};

extern ClassDef anim_layer;

// AnimLayer's native factory; None for a null pointer.
PyObject* wrap_layer(const void* record) {
    return record ? new_bound(anim_layer.type, record) : Py_NewRef(Py_None);
}

const WrapTable layer_table = {wrap_layer};

ClassDef anim_layer = {
    .name = "AnimLayer",
    .doc = "Represents an animation layer in the FBX structure.",
    .attrs = layer_attrs,
    .native_table = &layer_table,
};

Attr value_attrs[] = {ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node)};

ClassDef anim_value = {
    .name = "AnimValue",
    .doc = "Represents an animation value in the FBX structure.",
    .attrs = value_attrs,
};

ClassDef anim_prop = {
    .name = "AnimProp",
    .doc = "An animated property of a layer: which element property an animation value drives.",
    .repr_field = nullptr,
};

// The curve's keys as a KeyframeList, made by that class's native factory
// (resolved at first use: orvex.animation.keyframe imports this module).
PyObject* read_keyframes(PyObject*, const char* record, const Attr&) {
    ListFactory create = keyframe_list_factory();
    const auto& keys = reinterpret_cast<const rec::AnimCurve*>(record)->keyframes;
    return create ? create(keys.data, keys.count) : nullptr;
}

Attr curve_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("keyframes", read_keyframes),
};

ClassDef anim_curve = {
    .name = "AnimCurve",
    .doc = "Represents an animation curve in the FBX structure.",
    .attrs = curve_attrs,
};

ClassDef* classes[] = {&anim, &baked_anim, &anim_layer, &anim_value, &anim_prop, &anim_curve};

int imports(PyObject*) {
    if (import_list_classes(&lists) < 0 || import_props_classes(&props_factory) < 0) return -1;
    return from_import("orvex.enums.kinds", "ElementType");
}

ModuleDef module = {
    .name = "orvex.animation.anim",
    .source = "orvex/animation/anim.cpp",
    .doc = "Animations, animation layers, values, curves and animated properties.",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(anim, orvex::animation::module)
