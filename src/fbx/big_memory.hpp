// Memory for large buffers: the document's node and value tables, decoded
// arrays, a scene's blocks. Buffers from 2 MB on are mapped directly and
// asked for transparent huge pages: a large file fills hundreds of megabytes
// once, and with 4 kB pages the page faults of that first touch cost as much
// as the parsing. Smaller buffers come from malloc. Under the address
// sanitizer everything comes from malloc, so that it sees every buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orvex::fbx {

// `bytes` of memory (zeroed when `zeroed`; mapped buffers always are).
// Throws std::bad_alloc.
void* big_allocate(size_t bytes, bool zeroed = false);
// Frees what big_allocate(bytes) returned; `bytes` must be the same.
void big_free(void* memory, size_t bytes) noexcept;

// Gives the whole pages inside [begin, begin + bytes) of a buffer from
// big_allocate back to the system; they read as zeros afterwards. For bytes
// that are never read again (compressed arrays once inflated). Advice only:
// small ranges are left alone.
void big_release(const void* begin, size_t bytes) noexcept;

template <class T>
struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <class U> BigAllocator(const BigAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(big_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { big_free(p, n * sizeof(T)); }
    template <class U> bool operator==(const BigAllocator<U>&) const noexcept { return true; }
};

template <class T> using BigVector = std::vector<T, BigAllocator<T>>;

// An owned buffer from big_allocate.
struct BigFree {
    size_t bytes = 0;
    void operator()(void* p) const noexcept { big_free(p, bytes); }
};
using BigBuffer = std::unique_ptr<uint8_t[], BigFree>;

inline BigBuffer make_big_buffer(size_t bytes, bool zeroed = false) {
    return BigBuffer(static_cast<uint8_t*>(big_allocate(bytes, zeroed)), BigFree{bytes});
}

}  // namespace orvex::fbx
