// orvex.animation.takeset: AnimStack, a named time span with its layers and
// its combined animation, and the values of that animation at any time
// (evaluate_transform, evaluate_prop; the Scene's shortcuts of the same
// names call them through this module's export table).
#include <cstring>
#include <string_view>

#include "evaluate.hpp"
#include "frame/lazy.hpp"
#include "frame/siblings.hpp"
#include "orvex/animation/native_api.hpp"
#include "orvex/generated/kinds.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

PropsFactory props_factory = nullptr;
ListFactories lists;
WrapFunction wrap_anim = nullptr;  // from orvex.generated.wrappers; gives None for a null anim

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::list("layers", offsetof(rec::AnimStack, layers), &lists.anim_layer),
    attr::real("time_begin", offsetof(rec::AnimStack, time_begin)),
    attr::real("time_end", offsetof(rec::AnimStack, time_end)),
    attr::wrap("anim", offsetof(rec::AnimStack, anim), &wrap_anim),
};

// ---------------------------------------------------------------------------
// Evaluation. The classes it takes and returns are resolved at first use, so
// that initialising the module imports what it always did.

LazyClass node_class{"orvex.generated.elements", "Node", kWrapperSize};
LazyClass vector_class[5] = {
    {}, {},
    {"orvex.core.vectra", "Vec2Property", kVectorSize(2)},
    {"orvex.core.vectra", "Vec3Property", kVectorSize(3)},
    {"orvex.core.vectra", "Vec4Property", kVectorSize(4)},
};
LazyClass quat_class{"orvex.core.vectra", "QuatProperty", kVectorSize(4)};
std::array<LazyClass, generated::kNumKinds> kind_class = generated::item_classes();
PyTypeObject* sample_type = nullptr;  // TransformSample

// A vector value holding `values`: made as the class's __new__ makes one
// (every component 0.0), then filled in.
PyObject* new_vector(LazyClass& cls, const double* values, size_t n) {
    PyTypeObject* type = cls.get();
    PyObject* obj = type ? type->tp_alloc(type, 0) : nullptr;
    if (obj) std::memcpy(reinterpret_cast<char*>(obj) + sizeof(PyObject), values, n * sizeof(double));
    return obj;
}

// A TransformSample of the three values: an instance of the named tuple
// class, allocated as tuple.__new__ allocates one and filled in.
PyObject* new_sample(const rec::Transform& t) {
    PyObject* parts[3] = {
        new_vector(vector_class[3], &t.translation.x, 3),
        new_vector(quat_class, &t.rotation.x, 4),
        new_vector(vector_class[3], &t.scale.x, 3),
    };
    PyObject* sample = parts[0] && parts[1] && parts[2] ? sample_type->tp_alloc(sample_type, 3) : nullptr;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        if (sample) PyTuple_SET_ITEM(sample, i, parts[i]);
        else Py_XDECREF(parts[i]);
    }
    return sample;
}

