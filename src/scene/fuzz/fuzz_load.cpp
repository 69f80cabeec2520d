// libFuzzer entry for the whole load: bytes -> FBX document -> scene records,
// then every record read back through dump_json(), which walks the nodes,
// elements, properties, connections, curves and keys the wrappers read.
// A crash, a sanitizer report or any exception other than fbx::Error (which
// orvex.load_bytes turns into FBXError) is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "scene.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex::scene::LoadOptions options;
    options.limits.max_array_bytes = 64 << 20;
    options.limits.max_memory = 256 << 20;
    // Each text policy takes its own paths through names and strings; the
    // input's length picks one, so seeds keep their meaning.
    options.text = static_cast<orvex::scene::TextPolicy>(size % 3);
    try {
        auto scene = orvex::scene::load_bytes(nullptr, data, size, options);
        std::string json = orvex::scene::dump_json(*scene);
        if (json.empty()) __builtin_trap();
    } catch (const orvex::fbx::Error&) {
    }
    return 0;
}
