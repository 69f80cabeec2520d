// Lifetime of scene memory seen from Python.
//
// Wrapper layouts are fixed (object header + record pointer), so a wrapper
// cannot hold a reference to the scene that owns its record. Instead, the
// code that binds a wrapper tells the process-wide registry about it: the
// registry finds the arena that holds the record, keeps that arena's owner
// alive while the wrapper lives, and when the owner is closed it zeroes the
// pointer fields of every object still bound into it, so they read as
// unbound (the clear ReferenceError) instead of reading freed memory.
//
// The registry is one object per process, shared by every extension module
// through the interpreter's state dict; each module's frame finds it there.
#pragma once

#include "frame/frame.hpp"

namespace orvex::frame {

struct Registry {
    int version;
    // Registers [begin, begin + size) as memory that `owner` keeps valid.
    int (*add_arena)(PyObject* owner, const void* begin, size_t size);
    // Zeroes every object bound into `owner`'s arenas and forgets them and the arenas.
    void (*close_arena)(PyObject* owner);
    // `obj` holds pointers into the arena containing `record` in its bytes
    // [offset, offset + size). Keeps that arena's owner alive until untrack.
    // Pointers outside every arena are not tracked (returns 0).
    int (*track)(PyObject* obj, const void* record, uint32_t offset, uint32_t size);
    void (*untrack)(PyObject* obj);
    // Owner of the arena containing `addr`, or null (borrowed).
    PyObject* (*owner_of)(const void* addr);
    // Forgets the arenas of an owner that is being destroyed (no bindings can
    // remain then, since each binding keeps its owner alive).
    void (*forget_owner)(const void* owner);
    // Number of objects currently tracked for `owner` (for tests and diagnostics).
    size_t (*tracked_count)(PyObject* owner);
    // A number that only the present registration of the arena containing
    // `addr` has (0 outside every arena): what was resolved from records in
    // it stays valid while the number is the same, since closing or freeing
    // the memory forgets the registration and memory registered again at
    // the same address gets a new number.
    uint64_t (*arena_serial)(const void* addr);
};

// The process-wide registry (created on first use); null with an exception set on failure.
Registry* registry();

// Binds a freshly made wrapper to `record` and tracks it.
int bind(PyObject* wrapper, const void* record);

// The close() of an object that owns scene memory (a Scene, a BakedAnim),
// bound to a record inside that memory: unbinds every object bound into it,
// then `release(owner)` frees the memory. Closing a closed object does nothing.
PyObject* close_owned(PyObject* self, const ClassDef& cls, void (*release)(PyObject* owner));

// __enter__ (self) and __exit__ (calls self.close()), for such objects.
PyObject* context_enter(PyObject* self, PyObject*);
PyObject* context_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
#define ORVEX_CONTEXT_METHODS(what)                                                                   \
    {"__enter__", ::orvex::frame::context_enter, METH_NOARGS, nullptr},                              \
    {                                                                                                 \
        "__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(::orvex::frame::context_exit)), \
            METH_FASTCALL, "Closes the " what "."                                                     \
    }

}  // namespace orvex::frame
