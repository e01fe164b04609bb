// A keyed hash for maps keyed by names that come from files, so that no
// file can choose names that all collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane {

// A 128-bit SipHash key; k0 holds its first eight bytes, little-endian.
struct SipKey {
    std::uint64_t k0 = 0, k1 = 0;
};

// SipHash-C-D of bytes under key: instantiated for 1-3, which hashes names,
// and for 2-4, the form with published test values.
template <int C, int D>
std::uint64_t siphash(const SipKey& key, std::string_view bytes) noexcept;
extern template std::uint64_t siphash<1, 3>(const SipKey&, std::string_view) noexcept;
extern template std::uint64_t siphash<2, 4>(const SipKey&, std::string_view) noexcept;

// The key names are hashed with: drawn once per process from the operating
// system's random source, so no file can choose names that collide.
const SipKey& name_hash_key() noexcept;

// The hash for maps keyed by names that come from files, in place of
// std::hash, which is unkeyed: SipHash-1-3 under name_hash_key().
struct NameHash {
    std::size_t operator()(std::string_view name) const noexcept;
};

}  // namespace quorvane
