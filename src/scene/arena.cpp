#include "arena.hpp"

#include <algorithm>
#include <new>
#include <string>

namespace orvex::scene {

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
        storage_.push_back(fbx::make_big_buffer(block, true));
        cursor_ = reinterpret_cast<std::byte*>(storage_.back().get());
        left_ = block;
        blocks_.push_back({cursor_, block});
        // A block of its own for one large request is written at once by
        // the requester: no time to get ahead of it, and warming the tail
        // of the block before would fault in pages nobody uses.
        if (block == next_block_) warmer_.start(cursor_, block);
        else warmer_.start(nullptr, 0);
        if (next_block_ < (size_t{1} << 30)) next_block_ *= 2;
        pad = (align - reinterpret_cast<uintptr_t>(cursor_) % align) % align;
    }
    std::byte* result = cursor_ + pad;
    cursor_ += pad + size;
    left_ -= pad + size;
    used_ += pad + size;
    warmer_.reached(cursor_);
    return result;
}

}  // namespace orvex::scene
