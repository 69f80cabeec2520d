/*
 * Caches a LazyClass's imported type after its first successful get(), and allocates instances
 * bound to a record, dropping them if binding fails.
 */
#include "frame/lazy.hpp"

#include "frame/lifetime.hpp"

namespace orvex::frame {

PyTypeObject* LazyClass::get() {
    if (type) return type;
    PyTypeObject* found = nullptr;
    if (import_class({module, name, size, &found}) < 0) return nullptr;
    type = found;  // import_class's reference, kept for the process
    return type;
}

PyObject* new_bound(PyTypeObject* type, const void* record) {
    PyObject* obj = type->tp_alloc(type, 0);
    // Py_CLEAR drops the allocated instance, so a failed bind returns null with bind's exception.
    if (obj && bind(obj, record) < 0) Py_CLEAR(obj);
    return obj;
}

PyObject* new_bound_or_none(LazyClass& cls, const void* record) {
    if (!record) return Py_NewRef(Py_None);
    PyTypeObject* type = cls.get();
    return type ? new_bound(type, record) : nullptr;
}

}  // namespace orvex::frame
