// orvex._testing: binds wrappers to records that tests lay out byte by byte.
//
// Private: binding an arbitrary address is not something users may do. The
// helpers only accept memory inside a buffer object the caller passes, and
// register that buffer as the arena that keeps the records alive.
#include <cstring>

#include "frame/lifetime.hpp"
#include "frame/siblings.hpp"

namespace orvex::testing {
namespace {

using namespace frame;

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
    Registry* r = registry();
    if (!r || (!r->owner_of(base) && r->add_arena(owner, base, static_cast<size_t>(len)) < 0)) return nullptr;
    return base + offset;
}

bool is_record_wrapper(PyObject* obj) {
    PyTypeObject* t = Py_TYPE(obj);
    PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
    const char* name = mod && PyUnicode_Check(mod) ? PyUnicode_AsUTF8(mod) : nullptr;
    bool ok = name && std::strncmp(name, "orvex.", 6) == 0 &&
              t->tp_basicsize >= static_cast<Py_ssize_t>(sizeof(Wrapper));
    Py_XDECREF(mod);
    PyErr_Clear();
    return ok;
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

PyMethodDef functions[] = {
    {"bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bind)), METH_FASTCALL | METH_KEYWORDS,
     "bind(wrapper, buffer, offset): bind a wrapper to the record at buffer[offset:]."},
    {"address", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(address)),
     METH_FASTCALL | METH_KEYWORDS, "address(buffer, offset): address of buffer[offset] (registers the buffer)."},
    {"close", close, METH_O, "close(owner): unbind every object bound into the owner's memory."},
    {"tracked", tracked, METH_O, "tracked(owner): number of objects bound into the owner's memory."},
    {},
};

int body(PyObject* m) { return PyModule_AddFunctions(m, functions); }

ModuleDef module = {
    .name = "orvex._testing",
    .source = "orvex/_testing.cpp",
    .doc = "Test helpers: bind wrappers to records laid out in a buffer. Not public API.",
    .body = body,
};

}  // namespace
}  // namespace orvex::testing

ORVEX_MODULE_INIT(_testing, orvex::testing::module)
