/*
 * Builds and reads numpy arrays through numpy's Python functions, with numpy imported lazily by
 * numpy(). new_array calls numpy.empty and returns the buffer pointer for the caller to fill, and
 * record_dtype can supply a structured dtype for it. read_only then locks the array, and
 * array_data finds the pointer again later. float64_vector converts caller input with
 * numpy.asarray. The functions return null with an exception set on failure.
 */
#include "frame/ndarray.hpp"

namespace orvex::frame {

namespace {

// numpy, imported at first use and kept for the process.
PyObject* numpy() {
    static PyObject* module = nullptr;
    // A failed import leaves module null, so the next call retries it; a successful import is kept
    // as a strong reference.
    if (!module) module = PyImport_ImportModule("numpy");
    return module;
}

}  // namespace

void* array_data(PyObject* array) {
    Py_buffer view;
    // An array made read-only refuses a writable request, so that error is cleared and a read-only
    // view is tried; both give the same pointer.
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        if (PyObject_GetBuffer(array, &view, PyBUF_C_CONTIGUOUS) < 0) return nullptr;
    }
    void* data = view.buf;  // stays valid: the array owns its memory and cannot be resized while we hold it
    PyBuffer_Release(&view);
    return data;
}

PyObject* new_array(std::span<const Py_ssize_t> shape, const char* dtype, void** data) {
    // The str lives only for the call; numpy.empty accepts the text as its dtype.
    PyObject* type = PyUnicode_FromString(dtype);
    if (!type) return nullptr;
    PyObject* array = new_array(shape, type, data);
    Py_DECREF(type);
    return array;
}

PyObject* record_dtype(std::span<const Field> fields, size_t itemsize) {
    PyObject* np = numpy();
    if (!np) return nullptr;
    auto n = static_cast<Py_ssize_t>(fields.size());
    // These are parallel lists for numpy.dtype's dict form; for example, x at 0 and y at 8 with
    // itemsize 16 give offsets [0, 8].
    PyObject* names = PyList_New(n);
    PyObject* formats = PyList_New(n);
    PyObject* offsets = PyList_New(n);
    PyObject* result = nullptr;
    bool filled = names && formats && offsets;
    for (Py_ssize_t i = 0; filled && i < n; ++i) {
        const Field& f = fields[static_cast<size_t>(i)];
        PyObject* name = PyUnicode_FromString(f.name);
        PyObject* format = PyUnicode_FromString(f.type);
        PyObject* offset = PyLong_FromSize_t(f.offset);
        filled = name && format && offset;
        // Each slot gets the new object or None, so whatever was made is released with its list;
        // the loop stops after the first field that fails.
        if (names) PyList_SET_ITEM(names, i, name ? name : Py_NewRef(Py_None));
        if (formats) PyList_SET_ITEM(formats, i, format ? format : Py_NewRef(Py_None));
        if (offsets) PyList_SET_ITEM(offsets, i, offset ? offset : Py_NewRef(Py_None));
    }
    if (filled) {
        PyObject* spec = Py_BuildValue("{sOsOsOsn}", "names", names, "formats", formats, "offsets", offsets,
                                       "itemsize", static_cast<Py_ssize_t>(itemsize));
        if (spec) result = PyObject_CallMethod(np, "dtype", "O", spec);
        Py_XDECREF(spec);
    }
    Py_XDECREF(names);
    Py_XDECREF(formats);
    Py_XDECREF(offsets);
    return result;
}

PyObject* new_array(std::span<const Py_ssize_t> shape, PyObject* dtype, void** data) {
    PyObject* np = numpy();
    if (!np) return nullptr;
    PyObject* dims = PyTuple_New(static_cast<Py_ssize_t>(shape.size()));
    for (size_t i = 0; dims && i < shape.size(); ++i) {
        PyObject* d = PyLong_FromSsize_t(shape[i]);
        if (!d) Py_CLEAR(dims);
        else PyTuple_SET_ITEM(dims, static_cast<Py_ssize_t>(i), d);
    }
    PyObject* array = dims ? PyObject_CallMethod(np, "empty", "OO", dims, dtype) : nullptr;
    Py_XDECREF(dims);
    if (!array) return nullptr;
    Py_buffer view;
    // Besides giving the pointer the caller fills, this checks that the new array is writable and
    // C-contiguous.
    if (PyObject_GetBuffer(array, &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    *data = view.buf;
    PyBuffer_Release(&view);
    return array;
}

PyObject* read_only(PyObject* array) {
    // A null argument passes through, so read_only(new_array(...)) keeps the creation error; the
    // reference passed in is taken over.
    if (!array) return nullptr;
    // The positional arguments mean setflags(write=False, align=None).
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
        // None becomes a TypeError so that it gets the message below.
        PyErr_SetString(PyExc_TypeError, "");
    }
    if (!array) {
        // Only conversion failures are reworded; for example, a str gives "... not str". Other
        // errors, such as MemoryError, pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %.200s", fname, arg,
                         Py_TYPE(obj)->tp_name);
        }
        return nullptr;
    }
    PyObject* ndim = PyObject_GetAttrString(array, "ndim");
    // A failed ndim read gives -1 and keeps its exception. A scalar gives 0 and [[1, 2]] gives 2;
    // both are rejected with ValueError.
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
