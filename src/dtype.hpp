// Tensor element types as safetensors names them, with their sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane {

enum class TensorDtype : std::uint8_t {
    BOOL = 0,
    U8 = 1,
    I8 = 2,
    I16 = 3,
    U16 = 4,
    F16 = 5,
    BF16 = 6,
    I32 = 7,
    U32 = 8,
    F32 = 9,
    F64 = 10,
    I64 = 11,
    U64 = 12,
};

inline constexpr std::size_t kDtypeCount = 13;

inline constexpr std::array<std::string_view, kDtypeCount> kDtypeNames = {
    "BOOL", "U8", "I8", "I16", "U16", "F16", "BF16",
    "I32", "U32", "F32", "F64", "I64", "U64"};

inline constexpr std::array<std::uint8_t, kDtypeCount> kDtypeSizes = {
    1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};

constexpr std::size_t dtype_size(TensorDtype d) noexcept {
    return kDtypeSizes[static_cast<std::size_t>(d)];
}

// The name used in JSON records and safetensors headers ("F32").
constexpr std::string_view dtype_json_name(TensorDtype d) noexcept {
    return kDtypeNames[static_cast<std::size_t>(d)];
}

// Exact, case-sensitive match against the thirteen names.
constexpr std::optional<TensorDtype> dtype_from_name(std::string_view s) noexcept {
    for (std::size_t i = 0; i < kDtypeCount; ++i)
        if (kDtypeNames[i] == s) return static_cast<TensorDtype>(i);
    return std::nullopt;
}

}  // namespace quorvane
