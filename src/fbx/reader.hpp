// orvex FBX reader: bytes in, a tree of FBX nodes with typed values out.
//
// Reads binary FBX (versions 6100 to 7700, little- and big-endian) and ASCII
// FBX (6.x and 7.x) into the same tree: every node has a name, an ordered list
// of typed values and an ordered list of children.
//
//   orvex::fbx::Document doc = orvex::fbx::parse(bytes, size);   // or parse_file(path)
//   for (const Node& object : doc.root().child("Objects").children()) {
//     if (object.name() != "Geometry") continue;
//     if (const Node* v = object.find("Vertices")) {
//       std::vector<double> xyz = v->array_f64();   // works for 'd' arrays, 'f' arrays,
//     }                                             // ASCII *N arrays and 6.x value lists
//   }
//
// Cost model (what the scene builder can rely on):
//   - Node names and string values are std::string_view into the input buffer
//     (or, for ASCII strings with escapes, into the document's own storage).
//     Bytes are kept as they are: strings may hold NUL, "\x00\x01" separators
//     or invalid UTF-8.
//   - Raw (uncompressed) binary arrays stay views into the input until asked;
//     their byte order is recorded. Decompressed arrays and ASCII arrays are
//     owned by the document, in native byte order.
//   - Children of a node are contiguous: children() is a span, so walking the
//     tree is plain pointer iteration.
//   - Everything a Document points into lives as long as the Document, and
//     (for the parse() overload without an owner) as long as the input buffer.
//
// Errors: every malformed input throws orvex::fbx::Error whose message names
// the problem and where it is ("at byte N" for binary, "at line N" for ASCII).
// The parser checks every length, count and offset before use, limits nesting
// to kMaxDepth and checks Limits before any allocation a count in the file
// decides. It never touches Python and is safe to run without the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "big_memory.hpp"

namespace orvex::fbx {

// Ceilings a caller can lower (or raise). The defaults let any real file
// through while refusing a hostile one before it allocates much.
struct Limits {
    // Largest input accepted, in bytes.
    uint64_t max_file_size = uint64_t{4} << 30;
    // Largest single array once decoded (decompressed or parsed from text), in bytes.
    uint64_t max_array_bytes = uint64_t{2} << 30;
    // Everything the document allocates besides the input: decoded arrays,
    // nodes, values and unescaped strings, in bytes.
    uint64_t max_memory = uint64_t{8} << 30;
};

// Nodes nested deeper than this are refused (real files nest fewer than ten).
inline constexpr unsigned kMaxDepth = 64;

// Oldest FBX versions this reader accepts. kMaxVersion is the newest it
// knows: a file claiming a later one is read as 7.x all the same (it parses
// or is refused as any other), and the scene builder warns.
inline constexpr uint32_t kMinBinaryVersion = 6100;
inline constexpr uint32_t kMinAsciiVersion = 6000;
inline constexpr uint32_t kMaxVersion = 7700;

// The one exception for malformed input, limit refusals and failed conversions.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

enum class Format : uint8_t { Binary, Ascii };

// Value types, spelled with the binary format's type codes. ASCII values map
// onto them: integers -> Int64, other numbers -> Float64, quoted strings ->
// String, one-letter bare words (T, Y, U, ...) -> Bool holding the letter as
// binary files do, longer bare words -> String; *N arrays -> ArrayInt64 when
// every item is an integer, else ArrayFloat64.
enum class Type : char {
    Bool = 'C',      // one byte; 0/1, or a letter such as 'T' or 'Y'
    Byte = 'Z',      // one unsigned byte (properties of type UByte)
    Int16 = 'Y',
    Int32 = 'I',
    Int64 = 'L',
    Float32 = 'F',
    Float64 = 'D',
    String = 'S',    // bytes
    Raw = 'R',       // bytes
    ArrayFloat32 = 'f',
    ArrayFloat64 = 'd',
    ArrayInt64 = 'l',
    ArrayInt32 = 'i',
    ArrayBool = 'b', // one byte per item
    ArrayChar = 'c', // one byte per item, read as 'b' (some exporters write it)
};

bool is_array_type(Type t) noexcept;
size_t element_size(Type array_type) noexcept;  // bytes per item of an array type; 0 otherwise

namespace detail {
struct Access;
}

// A typed array value: element type, count and the bytes, with their byte
// order. The bytes may be unaligned (views into a binary file are), so read
// them only through the converting accessors below or with memcpy.
class Array {
public:
    Type type() const noexcept { return type_; }
    size_t size() const noexcept { return count_; }
    size_t byte_size() const noexcept { return count_ * element_size(type_); }
    const uint8_t* data() const noexcept { return data_; }
    bool big_endian() const noexcept { return big_endian_; }

    // Checked conversions: floats to integers must be integral and in range,
    // integers must fit the target, doubles must not overflow float.
    // T is one of double, float, int64_t, int32_t. copy_to needs out.size() == size().
    template <class T> void copy_to(std::span<T> out) const;
    template <class T> std::vector<T> to_vector() const;
    std::vector<double> as_f64() const { return to_vector<double>(); }
    std::vector<float> as_f32() const { return to_vector<float>(); }
    std::vector<int64_t> as_i64() const { return to_vector<int64_t>(); }
    std::vector<int32_t> as_i32() const { return to_vector<int32_t>(); }

private:
    friend struct detail::Access;
    const uint8_t* data_ = nullptr;
    size_t count_ = 0;
    Type type_ = Type::ArrayFloat64;
    bool big_endian_ = false;
};

// One value of a node, in 16 bytes: a document holds millions of them.
class Value {
public:
    Type type() const noexcept { return Type(char((bits_ >> 56) & 0x7f)); }
    bool is_array() const noexcept { return is_array_type(type()); }
    bool is_string() const noexcept { return type() == Type::String || type() == Type::Raw; }
    bool is_number() const noexcept { return !is_array() && !is_string(); }  // C, Z, Y, I, L, F, D

