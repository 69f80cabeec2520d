// orvex.elements.envelope: SkinDeformer, which lists its skin clusters.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Starts as nullptr and is filled by import_props_classes in imports(); the ORVEX_ELEMENT_ATTRS
// entries are built from it.
PropsFactory props_factory = nullptr;
ListFactories lists;

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::list("clusters", offsetof(rec::SkinDeformer, clusters), &lists.skin_cluster),
};

ClassDef skin_deformer = {
    .name = "SkinDeformer",
    .doc = "Represents a skin deformer in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&skin_deformer};

int imports(PyObject*) {
    // Stops at the first import that fails and returns -1; the last call's result is returned as
    // it is.
    if (import_list_classes(&lists) < 0) return -1;
    if (import_props_classes(&props_factory) < 0) return -1;
    if (import_element_class() < 0) return -1;
    return import_builtin_type();
}

ModuleDef module = {
    .name = "orvex.elements.envelope",
    .source = "orvex/elements/envelope.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(envelope, orvex::elements::module)