// The record a wrapper argument is bound to, after checking its class;
// null with TypeError or ReferenceError set.
const void* bound_record(PyObject* obj, PyTypeObject* type, const char* fname, const char* arg,
                         const char* expected) {
    if (!type || !PyObject_TypeCheck(obj, type)) {
        if (type) PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", fname, arg, expected,
                               Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    const void* record = record_of(obj);
    if (!record) {
        const char* dot = std::strrchr(type->tp_name, '.');
        PyErr_Format(PyExc_ReferenceError, "%s object is not bound to a scene record", dot ? dot + 1 : type->tp_name);
    }
    return record;
}

// The element record of any element wrapper (Element, Node, Camera, AnimStack ...).
const rec::Element* element_arg(PyObject* obj, const char* fname) {
    for (size_t row = 0; row < generated::kNumKinds; ++row) {
        if (generated::kKinds[row].element_type < 0) continue;
        PyTypeObject* type = kind_class[row].get();
        if (!type) return nullptr;
        if (PyObject_TypeCheck(obj, type))
            return static_cast<const rec::Element*>(bound_record(obj, type, fname, "element", ""));
    }
    PyErr_Format(PyExc_TypeError, "%s() argument 'element' must be a scene element, not %.200s", fname,
                 Py_TYPE(obj)->tp_name);
    return nullptr;
}

int time_arg(PyObject* obj, double* out) {
    *out = PyFloat_AsDouble(obj);
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

int same_scene(const rec::Element* element, const void* scene, const char* fname, const char* what) {
    if (element->scene == scene) return 0;
    PyErr_Format(PyExc_ValueError, "%s(): the %s belongs to another scene", fname, what);
    return -1;
}

PyObject* transform_at(anim::Layers layers, const void* scene, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    static const char* const names[] = {"node", "time"};
    PyObject* a[2];
    if (parse_args("evaluate_transform", args, nargs, kwnames, names, a) < 0) return nullptr;
    auto node = static_cast<const rec::Node*>(bound_record(a[0], node_class.get(), "evaluate_transform", "node", "Node"));
    double time;
    if (!node || time_arg(a[1], &time) < 0 || same_scene(&node->element, scene, "evaluate_transform", "node") < 0)
        return nullptr;
    return new_sample(anim::evaluate_transform(layers, *node, time));
}

// The number of components to return for an evaluated property: those of
// its value (1 for a number), or for a property only animation gives, 3
// when a layer animates a second or third component, else 1.
size_t components_of(anim::Layers layers, const rec::Element& element, std::string_view name) {
    if (element.type == rec::ET_NODE && anim::transform_prop_index(name) >= 0) return 3;
    if (const rec::Prop* p = anim::find_prop(element.props, name)) {
        if (p->flags & scene::PROP_FLAG_VALUE_VEC4) return 4;
        if (p->flags & scene::PROP_FLAG_VALUE_VEC3) return 3;
        if (p->flags & scene::PROP_FLAG_VALUE_VEC2) return 2;
        return 1;
    }
    for (size_t i = 0; i < layers.count; ++i)
        for (const rec::AnimProp& p : layers.data[i] ? anim::anim_props_of(*layers.data[i], &element)
                                                     : std::span<const rec::AnimProp>())
            if (std::string_view(p.prop_name.data, p.prop_name.length) == name && p.anim_value &&
                (p.anim_value->curves[1] || p.anim_value->curves[2]))
                return 3;
    return 1;
}

PyObject* prop_at(anim::Layers layers, const void* scene, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
    static const char* const names[] = {"element", "name", "time"};
    PyObject* a[3];
    if (parse_args("evaluate_prop", args, nargs, kwnames, names, a) < 0) return nullptr;
    const rec::Element* element = element_arg(a[0], "evaluate_prop");
    if (!element) return nullptr;
    if (!PyUnicode_Check(a[1])) {
        PyErr_Format(PyExc_TypeError, "evaluate_prop() argument 'name' must be str, not %.200s", Py_TYPE(a[1])->tp_name);
        return nullptr;
    }
    Py_ssize_t length;
    const char* text = PyUnicode_AsUTF8AndSize(a[1], &length);
    double time;
    if (!text || time_arg(a[2], &time) < 0 || same_scene(element, scene, "evaluate_prop", "element") < 0)
        return nullptr;
    std::string_view name(text, static_cast<size_t>(length));
    rec::Vec3 value;
    if (!anim::evaluate_prop(layers, *element, name, time, value)) {
        PyErr_SetObject(PyExc_KeyError, a[1]);
        return nullptr;
    }
    size_t n = components_of(layers, *element, name);
    if (n == 1) return PyFloat_FromDouble(value.x);
    double values[4] = {value.x, value.y, value.z, 0.0};
    if (n == 4) values[3] = anim::find_prop(element->props, name)->value_real[3];  // not animated
    return new_vector(vector_class[n], values, n);
}

// Methods of AnimStack over its own layers.

extern ClassDef anim_stack;

template <PyObject* (*Call)(anim::Layers, const void*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* stack_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const char* name) {
    const auto* stack = reinterpret_cast<const rec::AnimStack*>(record_of(self));
    PyObject* result = stack ? Call(anim::layers_of(*stack), stack->element.scene, args, nargs, kwnames)
                             : raise_unbound(anim_stack);
    if (!result) add_method_traceback(anim_stack, name);
    return result;
}

PyObject* evaluate_transform(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return stack_method<transform_at>(self, args, nargs, kwnames, "evaluate_transform");
}

PyObject* evaluate_prop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return stack_method<prop_at>(self, args, nargs, kwnames, "evaluate_prop");
}

PyMethodDef methods[] = {
    {"evaluate_transform", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_transform)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_transform(node, time) -> TransformSample\n\n"
     "The node's local transform at `time` (seconds) under this stack's animation:\n"
     "(translation, rotation, scale) as Vec3Property, QuatProperty, Vec3Property."},
    {"evaluate_prop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(evaluate_prop)),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate_prop(element, name, time) -> float or vector value\n\n"
     "The element's property `name` at `time` (seconds) under this stack's animation\n"
     "(the property's own value where nothing animates it). KeyError if the element has\n"
     "no such property and nothing animates one."},
};

