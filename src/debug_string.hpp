// UTF-8 checks and the escaped, double-quoted "debug" form of a string, as
// error messages show names, JSON strings and file paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool utf8_valid(std::span<const std::uint8_t> bytes) noexcept;
inline bool utf8_valid(std::string_view s) noexcept {
    return utf8_valid(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Not in the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs; the space
// U+0020 is printable.
bool is_printable(char32_t c) noexcept;
// General categories Mn and Me: marks that attach to the character before.
bool is_combining_mark(char32_t c) noexcept;

struct DebugStringOptions {
    // Also write the apostrophe as \' (the form used for paths).
    bool escape_apostrophe = false;
    // Also write combining marks as \u{...}, so none attaches to a quote or
    // an escape (the form used for paths).
    bool escape_combining = false;
    // Accept encoded surrogates (U+D800..U+DFFF written as three bytes, as
    // paths from the system may hold); they are shown as \u{d800}.
    bool allow_surrogates = false;
};

// Appends s between double quotes: \" and \\ (and \' when asked), \t \r \n
// \0, every other non-printable character as \u{hex} in lowercase without
// leading zeros, and each byte that is not part of valid UTF-8 as \x and
// two lowercase hexadecimal digits.
void append_debug_string(std::string& out, std::string_view s, DebugStringOptions opts = {});
std::string debug_string(std::string_view s, DebugStringOptions opts = {});

}  // namespace quorvane
