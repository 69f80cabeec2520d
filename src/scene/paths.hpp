// File names as exporters write them (Windows or POSIX, either separator)
// -> the names a program on this machine should open. Pure string work: the
// loader records names and never touches the files they name.
#pragma once

#include <string>
#include <string_view>

namespace orvex::scene {

// "D:/x", "D:\x", "\\server\share\x" and "/x": names that stand on their
// own on any platform, never to be joined to a folder.
bool is_absolute_path(std::string_view path);

// '/' for every separator, "." parts dropped, "a/b/../c" -> "a/c"; a ".."
// with nothing left to collapse is kept ("../x"), except right after a root,
// which has no parent ("/../x" -> "/x").
std::string normalize_path(std::string_view path);

// Where a file name written in an FBX file points: an absolute name as it is
// (separators made '/'), a relative one joined to `folder` (the loaded
// file's folder, "" when unknown) and normalised.
std::string resolve_path(std::string_view folder, std::string_view name);

// `path` relative to `folder` (both absolute as written, either separator,
// letter case ignored as on the machines that write them), climbing with
// ".." where needed; separators as `folder` writes them. Empty when the two
// share no root (other drives, or either is not absolute).
std::string relative_path(std::string_view path, std::string_view folder);

// The folder part of a path, with its trailing separator ("" when none).
std::string_view folder_of(std::string_view path);

}  // namespace orvex::scene