ClassDef anim_stack = {
    .name = "AnimStack",
    .doc = "Represents an animation stack in the FBX structure.",
    .attrs = attrs,
    .weakref = true,
    .methods = methods,
};

ClassDef* classes[] = {&anim_stack};

// The Scene's shortcuts: the scene's default animation.
template <PyObject* (*Call)(anim::Layers, const void*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* scene_call(const rec::Anim* anim, const void* scene, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    return Call(anim ? anim::layers_of(*anim) : anim::Layers{}, scene, args, nargs, kwnames);
}

int imports(PyObject*) {
    if (import_list_classes(&lists) < 0) return -1;
    if (import_wrapper_classes("AnimStack", true, &props_factory) < 0) return -1;
    if (import_builtin_type() < 0) return -1;
    wrap_anim = reinterpret_cast<WrapFunction>(import_function("orvex.generated.wrappers", "wrap_anim", sig::wrap_anim));
    return wrap_anim ? 0 : -1;
}

// TransformSample: a named tuple (translation, rotation, scale).
int make_sample_type(PyObject* m) {
    PyObject* collections = PyImport_ImportModule("collections");
    PyObject* namedtuple = collections ? PyObject_GetAttrString(collections, "namedtuple") : nullptr;
    Py_XDECREF(collections);
    PyObject* args = Py_BuildValue("(s(sss))", "TransformSample", "translation", "rotation", "scale");
    PyObject* kwargs = Py_BuildValue("{ss}", "module", "orvex.animation.takeset");
    PyObject* type = namedtuple && args && kwargs ? PyObject_Call(namedtuple, args, kwargs) : nullptr;
    Py_XDECREF(namedtuple);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    if (!type) return -1;
    PyObject* doc = PyUnicode_FromString(
        "A node's local transform at one time: translation (Vec3Property), rotation (QuatProperty, a unit "
        "quaternion x, y, z, w) and scale (Vec3Property).");
    int rc = doc && PyType_Check(type) ? PyObject_SetAttrString(type, "__doc__", doc) : -1;
    Py_XDECREF(doc);
    if (rc < 0 || PyModule_AddObjectRef(m, "TransformSample", type) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "namedtuple() did not make a class");
        Py_DECREF(type);
        return -1;
    }
    sample_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
    return 0;
}

int body(PyObject* m) {
    if (make_sample_type(m) < 0) return -1;
    api::EvaluateCall transform = scene_call<transform_at>, prop = scene_call<prop_at>;
    if (export_function("evaluate_transform", api::kEvaluateCall, reinterpret_cast<void*>(transform)) < 0) return -1;
    return export_function("evaluate_prop", api::kEvaluateCall, reinterpret_cast<void*>(prop));
}

ModuleDef module = {
    .name = "orvex.animation.takeset",
    .source = "orvex/animation/takeset.cpp",
    .classes = classes,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(takeset, orvex::animation::module)
