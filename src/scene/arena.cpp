#include "arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <string>

namespace orvex::scene {

namespace {
// Blocks from this size on are mapped directly and asked for huge pages:
// a scene of many keys fills tens of megabytes once, and with 4 kB pages
// the page faults of that first touch cost as much as writing the records.
constexpr size_t kMappedBlock = size_t{2} << 20;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMayMap = false;  // keep every block visible to the address sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMayMap = false;
#else
constexpr bool kMayMap = true;
#endif
#else
constexpr bool kMayMap = true;
#endif
}  // namespace

Arena::Storage Arena::obtain(size_t size) {
    if (kMayMap && size >= kMappedBlock) {
        void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
        madvise(memory, size, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
        return {memory, size, true};
    }
    // calloc hands out fresh zero pages for large blocks without writing them.
    void* memory = std::calloc(size, 1);
    if (!memory) throw std::bad_alloc();
    return {memory, size, false};
}

void Arena::release(const Storage& s) {
    if (s.mapped) munmap(s.memory, s.size);
    else std::free(s.memory);
}

void* Arena::allocate(size_t size, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cursor_) % align) % align;
    if (!cursor_ || pad + size > left_) {
        // Start a new block: large requests get a block of their own size.
        size_t block = std::max(next_block_, size + align);
        if (reserved_ + size + align > limit_)
            throw fbx::Error("the scene needs more than " + std::to_string(limit_) +
                             " bytes of memory (the max_memory limit)");
        if (reserved_ + block > limit_) block = static_cast<size_t>(limit_ - reserved_);
        reserved_ += block;
        storage_.reserve(storage_.size() + 1);  // the slot first, so the block cannot leak
        Storage s = obtain(block);
        storage_.push_back(s);
        cursor_ = static_cast<std::byte*>(s.memory);
        left_ = block;
        blocks_.push_back({cursor_, block});
        if (next_block_ < (size_t{1} << 30)) next_block_ *= 2;
        pad = (align - reinterpret_cast<uintptr_t>(cursor_) % align) % align;
    }
    std::byte* result = cursor_ + pad;
    cursor_ += pad + size;
    left_ -= pad + size;
    used_ += pad + size;
    return result;
}

}  // namespace orvex::scene
