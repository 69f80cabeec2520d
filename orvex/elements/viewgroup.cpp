// orvex.elements.viewgroup: DisplayLayer, the wrapper of a display layer element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Filled by import_props_element_and_type in imports(); the shared element attributes are built
// from it.
PropsFactory props_factory;

// "visible" and "frozen" are booleans read at their rec::DisplayLayer offsets, while "nodes" is
// declared with attr::not_implemented.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::boolean("visible", offsetof(rec::DisplayLayer, visible)),
    attr::boolean("frozen", offsetof(rec::DisplayLayer, frozen)),
    attr::not_implemented("nodes"),
};

ClassDef display_layer = {
    .name = "DisplayLayer",
    .doc = "Represents a display layer in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&display_layer};

// One helper fills props_factory and does the element and type imports; its result is the module's
// import status.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.viewgroup",
    .source = "orvex/elements/viewgroup.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(viewgroup, orvex::elements::module)
