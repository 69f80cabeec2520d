// Internal: what the binary and ASCII parsers share. Builds the node tree with
// memory accounting and formats errors with their location. Not installed.
#pragma once

#include "reader.hpp"

#include <string>
#include <utility>
#include <span>
#include <vector>

namespace orvex::fbx::detail {

// A node while its document is being read: indices stand in for the pointers
// that finish() fills in once every vector has its final address.
struct PendingNode {
    std::string_view name;
    size_t first_value;
    size_t value_count;
    size_t first_child;
    size_t child_count;
    uint64_t offset;
    uint32_t line;
};

// Write access to the public types, for the parsers only.
struct Access {
    static Value integer(Type t, int64_t v) {
        Value out;
        out.bits_ = type_bits(t);
        out.u_.i = v;
        return out;
    }
    static Value real(Type t, double v) {
        Value out;
        out.bits_ = type_bits(t);
        out.u_.d = v;
        return out;
    }
    static Value bytes(Type t, const uint8_t* data, size_t size) {
        if (size > Value::kMaxSize) throw Error("a value of " + std::to_string(size) + " items is too large");
        Value out;
        out.bits_ = type_bits(t) | size;
        out.u_.data = data;
        return out;
    }
    static Value array(Type t, const uint8_t* data, size_t count, bool big_endian) {
        Value out = bytes(t, data, count);
        if (big_endian) out.bits_ |= uint64_t{1} << 63;
        return out;
    }
    static Array array_of(const Value& v) {
        Array a;
        a.type_ = v.type();
        a.data_ = v.u_.data;
        a.count_ = v.size();
        a.big_endian_ = v.big_endian();
        return a;
    }
    static uint64_t type_bits(Type t) { return uint64_t(uint8_t(t) & 0x7f) << 56; }
    static BigVector<Value>& values(Document& d) { return d.values_; }
    static BigVector<Node>& nodes(Document& d) { return d.nodes_; }
    static std::vector<BigBuffer>& blocks(Document& d) { return d.blocks_; }
    static void set_input(Document& d, const uint8_t* data, size_t size) {
        d.input_ = data;
        d.input_size_ = size;
    }
    static void set_header(Document& d, uint32_t version, Format f, bool big_endian, size_t memory) {
        d.version_ = version;
        d.format_ = f;
        d.big_endian_ = big_endian;
        d.memory_used_ = memory;
    }
    static void set_version(Document& d, uint32_t version) { d.version_ = version; }
    static void keep_alive(Document& d, std::shared_ptr<const void> owner) { d.keep_alive_ = std::move(owner); }
    static void set_input_writable(Document& d) { d.input_writable_ = true; }
    static Node node(const PendingNode& p, const Value* values, const Node* children);
};

class TreeBuilder {
public:
    TreeBuilder(const uint8_t* input, size_t size, const Limits& limits, Format format)
        : input_(input), size_(size), limits_(limits), format_(format) {}

    const Limits& limits() const { return limits_; }

    // The input is the document's alone: the pages of compressed arrays go
    // back to the system once inflated (nothing reads them again).
    bool release_compressed = false;

    // Throws Error with " at byte N" (binary) or " at line N" (ASCII) appended.
    [[noreturn]] void fail(uint64_t at, const std::string& problem) const;
    std::string where(uint64_t at) const;
    // 1-based line of a byte offset (counts newlines before it).
    uint32_t line_of(uint64_t at) const;

    // Accounts `bytes` of document memory against limits.max_memory.
    void charge(size_t bytes, uint64_t at);
    // A decoded array of `bytes` owned by the document, after checking
    // limits.max_array_bytes and max_memory. Uninitialised.
    uint8_t* new_array(size_t bytes, uint64_t at);
    // Owned storage for unescaped text.
    uint8_t* new_text(size_t bytes, uint64_t at);

    size_t value_count() { return Access::values(doc_).size(); }
    void add_value(const Value& v, uint64_t at) {
        BigVector<Value>& values = Access::values(doc_);
        grow(values, at);
        values.push_back(v);
    }

    // Children of a node are collected on a stack and moved into place in one
    // block when the list closes, so that every node's children are contiguous.
    size_t open_list() const { return stack_.size(); }
    void add_node(const PendingNode& n, uint64_t at) {
        grow(stack_, at);
        stack_.push_back(n);
    }
    // Returns (index of the first child, count).
    std::pair<size_t, size_t> close_list(size_t mark, uint64_t at);

    // Makes the document: the root's children are `top`.
    Document finish(std::pair<size_t, size_t> top, uint32_t version, bool big_endian);

private:
    template <class V> void grow(V& v, uint64_t at) {
        if (v.size() == v.capacity()) {
            size_t more = v.capacity() < 64 ? 64 : v.capacity();
            charge(more * sizeof(typename V::value_type), at);
            v.reserve(v.capacity() + more);
        }
    }

    void grow_placed(uint64_t at);

    const uint8_t* input_;
    size_t size_;
    Limits limits_;
    Format format_;
    Document doc_;
    BigVector<PendingNode> stack_;
    BigVector<PendingNode> placed_;
    size_t memory_ = 0;
    size_t text_left_ = 0;
    uint8_t* text_next_ = nullptr;
};

// Entry points of the two parsers (the input has passed the size check).
Document parse_binary(TreeBuilder& b, const uint8_t* data, size_t size);
Document parse_ascii(TreeBuilder& b, const uint8_t* data, size_t size);

// Deflate: decompresses one zlib stream into exactly `out_size` bytes.
class Inflater {
public:
    enum class Result { Ok, Corrupt, TooLong, TooShort };
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    Result inflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size);

private:
    void* state_ = nullptr;
};

// One compressed array waiting to be inflated into `out`; `swap_width` is
// the item width to byte-swap afterwards (big-endian files), or 0.
struct InflateJob {
    const uint8_t* in;
    size_t in_size;
    uint8_t* out;
    size_t out_size;
    size_t swap_width;
    uint64_t at;  // the array's position in the file, for errors
};

// Inflates every job, on several threads when there is enough work. Returns
// the index of the first job (in order) that failed and how, or
// {jobs.size(), Ok} when all succeeded.
std::pair<size_t, Inflater::Result> inflate_all(std::span<const InflateJob> jobs);

// Items of `width` bytes (4 or 8) reversed in place.
void swap_items(uint8_t* data, size_t count, size_t width);

}  // namespace orvex::fbx::detail