    // Scalars, converted with checks (see Array); throw Error on a type or range mismatch.
    int64_t as_i64() const;
    int32_t as_i32() const;
    double as_f64() const;
    float as_f32() const;
    // The bytes of a String or Raw value.
    std::string_view as_string() const;
    // The array of an array value.
    Array as_array() const;

    // Bytes of a String or Raw value, items of an array; below 2^56.
    static constexpr uint64_t kMaxSize = (uint64_t{1} << 56) - 1;

private:
    friend struct detail::Access;
    uint64_t size() const noexcept { return bits_ & kMaxSize; }
    bool big_endian() const noexcept { return bits_ >> 63; }  // arrays only: byte order of the items
    union {
        int64_t i;             // C, Z, Y, I, L
        double d;              // F (widened), D
        const uint8_t* data;   // S, R, arrays
    } u_{};
    // Bits 0-55 the size, 56-62 the type, 63 big-endian.
    uint64_t bits_ = uint64_t(uint8_t(Type::Int64)) << 56;
};
static_assert(sizeof(Value) == 16);

class Node {
public:
    std::string_view name() const noexcept { return name_; }
    std::span<const Value> values() const noexcept { return {values_, value_count_}; }
    std::span<const Node> children() const noexcept { return {children_, child_count_}; }

    // Where the node starts: byte offset in the input, and (ASCII) its line.
    uint64_t offset() const noexcept { return offset_; }
    uint32_t line() const noexcept { return line_; }
    // "line N" for ASCII nodes, "byte N" for binary ones.
    std::string location() const;

    // First child with this name, or nullptr.
    const Node* find(std::string_view name) const noexcept;
    // First child with this name; throws Error when there is none.
    const Node& child(std::string_view name) const;
    // Value i; throws Error when the node has fewer values.
    const Value& value(size_t i) const;

    // The node's numbers as one array: its single array value, or every value
    // when all are numeric scalars (FBX 6.x text writes arrays that way).
    // Converted with the checks of Array; errors name the node.
    size_t array_size() const;
    template <class T> void copy_array(std::span<T> out) const;
    template <class T> std::vector<T> array() const;
    std::vector<double> array_f64() const { return array<double>(); }
    std::vector<float> array_f32() const { return array<float>(); }
    std::vector<int64_t> array_i64() const { return array<int64_t>(); }
    std::vector<int32_t> array_i32() const { return array<int32_t>(); }

private:
    friend struct detail::Access;
    std::string_view name_;
    const Value* values_ = nullptr;
    const Node* children_ = nullptr;
    size_t value_count_ = 0;
    size_t child_count_ = 0;
    uint64_t offset_ = 0;
    uint32_t line_ = 0;
};

class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    uint32_t version() const noexcept { return version_; }  // e.g. 7500
    Format format() const noexcept { return format_; }
    bool big_endian() const noexcept { return big_endian_; }

    // The unnamed root; its children are the top-level nodes.
    const Node& root() const noexcept { return nodes_.back(); }
    // Every node, root last; a node's index in this span is a stable id.
    std::span<const Node> nodes() const noexcept { return nodes_; }
    // The input the views point into.
    std::span<const uint8_t> input() const noexcept { return {input_, input_size_}; }
    // The input is the document's own copy, which its user may change in
    // place (parse_file's buffer when it read the file, not when it mapped it).
    bool input_writable() const noexcept { return input_writable_; }
    // Bytes the document allocated besides the input.
    size_t memory_used() const noexcept { return memory_used_; }

private:
    friend struct detail::Access;
    std::shared_ptr<const void> keep_alive_;     // owner of the input, when given
    std::vector<BigBuffer> blocks_;  // decoded arrays and unescaped strings
    BigVector<Value> values_;
    BigVector<Node> nodes_;
    const uint8_t* input_ = nullptr;
    size_t input_size_ = 0;
    size_t memory_used_ = 0;
    uint32_t version_ = 0;
    Format format_ = Format::Binary;
    bool big_endian_ = false;
    bool input_writable_ = false;
};

// Parses a whole document. The input must stay alive, unchanged, as long as
// the Document: names, strings and raw arrays are views into it.
Document parse(const uint8_t* data, size_t size, const Limits& limits = {});
// Same, with the Document keeping `owner` (whatever holds the input) alive.
Document parse(std::shared_ptr<const void> owner, const uint8_t* data, size_t size,
               const Limits& limits = {});
// Reads a file (refusing one larger than limits.max_file_size before reading)
// and parses it; the Document owns the bytes. A large file is mapped instead
// of read when the mapping can be kept safe from later changes to the file
// (see file_map.hpp); its input is then read-only. A file that cannot be opened or
// read throws std::system_error.
Document parse_file(const std::string& path, const Limits& limits = {});

// Name of the deflate library the reader was built with, e.g. "libdeflate 1.14".
const char* deflate_library() noexcept;

}  // namespace orvex::fbx
