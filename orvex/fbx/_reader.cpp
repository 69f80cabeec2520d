// orvex.fbx._reader: the C++ FBX reader as a Python module.
//
// parse() reads a document with the GIL released and returns a Document that
// owns the parsed tree and keeps the input bytes alive. Nodes are addressed by
// integer ids (indices into Document::nodes()); orvex/fbx/__init__.py builds
// the friendly Node objects and numpy arrays on top of these calls. Arrays
// come back as (type code, count, big-endian, buffer, byte offset) so that
// numpy.frombuffer can view them without copying: the buffer is the input
// bytes for raw arrays and a small read-only exporter that keeps the Document
// alive for decoded ones.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "reader.hpp"

namespace {

namespace fbx = orvex::fbx;

// Per-module state: module_exec fills it, module_traverse and module_clear visit and drop it, and
// callers reach it from the module or from either type.
struct State {
    PyObject* fbx_error;
    PyTypeObject* document_type;
    PyTypeObject* memory_type;
};

State* state_of(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }
// Works because both types are made with PyType_FromModuleAndSpec, which ties each type to the
// module whose state this returns.
State* state_of_type(PyTypeObject* t) { return static_cast<State*>(PyType_GetModuleState(t)); }

// doc stays nullptr from creation until parse succeeds, so a Document released after a failed
// parse deletes nothing.
struct DocumentObject {
    PyObject_HEAD
    fbx::Document* doc;
    PyObject* input;  // the bytes the document's views point into
};

// Holding a reference to the Document keeps the decoded bytes that `data` points into alive for as
// long as this buffer exists.
struct MemoryObject {
    PyObject_HEAD
    PyObject* owner;  // the DocumentObject that owns `data`
    const uint8_t* data;
    Py_ssize_t size;
};

// Sets the Python exception for a reader exception caught without the GIL.
void raise(State* st, std::exception_ptr failure) {
    // Rethrowing sorts the stored exception by type: fbx::Error becomes FBXError, bad_alloc
    // becomes MemoryError and any other std::exception becomes RuntimeError.
    try {
        std::rethrow_exception(failure);
    } catch (const fbx::Error& e) {
        PyErr_SetString(st->fbx_error, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

// --- Memory: read-only buffer over document-owned bytes --------------------

void memory_dealloc(PyObject* self) {
    // The type is read before freeing because each heap-type instance holds a reference to its
    // type, which is dropped last.
    PyTypeObject* tp = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<MemoryObject*>(self)->owner);
    tp->tp_free(self);
    Py_DECREF(tp);
}

int memory_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* m = reinterpret_cast<MemoryObject*>(self);
    // Passing readonly=1 makes PyBuffer_FillInfo raise BufferError when a writable view is
    // requested.
    return PyBuffer_FillInfo(view, self, const_cast<uint8_t*>(m->data), m->size, 1, flags);
}

PyType_Slot memory_slots[] = {
    {Py_tp_doc, const_cast<char*>("Read-only bytes of an array decoded by an FBX document.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(memory_dealloc)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(memory_getbuffer)},
    {0, nullptr},
};

PyType_Spec memory_spec = {
    "orvex.fbx._reader.ArrayMemory", sizeof(MemoryObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, memory_slots};

// --- Document --------------------------------------------------------------

void document_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    auto* d = reinterpret_cast<DocumentObject*>(self);
    // doc may still be nullptr when parse failed; deleting nullptr does nothing.
    delete d->doc;
    Py_XDECREF(d->input);
    tp->tp_free(self);
    Py_DECREF(tp);
}

const fbx::Node* node_arg(PyObject* self, PyObject* arg) {
    auto* d = reinterpret_cast<DocumentObject*>(self);
    // A non-int or an out-of-range int returns -1 with an error set; a real -1 has no error and is
    // then rejected by the range check.
    Py_ssize_t id = PyLong_AsSsize_t(arg);
    if (id == -1 && PyErr_Occurred()) return nullptr;
    std::span<const fbx::Node> nodes = d->doc->nodes();
    // Ids are indices into nodes(); with 5 nodes ids 0 to 4 are valid, and 5 or -1 raises
    // IndexError.
    if (id < 0 || size_t(id) >= nodes.size()) {
        PyErr_Format(PyExc_IndexError, "node id %zd out of range", id);
        return nullptr;
    }
    return &nodes[size_t(id)];
}

// Copies the view into a new bytes object, so the result does not depend on the document's memory.
PyObject* bytes_of(std::string_view s) { return PyBytes_FromStringAndSize(s.data(), Py_ssize_t(s.size())); }

PyObject* document_name(PyObject* self, PyObject* arg) {
    const fbx::Node* n = node_arg(self, arg);
    if (!n) return nullptr;
    // surrogateescape turns bytes that are not valid UTF-8 into surrogates instead of raising, so
    // any name decodes.
    return PyUnicode_DecodeUTF8(n->name().data(), Py_ssize_t(n->name().size()), "surrogateescape");
}

PyObject* document_children(PyObject* self, PyObject* arg) {
    const fbx::Node* n = node_arg(self, arg);
    if (!n) return nullptr;
    auto* d = reinterpret_cast<DocumentObject*>(self);
    // Children are a contiguous run inside nodes(), so the first id is a pointer difference: a run
    // starting at nodes().data()+7 with 3 nodes gives (7, 3). No children gives (0, 0).
    Py_ssize_t first = n->children().empty() ? 0 : n->children().data() - d->doc->nodes().data();
    return Py_BuildValue("(nn)", first, Py_ssize_t(n->children().size()));
}

PyObject* document_location(PyObject* self, PyObject* arg) {
    const fbx::Node* n = node_arg(self, arg);
    if (!n) return nullptr;
    std::string where = n->location();
    return PyUnicode_FromStringAndSize(where.data(), Py_ssize_t(where.size()));
}

PyObject* document_value_types(PyObject* self, PyObject* arg) {
    const fbx::Node* n = node_arg(self, arg);
    if (!n) return nullptr;
    std::string codes;
    // Each value contributes the char form of its type code, so the string's length equals the
    // number of values.
    for (const fbx::Value& v : n->values()) codes += char(v.type());
    return PyUnicode_FromStringAndSize(codes.data(), Py_ssize_t(codes.size()));
}

PyObject* array_descriptor(PyObject* self, const fbx::Array& a) {
    auto* d = reinterpret_cast<DocumentObject*>(self);
    std::span<const uint8_t> input = d->doc->input();
    const uint8_t* p = a.data();
    PyObject* buffer;
    Py_ssize_t offset = 0;
    // Address decides the buffer: data inside the input is a raw array viewed through the input
    // bytes at an offset; anything else is decoded memory wrapped in an ArrayMemory. Empty arrays
    // always take the first branch with offset 0.
    if (a.size() == 0 || (p >= input.data() && p < input.data() + input.size())) {
        buffer = Py_NewRef(d->input);  // a raw array: view the input itself
        // For example, array data starting 120 bytes into the input gives offset 120.
        offset = a.size() ? p - input.data() : 0;
    } else {
        State* st = state_of_type(Py_TYPE(self));
        // PyObject_New does not initialise the fields, so all three are set before the object is
        // used.
        auto* m = PyObject_New(MemoryObject, st->memory_type);
        if (!m) return nullptr;
        // The ArrayMemory references the Document, which owns the decoded bytes, rather than the
        // input.
        m->owner = Py_NewRef(self);
        m->data = p;
        m->size = Py_ssize_t(a.byte_size());
        buffer = reinterpret_cast<PyObject*>(m);
    }
    char code = char(a.type());
    // "s#" with length 1 makes the type code a one-character str, and "N" hands the new buffer
    // reference to the tuple without adding one.
    return Py_BuildValue("(s#nONn)", &code, Py_ssize_t(1), Py_ssize_t(a.size()), a.big_endian() ? Py_True : Py_False,
                         buffer, offset);
}

PyObject* value_object(PyObject* self, const fbx::Value& v) {
    switch (v.type()) {
    // Both float widths come back as Python floats through as_f64.
    case fbx::Type::Float32:
    case fbx::Type::Float64:
        return PyFloat_FromDouble(v.as_f64());
    case fbx::Type::String:
    case fbx::Type::Raw:
        return bytes_of(v.as_string());
    // Remaining types are either arrays, returned as descriptors, or scalars, returned as ints
    // through as_i64.
    default:
        if (v.is_array()) return array_descriptor(self, v.as_array());
        return PyLong_FromLongLong(v.as_i64());
    }
}

PyObject* document_values(PyObject* self, PyObject* arg) {
    const fbx::Node* n = node_arg(self, arg);
    if (!n) return nullptr;
    std::span<const fbx::Value> values = n->values();
    // The list starts with empty slots; Py_DECREF on an early failure releases only the items
    // already stored.
    PyObject* list = PyList_New(Py_ssize_t(values.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* item = value_object(self, values[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the item's reference, so there is no matching Py_DECREF.
        PyList_SET_ITEM(list, Py_ssize_t(i), item);
    }
    return list;
}

// Gets the count with the GIL held, allocates a bytearray of count * sizeof(T) bytes, and then
// converts into it with the GIL released; reader exceptions from either step become Python errors.
template <class T> PyObject* converted_array(PyObject* self, const fbx::Node& n) {
    State* st = state_of_type(Py_TYPE(self));
    size_t count;
    try {
        count = n.array_size();
    } catch (...) {
        raise(st, std::current_exception());
        return nullptr;
    }
    // Keeps count * sizeof(T) within Py_ssize_t: for double, a count above PY_SSIZE_T_MAX / 8
    // raises MemoryError before the multiplication.
    if (count > size_t(PY_SSIZE_T_MAX) / sizeof(T)) return PyErr_NoMemory();
    PyObject* out = PyByteArray_FromStringAndSize(nullptr, Py_ssize_t(count * sizeof(T)));
    if (!out) return nullptr;
    // The conversion writes straight into the bytearray's storage, so the bytes need no second
    // copy.
    T* dst = reinterpret_cast<T*>(PyByteArray_AS_STRING(out));
    std::exception_ptr failure;
    // The document is immutable and the bytearray is not shared yet.
    Py_BEGIN_ALLOW_THREADS
    try {
        n.copy_array(std::span<T>(dst, count));
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        // A failed conversion drops the partly filled bytearray before the error is set.
        Py_DECREF(out);
        raise(st, failure);
        return nullptr;
    }
    return out;
}

PyObject* document_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "array(node_id, kind) takes 2 arguments");
        return nullptr;
    }
    const fbx::Node* n = node_arg(self, args[0]);
    if (!n) return nullptr;
    // A non-str kind gets TypeError; a str that PyUnicode_AsUTF8 cannot encode keeps the error
    // that call already set.
    const char* kind = PyUnicode_Check(args[1]) ? PyUnicode_AsUTF8(args[1]) : nullptr;
    if (!kind) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "kind must be a str");
        return nullptr;
    }
    std::string_view k(kind);
    // kind picks the destination type: 'f8' gives double, 'f4' float, 'i8' int64_t and 'i4'
    // int32_t.
    if (k == "f8") return converted_array<double>(self, *n);
    if (k == "f4") return converted_array<float>(self, *n);
    if (k == "i8") return converted_array<int64_t>(self, *n);
    if (k == "i4") return converted_array<int32_t>(self, *n);
    PyErr_Format(PyExc_ValueError, "kind must be 'f8', 'f4', 'i8' or 'i4', not %R", args[1]);
    return nullptr;
}

PyObject* document_get_version(PyObject* self, void*) {
    return PyLong_FromUnsignedLong(reinterpret_cast<DocumentObject*>(self)->doc->version());
}
PyObject* document_get_binary(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<DocumentObject*>(self)->doc->format() == fbx::Format::Binary);
}
PyObject* document_get_big_endian(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<DocumentObject*>(self)->doc->big_endian());
}
PyObject* document_get_root(PyObject* self, void*) {
    // The root is stored last in nodes(), so its id is the node count minus one.
    return PyLong_FromSize_t(reinterpret_cast<DocumentObject*>(self)->doc->nodes().size() - 1);
}
PyObject* document_get_memory_used(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<DocumentObject*>(self)->doc->memory_used());
}
PyObject* document_get_input(PyObject* self, void*) {
    // Returns a new reference to the same bytes object that was passed to parse().
    return Py_NewRef(reinterpret_cast<DocumentObject*>(self)->input);
}

