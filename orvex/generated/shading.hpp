// Light, Material and Texture: the wrapper classes of
// orvex.generated.elements that read what the loader resolved for lights,
// materials and textures (src/scene/shading.cpp). Each lives in its own
// file (light.cpp, material.cpp, texture.cpp).
#pragma once

#include "frame/siblings.hpp"
#include "src/scene/scene.hpp"

namespace orvex::generated {

extern frame::ClassDef light_class;
extern frame::ClassDef material_class;
extern frame::ClassDef texture_class;

// Hand each class the factories the module imported (properties, node lists).
void set_light_factories(frame::PropsFactory props, const frame::ListFactories& lists);
void set_material_factories(frame::PropsFactory props, const frame::ListFactories& lists);
void set_texture_factories(frame::PropsFactory props, const frame::ListFactories& lists);

// The loaded scene an element record belongs to; null for records made by hand.
inline const scene::Scene* scene_of(const char* record) {
    return static_cast<const scene::Scene*>(reinterpret_cast<const rec::Element*>(record)->scene);
}
inline const rec::Element& element_of(const char* record) { return *reinterpret_cast<const rec::Element*>(record); }

inline PyObject* tuple_of(const rec::Vec3& v) { return Py_BuildValue("(ddd)", v.x, v.y, v.z); }
inline PyObject* tuple_of(const rec::Vec4& v) { return Py_BuildValue("(dddd)", v.x, v.y, v.z, v.w); }

}  // namespace orvex::generated
