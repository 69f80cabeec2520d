// orvex.animation.anim: Anim (an animation: time span and layers), the
// animation element kinds (AnimLayer, AnimValue, AnimCurve), AnimProp (one
// animated property of a layer), and BakedAnim, a plain wrapper that reads
// nothing yet.
//
// Imports only the lists, the property sets and ElementType, none of which
// imports this module, so it can be imported before anything else.
#include <algorithm>

#include "curve.hpp"
#include "src/fbx/parallel.hpp"
#include "frame/arrays.hpp"
#include "frame/lazy.hpp"
#include "frame/siblings.hpp"
#include "orvex/generated/kinds.hpp"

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

ListFactory anim_prop_list = nullptr;

Attr layer_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::list("anim_props", offsetof(rec::AnimLayer, anim_props), &anim_prop_list),
};

extern ClassDef anim_layer;
extern ClassDef anim_value;
extern ClassDef anim_curve;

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

// The value's curves, one per component (x, y, z), None where a component
// is not animated.
PyObject* curves_of(const rec::AnimValue* value) {
    PyObject* result = PyTuple_New(3);
    for (int i = 0; result && i < 3; ++i) {
        const rec::AnimCurve* curve = value->curves[i];
        PyObject* item = curve ? new_bound(anim_curve.type, curve) : Py_NewRef(Py_None);
        if (!item) Py_CLEAR(result);
        else PyTuple_SET_ITEM(result, i, item);
    }
    return result;
}

PyObject* read_value_curves(PyObject*, const char* record, const Attr&) {
    return curves_of(reinterpret_cast<const rec::AnimValue*>(record));
}

Attr value_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("curves", read_value_curves, "The curves of the components (x, y, z); None where not animated."),
};

ClassDef anim_value = {
    .name = "AnimValue",
    .doc = "Represents an animation value in the FBX structure.",
    .attrs = value_attrs,
};

// AnimProp: which element property an animation value drives.

std::array<LazyClass, generated::kNumKinds> kind_class = generated::item_classes();

const rec::AnimProp& prop_of(const char* record) { return *reinterpret_cast<const rec::AnimProp*>(record); }

// The animated element in the class of its kind.
PyObject* read_prop_element(PyObject*, const char* record, const Attr&) {
    const rec::Element* element = prop_of(record).element;
    if (!element) return Py_NewRef(Py_None);
    return new_bound_or_none(kind_class[generated::row_of_type(element->type)], element);
}

PyObject* wrap_value(const void* record) { return new_bound(anim_value.type, record); }
WrapFunction value_wrap = wrap_value;

PyObject* read_prop_curves(PyObject*, const char* record, const Attr&) {
    const rec::AnimValue* value = prop_of(record).anim_value;
    return value ? curves_of(value) : PyTuple_Pack(3, Py_None, Py_None, Py_None);
}

Attr prop_attrs[] = {
    attr::custom("element", read_prop_element, "The animated element, in the class of its kind."),
    attr::string("prop_name", offsetof(rec::AnimProp, prop_name)),
    attr::wrap_or_none("anim_value", offsetof(rec::AnimProp, anim_value), &value_wrap),
    attr::custom("curves", read_prop_curves, "The curves of the components (x, y, z); None where not animated."),
};

ClassDef anim_prop = {
    .name = "AnimProp",
    .doc = "An animated property of a layer: which element property an animation value drives.",
    .attrs = prop_attrs,
    .repr_field = "prop_name",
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

// evaluate(time): the curve's value at `time` (src/anim/curve.hpp).
PyObject* evaluate_curve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"time"};
    PyObject* arg = nullptr;
    if (parse_args("evaluate", args, nargs, kwnames, names, &arg) < 0) return nullptr;
    double time = PyFloat_AsDouble(arg);
    if (time == -1.0 && PyErr_Occurred()) return nullptr;
    const auto* curve = reinterpret_cast<const rec::AnimCurve*>(record_of(self));
    if (!curve) {
        raise_unbound(anim_curve);
        add_method_traceback(anim_curve, "evaluate");
        return nullptr;
    }
    if (!anim::has_keys(curve)) return PyFloat_FromDouble(0.0);
    return PyFloat_FromDouble(anim::evaluate_curve(anim::curve_record(*curve), time));
}

// The curve record behind `self`, or null with the unbound error and the
// method's traceback entry.
const rec::AnimCurve* curve_of(PyObject* self, const char* method) {
    const auto* curve = reinterpret_cast<const rec::AnimCurve*>(record_of(self));
    if (!curve) {
        raise_unbound(anim_curve);
        add_method_traceback(anim_curve, method);
    }
    return curve;
}

