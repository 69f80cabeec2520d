/*
 * Turns file names written by exporters into paths by pure string work: it finds roots, splits on
 * either separator, normalises, joins and makes relative paths. root_length decides absolute
 * versus relative for every public function. parts_of drops empty parts, so repeated separators
 * collapse. Part comparison in relative_path ignores ASCII case only.
 */
#include "paths.hpp"

#include <vector>

namespace orvex::scene {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

// Length of the root that starts an absolute path ("D:/", "//", "/"), or 0.
size_t root_length(std::string_view path) {
    // The drive form is checked first, then "//" before "/", so a UNC root has length 2. "D:"
    // without a separator is not a root, so such a path counts as relative.
    if (path.size() >= 3 && is_letter(path[0]) && path[1] == ':' && is_separator(path[2])) return 3;
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return 2;
    if (!path.empty() && is_separator(path[0])) return 1;
    return 0;
}

std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t begin = 0;
    // The loop runs to i == size to flush the last part. Empty parts are skipped, so "a//b/" gives
    // [a, b].
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_separator(path[i])) {
            if (i > begin) parts.push_back(path.substr(begin, i - begin));
            begin = i + 1;
        }
    }
    return parts;
}

bool same_part(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

bool is_absolute_path(std::string_view path) { return root_length(path) != 0; }

std::string_view folder_of(std::string_view path) {
    size_t i = path.size();
    while (i > 0 && !is_separator(path[i - 1])) --i;
    return path.substr(0, i);
}

std::string normalize_path(std::string_view path) {
    size_t root = root_length(path);
    std::string out;
    // The root is copied with separators turned into '/': "D:\" becomes "D:/" and "\\" becomes
    // "//".
    for (size_t i = 0; i < root; ++i) out.push_back(is_separator(path[i]) ? '/' : path[i]);
    std::vector<std::string_view> kept;
    for (std::string_view part : parts_of(path.substr(root))) {
        if (part == ".") continue;
        if (part == "..") {
            // ".." removes the previous real part. It is kept when there is nothing to remove in a
            // relative path, and dropped right after a root.
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (root) continue;  // a root has no parent
        }
        kept.push_back(part);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        if (i) out.push_back('/');
        out.append(kept[i]);
    }
    // A relative path that collapses to nothing becomes ".", so "a/.." gives ".". A bare root such
    // as "/" stays "/".
    if (out.empty()) out.push_back('.');
    return out;
}

std::string resolve_path(std::string_view folder, std::string_view name) {
    if (is_absolute_path(name)) return normalize_path(name);
    std::string joined(folder);
    // '/' is added only between a non-empty folder and the name. With an empty folder, the name is
    // just normalised.
    if (!joined.empty() && !is_separator(joined.back())) joined.push_back('/');
    joined.append(name);
    return normalize_path(joined);
}

std::string relative_path(std::string_view path, std::string_view folder) {
    size_t path_root = root_length(path), folder_root = root_length(folder);
    if (!path_root || !folder_root) return {};
    // The roots must agree: the same drive, or both POSIX / both UNC.
    std::string_view a = path.substr(0, path_root), b = folder.substr(0, folder_root);
    // Roots agree when their lengths match and their first characters match ignoring case. So
    // "C:/" and "c:\" agree, while "/" and "//" differ in length.
    if (a.size() != b.size() || lower(a[0]) != lower(b[0])) return {};
    std::vector<std::string_view> to = parts_of(path.substr(path_root));
    std::vector<std::string_view> from = parts_of(folder.substr(folder_root));
    // A path that is only a root has no name to point at, so the result is empty.
    if (to.empty()) return {};
    size_t common = 0;
    while (common < from.size() && common + 1 < to.size() && same_part(from[common], to[common])) ++common;
    // Two UNC paths must share both the server and the share parts.
    if (path_root == 2 && common < 2) return {};  // another server or share
    char separator = '/';
    // The first separator in folder sets the style, with '/' when folder has none.
    for (char c : folder)
        if (is_separator(c)) {
            separator = c;
            break;
        }
    std::string out;
    for (size_t i = common; i < from.size(); ++i) {
        out.append("..");
        out.push_back(separator);
    }
    for (size_t i = common; i < to.size(); ++i) {
        if (i > common) out.push_back(separator);
        out.append(to[i]);
    }
    return out;
}

}  // namespace orvex::scene
