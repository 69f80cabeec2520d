// Binary FBX: a 27-byte header, then node records. Each record is
//   end offset, value count, value-list length   (u32 before 7500, u64 from 7500)
//   name length (u8), name, the values, the child records, a null record
// where the null record (all header fields zero) ends a list of children and
// the top-level list. A footer follows; its last 16 bytes are a fixed magic.
// Multi-byte numbers are little-endian unless header byte 22 is 1.
#include "tree_builder.hpp"

#include <cstring>

namespace orvex::fbx::detail {
namespace {

// Compared, NUL included, against the first 21 bytes of the input; byte 21 must then be 0x1a.
constexpr uint8_t kMagic[] = "Kaydara FBX Binary  ";  // 20 characters and its NUL
constexpr size_t kHeaderSize = 27;
// check_footer compares this against the last 16 bytes of the input, wherever the footer starts.
constexpr uint8_t kFooterMagic[16] = {0xf8, 0x5a, 0x8c, 0x6a, 0xde, 0xf5, 0xd9, 0x7e,
                                      0xec, 0xe9, 0x0c, 0xe3, 0x75, 0x8f, 0x29, 0x0b};
// Deflate cannot expand its input more than 1032-fold, so a header that
// declares more than that cannot be honest: refuse before allocating.
constexpr uint64_t kMaxDeflateRatio = 1032;

// Reads a T from possibly unaligned bytes through memcpy, then byte-swaps it for big-endian files;
// a size other than 2, 4 or 8 comes back as read.
template <class T> T load(const uint8_t* p, bool big_endian) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if (big_endian) {
        if constexpr (sizeof(T) == 2) v = T(__builtin_bswap16(uint16_t(v)));
        if constexpr (sizeof(T) == 4) v = T(__builtin_bswap32(uint32_t(v)));
        if constexpr (sizeof(T) == 8) v = T(__builtin_bswap64(uint64_t(v)));
    }
    return v;
}

// Makes a node name printable for error messages: bytes outside 0x20 to 0x7e become '?', so the
// bytes 'A', 0x01, 'B' read as 'A?B' in quotes.
std::string quoted(std::string_view name) {
    std::string out = "'";
    for (char c : name) {
        if (c >= 0x20 && c < 0x7f) out += c;
        else out += '?';
    }
    return out + "'";
}

// The fixed part of a record, with the three fields widened to 64 bits whatever the file's width,
// plus the name-length byte.
struct RecordHeader {
    uint64_t end;
    uint64_t value_count;
    uint64_t values_size;
    uint8_t name_size;
};

class BinaryParser {
public:
    // record_size_ is three fields and the name-length byte: 3*8+1 = 25 from version 7500, 3*4+1 =
    // 13 before.
    BinaryParser(TreeBuilder& b, const uint8_t* data, size_t size, bool big_endian, uint32_t version)
        : b_(b), data_(data), size_(size), big_endian_(big_endian), wide_(version >= 7500),
          record_size_(wide_ ? 25 : 13) {}

    // Parses from just after the 27-byte header up to the top-level null record, then checks the
    // footer and inflates every queued array; returns the pair close_list gives. pos never passes
    // size_, because parse_node returns an end it checked against size_, so size_ - pos cannot
    // wrap.
    std::pair<size_t, size_t> parse_top_level() {
        size_t pos = kHeaderSize;
        size_t mark = b_.open_list();
        for (;;) {
            if (size_ - pos < record_size_)
                b_.fail(pos, "file ends before the end of the top-level node list (truncated file)");
            if (is_null_record(pos)) {
                pos += record_size_;
                break;
            }
            // Top-level nodes start at depth 1 and may end anywhere up to the end of the input.
            pos = parse_node(pos, size_, 1);
        }
        check_footer(pos);
        inflate_arrays();
        return b_.close_list(mark, pos);
    }

private:
    // An index equal to the job count means every job finished. Then, if the builder asks for it,
    // the compressed inputs are given back to the system, since nothing reads them again.
    // Otherwise the index picks the job whose result is reported, at the offset of that array's
    // type code.
    void inflate_arrays() {
        auto [index, result] = inflate_all(inflate_);
        if (index == inflate_.size()) {
            if (b_.release_compressed)
                for (const InflateJob& job : inflate_) big_release(job.in, job.in_size);
            return;
        }
        size_t at = inflate_[index].at;
        std::string declared = std::to_string(inflate_[index].out_size);
        switch (result) {
        case Inflater::Result::Ok:
            return;
        case Inflater::Result::TooShort:
            b_.fail(at, "compressed array inflates to fewer bytes than the " + declared + " its header declares");
        case Inflater::Result::TooLong:
            b_.fail(at, "compressed array inflates to more than the " + declared + " bytes its header declares");
        case Inflater::Result::Corrupt:
            b_.fail(at, "corrupt deflate stream in compressed array");
        }
    }

