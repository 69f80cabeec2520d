// orvex.elements.twinview: StereoCamera, the wrapper of a stereo camera element record.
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

ClassDef stereo_camera = {
    .name = "StereoCamera",
    .doc = "Represents a stereo camera in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&stereo_camera};

// One helper fills props_factory and does the element and type imports; its result is the module's
// import status.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.twinview",
    .source = "orvex/elements/twinview.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(twinview, orvex::elements::module)
