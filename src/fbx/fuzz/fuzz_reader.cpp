// libFuzzer entry: parse arbitrary bytes, then read every value back through
// the accessors. Any crash, sanitizer report or exception other than
// orvex::fbx::Error is a bug.
#include <cstddef>
#include <cstdint>

#include "reader.hpp"

namespace {

void touch(const orvex::fbx::Node& node) {
    for (const orvex::fbx::Value& v : node.values()) {
        try {
            if (v.is_array()) (void)v.as_array().as_f64();
            else if (v.is_string()) (void)v.as_string();
            else (void)v.as_i32();
        } catch (const orvex::fbx::Error&) {
        }
    }
    try {
        (void)node.array_i64();
    } catch (const orvex::fbx::Error&) {
    }
    for (const orvex::fbx::Node& c : node.children()) touch(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex::fbx::Limits limits;
    limits.max_array_bytes = 64 << 20;
    limits.max_memory = 256 << 20;
    try {
        orvex::fbx::Document doc = orvex::fbx::parse(data, size, limits);
        touch(doc.root());
    } catch (const orvex::fbx::Error&) {
    }
    return 0;
}
