// orvex.elements.camera: Camera, the wrapper of a camera element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// These namespace-scope globals are zero-initialized and stay empty until imports fills them.
PropsFactory props_factory;
ListFactories lists;
PyObject* vec2;

// All two-component fields share vec2, the vector type that imports stores, so resolution, field
// of view, orthographic size, projection plane, film size and aperture size all come back as that
// one type. The scalar fields are read at their offsets in rec::Camera. instances is the
// exception: its offset is taken from rec::Element, and it is built with the node factory from
// lists.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::integer("projection_mode", offsetof(rec::Camera, projection_mode)),
    attr::boolean("resolution_is_pixels", offsetof(rec::Camera, resolution_is_pixels)),
    attr::vector("resolution", offsetof(rec::Camera, resolution), 2, &vec2),
    attr::vector("field_of_view_deg", offsetof(rec::Camera, field_of_view_deg), 2, &vec2),
    attr::vector("field_of_view_tan", offsetof(rec::Camera, field_of_view_tan), 2, &vec2),
    attr::real("orthographic_extent", offsetof(rec::Camera, orthographic_extent)),
    attr::vector("orthographic_size", offsetof(rec::Camera, orthographic_size), 2, &vec2),
    attr::vector("projection_plane", offsetof(rec::Camera, projection_plane), 2, &vec2),
    attr::real("aspect_ratio", offsetof(rec::Camera, aspect_ratio)),
    attr::real("near_plane", offsetof(rec::Camera, near_plane)),
    attr::real("far_plane", offsetof(rec::Camera, far_plane)),
    attr::integer("aspect_mode", offsetof(rec::Camera, aspect_mode)),
    attr::integer("aperture_mode", offsetof(rec::Camera, aperture_mode)),
    attr::integer("gate_fit", offsetof(rec::Camera, gate_fit)),
    attr::integer("aperture_format", offsetof(rec::Camera, aperture_format)),
    attr::real("focal_length_mm", offsetof(rec::Camera, focal_length_mm)),
    attr::vector("film_size_inch", offsetof(rec::Camera, film_size_inch), 2, &vec2),
    attr::vector("aperture_size_inch", offsetof(rec::Camera, aperture_size_inch), 2, &vec2),
    attr::real("squeeze_ratio", offsetof(rec::Camera, squeeze_ratio)),
    attr::list("instances", offsetof(rec::Element, instances), &lists.node),
};

// The attribute table above is the whole behaviour of the class; no slots are given, unlike the
// Element class definition.
ClassDef camera = {
    .name = "Camera",
    .doc = "Represents a camera in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&camera};

// One helper fills props_factory, lists and vec2 in one call; the final argument is passed as
// nullptr. Its return value is passed straight back as this module's import status.
int imports(PyObject*) { return import_vectors_lists_props_element(&props_factory, &lists, &vec2, nullptr); }

ModuleDef module = {
    .name = "orvex.elements.camera",
    .source = "orvex/elements/camera.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(camera, orvex::elements::module)