// The METH_O entries take a node id; array takes two arguments through METH_FASTCALL and checks
// the count itself.
PyMethodDef document_methods[] = {
    {"name", document_name, METH_O, "name(id) -> str: the node's name."},
    {"children", document_children, METH_O, "children(id) -> (first id, count): the node's children."},
    {"location", document_location, METH_O, "location(id) -> str: 'line N' or 'byte N'."},
    {"value_types", document_value_types, METH_O, "value_types(id) -> str: one type code per value."},
    {"values", document_values, METH_O,
     "values(id) -> list: ints, floats, bytes, and arrays as (code, count, big_endian, buffer, offset)."},
    {"array", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(document_array)), METH_FASTCALL,
     "array(id, kind) -> bytearray: the node's numbers converted with checks to 'f8', 'f4', 'i8' or 'i4'."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef document_getset[] = {
    {"version", document_get_version, nullptr, "FBX version, e.g. 7500.", nullptr},
    {"binary", document_get_binary, nullptr, "True for binary FBX, False for ASCII.", nullptr},
    {"big_endian", document_get_big_endian, nullptr, "True for a big-endian binary file.", nullptr},
    {"root", document_get_root, nullptr, "Id of the unnamed root node.", nullptr},
    {"memory_used", document_get_memory_used, nullptr, "Bytes allocated besides the input.", nullptr},
    {"input", document_get_input, nullptr, "The input bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No tp_new is given, and DISALLOW_INSTANTIATION in the spec means Documents come only from
// parse().
PyType_Slot document_slots[] = {
    {Py_tp_doc, const_cast<char*>("A parsed FBX document (see orvex.fbx.Document for the tree).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(document_dealloc)},
    {Py_tp_methods, document_methods},
    {Py_tp_getset, document_getset},
    {0, nullptr},
};

PyType_Spec document_spec = {
    "orvex.fbx._reader.Document", sizeof(DocumentObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, document_slots};

// --- Module ----------------------------------------------------------------

bool limit_arg(PyObject* arg, uint64_t& out) {
    unsigned long long v = PyLong_AsUnsignedLongLong(arg);
    // The all-ones value with an error set means failure: negative ints raise OverflowError and
    // non-ints raise TypeError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Arguments are checked, then the limits are read, then a Document is created holding the input,
// and the parse runs last with the GIL released.
PyObject* parse(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    State* st = state_of(module);
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "parse(data, max_file_size, max_array_bytes, max_memory) takes 4 arguments");
        return nullptr;
    }
    PyObject* input = args[0];
    if (!PyBytes_Check(input)) {
        PyErr_SetString(PyExc_TypeError, "parse() needs bytes");
        return nullptr;
    }
    fbx::Limits limits;
    // Short-circuits at the first limit that fails to convert, leaving that call's error set.
    if (!limit_arg(args[1], limits.max_file_size) || !limit_arg(args[2], limits.max_array_bytes) ||
        !limit_arg(args[3], limits.max_memory))
        return nullptr;

    auto* self = PyObject_New(DocumentObject, st->document_type);
    if (!self) return nullptr;
    // Set before anything can fail, so document_dealloc on this object sees a null doc.
    self->doc = nullptr;
    // The reference keeps `data` valid while the GIL is released and afterwards for raw array
    // views into the input.
    self->input = Py_NewRef(input);
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(input));
    size_t size = size_t(PyBytes_GET_SIZE(input));

    // Bytes are immutable and we hold a reference, so other threads may run.
    fbx::Document* doc = nullptr;
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        // The parsed result is moved into a heap Document that document_dealloc later deletes.
        doc = new fbx::Document(fbx::parse(data, size, limits));
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure) {
        // Releasing self runs document_dealloc, which drops the input reference and deletes
        // nothing.
        Py_DECREF(self);
        raise(st, failure);
        return nullptr;
    }
    // The document is attached only after a successful parse.
    self->doc = doc;
    return reinterpret_cast<PyObject*>(self);
}

PyMethodDef module_methods[] = {
    {"parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(parse)), METH_FASTCALL,
     "parse(data: bytes, max_file_size, max_array_bytes, max_memory) -> Document\n\n"
     "Parses a whole binary or ASCII FBX document with the GIL released. Raises\n"
     "orvex.FBXError for malformed input and refused limits."},
    {nullptr, nullptr, 0, nullptr},
};

// Steps run in a fixed order: FBXError from orvex._errors, then the two types, then the constants.
// Any failure returns -1, and module_clear releases whatever state was already filled.
int module_exec(PyObject* module) {
    State* st = state_of(module);
    PyObject* errors = PyImport_ImportModule("orvex._errors");
    if (!errors) return -1;
    // The new reference is kept in the state; PyModule_AddObjectRef adds another reference for the
    // module attribute.
    st->fbx_error = PyObject_GetAttrString(errors, "FBXError");
    Py_DECREF(errors);
    if (!st->fbx_error) return -1;
    if (PyModule_AddObjectRef(module, "FBXError", st->fbx_error) < 0) return -1;

    // Creating the type from the module links the type to this module's State, which state_of_type
    // relies on.
    st->document_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &document_spec, nullptr));
    if (!st->document_type || PyModule_AddType(module, st->document_type) < 0) return -1;
    st->memory_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &memory_spec, nullptr));
    if (!st->memory_type || PyModule_AddType(module, st->memory_type) < 0) return -1;

    fbx::Limits defaults;
    // "K" takes unsigned long long, hence each limit is cast to that type.
    PyObject* limits = Py_BuildValue("{sKsKsK}", "max_file_size", (unsigned long long)defaults.max_file_size,
                                     "max_array_bytes", (unsigned long long)defaults.max_array_bytes, "max_memory",
                                     (unsigned long long)defaults.max_memory);
    if (!limits) return -1;
    int added = PyModule_AddObjectRef(module, "DEFAULT_LIMITS", limits);
    // PyModule_AddObjectRef does not take over the reference, so the local one is dropped whether
    // or not adding worked.
    Py_DECREF(limits);
    if (added < 0) return -1;
    if (PyModule_AddIntConstant(module, "MAX_DEPTH", fbx::kMaxDepth) < 0) return -1;
    if (PyModule_AddStringConstant(module, "DEFLATE_LIBRARY", fbx::deflate_library()) < 0) return -1;
    return 0;
}

// Reports the three state references to the garbage collector so cycles through the module can be
// found.
int module_traverse(PyObject* module, visitproc visit, void* arg) {
    State* st = state_of(module);
    Py_VISIT(st->fbx_error);
    Py_VISIT(st->document_type);
    Py_VISIT(st->memory_type);
    return 0;
}

int module_clear(PyObject* module) {
    State* st = state_of(module);
    Py_CLEAR(st->fbx_error);
    Py_CLEAR(st->document_type);
    Py_CLEAR(st->memory_type);
    return 0;
}

// Freeing the module releases the same references as module_clear.
void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// sizeof(State) makes Python allocate the per-module State; the exec slot runs module_exec after
// the module object exists.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    ORVEX_MODULE_NAME,
    "The FBX reader: parses binary and ASCII FBX into a tree of nodes (see orvex.fbx).",
    sizeof(State),
    module_methods,
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

// Returns the definition for multi-phase initialisation; module_exec runs afterwards.
PyMODINIT_FUNC PyInit__reader() { return PyModuleDef_Init(&module_def); }
