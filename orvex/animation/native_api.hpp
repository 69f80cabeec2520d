// Native functions the animation modules publish in their export tables for
// the Scene's shortcuts (orvex._scene): the Scene passes its own animation
// or scene and forwards the call's arguments unchanged.
#pragma once

#include "frame/frame.hpp"

namespace orvex::animation::api {

// orvex.animation.takeset: evaluate_transform(node, time) and
// evaluate_prop(element, name, time) over the layers of `anim`; `scene` is
// the scene the arguments must belong to.
using EvaluateCall = PyObject* (*)(const rec::Anim* anim, const void* scene, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
inline constexpr const char* kEvaluateCall =
    "PyObject *(orvex::rec::Anim const *, void const *, PyObject *const *, Py_ssize_t, PyObject *)";

// orvex.animation.baked: bake_anim(stack=None, sample_rate=30.0, ...) of the
// scene (an orvex::scene::Scene) whose default animation is `anim`.
using BakeCall = PyObject* (*)(const void* scene, const rec::Anim* anim, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);
inline constexpr const char* kBakeCall =
    "PyObject *(void const *, orvex::rec::Anim const *, PyObject *const *, Py_ssize_t, PyObject *)";

// orvex.animation.takeset: world_matrices(stack=None, time=None) of the scene
// whose default animation is `anim`; the same signature as bake_anim's.
using WorldCall = BakeCall;
inline constexpr const char* kWorldCall = kBakeCall;

}  // namespace orvex::animation::api
