// orvex.animation.keyframe: Keyframe, one key of an animation curve, and
// KeyframeList, a read-only sequence view over a curve's key array.
//
// KeyframeList is the one class here with a protocol of its own (length,
// indexing, slicing, a generator for iteration); Keyframe is a plain table.
#include <climits>

#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

WrapFunction wrap_keyframe = nullptr;  // from orvex.generated.wrappers

// ---------------------------------------------------------------------------
// Keyframe

Attr keyframe_attrs[] = {
    attr::real("time", offsetof(rec::Keyframe, time), " Time of the keyframe. "),
    attr::real("value", offsetof(rec::Keyframe, value), " Value of the keyframe. "),
    attr::enum_by_name("interpolation", offsetof(rec::Keyframe, interpolation), "Interpolation",
                       " Interpolation type of the keyframe. "),
    attr::float32_pair("left", offsetof(rec::Keyframe, left_dx), " Left tangent of the keyframe. "),
    attr::float32_pair("right", offsetof(rec::Keyframe, right_dx), " Right tangent of the keyframe. "),
};

ClassDef keyframe = {
    .name = "Keyframe",
    .doc = " Keyframe representation. ",
    .attrs = keyframe_attrs,
    .repr_field = nullptr,
    .refuse_pickle = "self._keyframe cannot be converted to a Python object for pickling",
    .weakref = true,
    .direct_reads = true,
};

// ---------------------------------------------------------------------------
// KeyframeList

extern ClassDef keyframe_list;
PyTypeObject* generator_type = nullptr;

KeyframeListObject* as_list(PyObject* self) { return reinterpret_cast<KeyframeListObject*>(self); }

PyObject* create(const void* data, uint64_t count);
const ListTable table = {create};

PyObject* list_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self) as_list(self)->table = &table;
    return self;
}

// The native factory sibling modules use. The list is tracked like a bound
// wrapper: it keeps the scene's memory alive, and closing the scene zeroes
// its pointer and count so it reads as empty. A null pointer gives an empty
// list whatever the count.
PyObject* create(const void* data, uint64_t count) {
    PyObject* self = list_new(keyframe_list.type, nullptr, nullptr);
    if (!self) {
        add_method_traceback(keyframe_list, "create");
        return nullptr;
    }
    auto* list = as_list(self);
    list->data = static_cast<const rec::Keyframe*>(data);
    list->count = data ? count : 0;  // keys behind a null pointer would be read from address 0 on
    static_assert(offsetof(KeyframeListObject, count) == offsetof(KeyframeListObject, data) + sizeof(void*));
    Registry* r = registry();
    if (!r || r->track(self, data, offsetof(KeyframeListObject, data), 2 * sizeof(void*)) < 0) {
        Py_DECREF(self);
        add_method_traceback(keyframe_list, "create");
        return nullptr;
    }
    return self;
}

