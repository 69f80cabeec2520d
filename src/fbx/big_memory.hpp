// Memory for large buffers: the document's node and value tables, decoded
// arrays, a scene's blocks. Buffers from 2 MB on are mapped directly and
// asked for transparent huge pages: a large file fills hundreds of megabytes
// once, and with 4 kB pages the page faults of that first touch cost as much
// as the parsing. Smaller buffers come from malloc. Under the address
// sanitizer everything comes from malloc, so that it sees every buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace orvex::fbx {

// Whether the address sanitizer is on: then every buffer comes from malloc
// (see above), and nothing maps or advises memory.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedMemory = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedMemory = true;
#else
inline constexpr bool kSanitizedMemory = false;
#endif
#else
inline constexpr bool kSanitizedMemory = false;
#endif

// `bytes` of memory (zeroed when `zeroed`; mapped buffers always are).
// Throws std::bad_alloc.
void* big_allocate(size_t bytes, bool zeroed = false);
// Frees what big_allocate(bytes) returned; `bytes` must be the same.
void big_free(void* memory, size_t bytes) noexcept;

// Resizes a buffer from big_allocate(old_bytes) (or null) to `new_bytes`,
// keeping its first bytes; the old address is invalid afterwards. A mapped
// buffer moves by its page tables: nothing is copied, and the new part's
// pages are touched only when written. Throws std::bad_alloc, leaving the
// buffer as it was.
void* big_reallocate(void* memory, size_t old_bytes, size_t new_bytes);

// Gives the whole pages inside [begin, begin + bytes) of a buffer from
// big_allocate back to the system; they read as zeros afterwards. For bytes
// that are never read again (compressed arrays once inflated). Advice only:
// small ranges are left alone.
void big_release(const void* begin, size_t bytes) noexcept;

// A growable array of trivially copyable items in big_allocate memory, with
// the part of std::vector's interface the loader uses. Growing a large one
// neither copies its items nor touches new memory before it is written,
// which keeps tables of millions of items (the document's values, baked
// samples) from paying for every doubling.
template <class T>
class BigVector {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");

public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    BigVector() = default;
    BigVector(const BigVector&) = delete;
    BigVector& operator=(const BigVector&) = delete;
    BigVector(BigVector&& other) noexcept { swap(other); }
    BigVector& operator=(BigVector&& other) noexcept {
        BigVector(std::move(other)).swap(*this);
        return *this;
    }
    ~BigVector() { big_free(data_, capacity_ * sizeof(T)); }

    void swap(BigVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

    size_t size() const noexcept { return size_; }
    size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T* begin() const noexcept { return data_; }
    const T* end() const noexcept { return data_ + size_; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    T& front() noexcept { return data_[0]; }
    const T& front() const noexcept { return data_[0]; }
    T& back() noexcept { return data_[size_ - 1]; }
    const T& back() const noexcept { return data_[size_ - 1]; }

    void reserve(size_t count) {
        if (count > capacity_) reallocate(count);
    }
    void push_back(const T& item) {
        if (size_ == capacity_) reallocate(capacity_ < 16 ? 16 : capacity_ * 2);
        data_[size_++] = item;
    }
    // Items [first, last) (not from this array) appended.
    void append(const T* first, const T* last) {
        size_t count = size_t(last - first);
        if (count > capacity_ - size_) reallocate(std::max(size_ + count, capacity_ * 2));
        if (count) std::memcpy(static_cast<void*>(data_ + size_), first, count * sizeof(T));
        size_ += count;
    }
    // New items are value-initialised.
    void resize(size_t count) {
        reserve(count);
        for (size_t i = size_; i < count; ++i) new (data_ + i) T();
        size_ = count;
    }
    void clear() noexcept { size_ = 0; }

    // This array's memory as an empty array of U (items of the same size),
    // for rewriting the items one for one in place; this one is left empty.
    template <class U>
    BigVector<U> reuse_as() && noexcept {
        static_assert(sizeof(U) == sizeof(T) && alignof(U) <= alignof(T));
        BigVector<U> other;
        other.data_ = reinterpret_cast<U*>(data_);
        other.capacity_ = capacity_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return other;
    }

private:
    template <class> friend class BigVector;

    void reallocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        data_ = static_cast<T*>(big_reallocate(data_, capacity_ * sizeof(T), count * sizeof(T)));
        capacity_ = count;
    }

    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// An owned buffer from big_allocate.
struct BigFree {
    size_t bytes = 0;
    void operator()(void* p) const noexcept { big_free(p, bytes); }
};
using BigBuffer = std::unique_ptr<uint8_t[], BigFree>;

inline BigBuffer make_big_buffer(size_t bytes, bool zeroed = false) {
    return BigBuffer(static_cast<uint8_t*>(big_allocate(bytes, zeroed)), BigFree{bytes});
}

}  // namespace orvex::fbx
