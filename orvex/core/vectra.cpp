// orvex.core.vectra: the vector and quaternion value classes, the numpy dtypes
// of baked animation keys and the bulk copies of baked key lists into them.
//
// Unlike the wrappers, a value owns its components: the object header
// followed by the doubles (frame::kVectorSize), a layout other modules check
// and read directly. One table (`kinds`) describes the four classes.
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"

// numpy's C interface is loaded by hand below (with its own checks and
// message), so this file defines the table pointer numpy's macros use.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
// The header lays out the API table for this target level, which pairs with kMinNumpyApi below: a
// runtime below that level is refused at load time.
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
// With NO_IMPORT_ARRAY the header only declares the table under this name, so the definitions
// below are the only ones and this file fills them itself.
#define PY_ARRAY_UNIQUE_SYMBOL orvex_vectra_array_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

// Every numpy macro call in this file reads through this table; it stays null until load_numpy_api
// fills it, and import_numpy_api sets it back to null on any failure.
void** PyArray_API = nullptr;
// Set from the running numpy's C-API feature level once the version checks pass; numpy's header
// macros consult it where behaviour differs between runtime versions.
int PyArray_RUNTIME_VERSION = 0;

namespace orvex::core {
namespace {

using namespace frame;

// ---------------------------------------------------------------------------
// numpy's C interface.

constexpr unsigned kMaxNumpyAbi = 0x02000000;  // numpy 2 ABI or older
// Compared with PyArray_GetNDArrayCFeatureVersion; a runtime reporting a lower level lacks table
// entries the compiled calls expect.
constexpr unsigned kMinNumpyApi = 0x10;        // C-API feature level of numpy 1.23

// Imports numpy's internal multiarray module, takes the API table from its _ARRAY_API capsule,
// then refuses a numpy whose ABI is newer, whose C-API level is older or whose byte order is not
// little endian. Each failure returns -1 with an exception set; PyArray_API may already be filled
// then, which import_numpy_api clears.
int load_numpy_api() {
    // numpy 2 keeps this module under numpy._core and numpy 1 under numpy.core, so the newer
    // location is tried first.
    PyObject* umath = PyImport_ImportModule("numpy._core._multiarray_umath");
    // Only a missing module falls back to the older location; any other import error is passed on
    // as it is.
    if (!umath && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        PyErr_Clear();
        umath = PyImport_ImportModule("numpy.core._multiarray_umath");
    }
    if (!umath) return -1;
    PyObject* capsule = PyObject_GetAttrString(umath, "_ARRAY_API");
    // The capsule stays reachable as an attribute of the imported module, so dropping these local
    // references keeps the table pointer valid.
    Py_DECREF(umath);
    if (!capsule) return -1;
    if (!PyCapsule_CheckExact(capsule)) {
        Py_DECREF(capsule);
        PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
        return -1;
    }
    // A null name matches only a capsule created without a name; for any other,
    // PyCapsule_GetPointer sets ValueError and returns null, handled just below.
    PyArray_API = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
    Py_DECREF(capsule);
    if (!PyArray_API) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
        return -1;
    }
    // This and the following checks are themselves calls through the table, so they may only run
    // after the null check.
    unsigned abi = PyArray_GetNDArrayCVersion();
    // Example: a runtime reporting 0x02000001 is refused here, while 0x01000009 passes this check.
    if (abi > kMaxNumpyAbi) {
        PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                     kMaxNumpyAbi, abi);
        return -1;
    }
    unsigned api = PyArray_GetNDArrayCFeatureVersion();
    if (api < kMinNumpyApi) {
        PyErr_Format(PyExc_RuntimeError,
                     "module compiled against NumPy C-API version 0x%x but the running NumPy has C-API version 0x%x",
                     kMinNumpyApi, api);
        return -1;
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(api);
    // The build assumes little-endian data; any other runtime order fails initialisation rather
    // than letting the byte-for-byte key copies below produce wrong values.
    if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "FATAL: module compiled as little endian, but detected different endianness at runtime");
        return -1;
    }
    return 0;
}

// Runs before the classes exist; any failure becomes the ImportError numpy's
// own import helper raises, with the cause attached as its context.
int import_numpy_api(PyObject*) {
    if (load_numpy_api() == 0) return 0;
    // Cleared so that a table that failed a later check is never used by the numpy macros in this
    // file.
    PyArray_API = nullptr;
    // Takes the pending exception out so that its class can be inspected before deciding what to
    // raise in its place.
    PyObject* cause = PyErr_GetRaisedException();
    if (!PyErr_GivenExceptionMatches(cause, PyExc_Exception)) {
        PyErr_SetRaisedException(cause);  // KeyboardInterrupt and the like pass unchanged
        return -1;
    }
    // The ImportError is fetched back as an object so the original error can be attached as its
    // __context__; PyException_SetContext steals the reference to cause.
    PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
    PyObject* error = PyErr_GetRaisedException();
    PyException_SetContext(error, cause);
    PyErr_SetRaisedException(error);
    return -1;
}

// ---------------------------------------------------------------------------
// The four value classes, described as data.

struct Kind {
    ClassDef def;
    int size;                      // number of components
    const char* repr_prefix;       // "Vec2("
    // Example: Vec4 uses {3, 0, 1, 2}, so its state lists w first, then x, y and z, following
    // alphabetical order of the names.
    int state_order[4];            // component index of each state tuple item (by name)
    const char* state_names;       // "x, y": the names in the state, for messages
    long checksums[3];             // accepted; the first is the one written
    const char* iter_doc;          // null: the interpreter's default text
    const char* restore_name;      // "__pyx_unpickle_Vec2Property"
    // Set while the module initialises.
    PyObject* iterate = nullptr;   // the Python function whose call makes the generator
    PyObject* restore = nullptr;   // __pyx_unpickle_<Class>
    // document_iter_slots points the class's __iter__ wrapper at this copy, so it must live as
    // long as the type; being a field of the static kinds table, it does.
    wrapperbase iter_slot{};       // copy of the __iter__ slot wrapper's base, with iter_doc
};

