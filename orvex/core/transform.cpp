// orvex.core.transform: Transform, the wrapper of a node's transform record,
// read as vector values of orvex.core.vectra.
#include "frame/siblings.hpp"

namespace orvex::core {
namespace {

using namespace frame;

PyObject* vec3;
PyObject* quat;

Attr attrs[] = {
    attr::vector("translation", offsetof(rec::Transform, translation), 3, &vec3),
    attr::vector("rotation", offsetof(rec::Transform, rotation), 4, &quat),  // x, y, z, w: scalar last
    attr::vector("scale", offsetof(rec::Transform, scale), 3, &vec3),
};

ClassDef transform = {
    .name = "Transform",
    .doc = "Wrapper for ufbx_transform with conversion methods.",
    .attrs = attrs,
    .repr_field = nullptr,
    .refuse_pickle = "self._transform cannot be converted to a Python object for pickling",
    .weakref = true,
    .direct_reads = true,
};

ClassDef* classes[] = {&transform};

int imports(PyObject*) {
    if (import_numpy_classes() < 0 || import_vector_classes(nullptr, &vec3, nullptr, &quat) < 0) return -1;
    return import_builtin_type();
}

ModuleDef module = {
    .name = "orvex.core.transform",
    .source = "orvex/core/transform.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::core

ORVEX_MODULE_INIT(transform, orvex::core::module)
