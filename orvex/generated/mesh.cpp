// Mesh: the element attributes every sibling element class has, then the
// mesh's geometry as read-only numpy arrays.
#include "orvex/generated/mesh.hpp"

#include <vector>

namespace orvex::generated {

using namespace frame;

namespace {

PropsFactory props_factory;
ListFactories lists;

Attr mesh_attrs[] = {
    ORVEX_SIBLING_ELEMENT_ATTRS(props_factory, lists.node),
};

// Mesh's own methods followed by the deformer methods; filled before the class is made.
std::vector<PyMethodDef> all_methods;

}  // namespace

ClassDef mesh_class = {
    .name = "Mesh",
    .doc = "Represents a mesh in the FBX structure.",
    .attrs = mesh_attrs,
};

void prepare_mesh_class() {
    all_methods.clear();
    all_methods.insert(all_methods.end(), mesh_deformer_methods.begin(), mesh_deformer_methods.end());
    mesh_class.methods = all_methods;
}

void set_mesh_factories(PropsFactory props, const ListFactories& list_factories) {
    props_factory = props;
    lists = list_factories;
}

}  // namespace orvex::generated
