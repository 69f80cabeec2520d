/*
 * Splits raw object names at their separator, and checks or repairs UTF-8. sequence_length is the
 * only decoder: is_valid_utf8 returns false at its first zero, replace_invalid_utf8 writes one
 * replacement character per zero and skips the `bad` bytes, and name_for_message cuts the name
 * before repairing it.
 */
#include "text.hpp"

namespace orvex::scene {

namespace {

// object_name and object_class look for this before "::", so a binary name that also holds "::"
// still splits here; both step 2 bytes past it.
constexpr std::string_view kBinarySeparator{"\x00\x01", 2};

// Length of the well-formed sequence starting at text[i], or 0 when it is
// ill-formed; `bad` then receives how many bytes make its maximal valid prefix.
size_t sequence_length(std::string_view text, size_t i, size_t& bad) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    // i must be below text.size(); every caller loops only while it is.
    unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The narrowed second-byte ranges reject overlong forms, surrogates and code points past
        // the top; later bytes only need 80..BF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if (i + k >= text.size()) {
            // A truncated sequence: the k bytes read so far are its valid prefix and are replaced
            // as one unit.
            bad = k;
            return 0;
        }
        unsigned char c = byte(i + k);
        bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string_view object_name(std::string_view raw) {
    if (size_t sep = raw.find(kBinarySeparator); sep != std::string_view::npos) return raw.substr(0, sep);
    if (size_t sep = raw.find("::"); sep != std::string_view::npos) return raw.substr(sep + 2);
    return raw;
}

std::string_view object_class(std::string_view raw) {
    if (size_t sep = raw.find(kBinarySeparator); sep != std::string_view::npos) return raw.substr(sep + 2);
    if (size_t sep = raw.find("::"); sep != std::string_view::npos) return raw.substr(0, sep);
    return {};
}

bool is_valid_utf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        size_t n = sequence_length(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        size_t bad = 0;
        size_t n = sequence_length(text, i, bad);
        if (n) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            // Example: E0 80 gives bad 1 because 80 is outside E0's second-byte range A0..BF, so
            // only E0 is replaced here; 80 then fails as a lead byte and gets its own replacement.
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

std::string name_for_message(std::string_view raw, size_t max) {
    if (raw.size() <= max) return replace_invalid_utf8(raw);
    // cut backs off continuation bytes so the prefix ends just before a lead byte: if raw[80]
    // continues a character that starts at 79, cut becomes 79.
    size_t cut = max;
    while (cut > 0 && (uint8_t(raw[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    return replace_invalid_utf8(raw.substr(0, cut)) + "...";
}

}  // namespace orvex::scene
