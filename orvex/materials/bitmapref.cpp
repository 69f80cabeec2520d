// orvex.materials.bitmapref: TextureFile, the wrapper of a texture file record.
// A texture file is not an element: it has no name, identifiers or
// properties, only its file names.
#include "frame/siblings.hpp"

namespace orvex::materials {
namespace {

using namespace frame;

Attr attrs[] = {
    attr::string_or_none("filename", offsetof(rec::TextureFile, filename)),
    attr::string_or_none("absolute_filename", offsetof(rec::TextureFile, absolute_filename)),
    attr::string_or_none("relative_filename", offsetof(rec::TextureFile, relative_filename)),
    attr::not_implemented("raw_filename"),
    attr::not_implemented("raw_absolute_filename"),
    attr::not_implemented("raw_relative_filename"),
};

ClassDef texture_file = {
    .name = "TextureFile",
    .doc = "Represents a texture file in the FBX structure (not an Element).",
    .attrs = attrs,
    .repr_field = "filename",
};

ClassDef* classes[] = {&texture_file};

// No sibling module: only the interpreter's own `type` is checked.
int imports(PyObject*) { return import_builtin_type(); }

ModuleDef module = {
    .name = "orvex.materials.bitmapref",
    .source = "orvex/materials/bitmapref.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::materials

ORVEX_MODULE_INIT(bitmapref, orvex::materials::module)
