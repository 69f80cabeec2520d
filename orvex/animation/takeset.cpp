// orvex.animation.takeset: AnimStack, a named time span with its layers and
// its combined animation.
#include "frame/siblings.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

PropsFactory props_factory = nullptr;
ListFactories lists;
WrapFunction wrap_anim = nullptr;  // from orvex.generated.wrappers; gives None for a null anim

Attr attrs[] = {
    ORVEX_ELEMENT_ATTRS(props_factory),
    attr::list("layers", offsetof(rec::AnimStack, layers), &lists.anim_layer),
    attr::real("time_begin", offsetof(rec::AnimStack, time_begin)),
    attr::real("time_end", offsetof(rec::AnimStack, time_end)),
    attr::wrap("anim", offsetof(rec::AnimStack, anim), &wrap_anim),
};

ClassDef anim_stack = {
    .name = "AnimStack",
    .doc = "Represents an animation stack in the FBX structure.",
    .attrs = attrs,
    .weakref = true,
};

ClassDef* classes[] = {&anim_stack};

int imports(PyObject*) {
    if (import_list_classes(&lists) < 0) return -1;
    if (import_wrapper_classes("AnimStack", true, &props_factory) < 0) return -1;
    if (import_builtin_type() < 0) return -1;
    wrap_anim = reinterpret_cast<WrapFunction>(import_function("orvex.generated.wrappers", "wrap_anim", sig::wrap_anim));
    return wrap_anim ? 0 : -1;
}

ModuleDef module = {
    .name = "orvex.animation.takeset",
    .source = "orvex/animation/takeset.cpp",
    .classes = classes,
    .imports = imports,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(takeset, orvex::animation::module)
