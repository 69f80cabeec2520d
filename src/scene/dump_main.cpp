// orvex_scene_dump: loads an FBX file and prints dump_json() of its scene,
// or {"error": "..."} with exit status 1. For tests and debugging:
//   orvex_scene_dump [--text=replace|keep|strict] [--max-memory=BYTES] FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "scene.hpp"

namespace {

// Quotes s as a JSON string, escaping quotes, backslashes and control bytes the way dump_json's
// writer does.
std::string json_string(const char* s) {
    std::string out = "\"";
    for (const char* p = s; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    orvex::scene::LoadOptions options;
    const char* path = nullptr;
    // Options may come in any order, and a later --text overrides an earlier one. Any argument not
    // recognised is taken as the path, so the last such argument wins.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text=keep") == 0) options.text = orvex::scene::TextPolicy::Keep;
        else if (std::strcmp(argv[i], "--text=strict") == 0) options.text = orvex::scene::TextPolicy::Strict;
        else if (std::strcmp(argv[i], "--text=replace") == 0) options.text = orvex::scene::TextPolicy::Replace;
        else if (std::strncmp(argv[i], "--max-memory=", 13) == 0) options.limits.max_memory = std::strtoull(argv[i] + 13, nullptr, 10);
        else path = argv[i];
    }
    // With no file, usage goes to stderr with status 2, apart from a load failure's 1.
    if (!path) {
        std::fprintf(stderr, "usage: orvex_scene_dump [--text=replace|keep|strict] [--max-memory=BYTES] FILE\n");
        return 2;
    }
    try {
        auto scene = orvex::scene::load_file(path, options);
        std::fputs(orvex::scene::dump_json(*scene).c_str(), stdout);
        return 0;
    } catch (const std::exception& e) {
        // Errors are printed to stdout as JSON, so a caller reading stdout still gets a JSON
        // object.
        std::printf("{\"error\": %s}\n", json_string(e.what()).c_str());
        return 1;
    }
}
