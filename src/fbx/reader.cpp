// Entry points, value accessors and the checked array conversions.
#include "tree_builder.hpp"

#include "file_map.hpp"
#include "parallel.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::fbx {

bool is_array_type(Type t) noexcept {
    switch (t) {
    case Type::ArrayFloat32:
    case Type::ArrayFloat64:
    case Type::ArrayInt64:
    case Type::ArrayInt32:
    case Type::ArrayBool:
    case Type::ArrayChar:
        return true;
    default:
        return false;
    }
}

// Bytes per stored item: bool and char arrays keep one byte each, and a non-array type gives 0.
size_t element_size(Type t) noexcept {
    switch (t) {
    case Type::ArrayFloat32:
    case Type::ArrayInt32:
        return 4;
    case Type::ArrayFloat64:
    case Type::ArrayInt64:
        return 8;
    case Type::ArrayBool:
    case Type::ArrayChar:
        return 1;
    default:
        return 0;
    }
}

namespace {

template <class T> constexpr const char* target_name() {
    if constexpr (std::is_same_v<T, double>) return "float64";
    if constexpr (std::is_same_v<T, float>) return "float32";
    if constexpr (std::is_same_v<T, int64_t>) return "int64";
    return "int32";
}

template <class S> std::string show(S v) {
    if constexpr (std::is_floating_point_v<S>) {
        char buf[32];
        // %.17g prints enough digits to round-trip a double, so an error message shows the exact
        // value that failed.
        std::snprintf(buf, sizeof buf, "%.17g", double(v));
        return buf;
    } else {
        return std::to_string(v);
    }
}

// Converts one number; returns false when it does not fit T exactly enough:
// a non-integral or out-of-range float to an integer, an integer out of
// range, a finite double beyond float's range. Rounding a wide integer to a
// float, or a double to float precision, is accepted.
template <class T, class S> bool convert(S v, T& out) {
    if constexpr (std::is_same_v<T, double>) {
        out = double(v);
        return true;
    } else if constexpr (std::is_same_v<T, float>) {
        if constexpr (std::is_same_v<S, double>) {
            float f = float(v);
            // A finite double beyond float's range rounds to infinity and is rejected (1e39
            // fails), while an infinite double stays infinite and is accepted.
            if (std::isinf(f) && std::isfinite(v)) return false;
            out = f;
        } else {
            out = float(v);
        }
        return true;
    } else if constexpr (std::is_floating_point_v<S>) {
        // Integer target from a float: integral and strictly inside the range.
        constexpr double lo = double(std::numeric_limits<T>::min());
        // lo is -2^31 or -2^63, so the accepted range is [lo, hi): for int32, -2147483648.0
        // passes, 2147483648.0 fails, 3.5 fails the trunc test, and NaN fails both comparisons.
        constexpr double hi = -lo;  // 2^31 or 2^63, exactly representable
        double d = double(v);
        if (!(d >= lo && d < hi) || d != std::trunc(d)) return false;
        out = T(d);
        return true;
    } else {
        if constexpr (sizeof(S) > sizeof(T)) {
            // Only a wider source is range-checked: an int64 of 5000000000 fails for int32, while
            // uint8_t items (bool and char arrays) always fit.
            if (v < S(std::numeric_limits<T>::min()) || v > S(std::numeric_limits<T>::max())) return false;
        }
        out = T(v);
        return true;
    }
}

template <class S> S load_item(const uint8_t* p, bool big_endian) {
    if constexpr (sizeof(S) == 1) {
        return S(*p);
    } else {
        using U = std::conditional_t<sizeof(S) == 4, uint32_t, uint64_t>;
        U bits;
        std::memcpy(&bits, p, sizeof bits);
        // Items are swapped as unsigned bits and only then reinterpreted, so float bit patterns
        // pass through unchanged.
        if (big_endian) {
            if constexpr (sizeof(S) == 4) bits = __builtin_bswap32(bits);
            else bits = __builtin_bswap64(bits);
        }
        S v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
}

template <class T, class S> void copy_items(const uint8_t* src, size_t n, bool big_endian, T* out, char code) {
    // Same type and little-endian items are copied raw with no per-item checks; an empty array
    // skips the memcpy call.
    if constexpr (std::is_same_v<T, S>) {
        if (!big_endian) {
            if (n) std::memcpy(out, src, n * sizeof(T));
            return;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        S v = load_item<S>(src + i * sizeof(S), big_endian);
        // The first item that fails stops the copy with an Error naming its index; items before it
        // are already written to out.
        if (!convert(v, out[i]))
            throw Error("item " + std::to_string(i) + " of a '" + std::string(1, code) + "' array (" + show(v) +
                        ") does not convert to " + target_name<T>());
    }
}

// Reads every number through as_f64 or as_i64, so Float32 goes through double and Bool, Byte and
// Int16 go through int64, then checks the fit for T.
template <class T> T scalar(const Value& v) {
    T out{};
    bool ok = false;
    std::string shown;
    switch (v.type()) {
    case Type::Float32:
    case Type::Float64: {
        double d = v.as_f64();
        ok = convert(d, out);
        shown = show(d);
        break;
    }
    case Type::Bool:
    case Type::Byte:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64: {
        int64_t i = v.as_i64();
        ok = convert(i, out);
        shown = show(i);
        break;
    }
    default:
        throw Error(std::string("value of type '") + char(v.type()) + "' is not a number");
    }
    if (!ok)
        throw Error(std::string("value of type '") + char(v.type()) + "' (" + shown + ") does not convert to " +
                    target_name<T>());
    return out;
}

}  // namespace

// Value ------------------------------------------------------------------

int64_t Value::as_i64() const {
    switch (type()) {
    case Type::Bool:
    case Type::Byte:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
        // Integer types return the stored integer directly; any other type goes through scalar,
        // where a float must be integral and in range (3.0 gives 3, 3.5 throws) and a non-number
        // throws.
        return u_.i;
    default:
        return scalar<int64_t>(*this);
    }
}

double Value::as_f64() const {
    switch (type()) {
    case Type::Float32:
    case Type::Float64:
        return u_.d;
    case Type::Bool:
    case Type::Byte:
    case Type::Int16:
    case Type::Int32:
    case Type::Int64:
        return double(u_.i);
    default:
        // scalar's default case throws before it could call back into as_f64, so this does not
        // recurse.
        return scalar<double>(*this);  // throws: not a number
    }
}

// Always checked: an Int64 value of 5000000000 throws here instead of being truncated.
int32_t Value::as_i32() const { return scalar<int32_t>(*this); }
float Value::as_f32() const { return scalar<float>(*this); }

std::string_view Value::as_string() const {
    if (!is_string()) throw Error(std::string("value of type '") + char(type()) + "' is not a string");
    // Length comes from size(), so the view needs no terminator.
    return {reinterpret_cast<const char*>(u_.data), size_t(size())};
}

Array Value::as_array() const {
    if (!is_array()) throw Error(std::string("value of type '") + char(type()) + "' is not an array");
    return detail::Access::array_of(*this);
}

// Array ------------------------------------------------------------------

template <class T> void Array::copy_to(std::span<T> out) const {
    static_assert(std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, int32_t>,
                  "arrays convert to double, float, int64_t or int32_t");
    // The span must hold exactly count_ items; a shorter or longer one throws before anything is
    // written.
    if (out.size() != count_)
        throw Error("array of " + std::to_string(count_) + " items copied into room for " +
                    std::to_string(out.size()));
    char code = char(type_);
    switch (type_) {
    case Type::ArrayFloat32:
        return copy_items<T, float>(data_, count_, big_endian_, out.data(), code);
    case Type::ArrayFloat64:
        return copy_items<T, double>(data_, count_, big_endian_, out.data(), code);
    case Type::ArrayInt64:
        return copy_items<T, int64_t>(data_, count_, big_endian_, out.data(), code);
    case Type::ArrayInt32:
        return copy_items<T, int32_t>(data_, count_, big_endian_, out.data(), code);
    case Type::ArrayBool:
    case Type::ArrayChar:
        // Bool and char items are read as unsigned bytes, so each becomes a value from 0 to 255 in
        // the target.
        return copy_items<T, uint8_t>(data_, count_, big_endian_, out.data(), code);
    default:
        throw Error("not an array");
    }
}

template <class T> std::vector<T> Array::to_vector() const {
    // Sized to count_ so copy_to's exact size check always passes.
    std::vector<T> out(count_);
    copy_to(std::span<T>(out));
    return out;
}

// Node -------------------------------------------------------------------

std::string Node::location() const {
    // A line_ of 0 means no line was recorded, so the byte offset is shown instead.
    return line_ ? "line " + std::to_string(line_) : "byte " + std::to_string(offset_);
}

const Node* Node::find(std::string_view name) const noexcept {
    // Linear scan returning the first child with that name; later children with the same name are
    // not reached.
    for (const Node& c : children())
        if (c.name() == name) return &c;
    return nullptr;
}

const Node& Node::child(std::string_view name) const {
    if (const Node* c = find(name)) return *c;
    throw Error("node '" + std::string(name_) + "' at " + location() + " has no child '" + std::string(name) + "'");
}

const Value& Node::value(size_t i) const {
    if (i >= value_count_)
        throw Error("node '" + std::string(name_) + "' at " + location() + " has " + std::to_string(value_count_) +
                    " values, no value " + std::to_string(i));
    return values_[i];
}

size_t Node::array_size() const {
    // A node's array is either its one array value or all its values taken as numbers; three
    // values 1, 2.5, 3 give 3, and a node with no values gives 0.
    if (value_count_ == 1 && values_[0].is_array()) return values_[0].as_array().size();
    for (const Value& v : values())
        if (!v.is_number())
            throw Error("node '" + std::string(name_) + "' at " + location() +
                        " holds neither one array nor only numbers");
    return value_count_;
}

template <class T> void Node::copy_array(std::span<T> out) const {
    // Called outside the try, so its error, which already names the node, is not wrapped a second
    // time.
    size_t n = array_size();
    try {
        if (value_count_ == 1 && values_[0].is_array()) {
            values_[0].as_array().copy_to(out);
            return;
        }
        if (out.size() != n)
            throw Error(std::to_string(n) + " numbers copied into room for " + std::to_string(out.size()));
        // Each value is converted on its own, so for int32 a value of 2.5 throws with the node's
        // name and location added.
        for (size_t i = 0; i < n; ++i) out[i] = scalar<T>(values_[i]);
    } catch (const Error& e) {
        throw Error("node '" + std::string(name_) + "' at " + location() + ": " + e.what());
    }
}

template <class T> std::vector<T> Node::array() const {
    std::vector<T> out(array_size());
    copy_array(std::span<T>(out));
    return out;
}

// Explicit instantiations for the four target types; converting to any other type will not link.
#define ORVEX_FBX_CONVERSIONS(T)                                 \
    template void Array::copy_to<T>(std::span<T>) const;         \
    template std::vector<T> Array::to_vector<T>() const;         \
    template void Node::copy_array<T>(std::span<T>) const;       \
    template std::vector<T> Node::array<T>() const;
ORVEX_FBX_CONVERSIONS(double)
ORVEX_FBX_CONVERSIONS(float)
ORVEX_FBX_CONVERSIONS(int64_t)
ORVEX_FBX_CONVERSIONS(int32_t)
#undef ORVEX_FBX_CONVERSIONS

// Parsing ----------------------------------------------------------------

namespace {

// Reads the first `size` bytes of `fd` into `out`; returns how many there
// were (fewer when the file shrank meanwhile). A big file is read in pieces
// on several threads: most of a large read's time goes into the kernel's
// first touch of the buffer's pages and the copy, which split evenly.
size_t read_all(int fd, uint8_t* out, size_t size, const std::string& path) {
    constexpr size_t kPiece = size_t{8} << 20;  // a multiple of the 2 MB huge page
    // Rounds up: a 20 MB file makes three pieces of 8, 8 and 4 MB.
    size_t pieces = (size + kPiece - 1) / kPiece;
    std::vector<size_t> got(pieces, 0);
    std::vector<int> errors(pieces, 0);
    auto read_piece = [&](size_t p) {
        size_t begin = p * kPiece, end = std::min(size, begin + kPiece), at = begin;
        while (at < end) {
            ssize_t n = ::pread(fd, out + at, end - at, off_t(at));
            // A read cut short by a signal is simply retried.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                errors[p] = errno;
                break;
            }
            if (n == 0) break;  // the file shrank while we read it
            at += size_t(n);
        }
        got[p] = at - begin;
    };
    // A thread is added only per 4 pieces: 20 MB gives 3 / 4 = 0, clamped to one part read on the
    // calling thread.
    size_t parts = parts_for(pieces, 4);  // 32 MB and more per thread
    run_ranges(pieces, parts, [&](size_t, size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) read_piece(p);
    });
    size_t done = 0;
    for (size_t p = 0; p < pieces; ++p) {
        if (errors[p]) throw std::system_error(errors[p], std::generic_category(), path);
        done += got[p];
        // Counting stops at the first short piece, since bytes after a gap do not follow on;
        // errors in later pieces go unreported.
        if (got[p] < std::min(kPiece, size - p * kPiece)) break;
    }
    return done;
}

}  // namespace