// Declared ahead because the slot functions below need it while its definition follows the kinds
// table, which itself refers to those functions.
Kind& kind_of_type(PyTypeObject* type);
// Indexed by component number; the same names serve as __init__ keywords and as the getset
// attribute names.
const char* const kComponentNames[] = {"x", "y", "z", "w"};

// The doubles sit directly after the object header; kVectorSize in value_class reserves them, and
// tp_alloc zero-fills the block, which reads as 0.0 for each component.
inline double* components(PyObject* self) {
    return reinterpret_cast<double*>(reinterpret_cast<char*>(self) + sizeof(PyObject));
}

Kind& kind_of(PyObject* self) { return kind_of_type(Py_TYPE(self)); }

// The interpreter's number-to-double conversion, reading exact floats directly.
inline int to_double(PyObject* obj, double* out) {
    // Exact floats skip the call; float subclasses and other numbers go through PyFloat_AsDouble,
    // which uses __float__ or __index__.
    if (PyFloat_CheckExact(obj)) {
        *out = PyFloat_AS_DOUBLE(obj);
        return 0;
    }
    double d = PyFloat_AsDouble(obj);
    // -1.0 is a valid component value, so it means failure only when an exception is set alongside
    // it.
    if (d == -1.0 && PyErr_Occurred()) return -1;
    *out = d;
    return 0;
}

// Integer conversion through __int__, as compiled argument conversions do.
PyObject* to_int(PyObject* obj) {
    // Any int, bool and other int subclasses included, is accepted unchanged with a new reference.
    if (PyLong_Check(obj)) return Py_NewRef(obj);
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    // Only nb_int is consulted, not nb_index, so a Python class that defines just __index__ is
    // refused.
    PyObject* result = nb && nb->nb_int ? nb->nb_int(obj) : nullptr;
    if (!result) {
        // Reached with no error set when the type has no nb_int slot, or when the slot returned
        // null without raising.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    // The slot's result must be int or a subclass; anything else is released and refused.
    if (!PyLong_Check(result)) {
        PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// Checks and converts all constructor arguments; stores nothing.
int parse_components(const Kind& k, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, double* out) {
    // Fast path: exactly size positional arguments and no keywords, converted in order. Any other
    // shape, such as Vec3(1.0, 2.0) or Vec3(x=1.0, y=2.0, z=3.0), goes to parse_args, which
    // matches the arguments to the component names and reports mismatches.
    if (nargs == k.size && !kwnames) {  // the common call: positional floats
        // A failing component returns at once; out may then hold some converted values, which
        // every caller discards.
        for (int i = 0; i < k.size; ++i)
            if (to_double(args[i], &out[i]) < 0) return -1;
        return 0;
    }
    PyObject* values[4];
    // Only the first size names apply, so Vec2Property takes x and y as keywords but not z or w.
    std::span<const char* const> names(kComponentNames, static_cast<size_t>(k.size));
    if (parse_args("__init__", args, nargs, kwnames, names, values) < 0) return -1;
    for (int i = 0; i < k.size; ++i)
        if (to_double(values[i], &out[i]) < 0) return -1;
    return 0;
}

// The frame's default construction (an instance with every component 0.0),
// named here so that the fast call below can tell it is still in place.
PyObject* vector_new(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

// Runs for construction through the generic type call and for explicit __init__ calls on an
// existing instance. All components are converted before any is written, so a failed
// re-initialisation leaves the old values in place.
int vector_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    Kind& k = kind_of(self);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    double values[4];
    int rc;
    // Without keywords the tuple's item array already has the vectorcall argument layout and is
    // passed as is.
    if (nkw == 0) {
        rc = parse_components(k, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, values);
    } else {
        // Keyword call: lay the arguments out as a vectorcall would.
        std::vector<PyObject*> stack(&PyTuple_GET_ITEM(args, 0), &PyTuple_GET_ITEM(args, 0) + nargs);
        // kwnames holds new references to the keys; the values pushed onto stack are borrowed from
        // kwargs, which outlives the call.
        PyObject* kwnames = PyTuple_New(nkw);
        if (!kwnames) return -1;
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames, i++, Py_NewRef(key));
            stack.push_back(value);
        }
        rc = parse_components(k, stack.data(), nargs, kwnames, values);
        Py_DECREF(kwnames);
    }
    if (rc < 0) {
        // Adds a traceback entry naming the class and __init__ before the error propagates to the
        // caller.
        add_method_traceback(k.def, "__init__");
        return -1;
    }
    std::memcpy(components(self), values, sizeof(double) * k.size);
    return 0;
}

// Calling one of the classes themselves: convert, then allocate and fill, with
// no argument tuple. Falls back to the generic path when Python code has
// replaced __new__ or __init__ on the class.
PyObject* vector_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* type = reinterpret_cast<PyTypeObject*>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Assigning __new__ or __init__ in Python on a class or subclass replaces these slots, and the
    // fast path would then skip that code; rebuilding the argument tuple and keyword dict and
    // calling type.__call__ runs it as usual.
    if (type->tp_new != vector_new || type->tp_init != vector_init) {
        PyObject* tuple = PyTuple_New(nargs);
        if (!tuple) return nullptr;
        // New references, since the tuple owns its items and releases them with itself.
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
        PyObject* kwargs = nullptr;
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // kwargs stays null when there are no keywords, which the generic call accepts.
        if (nkw && !(kwargs = PyDict_New())) {
            Py_DECREF(tuple);
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                Py_DECREF(tuple);
                Py_DECREF(kwargs);
                return nullptr;
            }
        // type.__call__ runs tp_new and then tp_init with the rebuilt arguments, including any
        // Python overrides.
        PyObject* result = PyType_Type.tp_call(callable, tuple, kwargs);
        Py_DECREF(tuple);
        Py_XDECREF(kwargs);
        return result;
    }
    // Converts first and allocates only on success, so a bad argument allocates nothing.
    Kind& k = kind_of_type(type);
    double values[4];
    if (parse_components(k, args, nargs, kwnames, values) < 0) {
        add_method_traceback(k.def, "__init__");
        return nullptr;
    }
    // The fresh instance's components are zero until the copy fills them; on allocation failure
    // null is returned with the error set by tp_alloc.
    PyObject* self = type->tp_alloc(type, 0);
    if (self) std::memcpy(components(self), values, sizeof(double) * k.size);
    return self;
}

