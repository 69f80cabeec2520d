// Light: the element attributes every sibling element class has, then the
// light as renderers read it (type, colour, intensity, decay, cone).
#include "orvex/generated/shading.hpp"

namespace orvex::generated {

using namespace frame;

namespace {

// Filled by set_light_factories; light_attrs hands props_factory and lists.node to the shared
// element attribute macro.
PropsFactory props_factory;
ListFactories lists;

// The loader's values; the defaults for a record made by hand.
const scene::LightData& data_of(const char* record) {
    // Used when the record has no scene or the scene has no light data for its element, so every
    // reader still gets a value. Being a function-local static, the returned reference outlives
    // the call.
    static const scene::LightData defaults;
    const scene::Scene* s = scene_of(record);
    // A null scene skips the lookup entirely, so element_of is only consulted when there is a
    // scene to ask.
    const scene::LightData* data = s ? s->light_data_of(element_of(record)) : nullptr;
    return data ? *data : defaults;
}

// Each reader converts one field of data_of(r), so a light without loader data reads the
// default-constructed LightData values.
PyObject* read_light_type(PyObject*, const char* r, const Attr&) { return PyLong_FromLong(data_of(r).type); }
PyObject* read_color(PyObject*, const char* r, const Attr&) { return tuple_of(data_of(r).color); }
PyObject* read_intensity(PyObject*, const char* r, const Attr&) { return PyFloat_FromDouble(data_of(r).intensity); }
PyObject* read_decay(PyObject*, const char* r, const Attr&) { return PyLong_FromLong(data_of(r).decay); }
PyObject* read_inner_angle(PyObject*, const char* r, const Attr&) { return PyFloat_FromDouble(data_of(r).inner_angle); }
PyObject* read_outer_angle(PyObject*, const char* r, const Attr&) { return PyFloat_FromDouble(data_of(r).outer_angle); }
// Any nonzero value becomes True; zero becomes False.
PyObject* read_cast_light(PyObject*, const char* r, const Attr&) { return PyBool_FromLong(data_of(r).cast_light); }
PyObject* read_cast_shadows(PyObject*, const char* r, const Attr&) { return PyBool_FromLong(data_of(r).cast_shadows); }

Attr light_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
    attr::custom("light_type", read_light_type, "0 point, 1 directional, 2 spot, 3 area, 4 volume."),
    attr::custom("color", read_color, "(r, g, b)."),
    attr::custom("intensity", read_intensity, "The Intensity property / 100 (1.0 as modelling tools show 100)."),
    attr::custom("decay", read_decay, "Fall-off with distance: 0 none, 1 linear, 2 quadratic, 3 cubic."),
    attr::custom("inner_angle", read_inner_angle, "Full-intensity cone of a spot light, degrees (InnerAngle, HotSpot)."),
    attr::custom("outer_angle", read_outer_angle,
                 "Outer cone of a spot light, degrees (OuterAngle, ConeAngle, 'Cone angle')."),
    attr::custom("cast_light", read_cast_light, "Whether the light lights objects."),
    attr::custom("cast_shadows", read_cast_shadows, "Whether the light casts shadows."),
};

}  // namespace

// Declared outside the anonymous namespace, so other files can reach the Light class definition by
// name; its attribute table is light_attrs.
ClassDef light_class = {
    .name = "Light",
    .doc = "Represents a light in the FBX structure.",
    .attrs = light_attrs,
};

// Stores the factories that the shared element attributes use; the ListFactories struct is copied,
// so the caller's copy need not outlive this call.
void set_light_factories(PropsFactory props, const ListFactories& list_factories) {
    props_factory = props;
    lists = list_factories;
}

}  // namespace orvex::generated
