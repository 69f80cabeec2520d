/*
 * Counts the cores this process may run on and splits one job into numbered parts run on the
 * calling thread plus helper threads. parts_for turns an item count into a part count bounded by
 * the cores and kMaxParts. run_parts hands parts out through one shared atomic counter, so each
 * part runs exactly once however many helpers actually started. Errors from parts are gathered and
 * the first is rethrown only after every thread is joined.
 */
#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orvex::fbx {

size_t usable_cores() {
    cpu_set_t set;
    // The affinity mask counts only the CPUs this process is allowed on, which can be fewer than
    // the machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

size_t parts_for(size_t items, size_t min_items) {
    // A min_items of 0 means one item per part; e.g. parts_for(10, 4) gives 10 / 4 = 2 parts, then
    // clamped to [1, cores].
    size_t by_size = min_items ? items / min_items : items;
    return std::clamp<size_t>(std::min(by_size, kMaxParts), 1, std::max<size_t>(usable_cores(), 1));
}

void run_parts(size_t parts, const std::function<void(size_t)>& work) {
    if (parts <= 1) {
        if (parts == 1) work(0);
        return;
    }
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    // Every thread takes the next part in turn, so a thread that could not
    // be started leaves its parts to the others.
    auto run = [&]() noexcept {
        for (size_t part; (part = next.fetch_add(1, std::memory_order_relaxed)) < parts;) {
            try {
                work(part);
            } catch (...) {
                std::lock_guard<std::mutex> hold(error_lock);
                if (!error) error = std::current_exception();
            }
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    for (size_t h = 0; h + 1 < parts; ++h) {
        try {
            helpers.emplace_back(run);
        } catch (const std::system_error&) {
            break;
        }
    }
    run();
    for (std::thread& t : helpers) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace orvex::fbx