// ---------------------------------------------------------------------------
// Components, conversions, text form, iteration, length.

PyObject* get_component(PyObject* self, void* closure) {
    // closure carries the component index set by ORVEX_COMPONENT, from 0 to size - 1 in the
    // class's own getset table.
    return PyFloat_FromDouble(components(self)[reinterpret_cast<intptr_t>(closure)]);
}

int set_component(PyObject* self, PyObject* value, void* closure) {
    // A null value means deletion (del v.x); components cannot be removed, so deletion raises
    // NotImplementedError.
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    auto index = reinterpret_cast<intptr_t>(closure);
    double d;
    if (to_double(value, &d) < 0) {
        // The traceback entry names the descriptor, for example "y.__set__".
        std::string entry = std::string(kComponentNames[index]) + ".__set__";
        add_method_traceback(kind_of(self).def, entry.c_str());
        return -1;
    }
    // Stored only after conversion succeeds, so a failed assignment keeps the previous value.
    components(self)[index] = d;
    return 0;
}

// Each getset entry carries its component index in the closure pointer; the trailing empty entry
// in each table below ends it.
#define ORVEX_COMPONENT(i) \
    {kComponentNames[i], get_component, set_component, nullptr, reinterpret_cast<void*>(intptr_t{i})}
PyGetSetDef getset2[] = {ORVEX_COMPONENT(0), ORVEX_COMPONENT(1), {}};
PyGetSetDef getset3[] = {ORVEX_COMPONENT(0), ORVEX_COMPONENT(1), ORVEX_COMPONENT(2), {}};
// Vec4Property and QuatProperty share this table, both reading x, y, z and w as indices 0 to 3.
PyGetSetDef getset4[] = {ORVEX_COMPONENT(0), ORVEX_COMPONENT(1), ORVEX_COMPONENT(2), ORVEX_COMPONENT(3), {}};
#undef ORVEX_COMPONENT

// New and Set choose list or tuple; Set steals the item reference. On a failed float the result is
// released with the items already placed, and the unset slots are null, which list and tuple
// deallocation skip.
template <PyObject* (*New)(Py_ssize_t), void (*Set)(PyObject*, Py_ssize_t, PyObject*)>
PyObject* components_as(PyObject* self) {
    int n = kind_of(self).size;
    PyObject* result = New(n);
    if (!result) return nullptr;
    for (int i = 0; i < n; ++i) {
        PyObject* item = PyFloat_FromDouble(components(self)[i]);
        if (!item) {
            Py_DECREF(result);
            return nullptr;
        }
        Set(result, i, item);
    }
    return result;
}

// Function forms of the SET_ITEM operations so they can be passed as template arguments to
// components_as.
void list_set(PyObject* list, Py_ssize_t i, PyObject* item) { PyList_SET_ITEM(list, i, item); }
void tuple_set(PyObject* tuple, Py_ssize_t i, PyObject* item) { PyTuple_SET_ITEM(tuple, i, item); }

// Always returns null so callers can return its result directly after the traceback entry is
// added.
PyObject* method_failed(PyObject* self, const char* method) {
    add_method_traceback(kind_of(self).def, method);
    return nullptr;
}

PyObject* as_list(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    // no_args refuses any positional or keyword argument before the list is built.
    PyObject* result = no_args("as_list", nargs, kwnames) < 0 ? nullptr : components_as<PyList_New, list_set>(self);
    return result ? result : method_failed(self, "as_list");
}

PyObject* as_tuple(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* result = no_args("as_tuple", nargs, kwnames) < 0 ? nullptr : components_as<PyTuple_New, tuple_set>(self);
    return result ? result : method_failed(self, "as_tuple");
}

// numpy.array and numpy.float64, kept from initialisation.
PyObject* np_array;
// np_float64 also serves as the dtype value passed by as_array; dtype_kwname names that keyword.
PyObject* np_float64;
PyObject* dtype_kwname;  // ("dtype",)

PyObject* as_array(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* list = no_args("as_array", nargs, kwnames) < 0 ? nullptr : components_as<PyList_New, list_set>(self);
    PyObject* result = nullptr;
    if (list) {
        // With nargs 1 the second item is taken as the value of the one keyword in dtype_kwname,
        // so the call is numpy.array(list, dtype=numpy.float64).
        PyObject* args[] = {list, np_float64};
        result = PyObject_Vectorcall(np_array, args, 1, dtype_kwname);
        // The list is released whether or not the numpy call succeeded.
        Py_DECREF(list);
    }
    return result ? result : method_failed(self, "as_array");
}

