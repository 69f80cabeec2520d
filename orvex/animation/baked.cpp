// orvex.animation.baked: the baked animation (BakedAnim) and its per-node
// part (BakedNode). Neither has a record layout yet, so both are plain
// wrappers: bindable and checkable by the modules that import them.
#include "frame/frame.hpp"

namespace orvex::animation {
namespace {

using namespace frame;

ClassDef baked_anim = {
    .name = "BakedAnim",
    .doc = "Animation baked into key arrays.",
    .repr_field = nullptr,
};

ClassDef baked_node = {
    .name = "BakedNode",
    .doc = "The baked keys of one node.",
    .repr_field = nullptr,
};

ClassDef* classes[] = {&baked_anim, &baked_node};

ModuleDef module = {
    .name = "orvex.animation.baked",
    .source = "orvex/animation/baked.cpp",
    .doc = "Baked animation: BakedAnim and BakedNode.",
    .classes = classes,
};

}  // namespace
}  // namespace orvex::animation

ORVEX_MODULE_INIT(baked, orvex::animation::module)
