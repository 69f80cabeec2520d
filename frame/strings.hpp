// Scene string to Python str, shared by every module that reads names or
// file names.
#pragma once

#include "frame/frame.hpp"

namespace orvex {

// Strict UTF-8 decoding of the string's bytes; zero bytes are kept as U+0000.
// A null pointer or a zero length gives the module's constant empty str.
inline PyObject* to_py_string(const rec::String& s) {
    if (!s.data || s.length == 0) return Py_NewRef(frame::empty_str());
    PyObject* result = s.length > static_cast<size_t>(PY_SSIZE_T_MAX)
                           ? PyErr_NoMemory()
                           : PyUnicode_DecodeUTF8(s.data, static_cast<Py_ssize_t>(s.length), "strict");
    if (!result) frame::add_traceback("to_py_string", "frame/strings.hpp");
    return result;
}

}  // namespace orvex