// "Vec2(1.0, 0.5)": Python's float repr for each component.
PyObject* vector_repr(PyObject* self) {
    const Kind& k = kind_of(self);
    std::string text = k.repr_prefix;
    for (int i = 0; i < k.size; ++i) {
        // 'r' with precision 0 gives repr's shortest round-tripping text, and Py_DTSF_ADD_DOT_0
        // adds ".0" to whole numbers: components 1, 0.5 and -2 print as "Vec3(1.0, 0.5, -2.0)".
        char* s = PyOS_double_to_string(components(self)[i], 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        // Null means the conversion raised; the partial text is dropped with the error set.
        if (!s) return nullptr;
        if (i) text += ", ";
        text += s;
        // The text comes from PyMem_Malloc and so must be freed with PyMem_Free.
        PyMem_Free(s);
    }
    text += ')';
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A real generator: the class's Python-level __iter__ function is called with
// the instance and reads each component when it yields it.
PyObject* vector_iter(PyObject* self) { return PyObject_CallOneArg(kind_of(self).iterate, self); }

// Registered under both the sequence and mapping length slots, and only in vec3_slots, so
// Vec3Property is the one class here with a length.
Py_ssize_t vec3_length(PyObject*) { return 3; }

// ---------------------------------------------------------------------------
// Pickling.

// The state tuple: components ordered by name.
PyObject* state_of(PyObject* self, const Kind& k) {
    // Example: a Vec4 with x=1, y=2, z=3, w=4 gives (4.0, 1.0, 2.0, 3.0), since its state_order is
    // {3, 0, 1, 2}.
    PyObject* state = PyTuple_New(k.size);
    if (!state) return nullptr;
    for (int i = 0; i < k.size; ++i) {
        PyObject* item = PyFloat_FromDouble(components(self)[k.state_order[i]]);
        if (!item) {
            Py_DECREF(state);
            return nullptr;
        }
        PyTuple_SET_ITEM(state, i, item);
    }
    return state;
}

// (restore, (class, checksum, state)), or with a non-empty instance dict
// (restore, (class, checksum, None), state + (dict,)).
PyObject* reduce_vector(PyObject* self, const Kind& k) {
    PyObject* state = state_of(self, k);
    if (!state) return nullptr;
    // AttributeError, meaning the instance has no dict, is treated like an empty dict; any other
    // error fails the reduce.
    PyObject* dict = PyObject_GetAttrString(self, "__dict__");
    if (!dict) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(state);
            return nullptr;
        }
        PyErr_Clear();
    }
    // PyObject_IsTrue gives 1 for a non-empty dict, 0 for an empty one and -1 on error; -1 matches
    // neither branch, so result stays null with that error set.
    int with_dict = dict && dict != Py_None ? PyObject_IsTrue(dict) : 0;
    PyObject* result = nullptr;
    if (with_dict == 1) {
        // The extended state is the components followed by the dict, such as (x, y, z, {...}) for
        // Vec3, sent as the third reduce item so pickle hands it to __setstate__; the restore call
        // gets None and builds the object without state.
        PyObject* extended = PyTuple_New(k.size + 1);
        if (extended) {
            for (int i = 0; i < k.size; ++i) PyTuple_SET_ITEM(extended, i, Py_NewRef(PyTuple_GET_ITEM(state, i)));
            PyTuple_SET_ITEM(extended, k.size, Py_NewRef(dict));
            // 'N' steals the extended tuple, so it is not released here; 'O' adds references to
            // the other objects.
            result = Py_BuildValue("O(OlO)N", k.restore, reinterpret_cast<PyObject*>(Py_TYPE(self)), k.checksums[0],
                                   Py_None, extended);
        }
    } else if (with_dict == 0) {
        // Without a dict the state goes straight to restore, which applies it while building the
        // object.
        result = Py_BuildValue("O(OlO)", k.restore, reinterpret_cast<PyObject*>(Py_TYPE(self)), k.checksums[0], state);
    }
    Py_XDECREF(dict);
    Py_DECREF(state);
    return result;
}

PyObject* vector_reduce(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    const Kind& k = kind_of(self);
    PyObject* result = no_args("__reduce__", nargs, kwnames) < 0 ? nullptr : reduce_vector(self, k);
    if (!result) add_method_traceback(k.def, "__reduce__");
    return result;
}

