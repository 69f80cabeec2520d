// Small numpy arrays of computed values (matrices, weights), made through
// numpy's Python interface: a new C-contiguous array to fill in, then
// handed out read-only. For values computed on request; views of scene
// memory need a different owner.
#pragma once

#include "frame/frame.hpp"

namespace orvex::frame {

// A new C-contiguous array of `shape` and `dtype` ("float64", "int32",
// "uint32", "bool"), its memory in `*data` (uninitialised). Null with an
// exception set on failure.
PyObject* new_array(std::span<const Py_ssize_t> shape, const char* dtype, void** data);

// Same with a dtype object (a structured dtype from record_dtype, say).
PyObject* new_array(std::span<const Py_ssize_t> shape, PyObject* dtype, void** data);

// A structured dtype of `itemsize` bytes whose fields (name, numpy type
// text such as "<f8") sit at the given offsets, as a record lays them out.
struct Field {
    const char* name;
    const char* type;
    size_t offset;
};
PyObject* record_dtype(std::span<const Field> fields, size_t itemsize);

// Marks a new array read-only and returns it; on failure drops it and returns null.
PyObject* read_only(PyObject* array);

// `obj` as a 1-D C-contiguous float64 array (any sequence of numbers), or
// null with TypeError/ValueError naming `fname` and `arg`.
PyObject* float64_vector(PyObject* obj, const char* fname, const char* arg);

// numpy's data pointer of an array from the functions above.
void* array_data(PyObject* array);

}  // namespace orvex::frame
