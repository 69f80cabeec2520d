// numpy arrays the modules hand out (see arrays.hpp).
#include "frame/arrays.hpp"

#include <cstring>
#include <new>

#include "frame/lifetime.hpp"

// NPY_NO_DEPRECATED_API hides numpy's deprecated C names below the 1.23 API level, and
// NPY_TARGET_VERSION builds the calls against that same level.
#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
// Names the global pointer table that numpy's macros call through. NO_IMPORT_ARRAY is not defined
// here, so this file defines that table, and ensure_numpy fills it.
#define PY_ARRAY_UNIQUE_SYMBOL orvex_frame_array_api
#include <numpy/arrayobject.h>

namespace orvex::frame {
namespace {

// numpy's C interface, loaded at the first array.
int ensure_numpy() {
    // PyArray_API stays null until _import_array succeeds, so after the first success every call
    // returns at once. On failure _import_array leaves an exception set and returns a negative
    // value.
    if (PyArray_API) return 0;
    return _import_array();
}

// The final return is reached only for a value outside the six enumerators, and it falls back to
// float64.
int type_number(Item item) {
    switch (item) {
        case Item::F64: return NPY_FLOAT64;
        case Item::F32: return NPY_FLOAT32;
        case Item::U32: return NPY_UINT32;
        case Item::U16: return NPY_UINT16;
        case Item::I32: return NPY_INT32;
        case Item::Bool: return NPY_BOOL;
    }
    return NPY_FLOAT64;
}

// release_share passes this name to PyCapsule_GetPointer, so it only accepts capsules made by
// share_of.
constexpr const char* kShareCapsule = "orvex.frame.SharedMemory";

// Destructor of a share_of capsule. Deleting the heap shared_ptr drops this array's share, so the
// scene memory goes when the last share goes.
void release_share(PyObject* capsule) {
    delete static_cast<std::shared_ptr<const void>*>(PyCapsule_GetPointer(capsule, kShareCapsule));
}

// A capsule holding a share of the memory of the owner of `record`.
PyObject* share_of(const void* record) {
    std::shared_ptr<const void> share = share_memory(record);
    if (!share) return nullptr;
    // A capsule carries only a raw pointer, so the share is moved into a heap shared_ptr. nothrow
    // new turns an allocation failure into MemoryError instead of a C++ exception.
    auto* held = new (std::nothrow) std::shared_ptr<const void>(std::move(share));
    if (!held) return PyErr_NoMemory();
    PyObject* out = PyCapsule_New(held, kShareCapsule, release_share);
    // A capsule that was never created never runs release_share, so the share is dropped here.
    if (!out) delete held;
    return out;
}

constexpr const char* kBlockCapsule = "orvex.frame.OwnedBlock";

// Destructor of an adopt_array capsule. It hands the block back to its own release function with
// its size, then deletes the heap copy of the OwnedBlock.
void free_block(PyObject* capsule) {
    auto* block = static_cast<OwnedBlock*>(PyCapsule_GetPointer(capsule, kBlockCapsule));
    block->release(block->data, block->bytes);
    delete block;
}

// An array of `descr` (whose reference it takes) over `data`, kept alive by
// `base` (whose reference it takes too, also on failure).
PyObject* array_over(PyArray_Descr* descr, int ndim, const npy_intp* dims, void* data, int flags, PyObject* base) {
    // With null strides the array is C-ordered over `data` and copies nothing.
    // PyArray_NewFromDescr takes the descr reference even when it fails, so only base is left to
    // drop.
    PyObject* array =
        PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<npy_intp*>(dims), nullptr, data, flags, nullptr);
    if (!array) {
        Py_DECREF(base);
        return nullptr;
    }
    // PyArray_SetBaseObject takes base even when it fails, so only the array is dropped here.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), base) < 0) {  // steals base
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

}  // namespace

// Finds the Python object that owns `record` through the registry, reads the MemoryLender that
// publish_lender put on that object's class, and asks the lender for a share.
std::shared_ptr<const void> share_memory(const void* record) {
    Registry* r = registry();
    if (!r) return nullptr;
    PyObject* owner = r->owner_of(record);
    if (!owner) {
        PyErr_SetString(PyExc_SystemError, "array memory is not registered with a scene");
        return nullptr;
    }
    // The lender is looked up on the owner's type, so the owning class must have been passed to
    // publish_lender. A missing attribute leaves AttributeError set and returns empty.
    PyObject* capsule = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(owner)), kLenderKey);
    auto* lender = capsule ? static_cast<const MemoryLender*>(PyCapsule_GetPointer(capsule, kLenderCapsule)) : nullptr;
    // The class attribute keeps its own reference to the capsule, so the lender pointer read from
    // it is still usable after this release.
    Py_XDECREF(capsule);
    if (!lender) return nullptr;
    std::shared_ptr<const void> share = lender->share(owner);
    if (!share) PyErr_SetString(PyExc_SystemError, "the scene's memory is gone");
    return share;
}

