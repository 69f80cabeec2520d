// orvex.elements.polyline: LineCurve, the wrapper of a line curve element record.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

PropsFactory props_factory;
ListFactories lists;
PyObject* vec3;

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::vector("color", offsetof(rec::LineCurve, color), 3, &vec3),
    attr::boolean("from_tessellated_nurbs", offsetof(rec::LineCurve, from_tessellated_nurbs)),
    attr::list("instances", offsetof(rec::Element, instances), &lists.node),
    // The counts as stored: nothing is subtracted and no item is read.
    attr::count("num_control_points",
                offsetof(rec::LineCurve, control_points) + offsetof(rec::List<rec::Vec3>, count)),
    attr::count("num_segments", offsetof(rec::LineCurve, segments) + offsetof(rec::List<rec::LineSegment>, count)),
};

ClassDef line_curve = {
    .name = "LineCurve",
    .doc = "Represents a line curve in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&line_curve};

int imports(PyObject*) { return import_vectors_lists_props_element(&props_factory, &lists, nullptr, &vec3); }

ModuleDef module = {
    .name = "orvex.elements.polyline",
    .source = "orvex/elements/polyline.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(polyline, orvex::elements::module)
