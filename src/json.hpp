// Strict JSON pull reader over a byte span, with exact messages and byte
// positions, plus the pieces of the compact writer used by the patch records.
//
// The reader keeps only a byte offset while it runs; line and column are
// worked out when an error is built. Every read function returns false on
// failure and leaves the first error in the reader (later calls are not
// made: callers stop at the first false).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io.hpp"

namespace quorvane {

// The fixed-text errors of the reader.
enum class JsonErrorCode : std::uint8_t {
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    EofWhileParsingValue,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    ExpectedSomeIdent,
    ExpectedSomeValue,
    InvalidEscape,
    InvalidNumber,
    NumberOutOfRange,
    InvalidUnicodeCodePoint,
    ControlCharacterWhileParsingString,
    KeyMustBeAString,
    LoneLeadingSurrogateInHexEscape,
    UnexpectedEndOfHexEscape,
    TrailingComma,
    TrailingCharacters,
    RecursionLimitExceeded,
};

std::string_view json_error_text(JsonErrorCode code) noexcept;

// What a value was expected to be, as "invalid type" messages name it.
enum class JsonExpected : std::uint8_t {
    StructPatchHeader,
    StructTensorPatch,
    Map,
    U8,
    U64,
    Usize,
    Sequence,
    Boolean,
    String,
    Unit,
    VariantIdentifier,
};

std::string_view json_expected_text(JsonExpected e) noexcept;

// A number as the reader classifies it.
struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative (always below zero)
    double f = 0.0;       // Float: a fraction, an exponent, -0, or beyond 64 bits
};

// The shortest text that reads back as v, laid out as the messages show
// floating point values: 1.5, 0.001, 1000.0, 1e20, 1e-7, 0.0.
std::string json_format_float(double v);

// Line and column of the byte at offset - 1 (offset 0: line 1 column 0).
JsonPosition json_position_of(std::span<const std::uint8_t> text, std::size_t offset) noexcept;

class JsonReader {
public:
    // Nesting of arrays and objects read as values; the 128th level fails.
    static constexpr int kMaxDepth = 128;

    explicit JsonReader(std::span<const std::uint8_t> text) noexcept
        : p_(text.data()), n_(text.size()) {}

    // ---- cursor -------------------------------------------------------

    // Skips whitespace; gives the next byte, or -1 at the end of the text.
    int peek_ws() noexcept {
        while (i_ < n_) {
            std::uint8_t c = p_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return -1;
    }
    void bump() noexcept { ++i_; }
    std::size_t offset() const noexcept { return i_; }
    std::span<const std::uint8_t> text() const noexcept { return {p_, n_}; }

    // ---- errors -------------------------------------------------------

    // Each returns false so that callers can write `return r.fail(...)`.
    // fail* blames the last byte read; fail_next* the next byte.
    bool fail(JsonErrorCode code);
    bool fail_next(JsonErrorCode code);
    bool fail_message(std::string message);
    // "invalid type: {found}, expected {exp}" for the value that starts at
    // the next byte; the value is read first, so its own faults win.
    bool fail_invalid_type(JsonExpected exp);
    // "invalid value: integer `n`, expected {exp}".
    bool fail_invalid_value(const JsonNumber& n, JsonExpected exp);

    bool failed() const noexcept { return failed_; }
    // The first failure: its message and the line and column of the blamed
    // byte, kind UnexpectedEof for the "EOF while parsing" texts, else
    // InvalidData. Only after a read function returned false.
    Error take_error();

    // ---- scalar values ------------------------------------------------

    // An integer from 0 to max; floats, negatives and other kinds refused.
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, JsonExpected exp);
    bool read_bool(bool& out, JsonExpected exp);
    // A string; the view stays valid until the next string is read.
    bool read_str(std::string_view& out, JsonExpected exp);
    bool read_string(std::string& out, JsonExpected exp);
    // null (absent) or a string.
    bool read_nullable_string(std::optional<std::string>& out, JsonExpected exp);
    bool read_null(JsonExpected exp);

    // ---- containers ---------------------------------------------------

    // Counts one nesting level for the '[' or '{' at the next byte and
    // consumes it; fails with the recursion limit at that byte.
    bool enter() {
        if (--depth_ == 0) return fail_next(JsonErrorCode::RecursionLimitExceeded);
        ++i_;
        return true;
    }
    void leave() noexcept { ++depth_; }

    // Before each array element: 1 when an element follows (not consumed),
    // 0 at the closing bracket (not consumed), -1 on error.
    int seq_next(bool& first);
    // Consumes the closing bracket; a seventh element or a comma before the
    // bracket are refused here.
    bool end_seq();
    // Before each object member: 1 with the key read (the view lives until
    // the next string), 0 at the closing brace (not consumed), -1 on error.
    int map_next_key(bool& first, std::string_view& key);
    bool map_colon();
    bool end_map();

    // Skips one value of any shape without depth limit or stack growth.
    // Strings are checked for escapes and control bytes only.
    bool skip_value();
    // Skips one value checking everything a typed read would: UTF-8,
    // surrogates, number range and the nesting limit.
    bool skip_value_strict();

    // After the value: only whitespace may remain.
    bool finish();

private:
    bool fail_at(std::size_t offset, ErrorKind kind, std::string message);
    bool parse_integer(bool positive, JsonNumber& out, std::size_t start);
    bool parse_str(std::string_view& out);
    bool parse_escape();
    bool parse_unicode_escape();
    bool decode_hex_escape(std::uint16_t& out);
    bool ignore_str();
    bool ignore_escape();
    bool ignore_number();
    bool parse_ident(const char* rest);
    struct NumberScan;
    bool scan_integer_digits(NumberScan& d);
    bool scan_fraction(NumberScan& d);
    bool scan_exponent(NumberScan& d);
    bool parse_float(const NumberScan& d, bool positive, std::size_t start, JsonNumber& out);
    bool skip_impl(bool strict);
    bool skip_scalar(int c, bool strict);
    bool skip_string(bool strict);
    bool skip_key(bool strict);

    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    int depth_ = kMaxDepth;
    bool failed_ = false;
    std::optional<Error> error_;
    std::string scratch_;
    std::vector<std::uint64_t> skip_stack_;
};

// ---- compact writer pieces ---------------------------------------------

// s as a JSON string: quotes, \" \\ \b \t \n \f \r, \u00xx for the other
// bytes below 0x20; every other byte unchanged.
void json_write_string(std::string& out, std::string_view s);
void json_write_u64(std::string& out, std::uint64_t v);

}  // namespace quorvane