PyObject* adopt_array(Item item, int ndim, const Py_ssize_t* dims, OwnedBlock block) {
    auto* held = new (std::nothrow) OwnedBlock(block);
    // Three failures lead to the same path: no heap copy, numpy not loadable, or no capsule.
    PyObject* base = held && ensure_numpy() == 0 ? PyCapsule_New(held, kBlockCapsule, free_block) : nullptr;
    if (!base) {
        delete held;
        // No capsule owns the block, so it is released here. MemoryError is raised only when
        // nothing has set an error yet, for example when the nothrow new failed.
        block.release(block.data, block.bytes);
        return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
    }
    // NPY_ARRAY_CARRAY makes the array C-contiguous, aligned and writable. From here array_over
    // owns base, so on its failure dropping base runs free_block and releases the block.
    return array_over(PyArray_DescrFromType(type_number(item)), ndim, dims, block.data, NPY_ARRAY_CARRAY, base);
}

int publish_lender(PyTypeObject* owner_type, const MemoryLender* lender) {
    // The capsule has no destructor and does not own the lender. The const is cast away only to
    // store the pointer.
    PyObject* capsule = PyCapsule_New(const_cast<MemoryLender*>(lender), kLenderCapsule, nullptr);
    if (!capsule) return -1;
    int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(owner_type), kLenderKey, capsule);
    Py_DECREF(capsule);
    return rc;
}

PyObject* view_array(const void* record, const void* data, Item item, int ndim, const Py_ssize_t* dims) {
    if (ensure_numpy() < 0) return nullptr;
    // count is the product of the dimensions: dims {3, 4} give 12, and any zero dimension gives 0.
    npy_intp count = 1;
    for (int i = 0; i < ndim; ++i) count *= dims[i];
    // With no data or no elements there is nothing to keep alive. A read-only zero-filled array of
    // the same shape is returned instead of a view.
    if (!data || count == 0) {  // nothing to view: an empty array of its own
        return finish_array(zeroed_array(item, ndim, dims));
    }
    PyObject* base = share_of(record);
    if (!base) return nullptr;
    // Flags 0 leave out WRITEABLE, so the view is read-only. numpy works out contiguity and
    // alignment from the pointer itself, which is what allows unaligned data.
    return array_over(PyArray_DescrFromType(type_number(item)), ndim, dims, const_cast<void*>(data), 0, base);
}

PyObject* new_array(Item item, int ndim, const Py_ssize_t* dims, void** data) {
    if (ensure_numpy() < 0) return nullptr;
    // The final 0 asks for C order, and the memory is left uninitialised. `*data` is written only
    // on success.
    PyObject* array = PyArray_EMPTY(ndim, const_cast<npy_intp*>(dims), type_number(item), 0);
    if (array) *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    return array;
}

PyObject* new_array(Item item, std::span<const Py_ssize_t> shape, void** data) {
    return new_array(item, static_cast<int>(shape.size()), shape.data(), data);
}

PyObject* zeroed_array(Item item, int ndim, const Py_ssize_t* dims) {
    if (ensure_numpy() < 0) return nullptr;
    return PyArray_ZEROS(ndim, const_cast<npy_intp*>(dims), type_number(item), 0);
}

PyObject* finish_array(PyObject* array) {
    // Null passes straight through, so calls can nest, as in finish_array(zeroed_array(...)).
    if (array) PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array), NPY_ARRAY_WRITEABLE);
    return array;
}

