// The memory of one scene: a few large blocks, bump-allocated, freed together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "big_memory.hpp"
#include "page_warmer.hpp"
#include "scene.hpp"

namespace orvex::scene {

class Arena {
public:
    // `first_block` sizes the first block (later ones double); the builder
    // passes an estimate from the document so most scenes need one or two.
    // Growing past `limit` bytes in all throws fbx::Error.
    explicit Arena(size_t first_block = 64 * 1024, uint64_t limit = UINT64_MAX)
        : next_block_(first_block), limit_(limit) {}

    // `count` zeroed objects of T, suitably aligned. Records are trivially
    // copyable, so zeroed bytes are a valid, empty value.
    template <class T>
    T* make(size_t count = 1) {
        if (count > (SIZE_MAX - alignof(T)) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
    }

    template <class T>
    rec::List<T> list(size_t count) {
        return {count ? make<T>(count) : nullptr, count};
    }

    // A copy of the bytes (not zero-terminated; a trailing zero is added
    // anyway so the text can be handed to C functions).
    rec::String string(std::string_view text) {
        if (text.empty()) return {"", 0};
        char* data = static_cast<char*>(allocate(text.size() + 1, 1));
        std::memcpy(data, text.data(), text.size());
        return {data, text.size()};
    }

    // `size` zeroed bytes aligned to `align` (a power of two, at most 16).
    void* bytes(size_t size, size_t align) { return allocate(size, align); }

    const std::vector<MemoryBlock>& blocks() const { return blocks_; }
    size_t used() const { return used_; }

    // Filling is done: later allocations are few, so no thread keeps the
    // next pages ready any more (none stays behind for the arena's lifetime).
    void stop_warming() noexcept { warmer_.stop(); }

private:
    void* allocate(size_t size, size_t align);

    std::vector<fbx::BigBuffer> storage_;
    std::vector<MemoryBlock> blocks_;
    std::byte* cursor_ = nullptr;
    size_t left_ = 0;
    size_t next_block_;
    uint64_t limit_;
    uint64_t reserved_ = 0;  // bytes in all blocks
    size_t used_ = 0;
    fbx::PageWarmer warmer_;  // declared last: stops before the blocks go
};

}  // namespace orvex::scene
