// orvex.generated.wrappers: the native factories wrap_keyframe, wrap_anim and
// wrap_node, published in the module's export table.
//
// The modules that import these (keyframe, takeset, bonebind) also import
// this module while they initialise, so the classes handed out are resolved
// at the first call, and the export table is filled before the module enters
// the table of loaded modules.
#include "frame/lazy.hpp"
#include "orvex/generated/kinds.hpp"

namespace orvex::generated {
namespace {

using namespace frame;

LazyClass keyframe{"orvex.animation.keyframe", "Keyframe", kWeak};
LazyClass anim{modules::anim, "Anim", kPlain};
LazyClass node{modules::elements, "Node", kPlain};

// Each returns a new wrapper bound to the record, or None for a null
// pointer (a stack without animation, a cluster without bone).
PyObject* wrap_keyframe(const rec::Keyframe* record) { return new_bound_or_none(keyframe, record); }
PyObject* wrap_anim(const rec::Anim* record) { return new_bound_or_none(anim, record); }
PyObject* wrap_node(const rec::Node* record) { return new_bound_or_none(node, record); }

int export_table(PyObject*) {
    if (export_function("wrap_keyframe", sig::wrap_keyframe, reinterpret_cast<void*>(wrap_keyframe)) < 0 ||
        export_function("wrap_anim", sig::wrap_anim, reinterpret_cast<void*>(wrap_anim)) < 0)
        return -1;
    return export_function("wrap_node", sig::wrap_node, reinterpret_cast<void*>(wrap_node));
}

ModuleDef module = {
    .name = "orvex.generated.wrappers",
    .source = "orvex/generated/wrappers.cpp",
    .doc = "Native factories (export table only): wrap_keyframe, wrap_anim and wrap_node make a\n"
           "Keyframe, Anim or Node bound to a record; a null record pointer gives None.",
    .before_classes = export_table,
};

}  // namespace
}  // namespace orvex::generated

ORVEX_MODULE_INIT(wrappers, orvex::generated::module)
