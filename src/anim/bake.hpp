// Baking: an animation stack sampled into key lists, for every animated
// node (translation, rotation, scale) and every other animated element
// property, in records of their own (rec::BakedAnim and its lists) that
// live in one arena.
//
// Sampling. Each list is sampled every 1 / sample_rate seconds from the
// start of the span, at the span's end, and at the time of every key of the
// curves involved (repeated through repeating extrapolation), so original
// keys come out exact (flagged BAKED_KEYFRAME in the lists their property
// feeds). Where the animation jumps (constant keys, keys sharing a time) a
// list holds two keys at the jump's time: the value reached from before
// (BAKED_STEP_BEGIN) and the value continuing after (BAKED_STEP_END), with
// a third between them when the value at that very time is neither.
// Rotations are unit quaternions, each on the shortest path from the one
// before (q and -q are the same rotation; the sign is chosen so that
// neighbours are less than 180 degrees apart).
//
// Key reduction drops a sample when interpolating its kept neighbours
// reproduces it, and every sample dropped between them, within `tolerance`
// per component: linearly for vectors, linearly and then normalised for
// quaternions. Keyframes, jumps and each list's first and last keys stay.
//
// The span is the stack's; a stack whose span is empty is baked over the
// times of its keys instead.
#pragma once

#include <memory>
#include <span>

#include "arena.hpp"
#include "evaluate.hpp"

namespace orvex::anim {

struct BakeOptions {
    double sample_rate = 30.0;  // samples per second, > 0
    bool key_reduction = true;
    double tolerance = 1e-6;    // per component, >= 0
};

class Baked {
public:
    Baked() : arena_(64 * 1024) {}
    const rec::BakedAnim& anim() const { return *anim_; }
    // Every record and list of the baked animation lies in one of these.
    const std::vector<scene::MemoryBlock>& memory_blocks() const { return arena_.blocks(); }

private:
    friend std::unique_ptr<Baked> bake(Layers, rec::List<rec::Node* const>, double, double, const BakeOptions&);
    scene::Arena arena_;
    rec::BakedAnim* anim_ = nullptr;
};

// Bakes the animation of `layers` over [time_begin, time_end] for the given
// nodes (those the layers animate) and every other property they animate.
// Throws std::bad_alloc when memory runs out.
std::unique_ptr<Baked> bake(Layers layers, rec::List<rec::Node* const> nodes, double time_begin, double time_end,
                            const BakeOptions& options);

}  // namespace orvex::anim
