// orvex.animation.baked: baked animation. BakedAnim holds what baking an
// animation stack made (src/anim/bake.hpp): BakedNode per animated node,
// with its translation, rotation and scale keys as numpy structured arrays
// (copied in one call each by orvex.core.vectra's fast_baked_*_copy), and
// the other animated properties. Scene.bake_anim() bakes through this
// module's export table.
//
// Lifetime. Baked records live in an arena of their own, owned by a capsule
// that is registered with the lifetime registry as a scene's owner is:
// every BakedAnim, BakedNode and node list bound into the arena keeps it
// alive, however long the scene or the BakedAnim lives; close() frees it at
// once, after which they read as unbound. The arrays handed out are copies
// and stay valid.
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "bake.hpp"
#include "frame/lazy.hpp"
#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"
#include "orvex/animation/native_api.hpp"
#include "frame/strings.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

using BakedCopy = PyObject* (*)(size_t list_address, int);
// Both start null and are filled by read_keys on first use, then kept for the process; a failed
// import leaves the pointer null, so the next read tries the import again.
BakedCopy copy_vec3 = nullptr, copy_quat = nullptr;  // from orvex.core.vectra, at first use
// Set by imports() from entry 0 (create) of BakedNodeList's native table; the `nodes` attribute
// builds its list through it.
ListFactory baked_node_list = nullptr;

// A list of baked keys as a numpy structured array (one copy, no object per key).
template <BakedCopy* Copy, const char* Name>
PyObject* read_keys(PyObject*, const char* record, const Attr& a) {
    // Each instantiation resolves its own function by Name and caches it in *Copy. The copy gets
    // the address of the key list inside the record (record + a.offset) as an integer, plus 0.
    if (!*Copy) *Copy = reinterpret_cast<BakedCopy>(import_function("orvex.core.vectra", Name, sig::baked_copy));
    return *Copy ? (*Copy)(reinterpret_cast<size_t>(record + a.offset), 0) : nullptr;
}
// Named arrays rather than string literals, because a template argument of type const char* needs
// an object with linkage.
constexpr char kVec3Copy[] = "fast_baked_vec3_copy";
constexpr char kQuatCopy[] = "fast_baked_quat_copy";

// Builds a Custom attribute whose reader is the quaternion or the vec3 instantiation of read_keys,
// so every keys attribute shares one cached copy function per kind.
constexpr Attr keys_attr(const char* name, size_t offset, bool quat, const char* doc) {
    return {.name = name, .kind = Get::Custom, .offset = offset, .doc = doc,
            .custom = quat ? read_keys<&copy_quat, kQuatCopy> : read_keys<&copy_vec3, kVec3Copy>};
}

// ---------------------------------------------------------------------------
// BakedNode

Attr node_attrs[] = {
    attr::name(),
    attr::u32("typed_id", offsetof(rec::BakedNode, typed_id)),
    attr::u32("element_id", offsetof(rec::BakedNode, element_id)),
    keys_attr("translation_keys", offsetof(rec::BakedNode, translation_keys), false,
              "Translation keys: numpy array of dtype orvex.core.vectra.baked_vec3_dtype (time, value, flags)."),
    keys_attr("rotation_keys", offsetof(rec::BakedNode, rotation_keys), true,
              "Rotation keys as unit quaternions, each on the shortest path from the one before: numpy array "
              "of dtype orvex.core.vectra.baked_quat_dtype (time, value x y z w, flags)."),
    keys_attr("scale_keys", offsetof(rec::BakedNode, scale_keys), false,
              "Scale keys: numpy array of dtype orvex.core.vectra.baked_vec3_dtype (time, value, flags)."),
    attr::boolean("constant_translation", offsetof(rec::BakedNode, constant_translation)),
    attr::boolean("constant_rotation", offsetof(rec::BakedNode, constant_rotation)),
    attr::boolean("constant_scale", offsetof(rec::BakedNode, constant_scale)),
};

// Has no methods of its own; find_node and the node list bind records to baked_node.type.
ClassDef baked_node = {
    .name = "BakedNode",
    .doc = "The baked keys of one node.",
    .attrs = node_attrs,
};

// ---------------------------------------------------------------------------
// BakedAnim

extern ClassDef baked_anim;
// Made in body() before the module's classes can be used; read_props builds every BakedProp from
// it.
PyTypeObject* prop_type = nullptr;  // BakedProp: a struct sequence, made at initialisation

