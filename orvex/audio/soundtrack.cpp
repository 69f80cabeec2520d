// orvex.audio.soundtrack: AudioLayer, the wrapper of an audio layer element record.
#include "frame/siblings.hpp"

namespace orvex::audio {
namespace {

using namespace frame;

// Null from zero initialisation until imports fills it; the element attributes below read it
// through ORVEX_ELEMENT_ATTRS.
PropsFactory props_factory;

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::not_implemented("clips"),
};

ClassDef audio_layer = {
    .name = "AudioLayer",
    .doc = "Represents an audio layer in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&audio_layer};

// Passes the factory's address so the helper can store into it, and returns the helper's status
// unchanged, negative on failure as in the other modules' imports.
int imports(PyObject*) { return import_props_and_type(&props_factory); }

ModuleDef module = {
    .name = "orvex.audio.soundtrack",
    .source = "orvex/audio/soundtrack.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::audio

ORVEX_MODULE_INIT(soundtrack, orvex::audio::module)
