// Multi-phase module initialisation, traceback entries and argument checks.
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/frame.hpp"

#include <frameobject.h>
#include "frame/lifetime.hpp"

namespace orvex::frame {

int create_class(ClassDef& cls, PyObject* module);  // wrapper.cpp

namespace {

// Module state: written during initialisation only, kept for the process.
struct State {
    ModuleDef* def = nullptr;
    PyObject* module = nullptr;       // the executed module (strong)
    // Stays -1 until check_single_interpreter records the first interpreter that creates the
    // module; a later creation from a different interpreter fails.
    int64_t interpreter_id = -1;
    // Interned "" and "None", made in exec_steps and handed out borrowed by empty_str and
    // none_str.
    PyObject* empty = nullptr;
    PyObject* none = nullptr;
};
State state;

// PyInterpreterState_GetID gives -1 with an exception set on failure, which is passed on
// unchanged.
int check_single_interpreter() {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return -1;
    if (state.interpreter_id == -1) {
        state.interpreter_id = current;
        return 0;
    }
    if (state.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return -1;
    }
    return 0;
}

// Copies spec.<from> to module.<to>; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool allow_none) {
    // An AttributeError means the spec lacks the attribute and is cleared so the copy is skipped;
    // any other error is returned as -1.
    PyObject* value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    int rc = 0;
    // With allow_none false a None value is left out, so a spec whose submodule_search_locations
    // is None gives the module no __path__.
    if (allow_none || value != Py_None) rc = PyDict_SetItemString(dict, to, value);
    Py_DECREF(value);
    return rc;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    if (check_single_interpreter() < 0) return nullptr;
    // A second creation in the same interpreter hands back the module already executed, and
    // module_exec then returns 0 for that same object.
    if (state.module) return Py_NewRef(state.module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module);
    // A failure in any copy releases the half-built module before returning null.
    if (copy_spec_attr(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attr(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attr(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// For "a.b.c" this gives "c"; a name without dots is returned whole.
const char* short_name(const char* full) {
    const char* dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

int version_check() {
    const char* rt = Py_GetVersion();
    int major = 0, minor = 0;
    // Only the leading "major.minor" of the runtime version string is read; if parsing fails both
    // stay 0 and the mismatch warning is issued.
    std::sscanf(rt, "%d.%d", &major, &minor);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char msg[300];
    PyOS_snprintf(msg, sizeof msg, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, state.def->name, "does not match", major, minor);
    // A mismatch only warns; -1 comes back only when a warnings filter turns the RuntimeWarning
    // into an exception.
    return PyErr_WarnEx(PyExc_RuntimeWarning, msg, 1);
}

// Binds a new reference (or fails if it is null) as a module attribute.
int add_owned(PyObject* m, const char* name, PyObject* value) {
    // A null value means the call that produced it already failed with an exception set; otherwise
    // the caller's reference is dropped whatever the result, as PyModule_AddObjectRef takes its
    // own.
    if (!value) return -1;
    int rc = PyModule_AddObjectRef(m, name, value);
    Py_DECREF(value);
    return rc;
}

int exec_steps(PyObject* m) {
    ModuleDef& def = *state.def;
    if (add_owned(m, "__builtins__", PyImport_ImportModule("builtins")) < 0) return -1;
    if (version_check() < 0) return -1;

    // Constant strings.
    if (!state.empty) {
        state.empty = PyUnicode_InternFromString("");
        state.none = PyUnicode_InternFromString("None");
        if (!state.empty || !state.none) return -1;
    }
    // before_classes runs before the module is entered into sys.modules and before any class
    // exists.
    if (def.before_classes && def.before_classes(m) < 0) return -1;

    // Enter the module before anything is imported, so import cycles find it.
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* name = PyModule_GetNameObject(m);
    if (!name) return -1;
    // PyDict_Contains gives -1, 1 or 0; only an absent name is inserted, so an entry the import
    // system already placed is kept.
    int present = PyDict_Contains(modules, name);
    int rc = present < 0 ? -1 : present ? 0 : PyDict_SetItem(modules, name, m);
    Py_DECREF(name);
    if (rc < 0) return -1;

    // Classes are created in the order the ModuleDef lists them and the first failure stops
    // execution; imports and then body run only once every class exists.
    for (ClassDef* cls : def.classes)
        if (create_class(*cls, m) < 0) return -1;
    if (def.imports && def.imports(m) < 0) return -1;
    if (def.body && def.body(m) < 0) return -1;

    return add_owned(m, "__test__", PyDict_New());
}

int module_exec(PyObject* m) {
    // A repeated exec of the same module object succeeds; any other module object is refused,
    // since state holds a single module.
    if (state.module) {
        if (state.module == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name(state.def->name));
        return -1;
    }
    // Set before the steps run, so module(), lookup_global and add_traceback see the module while
    // it is still executing.
    state.module = Py_NewRef(m);
    if (exec_steps(m) == 0) return 0;

    // With an exception set, a traceback entry named "init <module name>" is added to it; without
    // one, an ImportError with that text is raised. Clearing state.module lets a later import
    // execute again.
    std::string entry = std::string("init ") + state.def->name;
    if (PyErr_Occurred()) add_traceback(entry.c_str(), nullptr, true);
    else PyErr_SetString(PyExc_ImportError, entry.c_str());
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// init fills in m_name and m_doc; m_size is 0 and there are no methods, since all content comes
// from the exec steps.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Must run before the import system calls the slots, since module_exec and the helpers read
// state.def.
PyObject* init(ModuleDef& def) {
    state.def = &def;
    module_definition.m_name = def.name;
    module_definition.m_doc = def.doc;
    return PyModuleDef_Init(&module_definition);
}

// Borrowed; null before module_exec starts and after a failed execution.
PyObject* module() { return state.module; }
const ModuleDef& module_def() { return *state.def; }
PyObject* empty_str() { return state.empty; }
PyObject* none_str() { return state.none; }

// ---------------------------------------------------------------------------
// Traceback entries.

void add_traceback(const char* name, const char* source, bool absolute) {
    // The raised exception is taken out while the code and frame are built, so any error there is
    // cleared and the original restored before the entry is added.
    PyObject* exc = PyErr_GetRaisedException();
    // A relative name gets the module name as prefix: "Cls.close" in module "a.b" becomes
    // "a.b.Cls.close".
    std::string full = absolute ? std::string(name) : std::string(state.def->name) + "." + name;
    PyCodeObject* code = PyCode_NewEmpty(source ? source : state.def->source, full.c_str(), 1);
    PyObject* globals = state.module ? PyModule_GetDict(state.module) : nullptr;
    PyObject* scratch = nullptr;
    // Before the module exists a throwaway dict serves as globals, released at the end.
    if (!globals) globals = scratch = PyDict_New();
    PyFrameObject* frame = nullptr;
    if (code && globals) frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    // The frame is added to the restored exception's traceback; if it could not be made, the
    // exception is left as it was.
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(frame);
    Py_XDECREF(code);
    Py_XDECREF(scratch);
}

void add_getter_traceback(const ClassDef& cls, const char* attr) {
    // For attribute "x" of class "Cls" this gives "Cls.x.__get__".
    std::string entry = std::string(cls.name) + "." + attr + ".__get__";
    add_traceback(entry.c_str());
}

void add_method_traceback(const ClassDef& cls, const char* method) {
    std::string entry = std::string(cls.name) + "." + method;
    add_traceback(entry.c_str());
}

PyObject* raise_unbound(const ClassDef& cls) {
    PyErr_Format(PyExc_ReferenceError, "%s object is not bound to a scene record", cls.name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Argument checks.

namespace {
// For fname "f", expected 1 and given 2 the message reads "f() takes exactly 1 positional argument
// (2 given)".
int wrong_count(const char* fname, Py_ssize_t expected, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return -1;
}
}  // namespace

int no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 0) return wrong_count(fname, 0, nargs);
    // Only the first keyword is reported, since with no parameters every keyword is unexpected.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return -1;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
        return -1;
    }
    return 0;
}

int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<const char* const> names, PyObject** out) {
    // Without a count, every name is required.
    return parse_args(fname, args, nargs, kwnames, names, out, names.size());
}

int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<const char* const> names, PyObject** out, size_t required) {
    Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
    Py_ssize_t min = static_cast<Py_ssize_t>(required);
    // Too few or too many: "exactly" when nothing is optional, else "at least"/"at most".
    auto wrong = [&](Py_ssize_t given, bool too_many) {
        if (min == n) return wrong_count(fname, n, given);
        Py_ssize_t bound = too_many ? n : min;
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
                     too_many ? "at most" : "at least", bound, bound == 1 ? "" : "s", given);
        return -1;
    };
    // Too many positionals fail before any keyword is examined.
    if (nargs > n) return wrong(nargs, true);
    // Slots past the positionals start null; out holds borrowed references into args.
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", fname);
            return -1;
        }
        Py_ssize_t slot = -1;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return -1;
        }
        // A slot already filled by a positional or an earlier keyword makes the keyword a
        // duplicate.
        if (out[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", fname, key);
            return -1;
        }
        // Keyword values follow the positionals in the vectorcall args array, in kwnames order.
        out[slot] = args[nargs + k];
    }
    // Only the first required slots must be filled; a later null slot is an omitted optional
    // argument. The message counts positionals only, so keywords given are not included.
    for (Py_ssize_t i = 0; i < min; ++i)
        if (!out[i]) return wrong(nargs, false);
    return 0;
}

PyObject* lookup_global(const char* name) {
    // Interning returns a new reference, dropped once both lookups are done.
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) return nullptr;
    // Module globals are searched first, then builtins, as Python name lookup does; the result is
    // borrowed and null with an exception set on failure.
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(state.module), key);
    if (!value && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        value = builtins ? PyDict_GetItemWithError(builtins, key) : nullptr;
        if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    }
    Py_DECREF(key);
    return value;
}

}  // namespace orvex::frame
