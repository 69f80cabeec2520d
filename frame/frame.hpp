// The module frame: the mechanics every extension module of orvex shares.
//
// A module file declares its classes and their attributes as data (ClassDef,
// Attr) and a ModuleDef naming its imports; the frame does the rest:
// multi-phase initialisation, class creation, getters that read one record
// field each, text forms, pickling refusals, argument checks, traceback
// entries and the cross-module import checks.
//
// The frame is linked statically into every module, so each module has its
// own copy of the state below.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "src/records/records.hpp"

namespace orvex::frame {

// ---------------------------------------------------------------------------
// Object layouts shared across modules.

// An element wrapper (and TextureFile): the object header, then the record
// pointer, null while unbound.
struct Wrapper {
    PyObject_HEAD
    const void* record;
};

// Element, AnimStack, Keyframe and Transform add the weak-reference list.
struct WeakWrapper {
    PyObject_HEAD
    const void* record;
    PyObject* weaklist;
};

inline const char* record_of(PyObject* self) {
    return static_cast<const char*>(reinterpret_cast<Wrapper*>(self)->record);
}

// ---------------------------------------------------------------------------
// Attributes declared as data.

enum class Get : uint8_t {
    Name,            // element name; "None" when unbound
    String,          // scene string
    StringOrNone,    // scene string; "None" when unbound
    U32,
    Int,             // signed 32-bit enumeration as a plain int
    Bool,            // one byte, any non-zero value is True
    Double,
    Count,           // unsigned pointer-sized count
    Float32Pair,     // two float32 as a tuple of floats
    Vector,          // `width` doubles passed to the class in `*callee`
    Props,           // property set handed to the PropsWrapper factory
    List,            // scene list handed to the list factory in `*factory`
    Wrap,            // record pointer handed to `*wrap`, also when null
    WrapOrNone,      // record pointer handed to `*wrap`; None when null
    EnumByName,      // int passed to the object bound to `global` in the module
    NotImplemented,  // declared but not provided
    Custom,          // `custom(self, record, attr)`, record non-null
};

struct Attr;
using ListFactory = PyObject* (*)(const void* data, uint64_t count);
using PropsFactory = PyObject* (*)(const rec::Props* props);
using WrapFunction = PyObject* (*)(const void* record);
using CustomGetter = PyObject* (*)(PyObject* self, const char* record, const Attr& attr);

struct Attr {
    const char* name;
    Get kind;
    size_t offset = 0;
    const char* doc = nullptr;
    int width = 0;                         // Vector: number of doubles
    PyObject** callee = nullptr;           // Vector: the value class
    PropsFactory* props = nullptr;         // Props
    ListFactory* factory = nullptr;        // List
    WrapFunction* wrap = nullptr;          // Wrap, WrapOrNone
    const char* global = nullptr;          // EnumByName
    CustomGetter custom = nullptr;         // Custom
    struct ClassDef* owner = nullptr;      // set when the class is created
    getter get = nullptr;                  // set when the class is created
    PyObject* interned = nullptr;          // the name, for classes with direct reads
};

// Shorthands so that a class reads as a table.
namespace attr {
constexpr Attr name() { return {.name = "name", .kind = Get::Name, .offset = 0}; }
constexpr Attr string(const char* n, size_t off) { return {.name = n, .kind = Get::String, .offset = off}; }
constexpr Attr string_or_none(const char* n, size_t off) { return {.name = n, .kind = Get::StringOrNone, .offset = off}; }
constexpr Attr u32(const char* n, size_t off) { return {.name = n, .kind = Get::U32, .offset = off}; }
constexpr Attr integer(const char* n, size_t off) { return {.name = n, .kind = Get::Int, .offset = off}; }
constexpr Attr boolean(const char* n, size_t off) { return {.name = n, .kind = Get::Bool, .offset = off}; }
constexpr Attr real(const char* n, size_t off, const char* doc = nullptr) {
    return {.name = n, .kind = Get::Double, .offset = off, .doc = doc};
}
constexpr Attr count(const char* n, size_t off) { return {.name = n, .kind = Get::Count, .offset = off}; }
constexpr Attr float32_pair(const char* n, size_t off, const char* doc = nullptr) {
    return {.name = n, .kind = Get::Float32Pair, .offset = off, .doc = doc};
}
constexpr Attr vector(const char* n, size_t off, int width, PyObject** cls) {
    return {.name = n, .kind = Get::Vector, .offset = off, .width = width, .callee = cls};
}
constexpr Attr props(PropsFactory* f) {
    return {.name = "properties", .kind = Get::Props, .offset = offsetof(rec::Element, props), .props = f};
}
constexpr Attr list(const char* n, size_t off, ListFactory* f) {
    return {.name = n, .kind = Get::List, .offset = off, .factory = f};
}
constexpr Attr wrap(const char* n, size_t off, WrapFunction* f) {
    return {.name = n, .kind = Get::Wrap, .offset = off, .wrap = f};
}
constexpr Attr wrap_or_none(const char* n, size_t off, WrapFunction* f) {
    return {.name = n, .kind = Get::WrapOrNone, .offset = off, .wrap = f};
}
constexpr Attr enum_by_name(const char* n, size_t off, const char* global, const char* doc = nullptr) {
    return {.name = n, .kind = Get::EnumByName, .offset = off, .doc = doc, .global = global};
}
constexpr Attr not_implemented(const char* n) { return {.name = n, .kind = Get::NotImplemented}; }
constexpr Attr custom(const char* n, CustomGetter g, const char* doc = nullptr) {
    return {.name = n, .kind = Get::Custom, .doc = doc, .custom = g};
}
}  // namespace attr

// The four attributes every element wrapper starts with.
#define ORVEX_ELEMENT_ATTRS(props_factory)                                          \
    ::orvex::frame::attr::name(),                                                   \
        ::orvex::frame::attr::u32("element_id", offsetof(::orvex::rec::Element, element_id)), \
        ::orvex::frame::attr::u32("typed_id", offsetof(::orvex::rec::Element, typed_id)),     \
        ::orvex::frame::attr::props(&(props_factory))

// ---------------------------------------------------------------------------
// Classes declared as data.

// Pickling refusal messages.
inline constexpr const char* kNonTrivialCinit = "no default __reduce__ due to non-trivial __cinit__";

struct ClassDef {
    const char* name;                       // "Camera"
    const char* doc = nullptr;
    std::span<Attr> attrs = {};
    // Text form "<Name field='value'>" / "<Name None>"; null: no repr of its own.
    const char* repr_field = "name";
    // Message of the pickling refusal; null: the class brings its own __reduce__.
    const char* refuse_pickle = kNonTrivialCinit;
    bool weakref = false;                   // WeakWrapper layout
    bool record = true;                     // a wrapper with a record pointer
    Py_ssize_t basicsize = 0;               // 0: Wrapper or WeakWrapper
    Py_ssize_t weaklistoffset = 0;          // for a custom basicsize
    std::span<PyType_Slot> slots = {};      // extra slots (tp_new, tp_iter, ...)
    std::span<PyMethodDef> methods = {};    // extra methods
    const void* native_table = nullptr;     // published in the class namespace
    // Reads of the class's own attributes on its exact instances skip the
    // interpreter's generic lookup (for a class read once per key or frame;
    // one such class per module).
    bool direct_reads = false;
    PyTypeObject* type = nullptr;           // the created class
};

// ---------------------------------------------------------------------------
// Modules declared as data.

struct ModuleDef {
    const char* name;                        // full dotted name
    const char* source;                      // path shown in traceback entries
    const char* doc = nullptr;
    std::span<ClassDef* const> classes = {};
    int (*before_classes)(PyObject* module) = nullptr;  // e.g. numpy's C interface
    int (*imports)(PyObject* module) = nullptr;         // in the module's documented order
    int (*body)(PyObject* module) = nullptr;            // module-level code
};

// Returns the module definition for multi-phase initialisation.
PyObject* init(ModuleDef& def);

#define ORVEX_MODULE_INIT(shortname, def) \
    extern "C" PyMODINIT_FUNC PyInit_##shortname(void) { return ::orvex::frame::init(def); }

// The module being initialised or initialised (one per shared library).
PyObject* module();
const ModuleDef& module_def();
PyObject* empty_str();  // the module's constant empty str
PyObject* none_str();   // the module's constant "None"

// ---------------------------------------------------------------------------
// Errors.

// Adds a traceback entry named `name` (prefixed by the module's dotted name
// unless `absolute`) attributed to the module's source path, or to `source`.
void add_traceback(const char* name, const char* source = nullptr, bool absolute = false);
// Entry for an attribute getter: "<module>.<Class>.<attr>.__get__".
void add_getter_traceback(const ClassDef& cls, const char* attr);
// Entry for a method: "<module>.<Class>.<method>".
void add_method_traceback(const ClassDef& cls, const char* method);

// ReferenceError "<Class> object is not bound to a scene record".
PyObject* raise_unbound(const ClassDef& cls);

// Checks the arguments of a method taking exactly `names.size()` arguments,
// positional or keyword, and stores borrowed references into `out`.
// Messages follow the interpreter's usual wording for compiled functions.
int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<const char* const> names, PyObject** out);
// Same for a method whose arguments after the first `required` are optional;
// `out` holds null for an optional argument not given.
int parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               std::span<const char* const> names, PyObject** out, size_t required);
// For FASTCALL methods that take no argument besides self.
int no_args(const char* fname, Py_ssize_t nargs, PyObject* kwnames);

