// Methods of Mesh about the deformers that act on it: skinning
// (skin_influences) and blend shapes (blend_targets).
//
// Extension point: the methods below join Mesh's own (orvex/generated/mesh.cpp)
// when orvex.generated.elements creates the class. Add a method by adding a
// row to this table; nothing else needs to change.
#include "orvex/generated/mesh.hpp"

namespace orvex::generated {

namespace {
PyMethodDef deformer_methods[] = {
    {nullptr, nullptr, 0, nullptr},  // placeholder row, skipped (C++ has no empty arrays)
};
}  // namespace

constinit const std::span<const PyMethodDef> mesh_deformer_methods{deformer_methods, 0};

}  // namespace orvex::generated