// Stores the state's items one by one (a failure keeps what was stored), then
// a true extra item updates the instance dict.
int apply_state(PyObject* self, const Kind& k, PyObject* state) {
    // Example: for Vec3 the state (1.0, "a", 3.0) stores x = 1.0 and then fails on "a", leaving y
    // and z as they were.
    Py_ssize_t len = PyTuple_GET_SIZE(state);
    for (int i = 0; i < k.size; ++i) {
        // A state shorter than size raises IndexError after storing the items it does have.
        if (i >= len) {
            PyErr_SetString(PyExc_IndexError, "tuple index out of range");
            return -1;
        }
        double d;
        if (to_double(PyTuple_GET_ITEM(state, i), &d) < 0) return -1;
        components(self)[k.state_order[i]] = d;
    }
    // Only the item right after the components is read; anything beyond it is ignored.
    if (len <= k.size) return 0;
    PyObject* extra = PyTuple_GET_ITEM(state, k.size);
    int truth = PyObject_IsTrue(extra);
    // A false extra item such as None or an empty dict stops here; -1 from a failing truth test is
    // returned as is.
    if (truth <= 0) return truth;
    // Creates the instance dict when it does not exist yet, and fails for a type that has no dict
    // slot at all.
    PyObject* dict = PyObject_GenericGetDict(self, nullptr);
    if (!dict) return -1;
    // update is called by name, so a dict subclass's own update would run.
    PyObject* update = PyUnicode_InternFromString("update");
    PyObject* done = update ? PyObject_CallMethodOneArg(dict, update, extra) : nullptr;
    Py_XDECREF(update);
    Py_DECREF(dict);
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

// A new reference to the type's __name__, or null with an error set.
PyObject* type_name(PyObject* obj) { return PyType_GetName(Py_TYPE(obj)); }

PyObject* vector_setstate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Kind& k = kind_of(self);
    static const char* const names[] = {"__pyx_state"};
    PyObject* state = nullptr;
    int rc = parse_args("__setstate__", args, nargs, kwnames, names, &state);
    // None and anything but an exact tuple, tuple subclasses included, are refused before any
    // component is stored.
    if (rc == 0 && state == Py_None) {
        PyErr_SetString(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
        rc = -1;
    } else if (rc == 0 && !PyTuple_CheckExact(state)) {
        // If the name lookup fails, its own error stays set in place of the TypeError.
        if (PyObject* name = type_name(state)) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", "tuple", name);
            Py_DECREF(name);
        }
        rc = -1;
    }
    // apply_state may already have stored some components when it fails; they are kept.
    if (rc == 0) rc = apply_state(self, k, state);
    if (rc < 0) {
        add_method_traceback(k.def, "__setstate__");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Builds the message in two stages: snprintf writes the three accepted checksums and names,
// turning the escaped %%x into %x, which PyUnicode_Format then fills with the received Python int.
// The raised error is pickle.PickleError; if a step fails, that step's own error stays set
// instead. Returns -1 in every case.
int refuse_checksum(const Kind& k, PyObject* checksum) {
    // Room for three hex longs, the fixed wording and the short state_names strings of the kinds
    // table.
    char text[200];
    PyOS_snprintf(text, sizeof text, "Incompatible checksums (0x%%x vs (0x%lx, 0x%lx, 0x%lx) = (%s))",
                  k.checksums[0], k.checksums[1], k.checksums[2], k.state_names);
    PyObject* format = PyUnicode_FromString(text);
    PyObject* message = format ? PyUnicode_Format(format, checksum) : nullptr;
    Py_XDECREF(format);
    PyObject* pickle = message ? PyImport_ImportModule("pickle") : nullptr;
    PyObject* error = pickle ? PyObject_GetAttrString(pickle, "PickleError") : nullptr;
    if (error) PyErr_SetObject(error, message);
    Py_XDECREF(error);
    Py_XDECREF(pickle);
    Py_XDECREF(message);
    return -1;
}

// __pyx_unpickle_<Class>(__pyx_type, __pyx_checksum, __pyx_state)
PyObject* restore(const Kind& k, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
    PyObject* a[3];
    if (parse_args(k.restore_name, args, nargs, kwnames, names, a) < 0) return nullptr;
    // The checksum is converted through __int__ like a compiled int argument, then must fit in a C
    // long, else OverflowError.
    PyObject* checksum_obj = to_int(a[1]);
    if (!checksum_obj) return nullptr;
    int overflow = 0;
    long checksum = PyLong_AsLongAndOverflow(checksum_obj, &overflow);
    if (overflow) PyErr_SetString(PyExc_OverflowError, "value too large to convert to long");
    if (overflow || (checksum == -1 && PyErr_Occurred())) {
        Py_DECREF(checksum_obj);
        return nullptr;
    }
    PyObject* state = a[2];
    // The state may be None, as sent by the dict form of reduce, or an exact tuple; anything else
    // raises TypeError.
    if (state != Py_None && !PyTuple_CheckExact(state)) {
        if (PyObject* name = type_name(state)) {
            PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
                         "__pyx_state", "tuple", name);
            Py_DECREF(name);
        }
        Py_DECREF(checksum_obj);
        return nullptr;
    }
    // Any of the three checksums is accepted. Vec4Property and QuatProperty share the same three
    // because their component names are the same.
    bool known = checksum == k.checksums[0] || checksum == k.checksums[1] || checksum == k.checksums[2];
    if (!known) refuse_checksum(k, checksum_obj);
    Py_DECREF(checksum_obj);
    if (!known) return nullptr;

    // The class's __new__, which refuses types that are not the class or a subclass.
    PyObject* new_name = PyUnicode_InternFromString("__new__");
    // cls is the class this restore function serves; a[0] is the type to create, which may be one
    // of its subclasses.
    auto* cls = reinterpret_cast<PyObject*>(k.def.type);
    // __new__ is looked up on cls itself, so an override assigned to cls in Python runs, while one
    // defined only on the subclass in a[0] does not.
    PyObject* obj = new_name ? PyObject_CallMethodOneArg(cls, new_name, a[0]) : nullptr;
    Py_XDECREF(new_name);
    if (!obj) return nullptr;
    // An overriding __new__ may return any object, and only an instance of the class has component
    // storage to take the state.
    if (!PyObject_TypeCheck(obj, k.def.type)) {
        PyErr_Format(PyExc_TypeError, "__new__ of %s returned an object that is not a %s", k.def.name, k.def.name);
        Py_DECREF(obj);
        return nullptr;
    }
    // On a failed state the half-filled object is released and null returned with the error set.
    if (state != Py_None && apply_state(obj, k, state) < 0) Py_CLEAR(obj);
    return obj;
}

// ---------------------------------------------------------------------------
// Class and module tables.

#define ORVEX_FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
// Every method and module function in this file takes the fastcall-with-keywords signature.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Shared by Vec2Property, Vec3Property and Vec4Property.
PyMethodDef vector_methods[] = {
    {"as_list", ORVEX_FASTCALL(as_list), kFast, "Returns as plain Python list."},
    {"as_tuple", ORVEX_FASTCALL(as_tuple), kFast, "Returns as tuple."},
    {"as_array", ORVEX_FASTCALL(as_array), kFast, "Returns as numpy array."},
    {"__reduce__", ORVEX_FASTCALL(vector_reduce), kFast, nullptr},
    {"__setstate__", ORVEX_FASTCALL(vector_setstate), kFast, nullptr},
};

// The same functions as vector_methods; only the as_list and as_tuple docstrings differ, naming
// the x, y, z, w order.
PyMethodDef quat_methods[] = {
    {"as_list", ORVEX_FASTCALL(as_list), kFast, "Returns as plain Python list [x, y, z, w]."},
    {"as_tuple", ORVEX_FASTCALL(as_tuple), kFast, "Returns as tuple (x, y, z, w)."},
    {"as_array", ORVEX_FASTCALL(as_array), kFast, "Returns as numpy array."},
    {"__reduce__", ORVEX_FASTCALL(vector_reduce), kFast, nullptr},
    {"__setstate__", ORVEX_FASTCALL(vector_setstate), kFast, nullptr},
};

#define ORVEX_SLOT(id, f) {id, reinterpret_cast<void*>(f)}
// Every class gets the same construction, repr and iteration slots; only the getset table, chosen
// by size, differs.
#define ORVEX_VECTOR_SLOTS(getset)                                                                   \
    ORVEX_SLOT(Py_tp_new, vector_new), ORVEX_SLOT(Py_tp_init, vector_init), ORVEX_SLOT(Py_tp_repr, vector_repr), \
        ORVEX_SLOT(Py_tp_iter, vector_iter), ORVEX_SLOT(Py_tp_getset, getset)
PyType_Slot vec2_slots[] = {ORVEX_VECTOR_SLOTS(getset2)};
PyType_Slot vec3_slots[] = {ORVEX_VECTOR_SLOTS(getset3), ORVEX_SLOT(Py_sq_length, vec3_length),
                            ORVEX_SLOT(Py_mp_length, vec3_length)};
PyType_Slot vec4_slots[] = {ORVEX_VECTOR_SLOTS(getset4)};
PyType_Slot quat_slots[] = {ORVEX_VECTOR_SLOTS(getset4)};
#undef ORVEX_VECTOR_SLOTS
#undef ORVEX_SLOT

// basicsize is the object header plus size doubles, the layout components() and other modules read
// directly.
constexpr ClassDef value_class(const char* name, const char* doc, int size, std::span<PyType_Slot> slots,
                               std::span<PyMethodDef> methods) {
    return {.name = name, .doc = doc, .repr_field = nullptr, .refuse_pickle = nullptr, .record = false,
            .basicsize = kVectorSize(size), .slots = slots, .methods = methods};
}

// Checksums: the first seven hex digits of the SHA-256, SHA-1 and MD5 digests
// of the component names in alphabetical order ("w x y z").
Kind kinds[] = {
    {value_class("Vec2Property", "Wrapper for 2D vector properties with conversion methods.", 2, vec2_slots,
                 vector_methods),
     2, "Vec2(", {0, 1}, "x, y", {0x887fcea, 0x73dec59, 0xc8d1ae9}, "Allows unpacking: x, y = vec",
     "__pyx_unpickle_Vec2Property"},
    {value_class("Vec3Property", "Wrapper for 3D vector properties with conversion methods.", 3, vec3_slots,
                 vector_methods),
     3, "Vec3(", {0, 1, 2}, "x, y, z", {0xd9bf1, 0xa8641f1, 0xa0971f3}, "Allows unpacking: x, y, z = vec",
     "__pyx_unpickle_Vec3Property"},
    {value_class("Vec4Property", "Wrapper for 4D vector properties with conversion methods.", 4, vec4_slots,
                 vector_methods),
     4, "Vec4(", {3, 0, 1, 2}, "w, x, y, z", {0x5da3de2, 0x5ddb5ce, 0x49feeee}, "Allows unpacking: x, y, z, w = vec",
     "__pyx_unpickle_Vec4Property"},
    {value_class("QuatProperty", "Wrapper for quaternion with conversion methods.", 4, quat_slots, quat_methods), 4,
     "Quat(", {3, 0, 1, 2}, "w, x, y, z", {0x5da3de2, 0x5ddb5ce, 0x49feeee}, nullptr, "__pyx_unpickle_QuatProperty"},
};

// Slot functions are only reached through instances of the four classes (or
// their Python subclasses), so the walk always ends at one of them.
Kind& kind_of_type(PyTypeObject* type) {
    // Follows the base chain, so a Python subclass of Vec3Property finds the Vec3Property entry
    // through tp_base; each level is compared with all four kinds.
    for (PyTypeObject* t = type; t; t = t->tp_base)
        for (Kind& k : kinds)
            if (k.def.type == t) return k;
    // Py_FatalError does not return; it ends the process.
    Py_FatalError("orvex.core.vectra: not a vector value class");
}

// K indexes kinds, 0 to 3 in table order, which matches the order of the unpickle names in
// module_functions.
template <int K>
PyObject* restore_of(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* result = restore(kinds[K], args, nargs, kwnames);
    // These are module functions, not methods, so the traceback entry is the plain function name.
    if (!result) add_traceback(kinds[K].restore_name);
    return result;
}

// ---------------------------------------------------------------------------
// Baked key arrays.

PyArray_Descr* baked_vec3_dtype;
// Borrowed pointers to dtype objects that body keeps alive as module attributes; null until body
// has built them.
PyArray_Descr* baked_quat_dtype;

// One allocation and one block copy: the dtypes mirror the key records byte
// for byte. The caller vouches for the list address.
template <class Key, PyArray_Descr** Dtype>
PyObject* copy_baked(size_t list_address, int) {
    auto* list = reinterpret_cast<const rec::List<const Key>*>(list_address);
    size_t count = list->count;
    // Refuses a count whose byte size would exceed NPY_MAX_INTP, raising MemoryError.
    if (count > static_cast<size_t>(NPY_MAX_INTP) / sizeof(Key)) return PyErr_NoMemory();
    npy_intp dims[1] = {static_cast<npy_intp>(count)};
    Py_INCREF(*Dtype);  // PyArray_Empty steals it
    PyObject* result = PyArray_Empty(1, dims, *Dtype, 0);
    // An empty list gives a zero-length array without reading list->data.
    if (result && count)
        std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)), list->data, count * sizeof(Key));
    return result;
}