    // The 25-byte zero buffer covers the wide layout; the caller must have checked that
    // record_size_ bytes remain.
    bool is_null_record(size_t pos) const {
        static const uint8_t zeros[25] = {};
        return std::memcmp(data_ + pos, zeros, record_size_) == 0;
    }

    // A field is 8 bytes in wide files and 4 bytes, zero-extended, otherwise.
    uint64_t header_field(size_t pos) const {
        return wide_ ? load<uint64_t>(data_ + pos, big_endian_) : load<uint32_t>(data_ + pos, big_endian_);
    }

    // The caller has checked that record_size_ bytes are there.
    RecordHeader read_header(size_t pos) const {
        // The fields sit at pos, pos+w and pos+2w; the name-length byte follows at pos+12 or
        // pos+24.
        size_t w = wide_ ? 8 : 4;
        return {header_field(pos), header_field(pos + w), header_field(pos + 2 * w), data_[pos + 3 * w]};
    }

    void check_footer(size_t pos) {
        // Nothing after the end record is acceptable (nothing is lost);
        // otherwise the footer must be whole, ending with its magic.
        if (pos == size_) return;
        // The size test comes first, so the 16-byte comparison never reads before pos; a footer
        // shorter than 16 bytes fails.
        if (size_ - pos < sizeof kFooterMagic ||
            std::memcmp(data_ + size_ - sizeof kFooterMagic, kFooterMagic, sizeof kFooterMagic) != 0)
            b_.fail(pos, "footer after the last node is cut short or damaged (truncated file)");
    }

    // Parses the record at `pos`, which must end by `limit`; returns its end.
    size_t parse_node(size_t pos, size_t limit, unsigned depth) {
        // limit - pos cannot wrap, because callers pass pos no greater than limit.
        if (limit - pos < record_size_) b_.fail(pos, "node record header cut short");
        RecordHeader h = read_header(pos);
        // Checked before any value or child is parsed, so the recursion stays within kMaxDepth
        // levels.
        if (depth > kMaxDepth)
            b_.fail(pos, "nodes nested deeper than " + std::to_string(kMaxDepth) + " levels");
        size_t name_at = pos + record_size_;
        // Compared as a difference so that no sum can overflow.
        if (h.name_size > limit - name_at) b_.fail(pos, "node name runs past the end of the data");
        std::string_view name(reinterpret_cast<const char*>(data_ + name_at), h.name_size);
        size_t values_at = name_at + h.name_size;
        // end is an absolute file offset; an end below values_at would make end - values_at wrap
        // below.
        if (h.end < values_at)
            b_.fail(pos, "node " + quoted(name) + " has end offset " + std::to_string(h.end) +
                             ", pointing back before its own header ends at byte " +
                             std::to_string(values_at));
        // The message tells a bound set by the input's end (likely truncation) apart from one set
        // by a parent's end.
        if (h.end > limit) {
            if (limit == size_)
                b_.fail(pos, "node " + quoted(name) + " has end offset " + std::to_string(h.end) +
                                 ", past the end of the input (" + std::to_string(size_) +
                                 " bytes; truncated file?)");
            b_.fail(pos, "node " + quoted(name) + " has end offset " + std::to_string(h.end) +
                             ", past the end of its parent at byte " + std::to_string(limit));
        }
        // The narrowing is lossless, since h.end is no greater than limit, which is a size_t.
        size_t end = size_t(h.end);
        if (h.values_size > end - values_at)
            b_.fail(pos, "values of node " + quoted(name) + " (" + std::to_string(h.values_size) +
                             " bytes) run past the node's end at byte " + std::to_string(end));
        size_t values_end = values_at + size_t(h.values_size);
        // The smallest value (type code and one byte) takes two bytes.
        if (h.value_count > h.values_size / 2)
            b_.fail(pos, "node " + quoted(name) + " claims " + std::to_string(h.value_count) +
                             " values in " + std::to_string(h.values_size) + " bytes");

        // The builder appends values in order, so this node's values are value_count entries from
        // first_value.
        size_t first_value = b_.value_count();
        size_t p = values_at;
        for (uint64_t i = 0; i < h.value_count; ++i) p = parse_value(p, values_end);
        // Running past the list is caught inside parse_value; this catches bytes left over after
        // the last declared value.
        if (p != values_end)
            b_.fail(p, "values of node " + quoted(name) + " end before its value-list length says (" +
                           std::to_string(h.values_size) + " bytes)");
        size_t value_count = b_.value_count() - first_value;

        std::pair<size_t, size_t> children{0, 0};
        // Bytes between the values and the end are the child list; a node whose values reach its
        // end keeps the pair {0, 0} and opens no list.
        if (values_end < end) {
            size_t mark = b_.open_list();
            size_t c = values_end;
            // Each child is bounded by this node's end. A null record must sit exactly at end, and
            // the loop also stops when the children fill the node up to end.
            while (c < end) {
                if (end - c < record_size_)
                    b_.fail(c, "node " + quoted(name) + " ends inside a child record header");
                if (is_null_record(c)) {
                    c += record_size_;
                    if (c != end)
                        b_.fail(c, "data after the end-of-children record of node " + quoted(name));
                    break;
                }
                c = parse_node(c, end, depth + 1);
            }
            children = b_.close_list(mark, c);
        }
        // The node is added only after all its values and children have reached the builder.
        b_.add_node({name, first_value, value_count, children.first, children.second, pos, 0}, pos);
        // Returns the declared end, where the caller resumes with the next sibling.
        return end;
    }

