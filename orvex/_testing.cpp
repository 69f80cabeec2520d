// orvex._testing: binds wrappers to records that tests lay out byte by byte.
//
// Private: binding an arbitrary address is not something users may do. The
// helpers only accept memory inside a buffer object the caller passes, and
// register that buffer as the arena that keeps the records alive.
#include <cstring>
#include <string>

#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"

namespace orvex::testing {
namespace {

using namespace frame;

// Forgets a test buffer's arena when the buffer dies; `self` is its address.
PyObject* forget(PyObject* self, PyObject*) {
    if (Registry* r = registry()) r->forget_owner(PyLong_AsVoidPtr(self));
    PyObject* owners = PyObject_GetAttrString(module(), "_owners");
    if (owners && PyDict_DelItem(owners, self) < 0) PyErr_Clear();
    Py_XDECREF(owners);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef forget_def = {"forget", forget, METH_O, nullptr};

// Registers `owner`'s memory as an arena that lives as long as `owner`.
int register_owner(PyObject* owner, char* base, Py_ssize_t len) {
    Registry* r = registry();
    if (!r) return -1;
    if (r->owner_of(base) == owner) return 0;
    PyObject* key = PyLong_FromVoidPtr(owner);
    PyObject* callback = key ? PyCFunction_New(&forget_def, key) : nullptr;
    PyObject* ref = callback ? PyWeakref_NewRef(owner, callback) : nullptr;
    PyObject* owners = ref ? PyObject_GetAttrString(module(), "_owners") : nullptr;
    int rc = owners ? PyDict_SetItem(owners, key, ref) : -1;
    if (rc == 0) rc = r->add_arena(owner, base, static_cast<size_t>(len));
    Py_XDECREF(key);
    Py_XDECREF(callback);
    Py_XDECREF(ref);
    Py_XDECREF(owners);
    return rc;
}

// Address of `offset` inside the writable buffer `owner`, checking that
// `size` bytes fit; registers the buffer as an arena owned by `owner`.
char* locate(PyObject* owner, PyObject* offset_obj, Py_ssize_t size) {
    Py_ssize_t offset = PyLong_AsSsize_t(offset_obj);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(owner, &view, PyBUF_WRITABLE) < 0) return nullptr;
    char* base = static_cast<char*>(view.buf);
    Py_ssize_t len = view.len;
    PyBuffer_Release(&view);
    if (offset < 0 || size < 0 || offset > len || size > len - offset) {
        PyErr_SetString(PyExc_ValueError, "record does not fit in the buffer");
        return nullptr;
    }
    if (register_owner(owner, base, len) < 0) return nullptr;
    return base + offset;
}

// An instance of an orvex wrapper class or of a Python subclass of one.
bool is_record_wrapper(PyObject* obj) {
    for (PyTypeObject* t = Py_TYPE(obj); t; t = t->tp_base) {
        PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
        const char* name = mod && PyUnicode_Check(mod) ? PyUnicode_AsUTF8(mod) : nullptr;
        bool ok = name && std::strncmp(name, "orvex.", 6) == 0 &&
                  t->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(Wrapper)) && !(t->tp_flags & Py_TPFLAGS_HAVE_GC);
        Py_XDECREF(mod);
        PyErr_Clear();
        if (ok) return true;
    }
    return false;
}

// bind(wrapper, buffer, offset): binds an unbound orvex wrapper to the record at buffer[offset:].
PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"wrapper", "buffer", "offset"};
    PyObject* a[3];
    if (parse_args("bind", args, nargs, kwnames, names, a) < 0) return nullptr;
    if (!is_record_wrapper(a[0])) {
        PyErr_SetString(PyExc_TypeError, "bind() needs an instance of an orvex wrapper class");
        return nullptr;
    }
    if (record_of(a[0])) {
        PyErr_SetString(PyExc_ValueError, "wrapper is already bound");
        return nullptr;
    }
    char* record = locate(a[1], a[2], 1);
    if (!record || frame::bind(a[0], record) < 0) return nullptr;
    return Py_NewRef(a[0]);
}

