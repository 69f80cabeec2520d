// ASCII FBX: nodes written as
//   Name: value, value, ... {
//       Child: ...
//   }
// Values are numbers, "quoted strings" (with &quot; &lf; &cr; escapes) and bare
// words (T, Y, ...). A value list may continue over several lines; 7.x writes
// arrays as `Name: *N { a: v,v,... }`. ';' starts a comment that runs to the
// end of the line.
#include "tree_builder.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace orvex::fbx::detail {
namespace {

// Characters that can appear in a node name or a bare word.
constexpr std::array<bool, 256> make_word_table() {
    // Starts all false, so every byte up to and including the space (0x20) is never part of a
    // word.
    std::array<bool, 256> t{};
    // Every byte from 0x21 up, including all bytes above 0x7f, starts as a word character, so
    // names and bare words may hold UTF-8 text.
    for (int c = 0x21; c < 256; ++c) t[size_t(c)] = true;
    // Separators, braces, the quote and the comment start are taken back out, so a word stops
    // right before any of them, e.g. "Model:" reads as the word "Model" and then ':'.
    for (char c : {',', ':', '{', '}', '"', ';', '\x7f'}) t[uint8_t(c)] = false;
    return t;
}
constexpr std::array<bool, 256> kWord = make_word_table();

// The characters that may follow a number. The fast paths in parse_number accept digits only when
// one of these, or the end of input, comes next; anything else ('e', '#', a letter) goes to the
// general parser.
bool is_number_end(uint8_t c) {
    return c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '}' || c == '{' || c == ';';
}

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Shortens text for error messages: at most 40 bytes, each byte outside printable ASCII shown as
// '?', and "..." added when more was cut off.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s.substr(0, 40)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (s.size() > 40) out += "...";
    return out;
}

// A parsed number: is_int says whether `i` or `d` holds it.
struct Number {
    bool is_int;
    int64_t i;
    double d;
};

// A single forward pass over the text: p_ only moves ahead, values and nodes go to the TreeBuilder
// as they are read, and every error goes through b_.fail with a byte offset from begin_.
class AsciiParser {
public:
    AsciiParser(TreeBuilder& b, const uint8_t* data, size_t size)
        : b_(b), begin_(data), p_(data), end_(data + size), line_at_(data) {}

    Document run() {
        // The byte order mark is skipped here and again in version_from_comment, which reads from
        // begin_.
        if (end_ - p_ >= 3 && std::memcmp(p_, "\xef\xbb\xbf", 3) == 0) p_ += 3;  // UTF-8 byte order mark
        skip_blank();
        // The first thing that is not blank or a comment must be able to start a node name. An
        // empty or all-blank input passes this check, and whether it is accepted then rests on
        // find_version.
        if (p_ < end_ && !kWord[*p_])
            b_.fail(at(p_), "not an FBX file: neither the binary header nor FBX text");
        // Top-level nodes are parsed at depth 1 and collected into one list between open_list and
        // close_list.
        size_t mark = b_.open_list();
        for (;;) {
            skip_blank();
            if (p_ == end_) break;
            // A '}' can only close a block opened inside parse_node, so one seen at the top level
            // is unmatched.
            if (*p_ == '}') b_.fail(at(p_), "'}' without a matching '{'");
            parse_node(1);
        }
        std::pair<size_t, size_t> top = b_.close_list(mark, at(p_));
        Document doc = b_.finish(top, 0, false);
        // The version is set only after the whole tree is built, because it may be read from one
        // of its nodes.
        Access::set_version(doc, find_version(doc));
        return doc;
    }

private:
    // The byte offset used for every error position and node position.
    uint64_t at(const uint8_t* p) const { return uint64_t(p - begin_); }