    // Parses one value at `p` (which must end by `end`); returns the position after it.
    size_t parse_value(size_t p, size_t end) {
        // Also fails a value count that outruns the list after earlier values have used all its
        // bytes.
        if (p >= end) b_.fail(p, "value list ends before its value count is reached");
        size_t at = p;
        // need(n) checks that n bytes follow the type code; a failure is reported at the type
        // code's offset.
        auto need = [&](size_t n) {
            if (end - p < n)
                b_.fail(at, std::string("value of type '") + char(data_[at]) + "' cut short");
        };
        // The type code byte is cast to Type directly, so codes without a case fall to the default
        // and fail.
        Type t = Type(data_[p++]);
        switch (t) {
        case Type::Bool:
        case Type::Byte:
            need(1);
            b_.add_value(Access::integer(t, data_[p]), at);
            return p + 1;
        case Type::Int16:
            need(2);
            b_.add_value(Access::integer(t, load<int16_t>(data_ + p, big_endian_)), at);
            return p + 2;
        case Type::Int32:
            need(4);
            b_.add_value(Access::integer(t, load<int32_t>(data_ + p, big_endian_)), at);
            return p + 4;
        case Type::Int64:
            need(8);
            b_.add_value(Access::integer(t, load<int64_t>(data_ + p, big_endian_)), at);
            return p + 8;
        case Type::Float32: {
            need(4);
            // Loaded as an integer so the byte swap applies, then its bits are copied into the
            // float.
            uint32_t bits = load<uint32_t>(data_ + p, big_endian_);
            float f;
            std::memcpy(&f, &bits, 4);
            b_.add_value(Access::real(t, f), at);
            return p + 4;
        }
        case Type::Float64: {
            need(8);
            uint64_t bits = load<uint64_t>(data_ + p, big_endian_);
            double d;
            std::memcpy(&d, &bits, 8);
            b_.add_value(Access::real(t, d), at);
            return p + 8;
        }
        case Type::String:
        case Type::Raw: {
            // A 4-byte length, then that many bytes, passed to the builder as a pointer into the
            // input and a length.
            need(4);
            uint32_t n = load<uint32_t>(data_ + p, big_endian_);
            p += 4;
            // Compared with the bytes remaining, so p + n cannot pass end.
            if (n > end - p)
                b_.fail(at, "string of " + std::to_string(n) + " bytes runs past the end of its value list");
            b_.add_value(Access::bytes(t, data_ + p, n), at);
            return p + n;
        }
        case Type::ArrayFloat32:
        case Type::ArrayFloat64:
        case Type::ArrayInt64:
        case Type::ArrayInt32:
        case Type::ArrayBool:
        case Type::ArrayChar:
            return parse_array(t, at, p, end);
        default:
            b_.fail(at, "unknown value type code 0x" + hex(data_[at]));
        }
    }