// Five fields, in the same order as the values[] array in read_props, ended by the empty entry the
// struct sequence API expects.
PyStructSequence_Field prop_fields[] = {
    {"element_name", "name of the animated element"},
    {"element_id", "its element_id (its index in the scene's element list)"},
    {"prop_name", "name of the property"},
    {"constant", "True when every key holds the same value"},
    {"keys", "numpy array of dtype orvex.core.vectra.baked_vec3_dtype; a number is in value.x"},
    {},
};

// All five fields are visible, so a BakedProp also unpacks as a 5-tuple.
PyStructSequence_Desc prop_desc = {
    "orvex.animation.baked.BakedProp",
    "The baked keys of one animated element property (other than a node's transform).",
    prop_fields,
    5,
};

// The baked properties, as a tuple of BakedProp made afresh.
PyObject* read_props(PyObject* self, const char* record, const Attr& a) {
    // The tuple has one slot per baked property; with no properties the result is an empty tuple.
    const auto& props = reinterpret_cast<const rec::BakedAnim*>(record)->props;
    PyObject* result = PyTuple_New(static_cast<Py_ssize_t>(props.count));
    // The loop stops as soon as result has been cleared by a failed item.
    for (size_t i = 0; result && i < props.count; ++i) {
        const rec::BakedProp& p = props.data[i];
        // If this fails, item is null, and the loop below releases the values that were already
        // built.
        PyObject* item = PyStructSequence_New(prop_type);
        PyObject* values[] = {
            to_py_string(p.element_name),
            PyLong_FromUnsignedLong(p.element_id),
            to_py_string(p.prop_name),
            PyBool_FromLong(p.constant),
            read_keys<&copy_vec3, kVec3Copy>(self, reinterpret_cast<const char*>(&p.keys), a),
        };
        // PyStructSequence_SET_ITEM steals each value, so after a failure the rest are released by
        // hand. For example, if values[2] is null, values 0 and 1 go away with item, and values 3
        // and 4 are XDECREF'd.
        for (size_t k = 0; k < std::size(values); ++k) {
            if (!values[k]) Py_CLEAR(item);
            if (item) PyStructSequence_SET_ITEM(item, static_cast<Py_ssize_t>(k), values[k]);
            else Py_XDECREF(values[k]);
        }
        // One failed property drops the whole tuple, so the caller sees the error rather than a
        // tuple with holes.
        if (!item) Py_CLEAR(result);
        else PyTuple_SET_ITEM(result, static_cast<Py_ssize_t>(i), item);
    }
    return result;
}

// The nodes list binds each BakedNode into the same arena; the four reals are copied from the
// record on each read.
Attr anim_attrs[] = {
    attr::list("nodes", offsetof(rec::BakedAnim, nodes), &baked_node_list),
    attr::custom("props", read_props, "The baked element properties other than node transforms: a tuple of BakedProp."),
    attr::real("time_begin", offsetof(rec::BakedAnim, time_begin)),
    attr::real("time_end", offsetof(rec::BakedAnim, time_end)),
    attr::real("sample_rate", offsetof(rec::BakedAnim, sample_rate)),
    attr::real("tolerance", offsetof(rec::BakedAnim, tolerance)),
};

// release_baked empties `baked` but keeps the Holder; destroy_owner deletes the Holder, and with
// it the baked data if close() never ran.
struct Holder {  // what the owner capsule points to
    std::unique_ptr<anim::Baked> baked;
};
// Both PyCapsule_GetPointer calls and PyCapsule_New must use this exact name, or GetPointer
// returns null.
constexpr const char* kOwnerName = "orvex.animation.baked owner";

// Runs when the capsule's last reference goes. It asks the registry to forget the capsule as an
// owner before freeing the memory. A capsule destructor cannot raise, so a missing registry is
// reported as unraisable.
void destroy_owner(PyObject* capsule) {
    auto* holder = static_cast<Holder*>(PyCapsule_GetPointer(capsule, kOwnerName));
    if (Registry* r = registry()) r->forget_owner(capsule);
    else PyErr_WriteUnraisable(capsule);
    delete holder;
}

// Null when the object is unbound, including after close().
const rec::BakedAnim* anim_record(PyObject* self) { return reinterpret_cast<const rec::BakedAnim*>(record_of(self)); }

