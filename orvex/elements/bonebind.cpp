// orvex.elements.bonebind: SkinCluster, a bone's node and its weight count.
#include "frame/siblings.hpp"

namespace orvex::elements {
namespace {

using namespace frame;

// Both pointers start null and are set only by imports; attrs stores their addresses rather than
// their values, so the table sees whatever imports assigns later.
PropsFactory props_factory = nullptr;
WrapFunction wrap_node = nullptr;  // from orvex.generated.wrappers

// Each entry ties a Python attribute name to a byte offset inside rec::SkinCluster; bone_node is
// converted through the function that wrap_node points to.
Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::wrap_or_none("bone_node", offsetof(rec::SkinCluster, bone_node), &wrap_node),
    attr::count("num_weights", offsetof(rec::SkinCluster, num_weights)),
};

ClassDef skin_cluster = {
    .name = "SkinCluster",
    .doc = "Represents a skin cluster in the FBX structure.",
    .attrs = attrs,
};

ClassDef* classes[] = {&skin_cluster};

// Stops at the first failing import and returns -1; returns 0 only when every step succeeds,
// including a non-null wrap_node.
int imports(PyObject*) {
    if (import_wrapper_classes("SkinCluster", true, &props_factory) < 0) return -1;
    if (import_builtin_type() < 0) return -1;
    wrap_node = reinterpret_cast<WrapFunction>(import_function("orvex.generated.wrappers", "wrap_node", sig::wrap_node));
    return wrap_node ? 0 : -1;
}

ModuleDef module = {
    .name = "orvex.elements.bonebind",
    .source = "orvex/elements/bonebind.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::elements

ORVEX_MODULE_INIT(bonebind, orvex::elements::module)