// Not a record wrapper (the field after the header is the table), so the
// frame's deallocators do not apply: untrack whatever create tracked.
void list_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (as_list(self)->data) {
        if (Registry* r = registry()) r->untrack(self);
        else PyErr_WriteUnraisable(self);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* index_error() {
    PyErr_SetString(PyExc_IndexError, "Index out of range");
    return nullptr;
}

// Key `i` (negative counts from the end), for an index that is a C integer.
PyObject* item_at(KeyframeListObject* self, long long i) {
    uint64_t count = self->count;
    uint64_t index;
    if (i >= 0) {
        index = static_cast<uint64_t>(i);
    } else {
        uint64_t back = 0 - static_cast<uint64_t>(i);
        if (back > count) return index_error();
        index = count - back;
    }
    if (index >= count) return index_error();
    return wrap_keyframe(self->data + index);
}

// Any other index object: the bounds checks are Python comparisons (so
// anything comparable with ints takes part), then the index protocol.
PyObject* item_generic(KeyframeListObject* self, PyObject* index) {
    PyObject* zero = PyLong_FromLong(0);
    PyObject* count = PyLong_FromUnsignedLongLong(self->count);
    PyObject* adjusted = nullptr;
    PyObject* result = nullptr;
    int negative = 0, below = 0, beyond = 0;
    if (!zero || !count) goto done;
    if ((negative = PyObject_RichCompareBool(index, zero, Py_LT)) < 0) goto done;
    adjusted = negative ? PyNumber_Add(index, count) : Py_NewRef(index);
    if (!adjusted) goto done;
    if ((below = PyObject_RichCompareBool(adjusted, zero, Py_LT)) < 0) goto done;
    if (!below && (beyond = PyObject_RichCompareBool(adjusted, count, Py_GE)) < 0) goto done;
    if (below || beyond) {
        index_error();
    } else {
        PyObject* as_int = PyNumber_Index(adjusted);
        if (!as_int) goto done;
        long long i = PyLong_AsLongLong(as_int);
        Py_DECREF(as_int);
        if (i == -1 && PyErr_Occurred()) goto done;
        result = wrap_keyframe(self->data + i);
    }
done:
    Py_XDECREF(zero);
    Py_XDECREF(count);
    Py_XDECREF(adjusted);
    return result;
}

// Slice bounds from slice.indices, as C ints.
int to_int32(PyObject* value, long* out) {
    long v = PyLong_AsLong(value);
    if (v == -1 && PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
    if (PyErr_Occurred() || v < INT_MIN || v > INT_MAX) {
        PyErr_Clear();
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        return -1;
    }
    *out = v;
    return 0;
}

PyObject* slice_items(KeyframeListObject* self, PyObject* slice) {
    PyObject* count = PyLong_FromUnsignedLongLong(self->count);
    if (!count) return nullptr;
    PyObject* bounds = PyObject_CallMethod(slice, "indices", "O", count);
    Py_DECREF(count);
    if (!bounds) return nullptr;
    long start, stop, step;
    PyObject *a, *b, *c;
    int rc = PyArg_UnpackTuple(bounds, "indices", 3, 3, &a, &b, &c) ? 0 : -1;
    if (rc == 0) rc = to_int32(a, &start) < 0 || to_int32(b, &stop) < 0 || to_int32(c, &step) < 0 ? -1 : 0;
    Py_DECREF(bounds);
    if (rc < 0) return nullptr;

    Py_ssize_t n = step > 0 ? (stop > start ? (stop - start + step - 1) / step : 0)
                            : (start > stop ? (start - stop - step - 1) / -step : 0);
    PyObject* items = PyList_New(n);
    if (!items) return nullptr;
    for (Py_ssize_t k = 0; k < n; ++k) {
        PyObject* key = wrap_keyframe(self->data + static_cast<uint64_t>(start + k * step));
        if (!key) {
            Py_DECREF(items);
            return nullptr;
        }
        PyList_SET_ITEM(items, k, key);
    }
    return items;
}

PyObject* list_subscript(PyObject* self, PyObject* index) {
    PyObject* result;
    if (PySlice_Check(index)) {
        result = slice_items(as_list(self), index);
    } else if (PyLong_CheckExact(index) || PyBool_Check(index)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
        result = overflow ? item_generic(as_list(self), index) : item_at(as_list(self), i);
    } else {
        result = item_generic(as_list(self), index);
    }
    if (!result) add_method_traceback(keyframe_list, "__getitem__");
    return result;
}

// For the C sequence protocol (reversed() and friends).
PyObject* list_item(PyObject* self, Py_ssize_t i) {
    PyObject* result = item_at(as_list(self), i);
    if (!result) add_method_traceback(keyframe_list, "__getitem__");
    return result;
}

Py_ssize_t list_length(PyObject* self) {
    uint64_t count = as_list(self)->count;
    if (count > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
        add_method_traceback(keyframe_list, "__len__");
        return -1;
    }
    return static_cast<Py_ssize_t>(count);
}

PyObject* list_repr(PyObject* self) {
    return PyUnicode_FromFormat("<KeyframeList count=%llu>", static_cast<unsigned long long>(as_list(self)->count));
}

// ---------------------------------------------------------------------------
// Iteration: a generator object that reads the count on its first step and
// the data pointer afresh on every step.
//
// A for loop drops the key of one step when it takes the next, so the
// generator keeps the last two keys it handed out: one that nobody else
// holds any more (no reference, no weak reference) is rebound to the next
// record instead of being freed while a new one is made and registered. It
// stays registered with the same scene memory (the keys of one list lie in
// one block), so closing the scene unbinds it like any other key, and a key
// that anyone still holds is never touched.

struct KeyGenerator {
    PyObject_HEAD
    PyObject* list;  // strong; cleared only by the cycle collector
    uint64_t next;
    uint64_t count;
    PyObject* spare[2];  // strong: keys handed out before, for reuse
    enum : uint8_t { Fresh, Running, Done } state;
    uint8_t turn;        // the spare slot to rebind next (and that a new key replaces)
    bool recycle;        // the list's keys all lie in memory of one owner
};

KeyGenerator* as_gen(PyObject* self) { return reinterpret_cast<KeyGenerator*>(self); }

void finish(KeyGenerator* gen) {
    gen->state = KeyGenerator::Done;
    Py_CLEAR(gen->spare[0]);
    Py_CLEAR(gen->spare[1]);
}

PyObject* recycled_key(KeyGenerator* gen, const rec::Keyframe* record) {
    for (int i = 0; i < 2; ++i) {
        PyObject* spare = gen->spare[i];
        auto* key = reinterpret_cast<WeakWrapper*>(spare);
        if (key && Py_REFCNT(spare) == 1 && key->record && !key->weaklist) {
            key->record = record;
            gen->turn = static_cast<uint8_t>(i ^ 1);
            return Py_NewRef(spare);
        }
    }
    return nullptr;
}

PyObject* next_key(KeyGenerator* gen, const rec::Keyframe* record) {
    if (gen->recycle)
        if (PyObject* key = recycled_key(gen, record)) return key;
    PyObject* key = wrap_keyframe(record);
    // Only exact keys made here go to the spares, so rebinding one never
    // touches an object of another class.
    if (key && gen->recycle && Py_TYPE(key) == keyframe.type) {
        Py_XSETREF(gen->spare[gen->turn], Py_NewRef(key));
        gen->turn ^= 1;
    }
    return key;
}

// Whether both ends of the key array belong to the same owner's memory
// (or to no registered memory at all), so that a rebound key stays tracked right.
bool one_owner(const KeyframeListObject* list, uint64_t count) {
    if (!count) return false;
    Registry* r = registry();
    if (!r) {
        PyErr_Clear();
        return false;
    }
    return r->owner_of(list->data) == r->owner_of(list->data + (count - 1));
}

PyObject* list_iter(PyObject* self) {
    auto* gen = PyObject_GC_New(KeyGenerator, generator_type);
    if (!gen) return nullptr;
    gen->list = Py_NewRef(self);
    gen->next = gen->count = 0;
    gen->spare[0] = gen->spare[1] = nullptr;
    gen->state = KeyGenerator::Fresh;
    gen->turn = 0;
    gen->recycle = false;
    PyObject_GC_Track(gen);
    return reinterpret_cast<PyObject*>(gen);
}

// One step; null without an exception set means the generator is exhausted.
PyObject* gen_iternext(PyObject* self) {
    KeyGenerator* gen = as_gen(self);
    // The common step of a for loop: the spare key the loop let go of is
    // rebound to the next record.
    if (gen->state == KeyGenerator::Running && gen->next < gen->count && gen->list) {
        const rec::Keyframe* data = as_list(gen->list)->data;
        PyObject* spare = gen->spare[gen->turn];
        auto* key = reinterpret_cast<WeakWrapper*>(spare);
        if (data && spare && Py_REFCNT(spare) == 1 && key->record && !key->weaklist) {
            key->record = data + gen->next++;
            gen->turn ^= 1;
            return Py_NewRef(spare);
        }
    }
    if (gen->state == KeyGenerator::Done || !gen->list) return nullptr;
    KeyframeListObject* list = as_list(gen->list);
    if (gen->state == KeyGenerator::Fresh) {
        gen->count = list->count;
        gen->state = KeyGenerator::Running;
        gen->recycle = list->data && one_owner(list, gen->count);
    }
    if (gen->next >= gen->count) {
        finish(gen);
        return nullptr;
    }
    PyObject* key;
    // A list whose scene was closed mid-iteration must not hand out keys
    // computed from the zeroed pointer.
    if (!list->data) key = raise_unbound(keyframe_list);
    else key = next_key(gen, list->data + gen->next++);
    if (!key) {
        finish(gen);
        add_method_traceback(keyframe_list, "__iter__");
    }
    return key;
}

PyObject* gen_send(PyObject* self, PyObject* value) {
    if (as_gen(self)->state == KeyGenerator::Fresh && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    PyObject* key = gen_iternext(self);
    if (!key && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return key;
}

// throw(exc) / throw(type[, value[, traceback]]): the body has no handler,
// so the exception ends the generator and comes straight back.
PyObject* gen_throw(PyObject* self, PyObject* args) {
    PyObject *type, *value = Py_None, *tb = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &tb)) return nullptr;
    finish(as_gen(self));
    if (tb != Py_None && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    if (PyExceptionClass_Check(type)) {
        PyErr_SetObject(type, value);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(type)), type);
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        PyObject* exc = PyErr_GetRaisedException();
        PyException_SetTraceback(exc, tb);
        PyErr_SetRaisedException(exc);
    }
    return nullptr;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    finish(as_gen(self));
    Py_RETURN_NONE;
}

PyObject* gen_name(PyObject*, void*) { return PyUnicode_InternFromString("__iter__"); }
PyObject* gen_qualname(PyObject*, void*) { return PyUnicode_InternFromString("KeyframeList.__iter__"); }

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object KeyframeList.__iter__ at %p>", self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_gen(self)->list);
    return 0;
}

