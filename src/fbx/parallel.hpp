// Splitting one large job over the cores this process may use: reading a
// big file, inflating arrays, expanding and triangulating a big mesh. Each
// caller decides from the job's size whether threads pay: starting one costs
// tens of microseconds, so only work of milliseconds is split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace orvex::fbx {

// Cores this process may run on (at least 1).
size_t usable_cores();

// Parts worth running for `items` items of which each part should get at
// least `min_items`: between 1 and min(usable_cores(), kMaxParts).
size_t parts_for(size_t items, size_t min_items);

inline constexpr size_t kMaxParts = 8;

// Runs work(part) for every part in [0, parts), on the calling thread and
// parts - 1 helpers (fewer when no thread can be started: the ones running
// take the rest). Returns once every part is done; the first exception a
// part throws is rethrown here after the others finish.
void run_parts(size_t parts, const std::function<void(size_t part)>& work);

// Items [begin, end) of part `part` when `items` are split evenly into `parts`.
inline size_t part_begin(size_t items, size_t parts, size_t part) { return items / parts * part + std::min(part, items % parts); }

// run_parts over `items` split evenly into `parts`: work(part, begin, end)
// for each part's items [begin, end).
template <class Work>
void run_ranges(size_t items, size_t parts, Work&& work) {
    run_parts(parts, [&](size_t part) { work(part, part_begin(items, parts, part), part_begin(items, parts, part + 1)); });
}

}  // namespace orvex::fbx
