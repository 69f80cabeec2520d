// Filling a large fresh buffer from one thread spends much of its time in
// the kernel, which zeroes every page on its first touch. A PageWarmer
// faults the pages in on a second thread, a few megabytes ahead of the
// writer, so the writer finds them ready while its own work goes on. It
// never reaches further ahead than that, so the resident size stays what
// the writer alone would have made it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvex::fbx {

class PageWarmer {
public:
    PageWarmer() = default;
    PageWarmer(const PageWarmer&) = delete;
    PageWarmer& operator=(const PageWarmer&) = delete;
    ~PageWarmer() { stop(); }

    // The writer goes on in [begin, begin + size), from its start, instead
    // of the buffer before (which must stay mapped until stop()). Buffers
    // under a few megabytes are left to the writer, as is any buffer after
    // start(nullptr, 0).
    void start(std::byte* begin, size_t size);

    // The writer has come to `at` in the current buffer. One comparison,
    // except every couple of megabytes.
    void reached(const std::byte* at) {
        if (at >= next_wake_) wake(at);
    }

    // Joins the thread; later calls of start() do nothing.
    void stop() noexcept;

private:
    void wake(const std::byte* at);
    void run() noexcept;

    const std::byte* next_wake_ = reinterpret_cast<const std::byte*>(UINTPTR_MAX);

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::byte* warm_from_ = nullptr;  // first page the thread has not faulted in
    std::byte* warm_to_ = nullptr;    // where the writer wants pages up to
    std::byte* end_ = nullptr;        // end of the current buffer's whole pages
    bool stopped_ = false;
    std::thread thread_;
};

}  // namespace orvex::fbx