// find_node(name): the baked node of that name, or None.
PyObject* find_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"name"};
    PyObject* name = nullptr;
    if (parse_args("find_node", args, nargs, kwnames, names, &name) < 0) return nullptr;
    // The type is checked before the binding, so a wrong argument raises TypeError even on a
    // closed BakedAnim.
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "find_node() argument 'name' must be str, not %.200s", Py_TYPE(name)->tp_name);
        return nullptr;
    }
    const rec::BakedAnim* record = anim_record(self);
    if (!record) {
        raise_unbound(baked_anim);
        add_method_traceback(baked_anim, "find_node");
        return nullptr;
    }
    // The match compares byte length first, then bytes, so names with embedded NUL characters are
    // compared exactly. The scan is linear and the first node of that name wins.
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &length);
    if (!text) return nullptr;
    for (size_t i = 0; i < record->nodes.count; ++i) {
        const rec::BakedNode* node = record->nodes.data[i];
        // memcmp is skipped for the empty name, because an empty name's data pointer may be null.
        if (node->name.length == static_cast<size_t>(length) &&
            (length == 0 || std::memcmp(node->name.data, text, node->name.length) == 0))
            return new_bound(baked_node.type, node);
    }
    Py_RETURN_NONE;
}

// Frees only the baked data. The capsule, and the Holder it points to, live on until
// destroy_owner.
void release_baked(PyObject* owner) { static_cast<Holder*>(PyCapsule_GetPointer(owner, kOwnerName))->baked.reset(); }

// close(): frees the baked data now; closing twice does nothing.
PyObject* close(PyObject* self, PyObject*) { return close_owned(self, baked_anim, release_baked); }

// ORVEX_CONTEXT_METHODS adds the with-statement methods, so leaving a with-block also frees the
// data.
PyMethodDef anim_methods[] = {
    {"find_node", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(find_node)),
     METH_FASTCALL | METH_KEYWORDS, "find_node(name): the baked node named `name`, or None."},
    {"close", close, METH_NOARGS,
     "Frees the baked data now. Objects handed out by it then raise ReferenceError\n"
     "(arrays already taken stay valid). Closing twice does nothing."},
    ORVEX_CONTEXT_METHODS("baked animation"),
};

ClassDef baked_anim = {
    .name = "BakedAnim",
    .doc = "Animation baked into key arrays.",
    .attrs = anim_attrs,
    .repr_field = nullptr,
    .methods = anim_methods,
};

// BakedNode is listed after BakedAnim; both get their types when the module initialises.
ClassDef* classes[] = {&baked_anim, &baked_node};

// ---------------------------------------------------------------------------
// Baking, for Scene.bake_anim(stack=None, sample_rate=30.0, key_reduction=True, tolerance=1e-6).

LazyClass stack_class{"orvex.animation.takeset", "AnimStack", kWeakWrapperSize};

// A finite float argument >= 0, or > 0 when `strict`.
int real_arg(PyObject* obj, const char* name, bool strict, double* out) {
    // An absent argument leaves *out at the BakeOptions default. NaN and infinities are rejected.
    // For example, sample_rate=0 fails (strict), while tolerance=0 passes.
    const double low = 0.0;
    if (!obj) return 0;
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return -1;
    if (!std::isfinite(v) || v < low || (strict && v == low)) {
        PyErr_Format(PyExc_ValueError, "bake_anim() argument '%s' must be a finite number %s 0", name,
                     strict ? ">" : ">=");
        return -1;
    }
    *out = v;
    return 0;
}

// Moves the bake into a Holder owned by a capsule, registers each of its memory blocks as an arena
// of that capsule, then binds a BakedAnim to the baked root record.
PyObject* publish(std::unique_ptr<anim::Baked> baked) {
    Registry* r = registry();
    if (!r) return nullptr;
    auto* holder = new (std::nothrow) Holder{std::move(baked)};
    if (!holder) return PyErr_NoMemory();
    // If the capsule cannot be made, the Holder is deleted here; after this point, dropping the
    // capsule runs destroy_owner, which deletes it.
    PyObject* owner = PyCapsule_New(holder, kOwnerName, destroy_owner);
    if (!owner) {
        delete holder;
        return nullptr;
    }
    // The arenas must be registered before new_bound, so the new BakedAnim is tracked as bound
    // into the capsule's memory.
    for (const scene::MemoryBlock& block : holder->baked->memory_blocks())
        if (r->add_arena(owner, block.data, block.size) < 0) {
            Py_DECREF(owner);
            return nullptr;
        }
    PyObject* result = new_bound(baked_anim.type, &holder->baked->anim());
    // Drops the local reference. If new_bound failed, this is the last one, and destroy_owner
    // frees everything.
    Py_DECREF(owner);  // now held by the BakedAnim's binding, or freed
    return result;
}