// These instances are exported to other modules through body and called by the Python-facing
// functions after their address check.
constexpr auto copy_baked_vec3 = copy_baked<rec::BakedVec3, &baked_vec3_dtype>;
constexpr auto copy_baked_quat = copy_baked<rec::BakedQuat, &baked_quat_dtype>;

// From Python the address is a bare integer, so it is only followed when the
// list header and its items lie in the memory of a loaded scene.
bool in_one_scene(PyObject* owner, Registry* r, uintptr_t begin, size_t size) {
    // Guards begin + size against wrapping first, then requires the first and last byte to have
    // the same owner; size must be nonzero, which both callers ensure. Example: a 24-byte header
    // at 0x1000 checks 0x1000 and 0x1017.
    return begin <= UINTPTR_MAX - size && r->owner_of(reinterpret_cast<const void*>(begin)) == owner &&
           r->owner_of(reinterpret_cast<const void*>(begin + size - 1)) == owner;
}

// Accepts the address only when a registered scene owns the whole list header and, for a non-empty
// list, all count * key_size bytes its data pointer covers. Sets ValueError otherwise; with no
// registry it returns -1 with whatever error registry() left.
int check_scene_list(size_t address, size_t key_size) {
    Registry* r = registry();
    if (!r) return -1;
    PyObject* owner = r->owner_of(reinterpret_cast<const void*>(address));
    // The header is read as List<const char> because only count and data are needed, without
    // knowing the key type.
    bool ok = owner && in_one_scene(owner, r, address, sizeof(rec::List<const char>));
    if (ok) {
        auto* list = reinterpret_cast<const rec::List<const char>*>(address);
        // The SIZE_MAX division keeps count * key_size from overflowing before the range check.
        ok = list->count == 0 || (list->count <= SIZE_MAX / key_size &&
                                  in_one_scene(owner, r, reinterpret_cast<uintptr_t>(list->data),
                                               list->count * key_size));
    }
    if (!ok) PyErr_SetString(PyExc_ValueError, "list_ptr is not the address of a scene list in a loaded scene");
    return ok ? 0 : -1;
}

