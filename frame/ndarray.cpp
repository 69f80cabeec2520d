#include "frame/ndarray.hpp"

namespace orvex::frame {

namespace {

// numpy, imported at first use and kept for the process.
PyObject* numpy() {
    static PyObject* module = nullptr;
    if (!module) module = PyImport_ImportModule("numpy");
    return module;
}

}  // namespace

void* array_data(PyObject* array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    }
    void* data = view.buf;  // stays valid: the array owns its memory and cannot be resized while we hold it
    PyBuffer_Release(&view);
    return data;
}

PyObject* new_array(std::span<const Py_ssize_t> shape, const char* dtype, void** data) {
    PyObject* np = numpy();
    if (!np) return nullptr;
    PyObject* dims = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
    for (size_t i = 0; dims && i < shape.size(); ++i) {
        PyObject* d = PyLong_FromSsize_t(shape[i]);
        if (!d) Py_CLEAR(dims);
        else PyTuple_SET_ITEM(dims, static_cast<Py_ssize_t>(i), d);
    }
    PyObject* array = dims ? PyObject_CallMethod(np, "empty", "Os", dims, dtype) : nullptr;
    Py_XDECREF(dims);
    if (!array) return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    *data = view.buf;
    PyBuffer_Release(&view);
    return array;
}

PyObject* read_only(PyObject* array) {
    if (!array) return nullptr;
    PyObject* done = PyObject_CallMethod(array, "setflags", "OO", Py_False, Py_None);
    if (!done) {
        Py_DECREF(array);
        return nullptr;
    }
    Py_DECREF(done);
    return array;
}

PyObject* float64_vector(PyObject* obj, const char* fname, const char* arg) {
    PyObject* np = numpy();
    if (!np) return nullptr;
    PyObject* array = nullptr;
    if (obj != Py_None) {
        PyObject* asarray = PyObject_GetAttrString(np, "asarray");
        PyObject* args = asarray ? Py_BuildValue("(O)", obj) : nullptr;
        PyObject* kwargs = args ? Py_BuildValue("{ssss}", "dtype", "float64", "order", "C") : nullptr;
        array = kwargs ? PyObject_Call(asarray, args, kwargs) : nullptr;
        Py_XDECREF(asarray);
        Py_XDECREF(args);
        Py_XDECREF(kwargs);
    } else {
        PyErr_SetString(PyExc_TypeError, "");
    }
    if (!array) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %.200s", fname, arg,
                         Py_TYPE(obj)->tp_name);
        }
        return nullptr;
    }
    PyObject* ndim = PyObject_GetAttrString(array, "ndim");
    long n = ndim ? PyLong_AsLong(ndim) : -1;
    Py_XDECREF(ndim);
    if (n != 1) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be one-dimensional (got %ld dimensions)", fname,
                         arg, n);
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace orvex::frame
