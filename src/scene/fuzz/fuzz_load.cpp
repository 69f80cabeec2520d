// libFuzzer entry for the whole load: bytes -> FBX document -> scene records,
// then every record read back through dump_json(), which walks the nodes,
// elements, properties, connections, curves and keys the wrappers read, and
// the animation evaluated and baked as the animation modules do it.
// A crash, a sanitizer report or any exception other than fbx::Error (which
// orvex.load_bytes turns into FBXError) is a bug.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bake.hpp"
#include "curve.hpp"
#include "evaluate.hpp"
#include "scene.hpp"

namespace {

using namespace orvex;

// Curves and transforms at a few times in and around the span, then a bake
// with a sample rate that keeps each list short (the rate is not under test).
void animate(const scene::Scene& scene) {
    const rec::Anim* anim = scene.anim;
    if (!anim) return;
    const double begin = anim->time_begin, end = anim->time_end;
    const double times[] = {begin, end, 0.5 * (begin + end), begin - 1.5, end + 2.25, -1e9, 1e9};
    const rec::List<rec::AnimCurve*> curves = scene.of_type<rec::AnimCurve>(rec::ET_ANIM_CURVE);
    for (size_t i = 0; i < curves.count; ++i) {
        const rec::AnimCurve* curve = curves.data[i];
        if (curve->keyframes.count == 0) continue;
        for (double t : times)
            for (anim::Side side : {anim::Side::At, anim::Side::Before, anim::Side::After})
                (void)anim::evaluate_curve(anim::curve_record(*curve), t, side);
    }
    anim::Layers layers = anim::layers_of(*anim);
    for (size_t i = 0; i < std::min<size_t>(scene.nodes.count, 64); ++i)
        for (double t : times) (void)anim::evaluate_transform(layers, *scene.nodes.data[i], t);
    if (!(std::isfinite(begin) && std::isfinite(end) && begin < end)) return;
    anim::BakeOptions options;
    options.sample_rate = std::min(30.0, 1000.0 / (end - begin));
    if (!(options.sample_rate > 0)) return;
    try {
        (void)anim::bake(layers, {scene.nodes.data, scene.nodes.count}, begin, end, options);
    } catch (const std::length_error&) {  // more samples than a list may hold: refused by design
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scene::LoadOptions options;
    options.limits.max_array_bytes = 64 << 20;
    options.limits.max_memory = 256 << 20;
    // Each text policy takes its own paths through names and strings; the
    // input's length picks one, so seeds keep their meaning.
    options.text = static_cast<scene::TextPolicy>(size % 3);
    try {
        auto loaded = scene::load_bytes(nullptr, data, size, options);
        std::string json = scene::dump_json(*loaded);
        if (json.empty()) __builtin_trap();
        animate(*loaded);
    } catch (const fbx::Error&) {
    }
    return 0;
}
