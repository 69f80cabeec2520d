// orvex.elements.element: Element, the generic wrapper of any element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// "<Name='Cube' id=3 type=NODE>", each value fetched by attribute lookup.
PyObject* element_repr(PyObject* self) {
    // Every reference starts null so that the cleanup below can Py_XDECREF all of them, however
    // far the lookup chain got.
    PyObject* parts[3] = {};
    PyObject* result = nullptr;
    PyObject* type = nullptr;
    // The && chain stops at the first failed lookup; the type name is read from the element_type
    // value, for example ElementType.NODE gives "NODE".
    if ((parts[0] = PyObject_GetAttrString(self, "name")) &&
        (parts[1] = PyObject_GetAttrString(self, "element_id")) &&
        (type = PyObject_GetAttrString(self, "element_type")) &&
        (parts[2] = PyObject_GetAttrString(type, "name"))) {
        PyObject* text[3] = {};
        int i = 0;
        // i counts successful formats, so if text[1] fails, i is 1 and only text[0] is released.
        for (; i < 3; ++i)
            if (!(text[i] = PyObject_Format(parts[i], empty_str()))) break;
        // The result is built only when all three values were formatted.
        if (i == 3) result = PyUnicode_FromFormat("<Name='%U' id=%U type=%U>", text[0], text[1], text[2]);
        for (int j = 0; j < i; ++j) Py_DECREF(text[j]);
    }
    Py_XDECREF(type);
    for (PyObject* p : parts) Py_XDECREF(p);
    // Any failure leaves result null with a Python error set; a traceback entry naming __repr__ is
    // added before returning null.
    if (!result) add_method_traceback(*class_of(self), "__repr__");
    return result;
}

// str() is just the name attribute, returned as the new reference that the lookup produced.
PyObject* element_str(PyObject* self) {
    PyObject* name = PyObject_GetAttrString(self, "name");
    if (!name) add_method_traceback(*class_of(self), "__str__");
    return name;
}

// instance_count adds the offset of count inside rec::List to the offset of instances, so it reads
// the list length directly without building the list.
Attr attrs[] = {
    attr::name(),
    attr::u32("element_id", offsetof(rec::Element, element_id)),
    attr::u32("typed_id", offsetof(rec::Element, typed_id)),
    attr::enum_by_name("element_type", offsetof(rec::Element, type), "ElementType"),
    attr::count("instance_count", offsetof(rec::Element, instances) + offsetof(rec::List<void>, count)),
};

PyType_Slot slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(element_repr)},
    {Py_tp_str, reinterpret_cast<void*>(element_str)},
};

// repr_field is null because the slots supply custom repr and str. Pickling is refused with the
// given message, and instances support weak references.
ClassDef element = {
    .name = "Element",
    .doc = "Base class for all elements in the FBX structure.",
    .attrs = attrs,
    .repr_field = nullptr,
    .refuse_pickle = "self._element cannot be converted to a Python object for pickling",
    .weakref = true,
    .slots = slots,
};

ClassDef* classes[] = {&element};

// ElementType must be imported for enum_by_name to resolve element_type.
int imports(PyObject*) {
    if (import_builtin_type() < 0) return -1;
    return from_import("orvex.enums.kinds", "ElementType");
}

ModuleDef module = {
    .name = "orvex.elements.element",
    .source = "orvex/elements/element.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(element, orvex::elements::module)
