// orvex.props.prop: PropsWrapper, the read-only mapping over an element's
// property set, and Prop, one property record.
//
// A property set is a list of property records sorted by name (byte order)
// and an optional pointer to a defaults set: the property template of the
// element's kind, which supplies every property the element does not set
// itself. Lookups therefore search the set and then each defaults set in
// turn; len() and iteration see the same merged view: the set's own
// properties plus the defaults it does not override, in name order.
#include <algorithm>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "frame/lazy.hpp"
#include "frame/siblings.hpp"
#include "frame/strings.hpp"

namespace orvex::props {
namespace {

using namespace frame;

// Templates nest one level deep in practice; the bound stops a chain that
// loops back on itself.
constexpr int kMaxDefaultsDepth = 64;

std::string_view bytes_of(const rec::String& s) {
    return s.data ? std::string_view(s.data, s.length) : std::string_view();
}

std::span<const rec::Prop> own_props(const rec::Props* set) {
    if (!set->props.data) return {};
    return {set->props.data, set->props.count};
}

// string_view compares as unsigned bytes, the order the records are sorted in.
bool name_less(const rec::Prop& p, std::string_view name) { return bytes_of(p.name) < name; }

const rec::Prop* find_own(const rec::Props* set, std::string_view name) {
    auto props = own_props(set);
    auto it = std::lower_bound(props.begin(), props.end(), name, name_less);
    return it != props.end() && bytes_of(it->name) == name ? &*it : nullptr;
}

// The property `name` of the set, or of the first defaults set that has it.
const rec::Prop* find(const rec::Props* set, std::string_view name) {
    for (int depth = 0; set && depth < kMaxDefaultsDepth; ++depth, set = set->defaults)
        if (const rec::Prop* p = find_own(set, name)) return p;
    return nullptr;
}

// The merged view: own properties, then the defaults not overridden, by name.
std::vector<const rec::Prop*> effective(const rec::Props* set) {
    std::vector<const rec::Prop*> merged;
    for (int depth = 0; set && depth < kMaxDefaultsDepth; ++depth, set = set->defaults) {
        auto level = own_props(set);
        std::vector<const rec::Prop*> next;
        next.reserve(merged.size() + level.size());
        size_t i = 0, j = 0;
        while (i < merged.size() || j < level.size()) {
            if (j == level.size()) {
                next.push_back(merged[i++]);
            } else if (i == merged.size()) {
                next.push_back(&level[j++]);
            } else {
                std::string_view a = bytes_of(merged[i]->name), b = bytes_of(level[j].name);
                if (a < b) {
                    next.push_back(merged[i++]);
                } else if (b < a) {
                    next.push_back(&level[j++]);
                } else {  // overridden by the nearer set
                    next.push_back(merged[i++]);
                    ++j;
                }
            }
        }
        merged.swap(next);
    }
    return merged;
}

// effective() with allocation failure reported as MemoryError.
bool effective_or_error(const rec::Props* set, std::vector<const rec::Prop*>& out) {
    try {
        out = effective(set);
        return true;
    } catch (const std::exception&) {
        PyErr_NoMemory();
        return false;
    }
}

// ---------------------------------------------------------------------------
// Prop

const char* const kTypeNames[] = {
    "unknown", "boolean", "integer", "number", "vector", "color", "color_with_alpha", "string",
    "date_time", "translation", "rotation", "scaling", "distance", "compound", "blob", "reference",
};

const rec::Prop& prop_of(const char* record) { return *reinterpret_cast<const rec::Prop*>(record); }

int type_of(const rec::Prop& p) {
    return p.type >= 0 && p.type < static_cast<int>(std::size(kTypeNames)) ? p.type : rec::PROP_UNKNOWN;
}

// The vector classes come from orvex.core.vectra, imported on first use; a
// build without that module gets plain tuples.
LazyClass vec3{"orvex.core.vectra", "Vec3Property", kVectorSize(3)};
LazyClass vec4{"orvex.core.vectra", "Vec4Property", kVectorSize(4)};
bool vectra_missing = false;

PyObject* vector_value(LazyClass& cls, const double* d, int width) {
    PyTypeObject* type = nullptr;
    if (!vectra_missing && !(type = cls.get())) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
        PyErr_Clear();
        vectra_missing = true;
    }
    PyObject* args[4] = {};
    PyObject* result = nullptr;
    int i = 0;
    for (; i < width; ++i)
        if (!(args[i] = PyFloat_FromDouble(d[i]))) break;
    if (i == width) {
        result = type ? PyObject_Vectorcall(reinterpret_cast<PyObject*>(type), args, width, nullptr)
                      : PyTuple_New(width);
        if (result && !type)
            for (int j = 0; j < width; ++j) PyTuple_SET_ITEM(result, j, Py_NewRef(args[j]));
    }
    for (int j = 0; j < i; ++j) Py_DECREF(args[j]);
    return result;
}

PyObject* blob_bytes(const rec::Blob& blob) {
    if (!blob.data || blob.size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    if (blob.size > static_cast<size_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    return PyBytes_FromStringAndSize(static_cast<const char*>(blob.data), static_cast<Py_ssize_t>(blob.size));
}

// The value as the record's type holds it.
PyObject* read_value(PyObject*, const char* record, const Attr&) {
    const rec::Prop& p = prop_of(record);
    switch (type_of(p)) {
        case rec::PROP_BOOLEAN: return PyBool_FromLong(p.value_int != 0);
        case rec::PROP_INTEGER: return PyLong_FromLongLong(p.value_int);
        case rec::PROP_NUMBER:
        case rec::PROP_DISTANCE: return PyFloat_FromDouble(p.value_real[0]);
        case rec::PROP_VECTOR:
        case rec::PROP_COLOR:
        case rec::PROP_TRANSLATION:
        case rec::PROP_ROTATION:
        case rec::PROP_SCALING: return vector_value(vec3, p.value_real, 3);
        case rec::PROP_COLOR_WITH_ALPHA: return vector_value(vec4, p.value_real, 4);
        case rec::PROP_STRING:
        case rec::PROP_DATE_TIME:
        case rec::PROP_REFERENCE: return to_py_string(p.value_str);
        case rec::PROP_BLOB: return blob_bytes(p.value_blob);
        case rec::PROP_COMPOUND: return Py_NewRef(Py_None);  // its members are properties "Name|Member"
        default:  // unknown: the text if there is one, else the number
            return p.value_str.data && p.value_str.length ? to_py_string(p.value_str)
                                                          : PyFloat_FromDouble(p.value_real[0]);
    }
}

PyObject* read_type_name(PyObject*, const char* record, const Attr&) {
    return PyUnicode_FromString(kTypeNames[type_of(prop_of(record))]);
}

PyObject* read_value_int(PyObject*, const char* record, const Attr&) {
    return PyLong_FromLongLong(prop_of(record).value_int);
}

PyObject* read_value_real(PyObject*, const char* record, const Attr&) {
    const double* d = prop_of(record).value_real;
    return Py_BuildValue("(dddd)", d[0], d[1], d[2], d[3]);
}

PyObject* read_value_blob(PyObject*, const char* record, const Attr&) {
    return blob_bytes(prop_of(record).value_blob);
}

Attr prop_attrs[] = {
    attr::name(),
    attr::integer("type", offsetof(rec::Prop, type)),
    attr::custom("type_name", read_type_name, "The type as text: 'number', 'vector', 'string', ..."),
    attr::u32("flags", offsetof(rec::Prop, flags)),
    attr::custom("value", read_value, "The value as the type holds it."),
    attr::custom("value_int", read_value_int, "The raw integer value."),
    attr::custom("value_real", read_value_real, "The raw four doubles."),
    attr::string("value_str", offsetof(rec::Prop, value_str)),
    attr::custom("value_blob", read_value_blob, "The raw blob value as bytes."),
};

extern ClassDef prop;

// "<Prop name='FieldOfView' type=number value=40.0>"
PyObject* prop_repr(PyObject* self) {
    if (!record_of(self)) return PyUnicode_FromString("<Prop None>");
    PyObject* name = PyObject_GetAttrString(self, "name");
    PyObject* type = name ? PyObject_GetAttrString(self, "type_name") : nullptr;
    PyObject* value = type ? PyObject_GetAttrString(self, "value") : nullptr;
    PyObject* result = value ? PyUnicode_FromFormat("<Prop name='%S' type=%S value=%R>", name, type, value) : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(type);
    Py_XDECREF(value);
    if (!result) add_method_traceback(prop, "__repr__");
    return result;
}

PyType_Slot prop_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(prop_repr)},
};

ClassDef prop = {
    .name = "Prop",
    .doc = "One property of a scene element: its name, type, flags and value.",
    .attrs = prop_attrs,
    .repr_field = nullptr,
    .basicsize = sizeof(PropObject),
    .slots = prop_slots,
};

// ---------------------------------------------------------------------------
// PropsWrapper

extern ClassDef props_wrapper;
PyObject* keys_view;
PyObject* values_view;
PyObject* items_view;

// The bound property set; ReferenceError (with the method's entry) if unbound.
const rec::Props* bound_set(PyObject* self, const char* method) {
    auto set = static_cast<const rec::Props*>(static_cast<const void*>(record_of(self)));
    if (!set) {
        raise_unbound(props_wrapper);
        add_method_traceback(props_wrapper, method);
    }
    return set;
}

// The property for `key`; null without an exception when there is none
// (also for a key that is not a str).
const rec::Prop* lookup(const rec::Props* set, PyObject* key) {
    if (!PyUnicode_Check(key)) return nullptr;
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (!utf8) {  // lone surrogates: no scene name can match
        PyErr_Clear();
        return nullptr;
    }
    return find(set, std::string_view(utf8, static_cast<size_t>(size)));
}

PyObject* getitem(PyObject* self, PyObject* key) {
    const rec::Props* set = bound_set(self, "__getitem__");
    if (!set) return nullptr;
    const rec::Prop* p = lookup(set, key);
    if (!p) {  // KeyError(key), also for a key that is a tuple or None
        PyObject* args = PyTuple_Pack(1, key);
        if (args) PyErr_SetObject(PyExc_KeyError, args);
        Py_XDECREF(args);
        return nullptr;
    }
    return new_bound(prop.type, p);
}

int contains(PyObject* self, PyObject* key) {
    const rec::Props* set = bound_set(self, "__contains__");
    if (!set) return -1;
    return lookup(set, key) ? 1 : 0;
}

Py_ssize_t length(PyObject* self) {
    const rec::Props* set = bound_set(self, "__len__");
    if (!set) return -1;
    size_t count = own_props(set).size();
    if (set->defaults) {
        std::vector<const rec::Prop*> props;
        if (!effective_or_error(set, props)) return -1;
        count = props.size();
    }
    if (count > static_cast<size_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "property set is too large");
        return -1;
    }
    return static_cast<Py_ssize_t>(count);
}

