// Mesh, the wrapper class of orvex.generated.elements that hands out a
// mesh's geometry as numpy arrays.
//
// Its attributes and methods live in orvex/generated/mesh.cpp; the methods
// about the mesh's deformers (skinning, blend shapes) live in
// orvex/generated/mesh_deformers.cpp, in their own table, and join the class
// when the module creates it.
#pragma once

#include <span>

#include "frame/siblings.hpp"

namespace orvex::generated {

extern frame::ClassDef mesh_class;

// Methods of Mesh about its deformers (mesh_deformers.cpp).
extern const std::span<const PyMethodDef> mesh_deformer_methods;

// Adds the result classes of the deformer methods (SkinInfluences,
// BlendTarget) to the module (mesh_deformers.cpp).
int add_deformer_types(PyObject* module);

// Joins the deformer methods to Mesh's own; before the module creates its classes.
void prepare_mesh_class();
// Hands Mesh the factories the module imported (properties, node lists).
void set_mesh_factories(frame::PropsFactory props, const frame::ListFactories& lists);

}  // namespace orvex::generated
