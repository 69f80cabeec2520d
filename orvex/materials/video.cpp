// orvex.materials.video: Video, the wrapper of a video element record (a media file).
#include "frame/siblings.hpp"

namespace orvex::materials {
namespace {

using namespace frame;

// Filled by import_props_and_type during the module's imports step; the element attributes in
// attrs use it to build property wrappers.
PropsFactory props_factory;

// Each string attribute reads the field at its offsetof position in the rec::Video record the
// wrapper is bound to, so the offsets must follow that struct's layout.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::string("filename", offsetof(rec::Video, filename)),
    attr::string("absolute_filename", offsetof(rec::Video, absolute_filename)),
    attr::string("relative_filename", offsetof(rec::Video, relative_filename)),
    attr::not_implemented("raw_filename"),
    attr::not_implemented("raw_absolute_filename"),
    attr::not_implemented("raw_relative_filename"),
    attr::not_implemented("content"),
};

ClassDef video = {
    .name = "Video",
    .doc = "Represents a video in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&video};

// Imports the property factory into props_factory and checks the interpreter's type; a negative
// result stops module creation.
int imports(PyObject*) { return import_props_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.materials.video",
    .source = "orvex/materials/video.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::materials

ORVEX_MODULE_INIT(video, orvex::materials::module)