template <PyObject* (*Copy)(size_t, int), size_t KeySize>
PyObject* copy_from_python(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const char* const names[] = {"list_ptr"};
    PyObject* arg = nullptr;
    PyObject* result = nullptr;
    if (parse_args(fname, args, nargs, kwnames, names, &arg) == 0) {
        PyObject* address_obj = to_int(arg);
        if (address_obj) {
            // PyLong_AsSize_t refuses negatives and values above SIZE_MAX with OverflowError, so
            // all-ones is an error only when one is set.
            size_t address = PyLong_AsSize_t(address_obj);
            Py_DECREF(address_obj);
            // The copy runs only after check_scene_list has accepted the address.
            if (!(address == static_cast<size_t>(-1) && PyErr_Occurred()) && check_scene_list(address, KeySize) == 0)
                result = Copy(address, 0);
        }
    }
    // Every failure, from argument parsing through the copy, gets a traceback entry under the
    // function's name.
    if (!result) add_traceback(fname);
    return result;
}

PyObject* fast_baked_vec3_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return copy_from_python<copy_baked_vec3, sizeof(rec::BakedVec3)>("fast_baked_vec3_copy", args, nargs, kwnames);
}

PyObject* fast_baked_quat_copy(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return copy_from_python<copy_baked_quat, sizeof(rec::BakedQuat)>("fast_baked_quat_copy", args, nargs, kwnames);
}

// The unpickle names must match restore_name in kinds, since body looks them up on the module to
// fill Kind::restore.
PyMethodDef module_functions[] = {
    {"fast_baked_quat_copy", ORVEX_FASTCALL(fast_baked_quat_copy), kFast, nullptr},
    {"fast_baked_vec3_copy", ORVEX_FASTCALL(fast_baked_vec3_copy), kFast, nullptr},
    {"__pyx_unpickle_Vec2Property", ORVEX_FASTCALL(restore_of<0>), kFast, nullptr},
    {"__pyx_unpickle_Vec3Property", ORVEX_FASTCALL(restore_of<1>), kFast, nullptr},
    {"__pyx_unpickle_Vec4Property", ORVEX_FASTCALL(restore_of<2>), kFast, nullptr},
    {"__pyx_unpickle_QuatProperty", ORVEX_FASTCALL(restore_of<3>), kFast, nullptr},
    {},
};
#undef ORVEX_FASTCALL

// ---------------------------------------------------------------------------
// Initialisation.

// Builds each class's __iter__ function. Generators of a Python function are
// real generators; this one reads the components through the class's own
// descriptors, so a subclass property of the same name does not apply.
constexpr const char* kIterSource =
    "def iterate_over(components):\n"
    "    def __iter__(self):\n"
    "        for component in components:\n"
    "            yield component.__get__(self)\n"
    "    return __iter__\n";

// Runs kIterSource once in a fresh namespace named after this module, then calls iterate_over for
// each class with that class's own component descriptors; the returned function becomes
// Kind::iterate with a qualified name such as "Vec3Property.__iter__". Any failure stops the loop
// and returns -1.
int make_iterators() {
    // 'N' steals the builtins module reference, and a failed import passes null, which makes
    // Py_BuildValue fail and globals null.
    PyObject* globals = Py_BuildValue("{sssN}", "__name__", module_def().name, "__builtins__",
                                      PyImport_ImportModule("builtins"));
    PyObject* code = globals ? Py_CompileString(kIterSource, module_def().source, Py_file_input) : nullptr;
    PyObject* done = code ? PyEval_EvalCode(code, globals, globals) : nullptr;
    // Borrowed from globals, which stays alive until the loop ends.
    PyObject* iterate_over = done ? PyDict_GetItemString(globals, "iterate_over") : nullptr;  // borrowed
    int rc = iterate_over ? 0 : -1;
    for (Kind& k : kinds) {
        if (rc < 0) break;
        PyObject* descriptors = PyTuple_New(k.size);
        for (int i = 0; descriptors && i < k.size; ++i) {
            // Reading the attribute from the class gives the getset descriptor itself, whose
            // __get__ the generator calls.
            PyObject* d = PyObject_GetAttrString(reinterpret_cast<PyObject*>(k.def.type), kComponentNames[i]);
            // A missing descriptor drops the tuple, leaving iterate null and failing
            // initialisation.
            if (!d) Py_CLEAR(descriptors);
            else PyTuple_SET_ITEM(descriptors, i, d);
        }
        // k.iterate keeps its reference for the process; the closure holds the descriptor tuple.
        k.iterate = descriptors ? PyObject_CallOneArg(iterate_over, descriptors) : nullptr;
        Py_XDECREF(descriptors);
        PyObject* qualname = k.iterate ? PyUnicode_FromFormat("%s.__iter__", k.def.name) : nullptr;
        // A null qualname covers both a failed iterate and a failed format, since the format only
        // runs once iterate exists.
        if (!qualname || PyObject_SetAttrString(k.iterate, "__qualname__", qualname) < 0) rc = -1;
        Py_XDECREF(qualname);
    }
    Py_XDECREF(done);
    Py_XDECREF(code);
    Py_XDECREF(globals);
    return rc;
}