// address(buffer, offset): the address of buffer[offset], registering the buffer as an arena.
PyObject* address(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"buffer", "offset"};
    PyObject* a[2];
    if (parse_args("address", args, nargs, kwnames, names, a) < 0) return nullptr;
    char* p = locate(a[0], a[1], 0);
    return p ? PyLong_FromVoidPtr(p) : nullptr;
}

// close(owner): what closing a scene does to every object bound into it.
PyObject* close(PyObject*, PyObject* owner) {
    Registry* r = registry();
    if (!r) return nullptr;
    r->close_arena(owner);
    Py_RETURN_NONE;
}

// tracked(owner): how many objects are bound into the owner's memory.
PyObject* tracked(PyObject*, PyObject* owner) {
    Registry* r = registry();
    return r ? PyLong_FromSize_t(r->tracked_count(owner)) : nullptr;
}

// check_class(module, name, size, table): runs the class import check as a
// module's initialisation does; returns the class.
PyObject* check_class(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"module", "name", "size", "table"};
    PyObject* a[4];
    if (parse_args("check_class", args, nargs, kwnames, names, a) < 0) return nullptr;
    const char* module = PyUnicode_AsUTF8(a[0]);
    const char* name = module ? PyUnicode_AsUTF8(a[1]) : nullptr;
    Py_ssize_t size = name ? PyLong_AsSsize_t(a[2]) : -1;
    int want_table = PyObject_IsTrue(a[3]);
    if (!name || (size == -1 && PyErr_Occurred()) || want_table < 0) return nullptr;
    PyTypeObject* type = nullptr;
    const void* table = nullptr;
    if (import_class({module, name, size, &type, want_table ? &table : nullptr}) < 0) return nullptr;
    return reinterpret_cast<PyObject*>(type);  // import_class handed us its reference
}

// check_function(module, name, signature): runs the native function import.
PyObject* check_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"module", "name", "signature"};
    PyObject* a[3];
    if (parse_args("check_function", args, nargs, kwnames, names, a) < 0) return nullptr;
    const char* module = PyUnicode_AsUTF8(a[0]);
    const char* name = module ? PyUnicode_AsUTF8(a[1]) : nullptr;
    const char* signature = name ? PyUnicode_AsUTF8(a[2]) : nullptr;
    if (!signature) return nullptr;
    void* fn = import_function(module, name, signature);
    return fn ? PyLong_FromVoidPtr(fn) : nullptr;
}

// Layout sizes the import checks expect, for tests that fake classes.
PyObject* layout_sizes(PyObject*, PyObject*) {
    return Py_BuildValue("{sn,sn,sn,sn,sn,sn}", "wrapper", kWrapperSize, "weak_wrapper", kWeakWrapperSize,
                         "props", static_cast<Py_ssize_t>(sizeof(PropsObject)), "list",
                         static_cast<Py_ssize_t>(sizeof(ListObject)), "vec2", kVectorSize(2), "vec3",
                         kVectorSize(3));
}

// DoubleHolder(value): a plain native object with one read-only double
// member, the floor that benchmarks compare float-returning getters with.
struct DoubleHolder {
    PyObject_HEAD
    double value;
};

PyObject* double_holder_new(PyTypeObject* type, PyObject* args, PyObject*) {
    double value = 0.0;
    if (!PyArg_ParseTuple(args, "|d:DoubleHolder", &value)) return nullptr;
    PyObject* self = type->tp_alloc(type, 0);
    if (self) reinterpret_cast<DoubleHolder*>(self)->value = value;
    return self;
}

PyMemberDef double_holder_members[] = {
    {"value", Py_T_DOUBLE, offsetof(DoubleHolder, value), Py_READONLY, nullptr},
    {},
};

PyType_Slot double_holder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(double_holder_new)},
    {Py_tp_members, double_holder_members},
    {0, nullptr},
};

