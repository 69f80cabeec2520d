/*
 * Implements the builder that the binary and ASCII parsers share. It charges every allocation
 * against Limits before making it, and keeps decoded arrays and unescaped text in storage the
 * document owns. It turns byte offsets into error locations. Parsers push nodes with add_node and
 * close each child list with close_list, which moves the list into placed_ as one contiguous run.
 * finish comes last: it appends the root and turns the placement records into Nodes.
 */
#include "tree_builder.hpp"

#include <algorithm>
#include <cstring>

namespace orvex::fbx::detail {

// Indices become pointers here, so this is only valid once the value and node vectors have their
// final addresses, as in finish.
Node Access::node(const PendingNode& p, const Value* values, const Node* children) {
    Node n;
    n.name_ = p.name;
    n.values_ = values + p.first_value;
    n.value_count_ = p.value_count;
    n.children_ = children + p.first_child;
    n.child_count_ = p.child_count;
    n.offset_ = p.offset;
    n.line_ = p.line;
    return n;
}

uint32_t TreeBuilder::line_of(uint64_t at) const {
    const uint8_t* end = input_ + std::min<uint64_t>(at, size_);
    uint64_t lines = 1;
    for (const uint8_t* p = input_; p < end;) {
        const void* nl = std::memchr(p, '\n', size_t(end - p));
        if (!nl) break;
        ++lines;
        p = static_cast<const uint8_t*>(nl) + 1;
    }
    return lines > UINT32_MAX ? UINT32_MAX : uint32_t(lines);
}

std::string TreeBuilder::where(uint64_t at) const {
    if (format_ == Format::Ascii) return "line " + std::to_string(line_of(at));
    return "byte " + std::to_string(at);
}

void TreeBuilder::fail(uint64_t at, const std::string& problem) const {
    throw Error(problem + " at " + where(at));
}

void TreeBuilder::charge(size_t bytes, uint64_t at) {
    size_t& used = memory_;
    // The check is written so it cannot overflow. With max_memory 100, used 90 and bytes 20, 90 >
    // 80 refuses.
    if (bytes > limits_.max_memory || used > limits_.max_memory - bytes)
        fail(at, "document needs more than max_memory (" + std::to_string(limits_.max_memory) +
                     " bytes)");
    used += bytes;
}

uint8_t* TreeBuilder::new_array(size_t bytes, uint64_t at) {
    if (bytes > limits_.max_array_bytes)
        fail(at, "array of " + std::to_string(bytes) + " bytes is larger than max_array_bytes (" +
                     std::to_string(limits_.max_array_bytes) + ")");
    // Both checks run before make_big_buffer, so a refused array allocates nothing.
    charge(bytes, at);
    // grow() charges the list's own growth against the memory limit.
    auto& blocks = Access::blocks(doc_);
    grow(blocks, at);
    blocks.push_back(make_big_buffer(bytes));
    return blocks.back().get();
}

uint8_t* TreeBuilder::new_text(size_t bytes, uint64_t at) {
    // Unescaped strings are small: carve them from shared blocks.
    constexpr size_t kBlock = 64 * 1024;
    // When the request does not fit, the old block's remainder is abandoned. A 100 KiB string gets
    // its own 100 KiB block and leaves text_left_ at 0.
    if (bytes > text_left_) {
        size_t block = std::max(bytes, kBlock);
        charge(block, at);
        auto& blocks = Access::blocks(doc_);
        grow(blocks, at);
        blocks.push_back(make_big_buffer(block));
        text_next_ = blocks.back().get();
        text_left_ = block;
    }
    uint8_t* out = text_next_;
    text_next_ += bytes;
    text_left_ -= bytes;
    return out;
}

std::pair<size_t, size_t> TreeBuilder::close_list(size_t mark, uint64_t at) {
    // Everything above mark forms one list. A count of 0 returns (placed_.size(), 0) and moves
    // nothing.
    size_t count = stack_.size() - mark;
    size_t first = placed_.size();
    if (count) {
        while (placed_.capacity() - placed_.size() < count) grow_placed(at);
        placed_.append(stack_.begin() + mark, stack_.end());
        stack_.resize(mark);
    }
    return {first, count};
}

void TreeBuilder::grow_placed(uint64_t at) {
    // Capacity doubles, starting from 64, and is charged before reserve.
    size_t more = placed_.capacity() < 64 ? 64 : placed_.capacity();
    charge(more * sizeof(PendingNode), at);
    placed_.reserve(placed_.capacity() + more);
}

Document TreeBuilder::finish(std::pair<size_t, size_t> top, uint32_t version, bool big_endian) {
    // The root's line is 1 for ASCII and 0 for binary.
    PendingNode root{{}, 0, 0, top.first, top.second, 0, format_ == Format::Ascii ? 1u : 0u};
    if (placed_.size() == placed_.capacity()) grow_placed(size_);
    placed_.push_back(root);  // the root goes last
    // Each node takes the place of its placement record (they are the same
    // size), so the node table is never held twice.
    static_assert(sizeof(Node) == sizeof(PendingNode));
    size_t count = placed_.size();
    BigVector<Node>& nodes = Access::nodes(doc_);
    nodes = std::move(placed_).reuse_as<Node>();
    const Value* values = Access::values(doc_).data();
    const Node* base = nodes.data();
    for (size_t i = 0; i < count; ++i) {
        PendingNode p;
        // Record i is copied out before push_back writes Node i over those same bytes.
        std::memcpy(&p, reinterpret_cast<const std::byte*>(base) + i * sizeof(Node), sizeof p);
        nodes.push_back(Access::node(p, values, base));
    }
    BigVector<PendingNode>().swap(stack_);  // no longer needed; its memory goes back now
    Access::set_input(doc_, input_, size_);
    Access::set_header(doc_, version, format_, big_endian, memory_);
    return std::move(doc_);
}

}  // namespace orvex::fbx::detail