int gen_clear(PyObject* self) {
    Py_CLEAR(as_gen(self)->list);
    return 0;
}

void gen_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(as_gen(self)->list);
    Py_CLEAR(as_gen(self)->spare[0]);
    Py_CLEAR(as_gen(self)->spare[1]);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", gen_throw, METH_VARARGS, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {},
};

PyGetSetDef gen_getset[] = {
    {"__name__", gen_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_qualname, nullptr, nullptr, nullptr},
    {},
};

PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_tp_methods, gen_methods},
    {Py_tp_getset, gen_getset},
    {0, nullptr},
};

PyType_Spec gen_spec = {
    "orvex.animation.keyframe.generator", sizeof(KeyGenerator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, gen_slots,
};

PyType_Slot list_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(list_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(list_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(list_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(list_iter)},
    {Py_mp_length, reinterpret_cast<void*>(list_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(list_subscript)},
    {Py_sq_length, reinterpret_cast<void*>(list_length)},
    {Py_sq_item, reinterpret_cast<void*>(list_item)},
};

ClassDef keyframe_list = {
    .name = "KeyframeList",
    .doc = "A list-like wrapper for ufbx_keyframe pointers.",
    .repr_field = nullptr,
    .refuse_pickle = "self._data cannot be converted to a Python object for pickling",
    .record = false,
    .basicsize = sizeof(KeyframeListObject),
    .slots = list_slots,
    .native_table = &table,
};

// ---------------------------------------------------------------------------
// Module

ClassDef* classes[] = {&keyframe, &keyframe_list};

int make_generator_type(PyObject*) {
    if (generator_type) return 0;
    generator_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&gen_spec));  // kept for the process
    return generator_type ? 0 : -1;
}

int imports(PyObject*) {
    if (import_wrapper_classes(nullptr, false) < 0) return -1;
    wrap_keyframe = reinterpret_cast<WrapFunction>(
        import_function("orvex.generated.wrappers", "wrap_keyframe", sig::wrap_keyframe));
    if (!wrap_keyframe) return -1;
    return from_import("enums", "Interpolation", 2);  // orvex.enums
}

ModuleDef module = {
    .name = "orvex.animation.keyframe",
    .source = "orvex/animation/keyframe.cpp",
    .doc = " FROM ufbx reference:\n"
           "Single real value at a specified time, interpolation between two keyframes is determined by the "
           "interpolation field of the previous key. If interpolation == UFBX_INTERPOLATION_CUBIC the span is "
           "evaluated as a cubic bezier curve through the following points:\n"
           "\n"
           "(prev->time, prev->value)\n"
           "(prev->time + prev->right.dx, prev->value + prev->right.dy)\n"
           "(next->time - next->left.dx, next->value - next->left.dy)\n"
           "(next->time, next->value)",
    .classes = classes,
    .before_classes = make_generator_type,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(keyframe, orvex::animation::module)