// Builds the dict form {names, formats, offsets, itemsize} that numpy's dtype conversion accepts,
// and returns the resulting descriptor as a new reference.
PyObject* record_dtype(std::span<const Field> fields, size_t itemsize) {
    if (ensure_numpy() < 0) return nullptr;
    auto n = static_cast<Py_ssize_t>(fields.size());
    PyObject* names = PyList_New(n);
    PyObject* formats = PyList_New(n);
    PyObject* offsets = PyList_New(n);
    // The loop stops at the first failed conversion.
    bool filled = names && formats && offsets;
    for (Py_ssize_t i = 0; filled && i < n; ++i) {
        const Field& f = fields[static_cast<size_t>(i)];
        PyObject* name = PyUnicode_FromString(f.name);
        PyObject* format = PyUnicode_FromString(f.type);
        PyObject* offset = PyLong_FromSize_t(f.offset);
        filled = name && format && offset;
        // A failed conversion still fills its slot with a new reference to None, so every slot
        // reached owns an object. Slots never reached stay null, and the list's destructor skips
        // those, so the lists can be dropped safely on any path.
        PyList_SET_ITEM(names, i, name ? name : Py_NewRef(Py_None));
        PyList_SET_ITEM(formats, i, format ? format : Py_NewRef(Py_None));
        PyList_SET_ITEM(offsets, i, offset ? offset : Py_NewRef(Py_None));
    }
    // "O" adds references of its own, so the lists are still released below. "n" reads a
    // Py_ssize_t, hence the cast.
    PyObject* spec = filled ? Py_BuildValue("{sOsOsOsn}", "names", names, "formats", formats, "offsets", offsets,
                                            "itemsize", static_cast<Py_ssize_t>(itemsize))
                            : nullptr;
    PyArray_Descr* descr = nullptr;
    // PyArray_DescrConverter returns 0 on failure with an exception set. descr is reset so that
    // null always means failure.
    if (spec && !PyArray_DescrConverter(spec, &descr)) descr = nullptr;
    Py_XDECREF(spec);
    Py_XDECREF(names);
    Py_XDECREF(formats);
    Py_XDECREF(offsets);
    return reinterpret_cast<PyObject*>(descr);
}

PyObject* new_records(PyObject* dtype, Py_ssize_t count, void** data) {
    if (ensure_numpy() < 0) return nullptr;
    npy_intp dims[1] = {count};
    // PyArray_NewFromDescr takes this reference, so a new one is made to leave the caller's dtype
    // reference intact.
    auto* descr = reinterpret_cast<PyArray_Descr*>(Py_NewRef(dtype));  // the array takes this reference
    // With null data, numpy allocates count items of the dtype's itemsize, C-ordered and writable.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (array) *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array));
    return array;
}

PyObject* view_records(const void* record, PyObject* dtype, const void* data, Py_ssize_t count) {
    if (ensure_numpy() < 0) return nullptr;
    Registry* r = registry();
    if (!r) return nullptr;
    PyObject* owner = r->owner_of(record);
    // Only an owner whose class publishes a lender can share its memory; any other owner gets a
    // copy. PyObject_HasAttrString reports a lookup error as false.
    bool lends = owner && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(owner)), kLenderKey);
    if (!data || count == 0 || !lends) {
        void* copy = nullptr;
        // Without data the copy is empty. For example, count 5 with a 24-byte itemsize copies 120
        // bytes below.
        PyObject* array = new_records(dtype, data ? count : 0, &copy);
        if (array && data && count)
            std::memcpy(copy, data, static_cast<size_t>(count) * static_cast<size_t>(PyDataType_ELSIZE(
                                                                       reinterpret_cast<PyArray_Descr*>(dtype))));
        return finish_array(array);
    }
    PyObject* base = share_of(record);
    if (!base) return nullptr;
    npy_intp dims[1] = {count};
    // The array takes this reference, as in new_records.
    auto* descr = reinterpret_cast<PyArray_Descr*>(Py_NewRef(dtype));
    return array_over(descr, 1, dims, const_cast<void*>(data), 0, base);
}

PyObject* float64_vector(PyObject* obj, const char* fname, const char* arg, const double** values,
                         Py_ssize_t* count) {
    if (ensure_numpy() < 0) return nullptr;
    // None is turned away before conversion. NPY_ARRAY_IN_ARRAY gives a C-contiguous, aligned
    // float64 array and copies only when `obj` is not one already.
    PyObject* array = obj == Py_None ? nullptr : PyArray_FROM_OTF(obj, NPY_FLOAT64, NPY_ARRAY_IN_ARRAY);
    if (!array) {
        // None and conversion failures of type TypeError or ValueError become one TypeError naming
        // the function and argument. Other errors, such as MemoryError, pass through unchanged.
        if (obj == Py_None || PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of numbers, not %.200s", fname, arg,
                         Py_TYPE(obj)->tp_name);
        }
        return nullptr;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(array);
    // A scalar gives 0 dimensions and a nested list gives 2, and both are rejected here.
    if (PyArray_NDIM(a) != 1) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' must be one-dimensional (got %d dimensions)", fname, arg,
                     PyArray_NDIM(a));
        Py_DECREF(array);
        return nullptr;
    }
    *values = static_cast<const double*>(PyArray_DATA(a));
    *count = PyArray_DIM(a, 0);
    // `*values` points into this array, so the caller must hold it while reading them.
    return array;
}

}  // namespace orvex::frame
