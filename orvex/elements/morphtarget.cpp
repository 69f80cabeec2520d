// orvex.elements.morphtarget: BlendShape, the wrapper of a blend shape element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Filled by import_props_element_and_type in imports(); the shared element attributes are built
// from it.
PropsFactory props_factory;

// "offsets" is declared with attr::not_implemented rather than with a record offset like the other
// attributes.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("offsets"),
};

ClassDef blend_shape = {
    .name = "BlendShape",
    .doc = "Represents a blend shape in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&blend_shape};

// One helper fills props_factory and does the element and type imports; its result is the module's
// import status.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.morphtarget",
    .source = "orvex/elements/morphtarget.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(morphtarget, orvex::elements::module)
