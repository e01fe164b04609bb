// Overflow-checked arithmetic in standard C++, for every compiler the
// module is built with.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace quorvane {

// a * b, or nothing when the product does not fit 64 bits.
constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::nullopt;
    return a * b;
}

}  // namespace quorvane
