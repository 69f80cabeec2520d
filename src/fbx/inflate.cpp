// Compressed FBX arrays are zlib streams. libdeflate decodes whole buffers
// faster than zlib; the build uses it when it finds it and zlib otherwise.
#include "tree_builder.hpp"

#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#if ORVEX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace orvex::fbx {

#if ORVEX_HAVE_LIBDEFLATE

const char* deflate_library() noexcept { return "libdeflate " LIBDEFLATE_VERSION_STRING; }

namespace detail {

Inflater::Inflater() {
    state_ = libdeflate_alloc_decompressor();
    if (!state_) throw std::bad_alloc();
}

Inflater::~Inflater() { libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(state_)); }

Inflater::Result Inflater::inflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    size_t produced = 0;
    switch (libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(state_), in, in_size, out,
                                       out_size, &produced)) {
    case LIBDEFLATE_SUCCESS:
        return produced == out_size ? Result::Ok : Result::TooShort;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Result::TooLong;
    default:
        return Result::Corrupt;
    }
}

}  // namespace detail

#else

const char* deflate_library() noexcept {
    static const std::string name = std::string("zlib ") + zlibVersion();
    return name.c_str();
}

namespace detail {

Inflater::Inflater() {
    auto* z = new z_stream{};
    if (inflateInit(z) != Z_OK) {
        delete z;
        throw std::bad_alloc();
    }
    state_ = z;
}

Inflater::~Inflater() {
    auto* z = static_cast<z_stream*>(state_);
    inflateEnd(z);
    delete z;
}

Inflater::Result Inflater::inflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    auto* z = static_cast<z_stream*>(state_);
    if (inflateReset(z) != Z_OK) return Result::Corrupt;
    if (in_size > UINT_MAX) return Result::Corrupt;  // array headers hold 32-bit sizes
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = uInt(in_size);
    size_t produced = 0;
    for (;;) {
        // zlib counts in 32 bits: feed the output in pieces. Once the output
        // is full, one spare byte tells "stream ends here" from "too long".
        uint8_t spare;
        bool full = produced == out_size;
        uInt room = full ? 1 : uInt(std::min<size_t>(out_size - produced, UINT_MAX));
        z->next_out = full ? &spare : out + produced;
        z->avail_out = room;
        int rc = ::inflate(z, Z_NO_FLUSH);
        size_t got = room - z->avail_out;
        if (full && got) return Result::TooLong;
        produced += full ? 0 : got;
        if (rc == Z_STREAM_END) return produced == out_size ? Result::Ok : Result::TooShort;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Result::Corrupt;
        if (got == 0 && z->avail_in == 0) return Result::Corrupt;  // input ends inside the stream
        if (rc == Z_BUF_ERROR && got == 0) return Result::Corrupt;
    }
}

}  // namespace detail

#endif

namespace detail {

void swap_items(uint8_t* data, size_t count, size_t width) {
    for (size_t i = 0; i < count; ++i, data += width) {
        if (width == 4) {
            uint32_t v;
            std::memcpy(&v, data, 4);
            v = __builtin_bswap32(v);
            std::memcpy(data, &v, 4);
        } else if (width == 8) {
            uint64_t v;
            std::memcpy(&v, data, 8);
            v = __builtin_bswap64(v);
            std::memcpy(data, &v, 8);
        }
    }
}

namespace {

// Below this many inflated bytes in all, starting threads costs more than it saves.
constexpr size_t kParallelBytes = size_t{4} << 20;
constexpr size_t kMaxThreads = 8;

}  // namespace

std::pair<size_t, Inflater::Result> inflate_all(std::span<const InflateJob> jobs) {
    size_t n = jobs.size();
    if (n == 0) return {0, Inflater::Result::Ok};  // most small files store their arrays raw
    std::vector<Inflater::Result> results(n, Inflater::Result::Ok);
    std::atomic<size_t> next{0};
    std::atomic<bool> out_of_memory{false};
    // Every thread takes the next job in turn, costliest first, so the work
    // evens out whatever the array sizes: the costliest array alone bounds
    // the time, not its place in the file. Decoding costs by the compressed
    // bytes more than by the output (an index array that compresses 5:2
    // takes longer than a float array six times its size that compresses
    // 400:1); writing fresh output pages adds a little per byte.
    auto cost = [&](size_t i) { return jobs[i].in_size * 16 + jobs[i].out_size; };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost(a) > cost(b); });
    auto work = [&]() noexcept {
        try {
            Inflater inflater;
            for (size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
                size_t i = order[k];
                const InflateJob& job = jobs[i];
                results[i] = inflater.inflate(job.in, job.in_size, job.out, job.out_size);
                if (results[i] == Inflater::Result::Ok && job.swap_width)
                    swap_items(job.out, job.out_size / job.swap_width, job.swap_width);
            }
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
            next = n;  // the others stop after their current job
        }
    };

    size_t total = 0;
    for (const InflateJob& job : jobs) total += job.out_size;
    size_t helpers = total >= kParallelBytes ? std::min({usable_cores(), kMaxThreads, n}) - 1 : 0;
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t h = 0; h < helpers; ++h) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones running finish the work
        }
    }
    work();
    for (std::thread& t : threads) t.join();
    if (out_of_memory) throw std::bad_alloc();
    for (size_t i = 0; i < n; ++i)
        if (results[i] != Inflater::Result::Ok) return {i, results[i]};
    return {n, Inflater::Result::Ok};
}

}  // namespace detail

}  // namespace orvex::fbx
