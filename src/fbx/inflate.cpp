// Compressed FBX arrays are zlib streams. libdeflate decodes whole buffers
// faster than zlib; the build uses it when it finds it and zlib otherwise.
#include "tree_builder.hpp"

#include <algorithm>
#include <climits>
#include <string>
#include <new>

#if ORVEX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#else
#include <zlib.h>
#endif

namespace orvex::fbx {

#if ORVEX_HAVE_LIBDEFLATE

const char* deflate_library() noexcept { return "libdeflate " LIBDEFLATE_VERSION_STRING; }

namespace detail {

Inflater::Inflater() {
    state_ = libdeflate_alloc_decompressor();
    if (!state_) throw std::bad_alloc();
}

Inflater::~Inflater() { libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(state_)); }

Inflater::Result Inflater::inflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    size_t produced = 0;
    switch (libdeflate_zlib_decompress(static_cast<libdeflate_decompressor*>(state_), in, in_size, out,
                                       out_size, &produced)) {
    case LIBDEFLATE_SUCCESS:
        return produced == out_size ? Result::Ok : Result::TooShort;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
        return Result::TooLong;
    default:
        return Result::Corrupt;
    }
}

}  // namespace detail

#else

const char* deflate_library() noexcept {
    static const std::string name = std::string("zlib ") + zlibVersion();
    return name.c_str();
}

namespace detail {

Inflater::Inflater() {
    auto* z = new z_stream{};
    if (inflateInit(z) != Z_OK) {
        delete z;
        throw std::bad_alloc();
    }
    state_ = z;
}

Inflater::~Inflater() {
    auto* z = static_cast<z_stream*>(state_);
    inflateEnd(z);
    delete z;
}

Inflater::Result Inflater::inflate(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    auto* z = static_cast<z_stream*>(state_);
    if (inflateReset(z) != Z_OK) return Result::Corrupt;
    if (in_size > UINT_MAX) return Result::Corrupt;  // array headers hold 32-bit sizes
    z->next_in = const_cast<Bytef*>(in);
    z->avail_in = uInt(in_size);
    size_t produced = 0;
    for (;;) {
        // zlib counts in 32 bits: feed the output in pieces. Once the output
        // is full, one spare byte tells "stream ends here" from "too long".
        uint8_t spare;
        bool full = produced == out_size;
        uInt room = full ? 1 : uInt(std::min<size_t>(out_size - produced, UINT_MAX));
        z->next_out = full ? &spare : out + produced;
        z->avail_out = room;
        int rc = ::inflate(z, Z_NO_FLUSH);
        size_t got = room - z->avail_out;
        if (full && got) return Result::TooLong;
        produced += full ? 0 : got;
        if (rc == Z_STREAM_END) return produced == out_size ? Result::Ok : Result::TooShort;
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Result::Corrupt;
        if (got == 0 && z->avail_in == 0) return Result::Corrupt;  // input ends inside the stream
        if (rc == Z_BUF_ERROR && got == 0) return Result::Corrupt;
    }
}

}  // namespace detail

#endif

}  // namespace orvex::fbx