namespace {

// `private_input`: nobody but the document sees the input (parse_file's own
// buffer or mapping), so the compressed bytes of arrays may be given back
// once inflated.
Document parse_input(const uint8_t* data, size_t size, const Limits& limits, bool private_input) {
    // Checked before any parsing, so an oversized input is rejected at once.
    if (size > limits.max_file_size)
        throw Error("input of " + std::to_string(size) + " bytes is larger than max_file_size (" +
                    std::to_string(limits.max_file_size) + ")");
    if (size == 0) throw Error("empty input: not an FBX file");
    static constexpr char kBinaryStart[] = "Kaydara FBX Binary";
    // Binary only when the input starts with the magic text (its terminator excluded); anything
    // else, shorter input included, goes to the ASCII parser.
    bool binary = size >= sizeof kBinaryStart - 1 && std::memcmp(data, kBinaryStart, sizeof kBinaryStart - 1) == 0;
    detail::TreeBuilder builder(data, size, limits, binary ? Format::Binary : Format::Ascii);
    // Compressed bytes may be given back only when the document alone sees the input.
    builder.release_compressed = private_input;
    return binary ? detail::parse_binary(builder, data, size) : detail::parse_ascii(builder, data, size);
}

}  // namespace

Document parse(const uint8_t* data, size_t size, const Limits& limits) { return parse_input(data, size, limits, false); }

