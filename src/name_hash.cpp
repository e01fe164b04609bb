// SipHash and the per-process key of NameHash.
#include "name_hash.hpp"

#include <bit>
#include <chrono>
#include <cstring>

#include "io.hpp"

namespace quorvane {

namespace {

// The four 64-bit lanes of SipHash. round() is one SipRound of add, rotate and xor steps.
// absorb<C> xors a message word into v3, runs C rounds, then xors the same word into v0.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() noexcept {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    template <int C>
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        for (int i = 0; i < C; ++i) round();
        v0 ^= m;
    }
};

// Reads eight bytes as a little-endian word whatever the host byte order, so one key and one input
// hash alike on every platform. memcpy lets p be unaligned.
std::uint64_t load_le64(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

}  // namespace

template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) noexcept {
    SipState s{key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du,
               key.k0 ^ 0x6c7967656e657261u, key.k1 ^ 0x7465646279746573u};
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    // end stops after the last whole 8-byte block: for n = 13 it is p + 8, leaving 5 tail bytes
    // for the final word.
    const char* const end = p + (n & ~std::size_t{7});
    for (; p != end; p += 8) s.absorb<C>(load_le64(p));
    // The final word holds the low byte of the length in its top byte and the 0 to 7 tail bytes
    // below it. For n = 13 the top byte is 13 and bytes 8..12 fill the low five bytes.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = 0; i < (n & 7); ++i)
        last |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    s.absorb<C>(last);
    // The 0xff in v2 begins the D finishing rounds; the four lanes are then folded by xor into the
    // result.
    s.v2 ^= 0xff;
    for (int i = 0; i < D; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template std::uint64_t siphash<1, 3>(const SipKey&, std::string_view) noexcept;
template std::uint64_t siphash<2, 4>(const SipKey&, std::string_view) noexcept;

const SipKey& name_hash_key() noexcept {
    // The language runs this initialiser once, even under concurrent first calls; every call then
    // returns the same key.
    static const SipKey key = [] {
        std::uint8_t bytes[16];
        SipKey k{};
        if (os_random(bytes)) {
            // The sixteen random bytes go in host byte order: the first eight to k0, the rest to
            // k1.
            std::memcpy(&k.k0, bytes, 8);
            std::memcpy(&k.k1, bytes + 8, 8);
        } else {
            // No random source at all: this process's addresses and the
            // clock still keep the key from being known in advance.
            k.k0 = static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count());
            // k1 mixes the address of a local of this call with the function's own address.
            k.k1 = reinterpret_cast<std::uintptr_t>(&k) ^
                   reinterpret_cast<std::uintptr_t>(&name_hash_key);
        }
        return k;
    }();
    return key;
}

std::size_t NameHash::operator()(std::string_view name) const noexcept {
    // On hosts with a 32-bit size_t the cast keeps the low half of the hash.
    return static_cast<std::size_t>(siphash<1, 3>(name_hash_key(), name));
}

}  // namespace quorvane
