#include "page_warmer.hpp"

#include "big_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and the writer faults as before
#endif

namespace orvex::fbx {

namespace {

constexpr size_t kStep = size_t{2} << 20;       // one huge page at a time
constexpr size_t kAhead = size_t{4} << 20;      // how far ahead of the writer
constexpr size_t kMinBuffer = size_t{8} << 20;  // smaller buffers are not worth a thread

constexpr bool kEnabled = !kSanitizedMemory;  // the sanitizer's allocator owns the memory then

uintptr_t page_size() {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    return page;
}

std::byte* page_down(const std::byte* p) {
    return reinterpret_cast<std::byte*>(reinterpret_cast<uintptr_t>(p) / page_size() * page_size());
}

std::byte* page_up(const std::byte* p) { return page_down(p + page_size() - 1); }

const std::byte* never() { return reinterpret_cast<const std::byte*>(UINTPTR_MAX); }

}  // namespace

void PageWarmer::start(std::byte* begin, size_t size) {
    if (!kEnabled) return;
    if (size < kMinBuffer) {  // not worth it: the writer faults this buffer's pages itself
        std::lock_guard lock(mutex_);
        warm_from_ = warm_to_ = end_ = nullptr;
        next_wake_ = never();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        end_ = page_down(begin + size);
        warm_from_ = std::min(page_up(begin), end_);
        warm_to_ = warm_from_;
    }
    // Only a writer that keeps filling the buffer is worth getting ahead of:
    // the first wake comes once it has written as far as the thread would
    // run ahead, so a buffer that gets a few items faults in nothing more.
    next_wake_ = begin + kAhead;
    if (thread_.joinable()) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        stopped_ = true;  // no thread to be had: the writer faults its own pages
        next_wake_ = never();
    }
}

void PageWarmer::wake(const std::byte* at) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            next_wake_ = never();
            return;
        }
        warm_to_ = std::max(warm_to_, std::min(page_up(at + kAhead), end_));
    }
    wanted_.notify_one();
    next_wake_ = at + kStep;
}

void PageWarmer::run() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [&] { return stopped_ || warm_from_ < warm_to_; });
        if (stopped_) return;
        std::byte* from = warm_from_;
        size_t bytes = std::min<size_t>(size_t(warm_to_ - from), kStep);
        lock.unlock();
        // Faults the pages in as if written, without writing: the writer
        // may be filling the same pages meanwhile, which is harmless.
        int failed = madvise(from, bytes, MADV_POPULATE_WRITE);
        lock.lock();
        if (failed) {
            stopped_ = true;  // an old kernel, or no memory: the writer faults its own pages
            return;
        }
        if (warm_from_ == from) warm_from_ = from + bytes;  // unless a new buffer came meanwhile
    }
}

void PageWarmer::stop() noexcept {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    next_wake_ = never();
    wanted_.notify_one();
    if (thread_.joinable()) thread_.join();
}

}  // namespace orvex::fbx
