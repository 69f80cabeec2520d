// orvex.materials.shader: Shader, the wrapper of a shader element record.
#include "frame/siblings.hpp"

namespace orvex::materials {
namespace {

using namespace frame;

// Filled by import_props_and_type when the module's imports step runs; the element attributes read
// properties through it.
PropsFactory props_factory;

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("bindings"),
};

ClassDef shader = {
    .name = "Shader",
    .doc = "Represents a shader in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&shader};

int imports(PyObject*) { return import_props_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.materials.shader",
    .source = "orvex/materials/shader.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::materials

ORVEX_MODULE_INIT(shader, orvex::materials::module)
