// An owned byte buffer that allocates without zero-filling: a 1 GiB tensor
// file is read into it, not memset first and then read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace quorvane {

// The little-endian 64-bit number in the 8 bytes at p: the length prefixes
// of tensor and patch files.
inline std::uint64_t load_u64_le(const std::uint8_t* p) noexcept {
    std::uint64_t n = 0;
    for (int k = 7; k >= 0; --k) n = (n << 8) | p[k];
    return n;
}

class Bytes {
public:
    Bytes() noexcept = default;

    // n uninitialised bytes; throws std::bad_alloc.
    explicit Bytes(std::size_t n) {
        if (!try_resize(n)) throw std::bad_alloc();
    }

    explicit Bytes(std::span<const std::uint8_t> src) : Bytes(src.size()) {
        if (!src.empty()) std::memcpy(data_, src.data(), src.size());
    }

    static Bytes copy_of(std::string_view s) {
        return Bytes(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    // n uninitialised bytes, or nothing when the memory cannot be had.
    static std::optional<Bytes> try_allocate(std::size_t n) {
        Bytes b;
        if (!b.try_resize(n)) return std::nullopt;
        return b;
    }

    Bytes(const Bytes& other) : Bytes(other.span()) {}
    Bytes(Bytes&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    Bytes& operator=(const Bytes& other) {
        if (this != &other) *this = Bytes(other);
        return *this;
    }
    Bytes& operator=(Bytes&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~Bytes() { std::free(data_); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }

    std::uint8_t* begin() noexcept { return data_; }
    std::uint8_t* end() noexcept { return data_ + size_; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    std::span<std::uint8_t> mutable_span() noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }

    // Sets the size to n, keeping the first min(n, size) bytes; new bytes
    // are uninitialised. Returns false (and changes nothing) when memory
    // cannot be had.
    bool try_resize(std::size_t n) noexcept {
        if (n > capacity_ && !try_reserve(n)) return false;
        size_ = n;
        return true;
    }
    void resize(std::size_t n) {
        if (!try_resize(n)) throw std::bad_alloc();
    }

    // Makes room for at least n bytes without changing the size.
    bool try_reserve(std::size_t n) noexcept {
        if (n <= capacity_) return true;
        void* p = std::realloc(data_, n == 0 ? 1 : n);
        if (p == nullptr) return false;
        data_ = static_cast<std::uint8_t*>(p);
        capacity_ = n;
        return true;
    }
    void reserve(std::size_t n) {
        if (!try_reserve(n)) throw std::bad_alloc();
    }

    // Appends bytes, growing the capacity geometrically.
    void append(std::span<const std::uint8_t> src) {
        if (src.empty()) return;
        std::size_t need = size_ + src.size();
        if (need > capacity_) {
            std::size_t grow = capacity_ < 64 ? 64 : capacity_ * 2;
            reserve(need > grow ? need : grow);
        }
        std::memcpy(data_ + size_, src.data(), src.size());
        size_ = need;
    }

    // Gives back unused capacity.
    void shrink_to_fit() noexcept {
        if (capacity_ == size_ || size_ == 0) return;
        void* p = std::realloc(data_, size_);
        if (p != nullptr) {
            data_ = static_cast<std::uint8_t*>(p);
            capacity_ = size_;
        }
    }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
        return a.size_ == b.size_ &&
               (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace quorvane