PyType_Spec double_holder_spec = {"orvex._testing.DoubleHolder", sizeof(DoubleHolder), 0, Py_TPFLAGS_DEFAULT,
                                  double_holder_slots};

// keyframe_list(buffer, offset, count): a KeyframeList over `count` keys laid
// out back to back at buffer[offset:], made by the class's native factory as
// sibling modules make them (so it is tracked with the buffer as its owner).
PyObject* keyframe_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"buffer", "offset", "count"};
    PyObject* a[3];
    if (parse_args("keyframe_list", args, nargs, kwnames, names, a) < 0) return nullptr;
    Py_ssize_t count = PyLong_AsSsize_t(a[2]);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    if (count < 0 || count > PY_SSIZE_T_MAX / static_cast<Py_ssize_t>(sizeof(rec::Keyframe))) {
        PyErr_SetString(PyExc_ValueError, "keys do not fit in the buffer");
        return nullptr;
    }
    char* data = locate(a[0], a[1], count * static_cast<Py_ssize_t>(sizeof(rec::Keyframe)));
    if (!data) return nullptr;
    ListFactory create = keyframe_list_factory();
    return create ? create(data, static_cast<uint64_t>(count)) : nullptr;
}


// ---------------------------------------------------------------------------
// The sibling modules' native factories, reached from tests.

// The address of buffer[offset], or null for an offset of None.
int locate_or_null(PyObject* buffer, PyObject* offset, Py_ssize_t size, const void** out) {
    *out = nullptr;
    if (offset == Py_None) return 0;
    *out = locate(buffer, offset, size);
    return *out ? 0 : -1;
}

// make_list(class_name, buffer, offset, count): the list class's factory
// (entry 0 of its native table) over `count` items at buffer[offset:]
// (offset None: a null item pointer).
PyObject* make_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"class_name", "buffer", "offset", "count"};
    PyObject* a[4];
    if (parse_args("make_list", args, nargs, kwnames, names, a) < 0) return nullptr;
    const char* name = PyUnicode_AsUTF8(a[0]);
    uint64_t count = name ? PyLong_AsUnsignedLongLong(a[3]) : 0;
    if (!name || PyErr_Occurred()) return nullptr;
    const void* table = nullptr;
    const void* data = nullptr;
    if (import_class({"orvex.generated.lists", name, sizeof(ListObject), nullptr, &table}) < 0 ||
        locate_or_null(a[1], a[2], 0, &data) < 0)
        return nullptr;
    return static_cast<const ListTable*>(table)->create(data, count);
}

// make_props(buffer, offset): PropsWrapper's factory over the property set at buffer[offset:].
PyObject* make_props(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"buffer", "offset"};
    PyObject* a[2];
    if (parse_args("make_props", args, nargs, kwnames, names, a) < 0) return nullptr;
    PropsFactory create = nullptr;
    const void* set = nullptr;
    if (import_props_classes(&create) < 0 || locate_or_null(a[0], a[1], sizeof(rec::Props), &set) < 0)
        return nullptr;
    return create(static_cast<const rec::Props*>(set));
}

// wrap(kind, buffer, offset): wrap_<kind> of orvex.generated.wrappers
// ("keyframe", "anim" or "node") on the record at buffer[offset:] (None: null).
PyObject* wrap(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"kind", "buffer", "offset"};
    PyObject* a[3];
    if (parse_args("wrap", args, nargs, kwnames, names, a) < 0) return nullptr;
    const char* kind = PyUnicode_AsUTF8(a[0]);
    if (!kind) return nullptr;
    struct Factory {
        const char* kind;
        const char* signature;
        Py_ssize_t size;
    };
    static const Factory factories[] = {
        {"keyframe", sig::wrap_keyframe, sizeof(rec::Keyframe)},
        {"anim", sig::wrap_anim, sizeof(rec::Anim)},
        {"node", sig::wrap_node, sizeof(rec::Node)},
    };
    for (const Factory& f : factories) {
        if (std::strcmp(f.kind, kind) != 0) continue;
        std::string name = std::string("wrap_") + kind;
        auto fn = reinterpret_cast<PyObject* (*)(const void*)>(
            import_function("orvex.generated.wrappers", name.c_str(), f.signature));
        const void* record = nullptr;
        if (!fn || locate_or_null(a[1], a[2], f.size, &record) < 0) return nullptr;
        return fn(record);
    }
    PyErr_Format(PyExc_ValueError, "no wrap_%s", kind);
    return nullptr;
}

