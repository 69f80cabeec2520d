// orvex.generated.lists: the typed list classes, one per row of the kinds
// table (orvex/generated/kinds.hpp), all made by the templates below.
//
// A list is a read-only sequence over one scene list (item pointer, count).
// Items are wrapped on access in the class of the list's kind, which is
// imported at first use: the wrapper modules import this module while they
// initialise, so it imports none of them itself. A list is tracked by the
// lifetime registry: it keeps its scene alive, and closing the scene zeroes
// its pointer and count, so it then reads as empty.
#include <utility>

#include "frame/lazy.hpp"
#include "frame/lifetime.hpp"
#include "orvex/generated/kinds.hpp"

namespace orvex::generated {
namespace {

using namespace frame;

std::array<LazyClass, kNumKinds> item_class = item_classes();

ListObject* as_list(PyObject* self) { return reinterpret_cast<ListObject*>(self); }

// The record of item `i` (null for a null entry of a pointer list).
const void* record_at(const Kind& kind, const ListObject* list, size_t i) {
    if (kind.inline_size) return static_cast<const char*>(list->data) + i * kind.inline_size;
    return static_cast<const void* const*>(list->data)[i];
}

Py_ssize_t length(PyObject* self) {
    size_t count = as_list(self)->count;
    if (count > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "scene list is too long");
        return -1;
    }
    return static_cast<Py_ssize_t>(count);
}

// The class of row `k` (the class table comes after the templates that use it).
ClassDef& list_class_of(size_t k);

// Item `i` (already adjusted for negative indices): a wrapper bound to the
// item's record, or None for a null entry.
template <size_t K>
PyObject* item(PyObject* self, Py_ssize_t i) {
    const ListObject* list = as_list(self);
    auto out_of_range = [&] {
        if (i >= 0 && static_cast<size_t>(i) < list->count) return false;
        PyErr_Format(PyExc_IndexError, "%s index out of range", kKinds[K].list);
        return true;
    };
    if (out_of_range()) return nullptr;
    PyTypeObject* type = item_class[K].get();
    if (!type) {
        add_method_traceback(list_class_of(K), "__getitem__");
        return nullptr;
    }
    if (out_of_range()) return nullptr;  // importing the class ran Python code
    const void* record = record_at(kKinds[K], list, static_cast<size_t>(i));
    return record ? new_bound(type, record) : Py_NewRef(Py_None);
}

template <size_t K>
PyObject* subscript(PyObject* self, PyObject* key) {
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += static_cast<Py_ssize_t>(std::min<size_t>(as_list(self)->count, PY_SSIZE_T_MAX));
        return item<K>(self, i);
    }
    if (!PySlice_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s indices must be integers or slices, not %.200s", kKinds[K].list,
                     Py_TYPE(key)->tp_name);
        return nullptr;
    }
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    Py_ssize_t len = length(self);
    if (len < 0) return nullptr;
    Py_ssize_t n = PySlice_AdjustIndices(len, &start, &stop, step);
    PyObject* result = PyList_New(n);
    if (!result) return nullptr;
    for (Py_ssize_t j = 0; j < n; ++j) {
        PyObject* value = item<K>(self, start + j * step);
        if (!value) {
            Py_DECREF(result);
            return nullptr;
        }
        PyList_SET_ITEM(result, j, value);
    }
    return result;
}

// `x in list`: whether `x` wraps the record of one of the items.
template <size_t K>
int contains(PyObject* self, PyObject* value) {
    if (as_list(self)->count == 0) return 0;
    PyTypeObject* type = item_class[K].get();
    if (!type) {
        add_method_traceback(list_class_of(K), "__contains__");
        return -1;
    }
    const void* record = PyObject_TypeCheck(value, type) ? record_of(value) : nullptr;
    if (!record) return 0;
    const ListObject* list = as_list(self);
    for (size_t i = 0; i < list->count; ++i)
        if (record_at(kKinds[K], list, i) == record) return 1;
    return 0;
}

// "<NodeList count=3>"; the fixed class name, also for subclasses.
template <size_t K>
PyObject* repr(PyObject* self) {
    return PyUnicode_FromFormat("<%s count=%zu>", kKinds[K].list, as_list(self)->count);
}

// Native factory (entry 0 of the class's table): a list over `count` items
// starting at `data`. A null `data` gives an empty list whatever the count.
template <size_t K>
PyObject* create(const void* data, uint64_t count) {
    PyTypeObject* type = list_class_of(K).type;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    ListObject* list = as_list(self);
    list->data = data;
    list->count = data ? static_cast<size_t>(count) : 0;
    Registry* r = registry();
    if (!r || r->track(self, data, offsetof(ListObject, data), sizeof(void*) + sizeof(size_t)) < 0) Py_CLEAR(self);
    return self;
}

template <size_t K> const ListTable table = {create<K>};

template <size_t K>
PyType_Slot slots[] = {
    {Py_sq_length, reinterpret_cast<void*>(length)},
    {Py_sq_item, reinterpret_cast<void*>(item<K>)},
    {Py_sq_contains, reinterpret_cast<void*>(contains<K>)},
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript<K>)},
    {Py_tp_iter, reinterpret_cast<void*>(PySeqIter_New)},
    {Py_tp_repr, reinterpret_cast<void*>(repr<K>)},
};

template <size_t K>
ClassDef list_class = {
    .name = kKinds[K].list,
    .repr_field = nullptr,
    .basicsize = sizeof(ListObject),
    .slots = slots<K>,
    .native_table = &table<K>,
};

template <size_t... K>
constexpr std::array<ClassDef*, sizeof...(K)> all_classes(std::index_sequence<K...>) {
    return {&list_class<K>...};
}

std::array<ClassDef*, kNumKinds> classes = all_classes(std::make_index_sequence<kNumKinds>{});

ClassDef& list_class_of(size_t k) { return *classes[k]; }

// Docstrings name the item class; the lists also count as Sequences.
int body(PyObject*) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    PyObject* sequence = abc ? PyObject_GetAttrString(abc, "Sequence") : nullptr;
    Py_XDECREF(abc);
    if (!sequence) return -1;
    int rc = 0;
    for (size_t k = 0; k < kNumKinds && rc == 0; ++k) {
        auto* type = reinterpret_cast<PyObject*>(classes[k]->type);
        PyObject* doc = PyUnicode_FromFormat("A read-only sequence of %s objects over a scene list.", kKinds[k].item);
        rc = doc ? PyObject_SetAttrString(type, "__doc__", doc) : -1;
        Py_XDECREF(doc);
        PyObject* done = rc == 0 ? PyObject_CallMethod(sequence, "register", "O", type) : nullptr;
        if (!done) rc = -1;
        Py_XDECREF(done);
    }
    Py_DECREF(sequence);
    return rc;
}

ModuleDef module = {
    .name = "orvex.generated.lists",
    .source = "orvex/generated/lists.cpp",
    .doc = "Typed read-only sequences over the scene's lists; items are wrapped in the class of their kind.",
    .classes = classes,
    .body = body,
};

}  // namespace
}  // namespace orvex::generated

ORVEX_MODULE_INIT(lists, orvex::generated::module)