// The class name as shown in messages and reprs (the fixed short name).
const ClassDef* class_of(PyObject* self);

// ---------------------------------------------------------------------------
// Cross-module binding.

// Key of a class's native function table, and attribute of a module's
// native export table (a dict of capsules named by signature text).
inline constexpr const char* kTableKey = "__native_table__";
inline constexpr const char* kExportAttr = "__native_api__";

// Signature texts of the exported native functions.
namespace sig {
inline constexpr const char* wrap_keyframe = "PyObject *(orvex::rec::Keyframe const *)";
inline constexpr const char* wrap_anim = "PyObject *(orvex::rec::Anim const *)";
inline constexpr const char* wrap_node = "PyObject *(orvex::rec::Node const *)";
inline constexpr const char* baked_copy = "PyObject *(size_t, int)";
}  // namespace sig

struct ClassImport {
    const char* module;
    const char* name;
    Py_ssize_t size;
    PyTypeObject** out = nullptr;          // where to keep the class (may be null)
    const void** table = nullptr;          // fetch the native table into it
    // numpy documents that its objects may grow between releases: a larger
    // instance is expected there and is not worth a warning at every import.
    bool may_grow = false;
};

int import_class(const ClassImport& ci);
int import_classes(std::span<const ClassImport> list);
// Imports function `name` of `module`'s export table, checking its signature.
void* import_function(const char* module, const char* name, const char* signature);
// `from <module> import <name>` (relative when level > 0), bound in the module namespace.
int from_import(const char* module, const char* name, int level = 0);
// Publishes `fn` in this module's export table.
int export_function(const char* name, const char* signature, void* fn);

// Looks `name` up in the module namespace, then in builtins (NameError if absent).
PyObject* lookup_global(const char* name);  // borrowed

}  // namespace orvex::frame