// wrap_with_table(module, class_name, buffer, offset): entry 0 of the
// class's native WrapTable (Node, AnimLayer) on buffer[offset:] (None: null).
PyObject* wrap_with_table(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"module", "class_name", "buffer", "offset"};
    PyObject* a[4];
    if (parse_args("wrap_with_table", args, nargs, kwnames, names, a) < 0) return nullptr;
    const char* module = PyUnicode_AsUTF8(a[0]);
    const char* name = module ? PyUnicode_AsUTF8(a[1]) : nullptr;
    if (!name) return nullptr;
    const void* table = nullptr;
    const void* record = nullptr;
    if (import_class({module, name, kWrapperSize, nullptr, &table}) < 0 ||
        locate_or_null(a[2], a[3], sizeof(rec::Element), &record) < 0)
        return nullptr;
    return static_cast<const WrapTable*>(table)->wrap(record);
}

PyMethodDef functions[] = {
    {"check_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_class)),
     METH_FASTCALL | METH_KEYWORDS, "check_class(module, name, size, table): the class import check."},
    {"check_function", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(check_function)),
     METH_FASTCALL | METH_KEYWORDS, "check_function(module, name, signature): the native function import."},
    {"layout_sizes", layout_sizes, METH_NOARGS, "Instance sizes the import checks expect."},
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind)), METH_FASTCALL | METH_KEYWORDS,
     "bind(wrapper, buffer, offset): bind a wrapper to the record at buffer[offset:]."},
    {"address", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(address)),
     METH_FASTCALL | METH_KEYWORDS, "address(buffer, offset): address of buffer[offset] (registers the buffer)."},
    {"close", close, METH_O, "close(owner): unbind every object bound into the owner's memory."},
    {"tracked", tracked, METH_O, "tracked(owner): number of objects bound into the owner's memory."},
    {"keyframe_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyframe_list)),
     METH_FASTCALL | METH_KEYWORDS, "keyframe_list(buffer, offset, count): a KeyframeList over keys in the buffer."},
    {"make_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_list)),
     METH_FASTCALL | METH_KEYWORDS, "make_list(class_name, buffer, offset, count): a typed list through its factory."},
    {"make_props", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_props)),
     METH_FASTCALL | METH_KEYWORDS, "make_props(buffer, offset): a PropsWrapper through its factory."},
    {"wrap", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap)), METH_FASTCALL | METH_KEYWORDS,
     "wrap(kind, buffer, offset): wrap_<kind> of orvex.generated.wrappers."},
    {"wrap_with_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrap_with_table)),
     METH_FASTCALL | METH_KEYWORDS, "wrap_with_table(module, class_name, buffer, offset): a class's WrapTable."},
    {},
};

int body(PyObject* m) {
    PyObject* owners = PyDict_New();
    if (!owners || PyModule_AddObjectRef(m, "_owners", owners) < 0) {
        Py_XDECREF(owners);
        return -1;
    }
    Py_DECREF(owners);
    PyObject* holder = PyType_FromSpec(&double_holder_spec);
    if (!holder || PyModule_AddObjectRef(m, "DoubleHolder", holder) < 0) {
        Py_XDECREF(holder);
        return -1;
    }
    Py_DECREF(holder);
    return PyModule_AddFunctions(m, functions);
}

ModuleDef module = {
    .name = "orvex._testing",
    .source = "orvex/_testing.cpp",
    .doc = "Test helpers: bind wrappers to records laid out in a buffer. Not public API.",
    .body = body,
};

}  // namespace
}  // namespace orvex::testing

ORVEX_MODULE_INIT(_testing, orvex::testing::module)
