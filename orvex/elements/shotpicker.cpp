// orvex.elements.shotpicker: CameraSwitcher, the wrapper of a camera switcher element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Filled by import_props_element_and_type in imports(); the shared element attributes are built
// from it.
PropsFactory props_factory;

// "instances" is declared with attr::not_implemented here, not as a list read from the record.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("instances"),
};

ClassDef camera_switcher = {
    .name = "CameraSwitcher",
    .doc = "Represents a camera switcher in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&camera_switcher};

// One helper fills props_factory and does the element and type imports; its result is the module's
// import status.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.shotpicker",
    .source = "orvex/elements/shotpicker.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(shotpicker, orvex::elements::module)