// Reached through the exported bake_anim; scene_ptr and default_anim come from the caller, and
// default_anim may be null.
PyObject* bake_anim(const void* scene_ptr, const rec::Anim* default_anim, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    static const char* const names[] = {"stack", "sample_rate", "key_reduction", "tolerance"};
    PyObject* a[4];
    if (parse_args("bake_anim", args, nargs, kwnames, names, a, 0) < 0) return nullptr;
    anim::BakeOptions options;
    if (real_arg(a[1], "sample_rate", true, &options.sample_rate) < 0 ||
        real_arg(a[3], "tolerance", false, &options.tolerance) < 0)
        return nullptr;
    if (a[2]) {
        int truth = PyObject_IsTrue(a[2]);
        if (truth < 0) return nullptr;
        options.key_reduction = truth;
    }
    const auto* scene = static_cast<const scene::Scene*>(scene_ptr);
    anim::Layers layers{};
    double begin = 0.0, end = 0.0;
    // With stack absent or None, the scene's default animation is baked. If there is none, layers
    // stay empty and the span is 0 to 0.
    if (a[0] && a[0] != Py_None) {
        PyTypeObject* type = stack_class.get();
        if (!type) return nullptr;
        if (!PyObject_TypeCheck(a[0], type)) {
            PyErr_Format(PyExc_TypeError, "bake_anim() argument 'stack' must be AnimStack or None, not %.200s",
                         Py_TYPE(a[0])->tp_name);
            return nullptr;
        }
        const auto* stack = reinterpret_cast<const rec::AnimStack*>(record_of(a[0]));
        if (!stack) {
            PyErr_SetString(PyExc_ReferenceError, "AnimStack object is not bound to a scene record");
            return nullptr;
        }
        // A stack bound to another scene's records is refused, because its layers would be baked
        // against this scene's nodes.
        if (stack->element.scene != scene_ptr) {
            PyErr_SetString(PyExc_ValueError, "bake_anim(): the stack belongs to another scene");
            return nullptr;
        }
        layers = anim::layers_of(*stack);
        begin = stack->time_begin, end = stack->time_end;
    } else if (default_anim) {
        layers = anim::layers_of(*default_anim);
        begin = default_anim->time_begin, end = default_anim->time_end;
    }
    std::unique_ptr<anim::Baked> baked;
    // C++ exceptions must not cross into the Python C API: allocation failure becomes MemoryError,
    // and any other std::exception becomes ValueError with its message.
    try {
        baked = anim::bake(layers, {scene->nodes.data, scene->nodes.count}, begin, end, options);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return nullptr;
    }
    return publish(std::move(baked));
}

// Only the node list factory is resolved here; the vectra copy functions and AnimStack are
// resolved at first use.
int imports(PyObject*) {
    const void* table = nullptr;
    if (import_class({"orvex.generated.lists", "BakedNodeList", sizeof(ListObject), nullptr, &table}) < 0) return -1;
    baked_node_list = static_cast<const ListTable*>(table)->create;
    return 0;
}

// prop_type is made first, because read_props depends on it.
int body(PyObject* m) {
    prop_type = PyStructSequence_NewType(&prop_desc);
    if (!prop_type) return -1;
    // The bits of a baked key's `flags`.
    if (PyModule_AddIntConstant(m, "STEP_BEGIN", rec::BAKED_STEP_BEGIN) < 0 ||
        PyModule_AddIntConstant(m, "STEP_END", rec::BAKED_STEP_END) < 0 ||
        PyModule_AddIntConstant(m, "KEYFRAME", rec::BAKED_KEYFRAME) < 0)
        return -1;
    // Assigning to api::BakeCall makes the compiler check bake_anim's signature before it is
    // erased to void* for export.
    api::BakeCall call = bake_anim;
    return export_function("bake_anim", api::kBakeCall, reinterpret_cast<void*>(call));
}

ModuleDef module = {
    .name = "orvex.animation.baked",
    .source = "orvex/animation/baked.cpp",
    .doc = "Baked animation: BakedAnim and BakedNode.",
    .classes = classes,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(baked, orvex::animation::module)