    // Skips whitespace, including line breaks, and ';' comments; stops at the first other byte or
    // at the end.
    void skip_blank() {
        while (p_ < end_) {
            uint8_t c = *p_;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++p_;
            } else if (c == ';') {
                const void* nl = std::memchr(p_, '\n', size_t(end_ - p_));
                // A comment without its line break ends a file that was cut.
                if (!nl) b_.fail(at(p_), "input ends inside a comment (truncated file?)");
                // Parsing resumes just after the comment's line break.
                p_ = static_cast<const uint8_t*>(nl) + 1;
            } else {
                return;
            }
        }
    }

    // Only spaces and tabs, so a name and its ':' must be on the same line.
    void skip_spaces(const uint8_t*& q) const {
        while (q < end_ && (*q == ' ' || *q == '\t')) ++q;
    }

    // Returns an empty view when p_ is not on a word character; callers check for that.
    std::string_view read_word() {
        const uint8_t* s = p_;
        while (p_ < end_ && kWord[*p_]) ++p_;
        return {reinterpret_cast<const char*>(s), size_t(p_ - s)};
    }

    // Is a word followed by ':' at q (a node name, not a bare value)?
    bool name_follows(const uint8_t* q) const {
        while (q < end_ && kWord[*q]) ++q;
        // Spaces or tabs may stand between the word and ':', as in "Name :"; a line break may not.
        skip_spaces(q);
        return q < end_ && *q == ':';
    }

    // Counts lines incrementally from line_at_. This is only right because the pointers passed in
    // never go backwards, which holds since node starts are reached in file order.
    uint32_t line_of_node(const uint8_t* p) {
        // Node starts come in file order, so newlines are counted once overall.
        while (line_at_ < p) {
            const void* nl = std::memchr(line_at_, '\n', size_t(p - line_at_));
            // No further line break before p: p is on the line already counted.
            if (!nl) break;
            ++line_;
            line_at_ = static_cast<const uint8_t*>(nl) + 1;
        }
        // Clamped, so a file with more than UINT32_MAX lines reports UINT32_MAX for every later
        // node.
        return line_ > UINT32_MAX ? UINT32_MAX : uint32_t(line_);
    }

    [[noreturn]] void unexpected(const uint8_t* q, const char* expected) const {
        if (q == end_) b_.fail(at(q), std::string("input ends where ") + expected + " should be");
        uint8_t c = *q;
        const char* hex = "0123456789abcdef";
        // A printable character is quoted; any other byte is shown as two hex digits, high nibble
        // first.
        std::string what = (c >= 0x20 && c < 0x7f) ? std::string("'") + char(c) + "'"
                                                    : std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
        b_.fail(at(q), "unexpected " + what + " where " + expected + " should be");
    }

    void parse_node(unsigned depth) {
        const uint8_t* start = p_;
        // Checked before anything is read, so deep nesting fails with a message instead of
        // recursing further.
        if (depth > kMaxDepth) b_.fail(at(start), "nodes nested deeper than " + std::to_string(kMaxDepth) + " levels");
        std::string_view name = read_word();
        if (name.empty()) unexpected(p_, "a node name");
        skip_spaces(p_);
        if (p_ == end_ || *p_ != ':')
            b_.fail(at(start), "expected ':' after node name '" + printable(name) + "'");
        ++p_;
        // The line is counted from the node's start, not from after the name.
        uint32_t line = line_of_node(start);
        // Values go into the builder's flat list; the node records only where its values start and
        // how many it has.
        size_t first_value = b_.value_count();
        bool was_array = parse_values(name);
        size_t value_count = b_.value_count() - first_value;
        skip_blank();
        std::pair<size_t, size_t> children{0, 0};
        // A *N array has already used up its own braces, so only a plain node can open a child
        // block.
        if (!was_array && p_ < end_ && *p_ == '{') {
            const uint8_t* open = p_++;
            size_t mark = b_.open_list();
            for (;;) {
                skip_blank();
                if (p_ == end_)
                    b_.fail(at(open), "block of node '" + printable(name) + "' is never closed (missing '}')");
                if (*p_ == '}') {
                    ++p_;
                    break;
                }
                parse_node(depth + 1);
            }
            children = b_.close_list(mark, at(p_));
        }
        // The node is added after its whole block, with the range of children that close_list
        // returned.
        b_.add_node({name, first_value, value_count, children.first, children.second, at(start), line}, at(start));
    }

    // Reads the values after "Name:"; returns true when they were a *N array.
    bool parse_values(std::string_view name) {
        skip_blank();
        // `Name: *N {` introduces an array, which is the node's only value.
        if (p_ < end_ && *p_ == '*') {
            parse_array(name);
            return true;
        }
        // Only one leading comma is skipped; the empty first item gets no value.
        if (p_ < end_ && *p_ == ',') ++p_;  // "Content: ," leaves its first item empty
        for (;;) {
            skip_blank();
            if (p_ == end_) {
                // Text has no end marker; a last line without its line break
                // shows a file cut inside a node.
                if (end_[-1] != '\n')
                    b_.fail(at(p_), "input ends inside node '" + printable(name) + "' (truncated file?)");
                // Without the truncation check above, the end of input would close the node
                // normally.
                return false;
            }
            // A brace ends the value list: '{' opens the children, '}' closes the parent's block.
            if (*p_ == '{' || *p_ == '}') return false;
            const uint8_t* item = p_;
            uint8_t c = *p_;
            if (c == '"') {
                parse_string();
            } else if (is_digit(c) || c == '-' || c == '+' || c == '.') {
                Number n = parse_number();
                b_.add_value(n.is_int ? Access::integer(Type::Int64, n.i) : Access::real(Type::Float64, n.d),
                             at(item));
            } else if (kWord[c]) {
                // A word followed by ':' is the next node's name. For example, in "Empty:\nNext:
                // 1" the node Empty ends with no values.
                if (name_follows(p_)) return false;  // the next node
                parse_word();
            } else {
                unexpected(p_, "a value");
            }
            skip_blank();
            // A comma continues the list even across lines and comments.
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                continue;
            }
            if (p_ == end_) continue;  // checked at the top of the loop
            // After a value with no comma, only a brace or a new node name may follow. So "1\n2"
            // in one node fails here.
            if (*p_ == '{' || *p_ == '}' || (kWord[*p_] && name_follows(p_))) return false;
            b_.fail(at(p_), "expected ',' between the values of node '" + printable(name) + "'");
        }
    }

    // A word that parses whole as a double (nan, inf, ...) becomes Float64. A single character
    // such as T or Y becomes a Bool holding the character's code, and any longer word becomes a
    // String.
    void parse_word() {
        const uint8_t* s = p_;
        std::string_view word = read_word();
        // nan, inf, infinity, nan(ind): numbers spelled as words.
        double d;
        // The full word has to be used up, so "infx" is not a number and is kept as a string.
        auto r = std::from_chars(word.data(), word.data() + word.size(), d);
        if (r.ec == std::errc() && r.ptr == word.data() + word.size()) {
            b_.add_value(Access::real(Type::Float64, d), at(s));
        } else if (word.size() == 1) {
            b_.add_value(Access::integer(Type::Bool, uint8_t(word[0])), at(s));
        } else {
            b_.add_value(Access::bytes(Type::String, s, word.size()), at(s));
        }
    }

    void parse_string() {
        const uint8_t* open = p_++;
        // A string ends on the line it starts: line breaks inside are written &lf; / &cr;.
        const void* nl = std::memchr(p_, '\n', size_t(end_ - p_));
        // The closing quote is searched for only up to the next line break, or up to the end of
        // input on the last line.
        const uint8_t* line_end = nl ? static_cast<const uint8_t*>(nl) : end_;
        const void* close = std::memchr(p_, '"', size_t(line_end - p_));
        if (!close) b_.fail(at(open), "unterminated string");
        const uint8_t* s = p_;
        size_t n = size_t(static_cast<const uint8_t*>(close) - s);
        p_ = static_cast<const uint8_t*>(close) + 1;
        // A string with no '&' needs no decoding and is handed over from the input bytes.
        if (!std::memchr(s, '&', n)) {
            b_.add_value(Access::bytes(Type::String, s, n), at(open));
            return;
        }
        // Each escape shortens the text, so n bytes are always enough for the decoded string.
        uint8_t* out = b_.new_text(n, at(open));
        size_t k = 0;
        // Any other '&' sequence, such as "&amp;", is copied as it stands.
        for (size_t i = 0; i < n;) {
            std::string_view rest(reinterpret_cast<const char*>(s + i), n - i);
            if (rest.starts_with("&quot;")) {
                out[k++] = '"';
                i += 6;
            } else if (rest.starts_with("&lf;")) {
                out[k++] = '\n';
                i += 4;
            } else if (rest.starts_with("&cr;")) {
                out[k++] = '\r';
                i += 4;
            } else {
                out[k++] = s[i++];
            }
        }
        b_.add_value(Access::bytes(Type::String, out, k), at(open));
    }

    Number parse_number() {
        const uint8_t* s = p_;
        const uint8_t* q = s;
        bool negative = *q == '-';
        if (*q == '-' || *q == '+') ++q;
        // Integers (the common case) without the general parser.
        const uint8_t* digits = q;
        uint64_t v = 0;
        while (q < end_ && is_digit(*q) && q - digits < 19) v = v * 10 + uint64_t(*q++ - '0');
        // Digits only, up to a terminator. Numbers of 20 or more digits, or with '.', 'e' and so
        // on, fall through.
        if (q > digits && (q == end_ || is_number_end(*q))) {
            // One more is allowed for negatives: "-9223372036854775808" gives v = 2^63, and 0 - v
            // wraps to INT64_MIN.
            uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
            if (v <= limit) {
                p_ = q;
                return {true, negative ? int64_t(0 - v) : int64_t(v), 0};
            }
        }
        // Plain decimals ("-0.581118"): with at most 2^53 as the digits and at
        // most 22 decimals, both operands are exact doubles and one division
        // rounds correctly.
        if (q < end_ && *q == '.' && q - digits < 19) {
            // v keeps the integer digits, and the fraction digits are appended to it, so the value
            // is v over 10^decimals.
            const uint8_t* frac = ++q;
            while (q < end_ && is_digit(*q) && q - digits < 20) v = v * 10 + uint64_t(*q++ - '0');
            size_t decimals = size_t(q - frac);
            // There must be a digit on at least one side of '.', so "5." and "-.5" pass but "."
            // does not. Example: "-0.581118" gives v = 581118 and decimals = 6, so d = 581118 /
            // 1e6, then negated.
            if ((q > frac || frac - 1 > digits) && (q == end_ || is_number_end(*q)) && v <= (uint64_t{1} << 53) &&
                decimals <= 22) {
                // Every power up to 1e22 is an exact double.
                static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
                double d = double(v) / kPow10[decimals];
                p_ = q;
                return {false, 0, negative ? -d : d};
            }
        }
        // from_chars does not take a leading '+', so it is skipped; a '-' is left for from_chars
        // to read.
        const char* f = reinterpret_cast<const char*>(*s == '+' ? s + 1 : s);
        // from_chars may read up to the end of input; where it stops is checked against
        // is_number_end below.
        const char* e = reinterpret_cast<const char*>(end_);
        double d = 0;
        auto r = std::from_chars(f, e, d);
        if (r.ec == std::errc::invalid_argument) b_.fail(at(s), "malformed number");
        // from_chars leaves d untouched here, so the value is derived from the text. For example,
        // "1e-400" gives 0 and "1e400" gives infinity.
        if (r.ec == std::errc::result_out_of_range) {
            // Too large or too small for a double: infinity or zero, as printf would read it.
            std::string_view text(f, size_t(r.ptr - f));
            size_t exp = text.find_first_of("eE");
            bool tiny = exp != std::string_view::npos && exp + 1 < text.size() && text[exp + 1] == '-';
            d = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            if (negative) d = -d;
        }
        q = reinterpret_cast<const uint8_t*>(r.ptr);
        // from_chars reads "1." out of "1.#INF" and stops at '#'.
        if (q < end_ && *q == '#') {
            // Microsoft runtimes print 1.#INF, -1.#IND, 1.#QNAN, 1.#SNAN, 1.#NAN
            // (in either case, sometimes with digits after).
            ++q;
            // Up to five letters are lowercased (| 0x20), so "QNAN" and "qnan" match alike.
            char letters[5];
            size_t n = 0;
            while (q < end_ && n < sizeof letters && ((*q >= 'A' && *q <= 'Z') || (*q >= 'a' && *q <= 'z')))
                letters[n++] = char(*q++ | 0x20);
            std::string_view tag(letters, n);
            // The sign is kept for infinity only; the NaNs below are always the positive quiet
            // NaN.
            if (tag == "inf")
                d = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            else if (tag == "ind" || tag == "nan" || tag == "qnan" || tag == "snan")
                d = std::numeric_limits<double>::quiet_NaN();
            else
                b_.fail(at(s), "malformed number");
            while (q < end_ && is_digit(*q)) ++q;
        }
        // Anything left over, such as "1.5x", makes the number malformed.
        if (q < end_ && !is_number_end(*q)) b_.fail(at(s), "malformed number");
        p_ = q;
        return {false, 0, d};
    }

    void parse_array(std::string_view name) {
        const uint8_t* star = p_++;
        uint64_t count = 0;
        const uint8_t* digits = p_;
        while (p_ < end_ && is_digit(*p_) && p_ - digits < 19) count = count * 10 + uint64_t(*p_++ - '0');
        // The count needs 1 to 19 digits; a 20th digit fails here.
        if (p_ == digits || (p_ < end_ && is_digit(*p_))) b_.fail(at(star), "expected an item count after '*'");
        // Each item takes at least one character and a separator.
        uint64_t left = uint64_t(end_ - p_);
        // Rejects huge declared counts before new_array allocates count * 8 bytes. For example, 10
        // bytes left allow at most 6 items.
        if (count > left / 2 + 1)
            b_.fail(at(star), "array of " + std::to_string(count) + " items cannot fit in the " +
                                  std::to_string(left) + " bytes left");
        skip_blank();
        if (p_ == end_ || *p_ != '{') unexpected(p_, "'{' after the array count");
        const uint8_t* open = p_++;
        skip_blank();
        // The optional "a:" key before the items is skipped: an 'a' followed by a non-word byte
        // and then ':'.
        if (end_ - p_ >= 2 && *p_ == 'a' && !kWord[p_[1]] && name_follows(p_)) {
            ++p_;
            skip_spaces(p_);
            ++p_;  // ':'
        }
        // Eight bytes per item: int64 while every item so far is an integer, double once any item
        // is not.
        size_t bytes = size_t(count) * 8;
        uint8_t* out = b_.new_array(bytes, at(star));
        bool all_int = true;
        size_t n = 0;
        for (;;) {
            skip_blank();
            if (p_ == end_) b_.fail(at(open), "array block of node '" + printable(name) + "' is never closed");
            if (*p_ == '}') {
                ++p_;
                break;
            }
            // Checked before the write, so an array holding extra items never writes past count *
            // 8 bytes.
            if (n == count)
                b_.fail(at(p_), "array of node '" + printable(name) + "' holds more than the " +
                                    std::to_string(count) + " items it declares");
            uint8_t c = *p_;
            if (!(is_digit(c) || c == '-' || c == '+' || c == '.')) {
                // Word items such as nan or inf are accepted only if they parse whole as doubles.
                if (kWord[c]) {
                    const uint8_t* s = p_;
                    std::string_view word = read_word();
                    double d;
                    auto r = std::from_chars(word.data(), word.data() + word.size(), d);
                    if (r.ec != std::errc() || r.ptr != word.data() + word.size())
                        b_.fail(at(s), "array item '" + printable(word) + "' is not a number");
                    // The integers stored so far are turned into doubles in place before the first
                    // double is written.
                    if (all_int) to_doubles(out, n), all_int = false;
                    std::memcpy(out + n * 8, &d, 8);
                    ++n;
                } else {
                    unexpected(p_, "an array item");
                }
            } else {
                Number v = parse_number();
                if (v.is_int && all_int) {
                    std::memcpy(out + n * 8, &v.i, 8);
                } else {
                    if (all_int) to_doubles(out, n), all_int = false;
                    double d = v.is_int ? double(v.i) : v.d;
                    std::memcpy(out + n * 8, &d, 8);
                }
                ++n;
            }
            skip_blank();
            // The comma before '}' is optional, so both "1,2}" and "1,2,}" are accepted.
            if (p_ < end_ && *p_ == ',') ++p_;
            else if (p_ < end_ && *p_ != '}') b_.fail(at(p_), "expected ',' between array items");
        }
        if (n != count)
            b_.fail(at(star), "array of node '" + printable(name) + "' declares " + std::to_string(count) +
                                  " items but holds " + std::to_string(n));
        // An empty array is typed ArrayFloat64.
        Type t = all_int && count ? Type::ArrayInt64 : Type::ArrayFloat64;
        b_.add_value(Access::array(t, out, count, false), at(star));
    }

    // Works through memcpy on each 8-byte slot, reading an int64 and writing back the double of
    // the same value.
    static void to_doubles(uint8_t* out, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            int64_t i;
            std::memcpy(&i, out + k * 8, 8);
            double d = double(i);
            std::memcpy(out + k * 8, &d, 8);
        }
    }

    // The FBXHeaderExtension/FBXVersion node is tried first, and its value counts only when it is
    // an Int64. The first-line comment is the fallback.
    uint32_t find_version(const Document& doc) const {
        uint64_t version = 0;
        if (const Node* header = doc.root().find("FBXHeaderExtension"))
            if (const Node* v = header->find("FBXVersion"))
                if (!v->values().empty() && v->values()[0].type() == Type::Int64)
                    version = uint64_t(v->values()[0].as_i64());
        if (version == 0) version = version_from_comment();
        if (version == 0)
            b_.fail(0, "no FBX version: neither a FBXHeaderExtension/FBXVersion node nor a '; FBX x.y.z' first line");
        if (version < kMinAsciiVersion || version > UINT32_MAX)
            b_.fail(0, "unsupported ASCII FBX version " + std::to_string(version) + " (this reader takes " +
                           std::to_string(kMinAsciiVersion) + " and later)");
        return uint32_t(version);
    }

    // "; FBX 7.5.0 project file" -> 7500
    uint32_t version_from_comment() const {
        // Reads from begin_, independent of where the parser's cursor is.
        const uint8_t* q = begin_;
        if (end_ - q >= 3 && std::memcmp(q, "\xef\xbb\xbf", 3) == 0) q += 3;
        // Only the first 64 bytes are looked at.
        std::string_view head(reinterpret_cast<const char*>(q), size_t(std::min<ptrdiff_t>(end_ - q, 64)));
        if (!head.starts_with("; FBX ")) return 0;
        head.remove_prefix(6);
        // Each part of x.y.z must be a single digit, so "10.0.0" is not recognized.
        if (head.size() < 5 || !is_digit(uint8_t(head[0])) || head[1] != '.' || !is_digit(uint8_t(head[2])) ||
            head[3] != '.' || !is_digit(uint8_t(head[4])))
            return 0;
        // Example: "7.4.1" gives 7 * 1000 + 4 * 100 + 1 * 10 = 7410.
        return uint32_t((head[0] - '0') * 1000 + (head[2] - '0') * 100 + (head[4] - '0') * 10);
    }

    TreeBuilder& b_;
    const uint8_t* begin_;
    const uint8_t* p_;
    const uint8_t* end_;
    // The first byte not yet scanned for line breaks; line_ is the 1-based number of the line it
    // is on.
    const uint8_t* line_at_;
    uint64_t line_ = 1;
};

}  // namespace

// The parser exists only for this call; the document comes from the builder `b`.
Document parse_ascii(TreeBuilder& b, const uint8_t* data, size_t size) {
    return AsciiParser(b, data, size).run();
}

}  // namespace orvex::fbx::detail
