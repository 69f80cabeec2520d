// numpy arrays the modules hand out: views of scene memory, and new
// arrays of computed values (matrices, weights, key copies).
//
// An array handed out over a loaded scene's memory (a mesh's vertices, the
// file's own float64 arrays) must outlive the scene object: the user may
// close() the scene or drop it and keep the array. The object owning the
// scene (the registry's owner of the memory) therefore holds the scene
// through a shared pointer and lends it: each array's numpy base is a small
// capsule holding one more share, so the memory goes with the last array or
// the owner, whichever is later. close() still unbinds every wrapper at once.
#pragma once

#include <memory>
#include <span>

#include "frame/frame.hpp"

namespace orvex::frame {

// What an owner of scene memory publishes so that arrays can share it: the
// owner's class carries it as a capsule named kLenderCapsule under kLenderKey.
struct MemoryLender {
    // A share of the owner's memory; empty once the owner is closed.
    std::shared_ptr<const void> (*share)(PyObject* owner);
};
inline constexpr const char* kLenderKey = "__memory_lender__";
inline constexpr const char* kLenderCapsule = "orvex.frame.MemoryLender";

// Publishes `lender` on `owner_type` (at module initialisation).
int publish_lender(PyTypeObject* owner_type, const MemoryLender* lender);

// numpy item types the arrays use.
enum class Item { F64, F32, U32, U16, I32, Bool };

// A read-only C-ordered array of `ndim` dimensions `dims` viewing `data`,
// memory the scene holding `record` owns (data may be unaligned). The array
// keeps that memory alive.
PyObject* view_array(const void* record, const void* data, Item item, int ndim, const Py_ssize_t* dims);

// A share of the memory of the scene holding `record`, for work on it
// without the GIL (the owner may be closed meanwhile); empty with an
// exception set when the record belongs to no open scene.
std::shared_ptr<const void> share_memory(const void* record);

// Memory an array may take over: `bytes` at `data`, freed with `release`.
struct OwnedBlock {
    void* data;
    size_t bytes;
    void (*release)(void* data, size_t bytes);
};

// A writable C-ordered array over `block`, which it takes over (freed with
// the array). On failure the block is freed, null returned with an
// exception set.
PyObject* adopt_array(Item item, int ndim, const Py_ssize_t* dims, OwnedBlock block);

// A new C-ordered array the caller fills through `*data` (uninitialised),
// then makes read-only with finish_array. Null with an exception on failure.
PyObject* new_array(Item item, int ndim, const Py_ssize_t* dims, void** data);
PyObject* new_array(Item item, std::span<const Py_ssize_t> shape, void** data);
// The same, all zeros.
PyObject* zeroed_array(Item item, int ndim, const Py_ssize_t* dims);

// Marks a new array read-only and returns it (null stays null).
PyObject* finish_array(PyObject* array);

// A structured dtype of `itemsize` bytes whose fields (name, numpy type text
// such as "<f8") sit at the given offsets, as a record lays them out.
struct Field {
    const char* name;
    const char* type;
    size_t offset;
};
PyObject* record_dtype(std::span<const Field> fields, size_t itemsize);

// A read-only one-dimensional array of `count` items of a dtype from
// record_dtype over `data`, records of the scene holding `record`: a view
// that keeps the scene's memory alive, or a copy when the owner of `record`
// lends none (records bound by hand).
PyObject* view_records(const void* record, PyObject* dtype, const void* data, Py_ssize_t count);

// A new one-dimensional array of `count` items of a dtype from record_dtype
// (uninitialised, writable: the caller fills it and hands it out as it is).
PyObject* new_records(PyObject* dtype, Py_ssize_t count, void** data);

// `obj` as a one-dimensional C-ordered float64 array (any sequence of
// numbers), its values in `*values` and its length in `*count`; null with
// TypeError/ValueError naming `fname` and `arg`.
PyObject* float64_vector(PyObject* obj, const char* fname, const char* arg, const double** values,
                         Py_ssize_t* count);

}  // namespace orvex::frame