// keyframes_array(): every key in one structured array, a read-only view of
// the key records themselves (so the values are the per-key reads, bit for
// bit, and no key is copied).
PyObject* keyframes_array(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    if (no_args("keyframes_array", nargs, kwnames) < 0) return nullptr;
    const rec::AnimCurve* curve = curve_of(self, "keyframes_array");
    if (!curve) return nullptr;
    static PyObject* dtype = nullptr;  // kept for the process
    if (!dtype) {
        static const Field fields[] = {
            {"time", "<f8", offsetof(rec::Keyframe, time)},
            {"value", "<f8", offsetof(rec::Keyframe, value)},
            {"interpolation", "<i4", offsetof(rec::Keyframe, interpolation)},
            {"left_dx", "<f4", offsetof(rec::Keyframe, left_dx)},
            {"left_dy", "<f4", offsetof(rec::Keyframe, left_dy)},
            {"right_dx", "<f4", offsetof(rec::Keyframe, right_dx)},
            {"right_dy", "<f4", offsetof(rec::Keyframe, right_dy)},
        };
        if (!(dtype = record_dtype(fields, sizeof(rec::Keyframe)))) return nullptr;
    }
    const auto& keys = curve->keyframes;
    return view_records(curve, dtype, keys.data, keys.data ? static_cast<Py_ssize_t>(keys.count) : 0);
}

// evaluate_many(times): evaluate() at each time of a one-dimensional array,
// in one native loop, agreeing with evaluate() bit for bit whatever the
// order of the times. On keys out of order each time searches afresh,
// exactly as evaluate() does.
PyObject* evaluate_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"times"};
    PyObject* arg = nullptr;
    if (parse_args("evaluate_many", args, nargs, kwnames, names, &arg) < 0) return nullptr;
    const rec::AnimCurve* curve = curve_of(self, "evaluate_many");
    if (!curve) return nullptr;
    const double* in = nullptr;
    Py_ssize_t n = 0;
    PyObject* times = float64_vector(arg, "evaluate_many", "times", &in, &n);
    if (!times) return nullptr;
    void* data = nullptr;
    PyObject* result = new_array(Item::F64, 1, &n, &data);
    if (result) {
        auto* out = static_cast<double*>(data);
        const auto& record = anim::curve_record(*curve);
        if (!anim::has_keys(curve)) {
            std::fill(out, out + n, 0.0);
        } else {
            // Every time's value depends on that time alone, so long arrays
            // split into runs over the cores.
            const bool in_order = anim::keys_in_order(*curve);
            const size_t count = static_cast<size_t>(n);
            fbx::run_ranges(count, fbx::parts_for(count, 50'000), [&](size_t, size_t begin, size_t end) {
                if (in_order) {
                    anim::evaluate_sorted(record, in + begin, out + begin, end - begin);
                } else {
                    for (size_t i = begin; i < end; ++i) out[i] = anim::evaluate_curve(record, in[i]);
                }
            });
        }
    }
    Py_DECREF(times);
    return result;
}

PyMethodDef curve_methods[] = {
    {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_curve)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate(time) -> float\n\n"
     "The curve's value at `time` (seconds): between keys as the earlier key's interpolation\n"
     "says, outside them as the curve's extrapolation says; 0.0 for a curve without keys."},
    {"evaluate_many", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_many)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_many(times) -> numpy.ndarray\n\n"
     "evaluate() at each of `times` (a one-dimensional array or sequence of seconds), as a new\n"
     "float64 array of the same length, in one native loop."},
    {"keyframes_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyframes_array)),
     METH_FASTCALL | METH_KEYWORDS,
     "keyframes_array() -> numpy.ndarray\n\n"
     "Every key of the curve in one structured array with the fields time, value, interpolation\n"
     "(the Interpolation value as an int), left_dx, left_dy, right_dx, right_dy (float32, as stored)."},
};

ClassDef anim_curve = {
    .name = "AnimCurve",
    .doc = "Represents an animation curve in the FBX structure.",
    .attrs = curve_attrs,
    .methods = curve_methods,
};

ClassDef* classes[] = {&anim, &baked_anim, &anim_layer, &anim_value, &anim_prop, &anim_curve};

int imports(PyObject*) {
    if (import_list_classes(&lists) < 0 || import_props_classes(&props_factory) < 0) return -1;
    const void* table = nullptr;
    if (import_class({"orvex.generated.lists", "AnimPropList", sizeof(ListObject), nullptr, &table}) < 0) return -1;
    anim_prop_list = static_cast<const ListTable*>(table)->create;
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