Document parse(std::shared_ptr<const void> owner, const uint8_t* data, size_t size, const Limits& limits) {
    // The owner is attached to the document after parsing; the input still counts as shared, so
    // compressed bytes are kept.
    Document doc = parse(data, size, limits);
    detail::Access::keep_alive(doc, std::move(owner));
    return doc;
}

Document parse_file(const std::string& path, const Limits& limits) {
    // The descriptor is closed on every way out of this function, throws included.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw std::system_error(errno, std::generic_category(), path);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    // Only a regular file's st_size describes the bytes to read, so pipes, directories and devices
    // are refused.
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path + ": not a regular file");
    uint64_t size = uint64_t(st.st_size);
    // Checked before mapping or allocating, so an oversized file costs no memory.
    if (size > limits.max_file_size)
        throw Error("file of " + std::to_string(size) + " bytes is larger than max_file_size (" +
                    std::to_string(limits.max_file_size) + ")");
    // A large file is mapped when that is safe (see file_map.hpp): its pages
    // then come from the page cache as they are, without a copy.
    if (std::shared_ptr<uint8_t> mapped = map_file(f.fd, size_t(size))) {
        // The mapping is handed to the document so it stays mapped while the document holds it.
        Document doc = parse_input(mapped.get(), size_t(size), limits, true);
        detail::Access::keep_alive(doc, std::move(mapped));
        return doc;
    }
    std::shared_ptr<uint8_t[]> bytes = make_big_buffer(size_t(size));
    size_t done = read_all(f.fd, bytes.get(), size_t(size), path);
    const uint8_t* data = bytes.get();
    // Only the bytes actually read are parsed, so a file that shrank meanwhile is parsed at its
    // shorter length.
    Document doc = parse_input(data, done, limits, true);
    // This aliasing shared_ptr shares ownership of the buffer while pointing at its data.
    detail::Access::keep_alive(doc, std::shared_ptr<const void>(bytes, data));
    // Only this path marks the input writable: the buffer here belongs to the document alone,
    // unlike a mapping or caller's bytes.
    detail::Access::set_input_writable(doc);
    return doc;
}

}  // namespace orvex::fbx