// The names of the merged view as a new list.
PyObject* names(const rec::Props* set) {
    std::vector<const rec::Prop*> props;
    if (!effective_or_error(set, props)) return nullptr;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(props.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < props.size(); ++i) {
        PyObject* name = to_py_string(props[i]->name);
        if (!name) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), name);
    }
    return list;
}

// Iterates over a snapshot of the names, so the iterator holds no pointer
// into the scene.
PyObject* iter(PyObject* self) {
    const rec::Props* set = bound_set(self, "__iter__");
    PyObject* list = set ? names(set) : nullptr;
    if (!list) return nullptr;
    PyObject* it = PyObject_GetIter(list);
    Py_DECREF(list);
    return it;
}

// "<PropsWrapper count=2 ['Visibility', 'Lcl Translation']>", at most eight names.
PyObject* props_repr(PyObject* self) {
    auto set = static_cast<const rec::Props*>(static_cast<const void*>(record_of(self)));
    if (!set) return PyUnicode_FromString("<PropsWrapper None>");
    constexpr Py_ssize_t kShown = 8;
    PyObject* all = names(set);
    if (!all) {
        add_method_traceback(props_wrapper, "__repr__");
        return nullptr;
    }
    Py_ssize_t count = PyList_GET_SIZE(all);
    PyObject* shown = PyList_GetSlice(all, 0, std::min(count, kShown));
    PyObject* text = shown ? PyObject_Repr(shown) : nullptr;
    PyObject* result = nullptr;
    if (text && count > kShown) {  // "['A', ..., 'H']" becomes "['A', ..., 'H', ...]"
        PyObject* open = PyUnicode_Substring(text, 0, PyUnicode_GET_LENGTH(text) - 1);
        if (open) result = PyUnicode_FromFormat("<PropsWrapper count=%zd %U, ...]>", count, open);
        Py_XDECREF(open);
    } else if (text) {
        result = PyUnicode_FromFormat("<PropsWrapper count=%zd %U>", count, text);
    }
    Py_XDECREF(text);
    Py_XDECREF(shown);
    Py_DECREF(all);
    if (!result) add_method_traceback(props_wrapper, "__repr__");
    return result;
}

