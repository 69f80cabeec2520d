/*
 * Allocates, resizes, frees and releases large buffers, choosing the backing from the byte count
 * alone. From kMappedFrom bytes on, a buffer is an anonymous private mapping; below that, it comes
 * from the C heap. Everything comes from the heap when kSanitizedMemory is set. Because the choice
 * follows only the size, big_free and big_reallocate must get the size the buffer was made with,
 * or the wrong release path runs.
 */
#include "big_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace orvex::fbx {

namespace {

constexpr size_t kMappedFrom = size_t{2} << 20;

// A buffer of exactly 2 MiB is mapped; one byte less comes from the heap.
bool mapped(size_t bytes) { return !kSanitizedMemory && bytes >= kMappedFrom; }

}  // namespace

void* big_allocate(size_t bytes, bool zeroed) {
    if (mapped(bytes)) {
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(memory, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
        return memory;
    }
    // calloc hands out fresh zero pages for large buffers without writing them.
    void* memory = zeroed ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
    if (!memory) throw std::bad_alloc();
    return memory;
}

void big_release(const void* begin, size_t bytes) noexcept {
    if (kSanitizedMemory) return;
    static const size_t page = size_t(sysconf(_SC_PAGESIZE));
    // The cutoff is an eighth of kMappedFrom, 256 kB.
    if (bytes < kMappedFrom / 8) return;  // not worth a system call
    // Rounds the start up and the end down to page boundaries, so only whole pages are dropped:
    // with 4 kB pages, begin 0x1010 and 0x3000 bytes give first 0x2000 and last 0x4000, two pages.
    auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    auto last = (reinterpret_cast<uintptr_t>(begin) + bytes) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void* big_reallocate(void* memory, size_t old_bytes, size_t new_bytes) {
    // A null buffer becomes a plain allocation, and old_bytes is ignored.
    if (!memory) return big_allocate(new_bytes);
    if (mapped(old_bytes) && mapped(new_bytes)) {
        void* moved = mremap(memory, old_bytes, new_bytes, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        return moved;  // the huge-page advice moves with the mapping
    }
    if (!mapped(old_bytes) && !mapped(new_bytes)) {
        void* moved = std::realloc(memory, new_bytes ? new_bytes : 1);
        if (!moved) throw std::bad_alloc();
        return moved;
    }
    // Crossing the 2 MiB line changes the backing, so the smaller of the two sizes is copied into
    // a fresh buffer of the other kind. The old buffer is freed only after the copy, so a failed
    // allocation leaves it intact.
    void* fresh = big_allocate(new_bytes);
    std::memcpy(fresh, memory, old_bytes < new_bytes ? old_bytes : new_bytes);
    big_free(memory, old_bytes);
    return fresh;
}

void big_free(void* memory, size_t bytes) noexcept {
    if (!memory) return;
    if (mapped(bytes)) munmap(memory, bytes);
    else std::free(memory);
}

}  // namespace orvex::fbx