    // After the type code comes a 12-byte header (item count, encoding, stored length) and then
    // the stored bytes. Encoding 0 holds the items as they are; encoding 1 is deflate data, queued
    // and inflated once the whole file is parsed. Either way, the return is the position after the
    // stored bytes.
    size_t parse_array(Type t, size_t at, size_t p, size_t end) {
        if (end - p < 12) b_.fail(at, std::string("array header of type '") + char(t) + "' cut short");
        // count is widened to 64 bits before it is multiplied by width.
        uint64_t count = load<uint32_t>(data_ + p, big_endian_);
        uint32_t encoding = load<uint32_t>(data_ + p + 4, big_endian_);
        uint64_t stored = load<uint32_t>(data_ + p + 8, big_endian_);
        p += 12;
        size_t width = element_size(t);
        uint64_t bytes = count * width;  // at most 2^32 * 8: no overflow
        // Checked before either encoding is handled, so src up to src + stored stays inside the
        // value list.
        if (stored > end - p)
            b_.fail(at, "array data (" + std::to_string(stored) + " bytes) runs past the end of its value list (" +
                            std::to_string(end - p) + " bytes left)");
        const uint8_t* src = data_ + p;
        if (encoding == 0) {
            // Uncompressed data must be exactly count * width bytes: 10 items of width 8 need 80.
            if (stored != bytes)
                b_.fail(at, "array of " + std::to_string(count) + " items of " + std::to_string(width) +
                                " bytes holds " + std::to_string(stored) + " bytes");
            // The value points into the input and carries the file's byte order.
            b_.add_value(Access::array(t, src, count, big_endian_), at);
        } else if (encoding == 1) {
            // With 100 compressed bytes, at most 100 * 1032 + 64 = 103,264 inflated bytes may be
            // declared; stored fits in 32 bits, so the product cannot overflow.
            if (bytes > stored * kMaxDeflateRatio + 64)
                b_.fail(at, "compressed array declares " + std::to_string(bytes) + " bytes, more than " +
                                std::to_string(stored) + " compressed bytes can hold");
            // Inflated once the whole file is parsed, all arrays together.
            uint8_t* out = b_.new_array(size_t(bytes), at);
            // The job record, kept until inflation, is charged to the builder as well as the
            // output buffer.
            b_.charge(sizeof(InflateJob), at);
            // The job keeps the input span, the output buffer, the item width only for big-endian
            // files (0 otherwise) and the offset used for errors.
            inflate_.push_back({src, size_t(stored), out, size_t(bytes), big_endian_ ? width : 0, at});
            // The value views the output buffer and is marked not big-endian, unlike the
            // uncompressed case.
            b_.add_value(Access::array(t, out, count, false), at);
        } else {
            b_.fail(at, "unknown array encoding " + std::to_string(encoding));
        }
        return p + size_t(stored);
    }

    // Two lowercase hex digits, high nibble first: 0xa7 gives "a7".
    static std::string hex(uint8_t v) {
        const char* digits = "0123456789abcdef";
        return {digits[v >> 4], digits[v & 15]};
    }

    TreeBuilder& b_;
    const uint8_t* data_;
    size_t size_;
    bool big_endian_;
    bool wide_;
    size_t record_size_;
    std::vector<InflateJob> inflate_;
};

}  // namespace

// Checks the fixed header before any node: at least 27 bytes, the magic, 0x1a at byte 21, a
// byte-order flag of 0 or 1 at byte 22, and at bytes 23 to 26 a version in that byte order no
// lower than kMinBinaryVersion. Then it parses the nodes and hands the top-level list to the
// builder.
Document parse_binary(TreeBuilder& b, const uint8_t* data, size_t size) {
    size_t magic_size = sizeof kMagic;  // 21, with the NUL
    // Input shorter than the header is reported at offset size, its end.
    if (size < kHeaderSize) b.fail(size, "binary header cut short (" + std::to_string(size) + " bytes)");
    if (std::memcmp(data, kMagic, magic_size) != 0 || data[21] != 0x1a)
        b.fail(0, "bad binary FBX magic");
    if (data[22] > 1) b.fail(22, "bad byte-order flag " + std::to_string(data[22]));
    bool big_endian = data[22] == 1;
    uint32_t version = load<uint32_t>(data + 23, big_endian);
    if (version < kMinBinaryVersion)
        b.fail(23, "unsupported binary FBX version " + std::to_string(version) + " (this reader takes " +
                       std::to_string(kMinBinaryVersion) + " and later)");
    BinaryParser parser(b, data, size, big_endian, version);
    std::pair<size_t, size_t> top = parser.parse_top_level();
    return b.finish(top, version, big_endian);
}

}  // namespace orvex::fbx::detail
