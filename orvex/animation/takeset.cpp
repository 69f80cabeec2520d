// orvex.animation.takeset: AnimStack, a named time span with its layers and
// its combined animation, and the values of that animation at any time
// (evaluate_transform, evaluate_prop; the Scene's shortcuts of the same
// names call them through this module's export table), and every node's
// world matrix at many times (world_matrices; the Scene's world_matrices
// comes here too).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <string_view>
#include <vector>

#include "evaluate.hpp"
#include "frame/lazy.hpp"
#include "frame/arrays.hpp"
#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"
#include "orvex/animation/native_api.hpp"
#include "orvex/generated/kinds.hpp"
#include "world_eval.hpp"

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

// Nodes evaluated lately keep their resolved animation: which curves drive
// which property in which layer, and where each curve's keys were last
// found. Evaluating one again (the usual loop over times) then costs only
// the evaluation. An entry holds no reference to its scene: it is used while
// the memory it was resolved in keeps the registration it had (closing or
// dropping a scene ends its registrations; see Registry::arena_serial).
class AnimationCache {
public:
    // The animation of `node` under `layers`, or null when it cannot be kept
    // (then the caller resolves one of its own).
    anim::ElementAnimation* find(anim::Layers layers, const rec::Node& node) {
        Registry* r = registry();
        uint64_t serial = r ? r->arena_serial(&node) : 0;
        if (!serial) {
            PyErr_Clear();
            return nullptr;
        }
        for (Entry& e : entries_)
            if (e.node == &node && e.layers == layers.data && e.layer_count == layers.count && e.serial == serial)
                return e.animation.get();
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % kEntries;
        e.node = nullptr;
        try {
            e.animation = std::make_unique<anim::ElementAnimation>(layers, node.element, anim::kTransformProps);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        e.animation->prepare_for_reuse();
        e.layers = layers.data;
        e.layer_count = layers.count;
        e.node = &node;
        e.serial = serial;
        return e.animation.get();
    }

private:
    struct Entry {
        const rec::AnimLayer* const* layers = nullptr;
        size_t layer_count = 0;
        const rec::Node* node = nullptr;
        uint64_t serial = 0;
        std::unique_ptr<anim::ElementAnimation> animation;
    };
    static constexpr size_t kEntries = 16;
    Entry entries_[kEntries];
    size_t next_ = 0;
};

AnimationCache animation_cache;

PyObject* transform_at(anim::Layers layers, const void* scene, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    static const char* const names[] = {"node", "time"};
    PyObject* a[2];
    if (parse_args("evaluate_transform", args, nargs, kwnames, names, a) < 0) return nullptr;
    auto node = static_cast<const rec::Node*>(bound_record(a[0], node_class.get(), "evaluate_transform", "node", "Node"));
    double time;
    if (!node || time_arg(a[1], &time) < 0 || same_scene(&node->element, scene, "evaluate_transform", "node") < 0)
        return nullptr;
    if (anim::ElementAnimation* animation = animation_cache.find(layers, *node))
        return new_sample(animation->transform_at(time, anim::Side::At, anim::static_transform_inputs(*node)));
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

extern ClassDef anim_stack;

// World matrices: (T, N, 4, 4) float64, column vectors, scene.nodes order.

// The matrices of every node at each of `times` (seconds, finite) under
// `layers`, in any order of times.
PyObject* world_at(const scene::Scene& scene, anim::Layers layers, const double* times, size_t count, bool one) {
    const size_t n = scene.nodes.count;
    Py_ssize_t dims[4] = {static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(n), 4, 4};
    std::span<const Py_ssize_t> shape = one ? std::span<const Py_ssize_t>(dims + 1, 3) : std::span<const Py_ssize_t>(dims, 4);
    void* data = nullptr;
    PyObject* array = new_array(Item::F64, shape, &data);
    if (!array) return nullptr;
    try {
        anim::world_matrices(scene, layers, times, count, static_cast<scene::Mat4*>(data));
    } catch (const std::bad_alloc&) {
        Py_DECREF(array);
        return PyErr_NoMemory();
    }
    return finish_array(array);
}

// A loaded scene's own record of a stack or anim; null (with ValueError) for records made by hand.
const scene::Scene* loaded_scene(const void* scene, const char* fname) {
    if (!scene) PyErr_Format(PyExc_ValueError, "%s(): the stack is not part of a loaded scene", fname);
    return static_cast<const scene::Scene*>(scene);
}

int check_times(const double* times, size_t count, const char* fname) {
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(times[i])) {
            PyErr_Format(PyExc_ValueError, "%s(): times must be finite (got %s at index %zu)", fname,
                         std::isnan(times[i]) ? "nan" : times[i] > 0 ? "inf" : "-inf", i);
            return -1;
        }
    return 0;
}

PyObject* stack_world(const rec::AnimStack& stack, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"times"};
    PyObject* arg = nullptr;
    if (parse_args("world_matrices", args, nargs, kwnames, names, &arg) < 0) return nullptr;
    const scene::Scene* scene = loaded_scene(stack.element.scene, "world_matrices");
    if (!scene) return nullptr;
    const double* values = nullptr;
    Py_ssize_t count = 0;
    PyObject* times = float64_vector(arg, "world_matrices", "times", &values, &count);
    if (!times) return nullptr;
    PyObject* result = nullptr;
    if (check_times(values, static_cast<size_t>(count), "world_matrices") == 0)
        result = world_at(*scene, anim::layers_of(stack), values, static_cast<size_t>(count), false);
    Py_DECREF(times);
    return result;
}