// get(name, default=None)
PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        const char* expected = nargs < 1 ? "at least 1 argument" : "at most 2 arguments";
        PyErr_Format(PyExc_TypeError, "get expected %s, got %zd", expected, nargs);
        return nullptr;
    }
    const rec::Props* set = bound_set(self, "get");
    if (!set) return nullptr;
    const rec::Prop* p = lookup(set, args[0]);
    if (p) return new_bound(prop.type, p);
    return Py_NewRef(nargs > 1 ? args[1] : Py_None);
}

PyObject* view(PyObject* self, PyObject* view_class, const char* method) {
    if (!bound_set(self, method)) return nullptr;
    return PyObject_CallOneArg(view_class, self);
}

PyObject* keys(PyObject* self, PyObject*) { return view(self, keys_view, "keys"); }
PyObject* values(PyObject* self, PyObject*) { return view(self, values_view, "values"); }
PyObject* items(PyObject* self, PyObject*) { return view(self, items_view, "items"); }

PyMethodDef props_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get)), METH_FASTCALL,
     "get(name, default=None): the property `name`, or `default` if there is none."},
    {"keys", keys, METH_NOARGS, "A view of the property names."},
    {"values", values, METH_NOARGS, "A view of the properties."},
    {"items", items, METH_NOARGS, "A view of (name, property) pairs."},
};

