// orvex.elements.character: Character, the wrapper of a character element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

PropsFactory props_factory;

// limbs has no record offset; it is registered by name only through attr::not_implemented, beside
// the common element attributes.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("limbs"),
};

ClassDef character = {
    .name = "Character",
    .doc = "Represents a character in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&character};

// Only props_factory is needed here, because the class adds no vector or list attributes.
int imports(PyObject*) { return import_props_element_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.elements.character",
    .source = "orvex/elements/character.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(character, orvex::elements::module)
