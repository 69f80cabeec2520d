// Wrapper classes built from their declarations: construction, getters,
// text form, pickling refusal and deallocation.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/frame.hpp"
#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"
#include "frame/strings.hpp"

namespace orvex::frame {
namespace {

// ---------------------------------------------------------------------------
// Getters: one per kind, each reads one field of the record.

template <class T>
const T& field(const char* record, const Attr& a) {
    return *reinterpret_cast<const T*>(record + a.offset);
}

// Wraps a getter body: unbound check, then the read; a failure gets the
// attribute's traceback entry.
template <PyObject* (*Read)(PyObject*, const char*, const Attr&)>
PyObject* guarded(PyObject* self, void* closure) {
    const Attr& a = *static_cast<const Attr*>(closure);
    const char* record = record_of(self);
    PyObject* result = record ? Read(self, record, a) : raise_unbound(*a.owner);
    if (!result) add_getter_traceback(*a.owner, a.name);
    return result;
}

PyObject* read_string(PyObject*, const char* r, const Attr& a) { return to_py_string(field<rec::String>(r, a)); }
PyObject* read_u32(PyObject*, const char* r, const Attr& a) { return PyLong_FromUnsignedLong(field<uint32_t>(r, a)); }
PyObject* read_int(PyObject*, const char* r, const Attr& a) { return PyLong_FromLong(field<int32_t>(r, a)); }
PyObject* read_bool(PyObject*, const char* r, const Attr& a) { return PyBool_FromLong(field<uint8_t>(r, a) != 0); }
// A float holding `value`. A number read in a loop (`for k in keys: k.time`)
// is dropped before the next read; the float handed out last is then held
// by nothing but this function, so it takes the new value in place instead
// of one float being freed and another made. A float anyone else holds is
// never touched: only a reference count of one (this function's) lets it change.
PyObject* reused_float(double value) {
    static PyObject* last = nullptr;  // strong; kept for the process
    if (last && Py_REFCNT(last) == 1) {
        reinterpret_cast<PyFloatObject*>(last)->ob_fval = value;
        return Py_NewRef(last);
    }
    PyObject* f = PyFloat_FromDouble(value);
    if (f) Py_XSETREF(last, Py_NewRef(f));
    return f;
}

PyObject* read_double(PyObject*, const char* r, const Attr& a) { return reused_float(field<double>(r, a)); }
PyObject* read_count(PyObject*, const char* r, const Attr& a) {
    return PyLong_FromUnsignedLongLong(field<uint64_t>(r, a));
}

PyObject* read_float32_pair(PyObject*, const char* r, const Attr& a) {
    const float* f = &field<float>(r, a);
    PyObject* dx = PyFloat_FromDouble(static_cast<double>(f[0]));
    if (!dx) return nullptr;
    PyObject* dy = PyFloat_FromDouble(static_cast<double>(f[1]));
    if (!dy) {
        Py_DECREF(dx);
        return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (!t) {
        Py_DECREF(dx);
        Py_DECREF(dy);
        return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, dx);
    PyTuple_SET_ITEM(t, 1, dy);
    return t;
}

PyObject* read_vector(PyObject*, const char* r, const Attr& a) {
    return new_vector(*a.callee, &field<double>(r, a), a.width);
}

PyObject* read_props(PyObject*, const char* r, const Attr& a) {
    return (*a.props)(&field<rec::Props>(r, a));
}

PyObject* read_list(PyObject*, const char* r, const Attr& a) {
    const auto& list = field<rec::List<const void>>(r, a);
    return (*a.factory)(list.data, list.count);
}

PyObject* read_wrap(PyObject*, const char* r, const Attr& a) { return (*a.wrap)(field<const void*>(r, a)); }

PyObject* read_wrap_or_none(PyObject*, const char* r, const Attr& a) {
    const void* p = field<const void*>(r, a);
    return p ? (*a.wrap)(p) : Py_NewRef(Py_None);
}

PyObject* read_enum_by_name(PyObject*, const char* r, const Attr& a) {
    PyObject* enum_class = lookup_global(a.global);
    if (!enum_class) return nullptr;
    PyObject* value = PyLong_FromLong(field<int32_t>(r, a));
    if (!value) return nullptr;
    PyObject* result = PyObject_CallOneArg(enum_class, value);
    Py_DECREF(value);
    return result;
}

PyObject* read_custom(PyObject* self, const char* r, const Attr& a) { return a.custom(self, r, a); }

// `name` and the texture file names read "None" when unbound.
PyObject* get_name(PyObject* self, void* closure) {
    const Attr& a = *static_cast<const Attr*>(closure);
    const char* record = record_of(self);
    if (!record) return Py_NewRef(none_str());
    PyObject* result = to_py_string(field<rec::String>(record, a));
    if (!result) add_getter_traceback(*a.owner, a.name);
    return result;
}

PyObject* get_not_implemented(PyObject*, void* closure) {
    const Attr& a = *static_cast<const Attr*>(closure);
    PyErr_Format(PyExc_NotImplementedError, "%s is not implemented yet.", a.name);
    add_getter_traceback(*a.owner, a.name);
    return nullptr;
}

getter getter_for(Get kind) {
    switch (kind) {
        case Get::Name:
        case Get::StringOrNone: return get_name;
        case Get::String: return guarded<read_string>;
        case Get::U32: return guarded<read_u32>;
        case Get::Int: return guarded<read_int>;
        case Get::Bool: return guarded<read_bool>;
        case Get::Double: return guarded<read_double>;
        case Get::Count: return guarded<read_count>;
        case Get::Float32Pair: return guarded<read_float32_pair>;
        case Get::Vector: return guarded<read_vector>;
        case Get::Props: return guarded<read_props>;
        case Get::List: return guarded<read_list>;
        case Get::Wrap: return guarded<read_wrap>;
        case Get::WrapOrNone: return guarded<read_wrap_or_none>;
        case Get::EnumByName: return guarded<read_enum_by_name>;
        case Get::NotImplemented: return get_not_implemented;
        case Get::Custom: return guarded<read_custom>;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Construction, text form, pickling refusal, deallocation.

// Calling a wrapper class ignores its arguments and gives an unbound wrapper.
PyObject* wrapper_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

void release(PyObject* self) {
    if (record_of(self)) {
        if (Registry* r = registry()) r->untrack(self);
        else PyErr_WriteUnraisable(self);
    }
}

void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    release(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void weak_wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    release(self);
    if (reinterpret_cast<WeakWrapper*>(self)->weaklist) PyObject_ClearWeakRefs(self);
    type->tp_free(self);
    Py_DECREF(type);
}

void plain_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// "<Camera None>" when unbound, else "<Camera name='...'>" with the value
// fetched by attribute lookup (so subclass overrides apply), unescaped.
PyObject* wrapper_repr(PyObject* self) {
    const ClassDef& cls = *class_of(self);
    if (!record_of(self)) return PyUnicode_FromFormat("<%s None>", cls.name);
    PyObject* value = PyObject_GetAttrString(self, cls.repr_field);
    PyObject* text = value ? PyObject_Format(value, empty_str()) : nullptr;
    Py_XDECREF(value);
    if (!text) {
        add_method_traceback(cls, "__repr__");
        return nullptr;
    }
    PyObject* result = PyUnicode_FromFormat("<%s %s='%U'>", cls.name, cls.repr_field, text);
    Py_DECREF(text);
    return result;
}

PyObject* refuse_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    const ClassDef& cls = *class_of(self);
    if (no_args("__reduce__", nargs, kwnames) == 0) PyErr_SetString(PyExc_TypeError, cls.refuse_pickle);
    add_method_traceback(cls, "__reduce__");
    return nullptr;
}

PyObject* refuse_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const ClassDef& cls = *class_of(self);
    static const char* const names[] = {"state"};
    PyObject* state = nullptr;
    if (parse_args("__setstate__", args, nargs, kwnames, names, &state) == 0)
        PyErr_SetString(PyExc_TypeError, cls.refuse_pickle);
    add_method_traceback(cls, "__setstate__");
    return nullptr;
}

PyMethodDef refusal_methods[] = {
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_reduce)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__setstate__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(refuse_setstate)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
};

// A direct read: on an instance of exactly the class, with the class's
// namespace unchanged since it was made (its version tag is the one taken
// then), a name that is one of the class's attributes goes straight to that
// attribute's getter. Everything else (subclasses, patched classes, other
// names, names that are equal but not the interned object) takes the generic
// lookup, so what a read returns is the same either way.
// The module's class with direct reads (one at most), null until its
// version tag is taken; `direct_tag` is that tag.
ClassDef* direct_class = nullptr;
PyTypeObject* direct_type = nullptr;
unsigned direct_tag = 0;

PyObject* direct_getattro(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (type == direct_type && type->tp_version_tag == direct_tag)
        for (Attr& a : direct_class->attrs)
            if (a.interned == name) return a.get(self, &a);
    return PyObject_GenericGetAttr(self, name);
}

}  // namespace

const ClassDef* class_of(PyObject* self) {
    for (PyTypeObject* t = Py_TYPE(self); t; t = t->tp_base)
        for (ClassDef* cls : module_def().classes)
            if (cls->type == t) return cls;
    return nullptr;
}

namespace {

// What a class's type points into (descriptors, methods, members, slots, its
// name). It lives as long as the process, held by a list that is never
// destroyed, so that leak checkers see it as held rather than lost.
struct TypeStorage {
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> methods;
    std::vector<PyMemberDef> members;
    std::vector<PyType_Slot> slots;
    std::string qualified;
    PyType_Spec spec;
};

TypeStorage& new_type_storage() {
    static auto* all = new std::vector<std::unique_ptr<TypeStorage>>();
    return *all->emplace_back(std::make_unique<TypeStorage>());
}

}  // namespace

int create_class(ClassDef& cls, PyObject* module) {
    TypeStorage& storage = new_type_storage();
    // Property descriptors from the attribute table.
    auto* getset = &storage.getset;
    for (Attr& a : cls.attrs) {
        a.owner = &cls;
        a.get = getter_for(a.kind);
        if (cls.direct_reads && !(a.interned = PyUnicode_InternFromString(a.name))) return -1;  // kept for the process
        getset->push_back({a.name, a.get, nullptr, a.doc, &a});
    }
    getset->push_back({});

    auto* methods = &storage.methods;
    methods->assign(cls.methods.begin(), cls.methods.end());
    if (cls.refuse_pickle) methods->insert(methods->end(), std::begin(refusal_methods), std::end(refusal_methods));
    methods->push_back({});

    Py_ssize_t basicsize = cls.basicsize ? cls.basicsize
                           : cls.weakref  ? static_cast<Py_ssize_t>(sizeof(WeakWrapper))
                                          : static_cast<Py_ssize_t>(sizeof(Wrapper));
    Py_ssize_t weaklistoffset = cls.weaklistoffset ? cls.weaklistoffset
                                : cls.weakref      ? static_cast<Py_ssize_t>(offsetof(WeakWrapper, weaklist))
                                                   : 0;
    auto* members = &storage.members;
    if (weaklistoffset) members->push_back({"__weaklistoffset__", Py_T_PYSSIZET, weaklistoffset, Py_READONLY, nullptr});
    members->push_back({});

    auto* slots = &storage.slots;
    void* dealloc = reinterpret_cast<void*>(!cls.record ? plain_dealloc
                                            : weaklistoffset ? weak_wrapper_dealloc
                                                             : wrapper_dealloc);
    slots->push_back({Py_tp_dealloc, dealloc});
    slots->push_back({Py_tp_new, reinterpret_cast<void*>(wrapper_new)});
    if (cls.doc) slots->push_back({Py_tp_doc, const_cast<char*>(cls.doc)});
    if (cls.repr_field) slots->push_back({Py_tp_repr, reinterpret_cast<void*>(wrapper_repr)});
    if (cls.direct_reads) slots->push_back({Py_tp_getattro, reinterpret_cast<void*>(direct_getattro)});
    slots->push_back({Py_tp_getset, getset->data()});
    slots->push_back({Py_tp_methods, methods->data()});
    slots->push_back({Py_tp_members, members->data()});
    // A class's own slots come last and win over the defaults above.
    for (const PyType_Slot& s : cls.slots) {
        std::erase_if(*slots, [&](const PyType_Slot& d) { return d.slot == s.slot; });
        slots->push_back(s);
    }
    slots->push_back({0, nullptr});

    storage.qualified = std::string(module_def().name) + "." + cls.name;
    storage.spec = {storage.qualified.c_str(), static_cast<int>(basicsize), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots->data()};
    PyType_Spec* spec = &storage.spec;
    PyObject* type = PyType_FromSpec(spec);
    if (!type) return -1;
    cls.type = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process

    if (cls.native_table) {
        PyObject* capsule = PyCapsule_New(const_cast<void*>(cls.native_table), nullptr, nullptr);
        if (!capsule) return -1;
        int rc = PyObject_SetAttrString(type, kTableKey, capsule);
        Py_DECREF(capsule);
        if (rc < 0) return -1;
    }
    // Taken once the class is complete: any later change to it gives it a new tag.
    if (cls.direct_reads && PyUnstable_Type_AssignVersionTag(cls.type)) {
        direct_class = &cls;
        direct_type = cls.type;
        direct_tag = cls.type->tp_version_tag;
    }
    return PyModule_AddObjectRef(module, cls.name, type);
}

}  // namespace orvex::frame