// The __iter__ docstrings live on the slot wrappers: each class's wrapper gets
// its own copy of the shared slot description, carrying the text.
int document_iter_slots() {
    for (Kind& k : kinds) {
        // QuatProperty has no iter_doc and keeps the interpreter's default text.
        if (!k.iter_doc) continue;
        PyObject* wrapper = PyObject_GetAttrString(reinterpret_cast<PyObject*>(k.def.type), "__iter__");
        if (!wrapper) return -1;
        // Only a slot wrapper is patched; any other kind of __iter__ keeps its docstring.
        if (Py_IS_TYPE(wrapper, &PyWrapperDescr_Type)) {
            auto* descr = reinterpret_cast<PyWrapperDescrObject*>(wrapper);
            // d_base points at the interpreter's slot description shared by every type's __iter__,
            // so writing the doc there would change them all; the entry is copied into the Kind
            // and the descriptor repointed at the copy.
            k.iter_slot = *descr->d_base;
            k.iter_slot.doc = k.iter_doc;
            descr->d_base = &k.iter_slot;
        }
        Py_DECREF(wrapper);
    }
    return 0;
}

// numpy.dtype([(name, type), ...], align=True)
PyObject* make_dtype(PyObject* np, std::initializer_list<std::pair<const char*, PyObject*>> fields) {
    // A failed pair or append drops the list, so the remaining fields are skipped and null is
    // returned.
    PyObject* list = PyList_New(0);
    for (auto [name, type] : fields) {
        PyObject* pair = list ? Py_BuildValue("(sO)", name, type) : nullptr;
        if (!pair || PyList_Append(list, pair) < 0) Py_CLEAR(list);
        Py_XDECREF(pair);
    }
    if (!list) return nullptr;
    PyObject* dtype = PyObject_GetAttrString(np, "dtype");
    PyObject* args = dtype ? PyTuple_Pack(1, list) : nullptr;
    // align=True pads fields as a C compiler lays out a struct, which copy_baked relies on when it
    // copies key records byte for byte.
    PyObject* kwargs = args ? Py_BuildValue("{sO}", "align", Py_True) : nullptr;
    PyObject* result = kwargs ? PyObject_Call(dtype, args, kwargs) : nullptr;
    Py_XDECREF(kwargs);
    Py_XDECREF(args);
    Py_XDECREF(dtype);
    Py_DECREF(list);
    return result;
}

// Binds a new reference as a module attribute and keeps it for the process.
PyObject* keep(PyObject* m, const char* name, PyObject* value) {
    // Always consumes the reference passed in: on failure it is released, on success this pointer
    // borrows from the module's own reference. A null value, from a failed call passed straight
    // in, returns null with that call's error still set.
    if (!value || PyModule_AddObjectRef(m, name, value) < 0) {
        Py_XDECREF(value);
        return nullptr;
    }
    return value;
}

int imports(PyObject*) {
    if (import_numpy_classes() < 0) return -1;
    return import_builtin_type();
}

int body(PyObject* m) {
    // Calling a class uses its tp_vectorcall field when set, so Vec3Property(1.0, 2.0, 3.0)
    // reaches vector_vectorcall without building an argument tuple.
    for (Kind& k : kinds) k.def.type->tp_vectorcall = vector_vectorcall;
    // Both steps need the finished classes: the iterators read their descriptors and the
    // docstrings patch their __iter__ wrappers.
    if (make_iterators() < 0 || document_iter_slots() < 0) return -1;

    PyObject* np = keep(m, "np", PyImport_ImportModule("numpy"));
    if (!np) return -1;
    // Kept for the process and used by as_array on every call.
    if (!(np_array = PyObject_GetAttrString(np, "array")) || !(np_float64 = PyObject_GetAttrString(np, "float64")) ||
        !(dtype_kwname = Py_BuildValue("(s)", "dtype")))
        return -1;
    PyObject* uint32 = PyObject_GetAttrString(np, "uint32");
    if (!uint32) return -1;
    PyObject* f64 = np_float64;
    // quat_dtype comes first because baked_quat_dtype nests it as its value field, as vec3_dtype
    // does for baked_vec3_dtype; each step runs only if the one before it succeeded.
    PyObject* quat = keep(m, "quat_dtype", make_dtype(np, {{"x", f64}, {"y", f64}, {"z", f64}, {"w", f64}}));
    PyObject* baked_quat = quat ? keep(m, "baked_quat_dtype",
                                       make_dtype(np, {{"time", f64}, {"value", quat}, {"flags", uint32}}))
                                : nullptr;
    PyObject* vec3 = baked_quat ? keep(m, "vec3_dtype", make_dtype(np, {{"x", f64}, {"y", f64}, {"z", f64}})) : nullptr;
    PyObject* baked_vec3 = vec3 ? keep(m, "baked_vec3_dtype",
                                       make_dtype(np, {{"time", f64}, {"value", vec3}, {"flags", uint32}}))
                                : nullptr;
    // uint32 is only needed while the dtypes are built.
    Py_DECREF(uint32);
    // A null baked_vec3 covers a failure at any earlier step, since each is chained on the one
    // before.
    if (!baked_vec3) return -1;
    // The module attributes hold the references these pointers borrow.
    baked_quat_dtype = reinterpret_cast<PyArray_Descr*>(baked_quat);
    baked_vec3_dtype = reinterpret_cast<PyArray_Descr*>(baked_vec3);

    if (PyModule_AddFunctions(m, module_functions) < 0) return -1;
    // Kind::restore is the module's function object, used as the first item of every reduce tuple,
    // so the functions must be added first.
    for (Kind& k : kinds)
        if (!(k.restore = PyObject_GetAttrString(m, k.restore_name))) return -1;
    // Other modules receive the C copiers directly, without the address check made for Python
    // callers.
    if (export_function("fast_baked_vec3_copy", sig::baked_copy, reinterpret_cast<void*>(copy_baked_vec3)) < 0)
        return -1;
    return export_function("fast_baked_quat_copy", sig::baked_copy, reinterpret_cast<void*>(copy_baked_quat));
}

// Listed in kinds order; the class objects created from these definitions are what kind_of_type
// compares against.
ClassDef* classes[] = {&kinds[0].def, &kinds[1].def, &kinds[2].def, &kinds[3].def};

ModuleDef module = {
    .name = "orvex.core.vectra",
    .source = "orvex/core/vectra.cpp",
    .classes = classes,
    .before_classes = import_numpy_api,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace orvex::core

ORVEX_MODULE_INIT(vectra, orvex::core::module)
