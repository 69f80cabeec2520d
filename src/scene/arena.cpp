#include "arena.hpp"

#include <algorithm>
#include <new>

namespace orvex::scene {

void* Arena::allocate(size_t size, size_t align) {
    size_t pad = (align - reinterpret_cast<uintptr_t>(cursor_) % align) % align;
    if (!cursor_ || pad + size > left_) {
        // Start a new block: large requests get a block of their own size.
        size_t block = std::max(next_block_, size + align);
        auto memory = std::unique_ptr<std::byte[]>(new std::byte[block]());
        cursor_ = memory.get();
        left_ = block;
        blocks_.push_back({cursor_, block});
        storage_.push_back(std::move(memory));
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