// Scene.world_matrices(stack=None, time=None): at rest without either, else
// at `time` under `stack` (the scene's default animation when None).
PyObject* scene_world(const void* scene_ptr, const rec::Anim* anim, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    static const char* const names[] = {"stack", "time"};
    PyObject* a[2] = {nullptr, nullptr};
    if (parse_args("world_matrices", args, nargs, kwnames, names, a, 0) < 0) return nullptr;
    const auto* scene = static_cast<const scene::Scene*>(scene_ptr);
    PyObject* stack_obj = a[0] == Py_None ? nullptr : a[0];
    PyObject* time_obj = a[1] == Py_None ? nullptr : a[1];
    if (!stack_obj && !time_obj) {
        const size_t n = scene->nodes.count;
        Py_ssize_t shape[3] = {static_cast<Py_ssize_t>(n), 4, 4};
        void* data = nullptr;
        PyObject* array = new_array(Item::F64, shape, &data);
        if (!array) return nullptr;
        auto* out = static_cast<scene::Mat4*>(data);
        for (size_t i = 0; i < n; ++i)
            out[i] = scene->node_info_made ? scene::node_info(*scene->nodes.data[i]).node_to_world : scene::Mat4::identity();
        return finish_array(array);
    }
    if (!time_obj) {
        PyErr_SetString(PyExc_TypeError, "world_matrices() needs a time when a stack is given");
        return nullptr;
    }
    double time;
    if (time_arg(time_obj, &time) < 0 || check_times(&time, 1, "world_matrices") < 0) return nullptr;
    anim::Layers layers = anim ? anim::layers_of(*anim) : anim::Layers{};
    if (stack_obj) {
        auto stack = static_cast<const rec::AnimStack*>(
            bound_record(stack_obj, anim_stack.type, "world_matrices", "stack", "AnimStack or None"));
        if (!stack || same_scene(&stack->element, scene, "world_matrices", "stack") < 0) return nullptr;
        layers = anim::layers_of(*stack);
    }
    return world_at(*scene, layers, &time, 1, true);
}

// Methods of AnimStack over its own layers.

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

PyObject* world_matrices(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto* stack = reinterpret_cast<const rec::AnimStack*>(record_of(self));
    PyObject* result = stack ? stack_world(*stack, args, nargs, kwnames) : raise_unbound(anim_stack);
    if (!result) add_method_traceback(anim_stack, "world_matrices");
    return result;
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
    {"world_matrices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(world_matrices)),
     METH_FASTCALL | METH_KEYWORDS,
     "world_matrices(times) -> numpy.ndarray\n\n"
     "Every node's node-to-world matrix at each of `times` (seconds, any sequence of numbers)\n"
     "under this stack's animation: a read-only float64 array of shape (T, N, 4, 4), nodes in\n"
     "scene.nodes order, matrices acting on column vectors (translation in the last column)."},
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
    api::WorldCall world = scene_world;
    if (export_function("world_matrices", api::kWorldCall, reinterpret_cast<void*>(world)) < 0) return -1;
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