PyType_Slot props_slots[] = {
    {Py_mp_length, reinterpret_cast<void*>(length)},
    {Py_mp_subscript, reinterpret_cast<void*>(getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(contains)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_repr, reinterpret_cast<void*>(props_repr)},
};

// Native factory (entry 0 of the table): a PropsWrapper over `set`; None for null.
PyObject* create(const rec::Props* set) {
    return set ? new_bound(props_wrapper.type, set) : Py_NewRef(Py_None);
}

const PropsTable table = {create};

ClassDef props_wrapper = {
    .name = "PropsWrapper",
    .doc = "The properties of a scene element: a read-only mapping from name to Prop.\n\n"
           "Names the element does not set come from its property template (the defaults\n"
           "set); len() and iteration count those too, in name order.",
    .repr_field = nullptr,
    .basicsize = sizeof(PropsObject),
    .slots = props_slots,
    .methods = props_methods,
    .native_table = &table,
};

ClassDef* classes[] = {&props_wrapper, &prop};

// The views of collections.abc, and registration as a Mapping.
int body(PyObject*) {
    PyObject* abc = PyImport_ImportModule("collections.abc");
    if (!abc) return -1;
    keys_view = PyObject_GetAttrString(abc, "KeysView");
    values_view = keys_view ? PyObject_GetAttrString(abc, "ValuesView") : nullptr;
    items_view = values_view ? PyObject_GetAttrString(abc, "ItemsView") : nullptr;
    PyObject* mapping = items_view ? PyObject_GetAttrString(abc, "Mapping") : nullptr;
    Py_DECREF(abc);
    if (!mapping) return -1;
    PyObject* done = PyObject_CallMethod(mapping, "register", "O", props_wrapper.type);
    Py_DECREF(mapping);
    if (!done) return -1;
    Py_DECREF(done);
    return 0;
}

ModuleDef module = {
    .name = "orvex.props.prop",
    .source = "orvex/props/prop.cpp",
    .doc = "Property sets of scene elements (PropsWrapper) and their properties (Prop).",
    .classes = classes,
    .body = body,
};

}  // namespace
}  // namespace orvex::props

ORVEX_MODULE_INIT(prop, orvex::props::module)
