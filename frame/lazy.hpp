// Classes of other modules resolved at first use, and wrappers made bound.
//
// Most cross-module classes are imported while a module initialises. The
// sibling modules that hand out wrappers cannot do that for the classes they
// hand out: the wrapper modules import the siblings while *they* initialise,
// so importing them back at initialisation would be an import cycle. A
// LazyClass runs the same class import check on first use instead and keeps
// the class for the life of the process.
#pragma once

#include "frame/frame.hpp"

namespace orvex::frame {

struct LazyClass {
    const char* module;
    const char* name;
    Py_ssize_t size;               // expected instance layout
    PyTypeObject* type = nullptr;  // set on first successful use

    // The class (borrowed), importing and checking it on first use; null
    // with an exception set if that fails (a later call tries again).
    PyTypeObject* get();
};

// A new instance of `type`, made as calling the class does, bound to the
// non-null `record` and tracked by the lifetime registry.
PyObject* new_bound(PyTypeObject* type, const void* record);

// Same for a lazily resolved class; a null `record` gives None.
PyObject* new_bound_or_none(LazyClass& cls, const void* record);

}  // namespace orvex::frame
