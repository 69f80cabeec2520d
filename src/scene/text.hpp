// Names and strings as the file spells them -> text the scene can hold.
#pragma once

#include <string>
#include <string_view>

namespace orvex::scene {

// An object name without its class: "Model::Cube" (ASCII) and
// "Cube\x00\x01Model" (binary) both give "Cube". Names without either
// separator are returned unchanged.
std::string_view object_name(std::string_view raw);

// The class part of such a name ("Model"), or empty.
std::string_view object_class(std::string_view raw);

// True when the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The bytes with each ill-formed sequence (its maximal valid prefix, or one
// byte) replaced by U+FFFD, as Python's "replace" error handler does.
std::string replace_invalid_utf8(std::string_view text);

// A name for a message: repaired as above and cut to about `max` bytes
// (at a character boundary, "..." marking the cut), so that a hostile name
// cannot make a warning or an error large.
std::string name_for_message(std::string_view raw, size_t max = 80);

}  // namespace orvex::scene
