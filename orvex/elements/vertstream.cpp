// orvex.elements.vertstream: CacheDeformer, the wrapper of a cache deformer element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Filled by import_props_element_and_type in imports(); the shared element attributes are built
// from it.
PropsFactory props_factory;

// "cache_file" is declared with attr::not_implemented rather than with a record offset.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("cache_file"),
};

ClassDef cache_deformer = {
    .name = "CacheDeformer",
    .doc = "Represents a cache deformer in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&cache_deformer};

// One helper fills props_factory and does the element and type imports; its result is the module's
// import status.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.vertstream",
    .source = "orvex/elements/vertstream.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(vertstream, orvex::elements::module)
