// The strict JSON pull reader and the compact writer pieces.
#include "json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "debug_string.hpp"

namespace quorvane {

namespace {

// Used by the number scanners and the fast integer path, so only the ten ASCII digits count; no
// locale is consulted.
bool is_digit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any byte that is not a hex digit, upper or lower case. decode_hex_escape treats
// -1 as a failed digit and keeps reading the rest.
int hex_value(std::uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four codes for input that ends too early. fail and fail_next use them to report
// ErrorKind::UnexpectedEof; every other code is reported as InvalidData.
bool is_eof_code(JsonErrorCode code) noexcept {
    return code == JsonErrorCode::EofWhileParsingList ||
           code == JsonErrorCode::EofWhileParsingObject ||
           code == JsonErrorCode::EofWhileParsingString ||
           code == JsonErrorCode::EofWhileParsingValue;
}

// 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room
// here.
void append_decimal(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Encodes one code point as 1 to 4 UTF-8 bytes. For example, 0xE9 becomes 0xC3 0xA9. Callers pass
// only BMP values outside the surrogate range, or a combined pair from 0x10000 to 0x10FFFF. A lone
// surrogate never reaches it.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Eight bytes at once: does any byte need the slow path of a string scan
// (quote, backslash, control byte) or is any byte non-ASCII?
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    // memcpy reads eight bytes from any alignment. On a little-endian machine, the byte at p lands
    // in the low bits. The countr_zero in parse_str relies on that to find the earliest stop byte.
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
// A 1 in every byte lane. Multiplying by it spreads a byte value across all eight lanes, as in
// kOnes * '"'.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
// Nonzero if and only if some byte of w is 0. A borrow can flag extra lanes, but only above a real
// zero byte, so the lowest flagged lane is always exact.
inline std::uint64_t has_zero_byte(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHighs; }
// XOR with the repeated quote or backslash turns a matching byte into zero, so has_zero_byte can
// find it. The three masks are ORed, and as in has_zero_byte the lowest flagged lane marks the
// first stop byte. For example, 0x1F minus 0x20 borrows into 0xFF and is flagged. 0xA0 minus 0x20
// is 0x80, but ~0xA0 clears that bit, so it is not flagged.
inline std::uint64_t string_stop_mask(std::uint64_t w) noexcept {
    std::uint64_t quote = has_zero_byte(w ^ (kOnes * '"'));
    std::uint64_t bslash = has_zero_byte(w ^ (kOnes * '\\'));
    // Bytes below 0x20: subtracting 0x20 borrows into the high bit, unless
    // the byte itself had the high bit set.
    std::uint64_t ctrl = (w - kOnes * 0x20) & ~w & kHighs;
    return quote | bslash | ctrl;
}

// Builds the "found" half of an invalid-type or invalid-value message. For a Negative number, 0 -
// uint64(i) gives the magnitude even for the lowest int64, so -9223372036854775808 prints its
// digits without overflow.
std::string found_number(const JsonNumber& n) {
    std::string s;
    switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
        s = "integer `";
        append_decimal(s, n.u);
        s += '`';
        break;
    case JsonNumber::Kind::Negative: {
        s = "integer `-";
        append_decimal(s, 0 - static_cast<std::uint64_t>(n.i));
        s += '`';
        break;
    }
    case JsonNumber::Kind::Float:
        s = "floating point `";
        s += json_format_float(n.f);
        s += '`';
        break;
    }
    return s;
}

}  // namespace

// Maps each code to the fixed text that tests and callers match. A value outside the enumeration
// gives an empty view.
std::string_view json_error_text(JsonErrorCode code) noexcept {
    switch (code) {
    case JsonErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case JsonErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case JsonErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case JsonErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case JsonErrorCode::ExpectedColon: return "expected `:`";
    case JsonErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case JsonErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case JsonErrorCode::ExpectedSomeIdent: return "expected ident";
    case JsonErrorCode::ExpectedSomeValue: return "expected value";
    case JsonErrorCode::InvalidEscape: return "invalid escape";
    case JsonErrorCode::InvalidNumber: return "invalid number";
    case JsonErrorCode::NumberOutOfRange: return "number out of range";
    case JsonErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case JsonErrorCode::ControlCharacterWhileParsingString:
        return "control character (\\u0000-\\u001F) found while parsing a string";
    case JsonErrorCode::KeyMustBeAString: return "key must be a string";
    case JsonErrorCode::LoneLeadingSurrogateInHexEscape:
        return "lone leading surrogate in hex escape";
    case JsonErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case JsonErrorCode::TrailingComma: return "trailing comma";
    case JsonErrorCode::TrailingCharacters: return "trailing characters";
    case JsonErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "";
}

// Names what the caller wanted, for the "expected ..." tail of type and value errors. A value
// outside the enumeration gives an empty view.
std::string_view json_expected_text(JsonExpected e) noexcept {
    switch (e) {
    case JsonExpected::StructPatchHeader: return "struct PatchHeader";
    case JsonExpected::StructTensorPatch: return "struct TensorPatch";
    case JsonExpected::Map: return "a map";
    case JsonExpected::U8: return "u8";
    case JsonExpected::U64: return "u64";
    case JsonExpected::Usize: return "usize";
    case JsonExpected::Sequence: return "a sequence";
    case JsonExpected::Boolean: return "a boolean";
    case JsonExpected::String: return "a string";
    case JsonExpected::Unit: return "unit";
    case JsonExpected::VariantIdentifier: return "variant identifier";
    }
    return "";
}

// Formats a double for error messages. It takes the shortest round-trip digits from to_chars, then
// lays them out by decimal exponent. 123 gives "123.0", 12.5 gives "12.5", 0.001 gives "0.001",
// 1.5e20 gives "1.5e20" and 1e-6 gives "1e-6". The exponent form has no '+' and no leading zeros.
std::string json_format_float(double v) {
    // Zero is handled first so that -0.0 keeps its sign. NaN and the infinities are handled before
    // to_chars sees them.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

    // Shortest round-trip digits d.ddd and the exponent, then our layout.
    char buf[64];
    // Scientific form with no precision yields the shortest digits that round-trip, such as
    // "1.25e+01".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    // The sign is moved to the output first, so digits holds only decimal digits.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t epos = sci.find('e');
    std::string digits;
    // Drops the point from the mantissa. "1.25" becomes "125", and its place is rebuilt below from
    // kk.
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view es = sci.substr(epos + 1);
    bool neg = false;
    // The exponent's sign is stripped by hand, because from_chars for integers does not accept a
    // leading '+'.
    if (!es.empty() && (es.front() == '+' || es.front() == '-')) {
        neg = es.front() == '-';
        es.remove_prefix(1);
    }
    std::from_chars(es.data(), es.data() + es.size(), exp10);
    if (neg) exp10 = -exp10;

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    const int k = kk - length;  // exponent of the last digit
    // Every digit lies left of the point and the value is below 10^16, so trailing zeros are
    // padded. For 1e15, kk is 16 and k is 15, giving "1000000000000000.0".
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
        out.append(eb, er.ptr);
    }
    return out;
}

// Offsets past the text are clamped to its end. The line count rises once per '\n' before offset.
// The column is the count of bytes since the last newline, so a multi-byte UTF-8 character counts
// as several.
JsonPosition json_position_of(std::span<const std::uint8_t> text, std::size_t offset) noexcept {
    JsonPosition pos;
    offset = std::min(offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++pos.line;
            line_start = i + 1;
        }
    }
    pos.column = offset - line_start;
    return pos;
}

// ---- errors -------------------------------------------------------------

// A position is where the reader stands when it fails, past any whitespace
// it skipped to look at the next byte, not the end of the last token. This
// is deliberate: callers and tests match these texts exactly, position
// included.
bool JsonReader::fail_at(std::size_t offset, ErrorKind kind, std::string message) {
    // Only the first failure is recorded. A caller that fails again after a nested call has
    // already failed returns false without moving the reported position.
    if (failed_) return false;
    failed_ = true;
    error_.emplace(kind, std::move(message), json_position_of({p_, n_}, offset));
    return false;
}

// Blames the reader's current offset, which is just past a byte already consumed.
bool JsonReader::fail(JsonErrorCode code) {
    return fail_at(i_, is_eof_code(code) ? ErrorKind::UnexpectedEof : ErrorKind::InvalidData,
                   std::string(json_error_text(code)));
}

// For failures found by peeking, where the offending byte is still at i_, the position is one past
// it. It is clamped to the end so that it never points beyond the text.
bool JsonReader::fail_next(JsonErrorCode code) {
    return fail_at(std::min(n_, i_ + 1),
                   is_eof_code(code) ? ErrorKind::UnexpectedEof : ErrorKind::InvalidData,
                   std::string(json_error_text(code)));
}

bool JsonReader::fail_message(std::string message) {
    return fail_at(i_, ErrorKind::InvalidData, std::move(message));
}

// Must follow a false return. Asking when nothing failed is reported as a broken invariant rather
// than giving an empty error.
Error JsonReader::take_error() {
    if (!error_) broken_invariant("a JSON error was taken where none was found");
    return std::move(*error_);
}

// Reads the value that is actually present so the message can name it, for example "invalid type:
// boolean `true`, expected a string". If that value is itself malformed, its grammar error is
// recorded instead. A list or object is only named, not consumed, so the position stays at its
// bracket.
bool JsonReader::fail_invalid_type(JsonExpected exp) {
    int c = i_ < n_ ? p_[i_] : -1;
    std::string found;
    switch (c) {
    case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        found = "null";
        break;
    case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        found = "boolean `true`";
        break;
    case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        found = "boolean `false`";
        break;
    case '-': {
        std::size_t start = i_++;
        JsonNumber n;
        if (!parse_integer(false, n, start)) return false;
        found = found_number(n);
        break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        JsonNumber n;
        if (!parse_integer(true, n, i_)) return false;
        found = found_number(n);
        break;
    }
    case '"': {
        ++i_;
        std::string_view s;
        if (!parse_str(s)) return false;
        found = "string ";
        append_debug_string(found, s);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        return fail_next(JsonErrorCode::ExpectedSomeValue);
    }
    std::string msg = "invalid type: ";
    msg += found;
    msg += ", expected ";
    msg += json_expected_text(exp);
    return fail_message(std::move(msg));
}

// Only numbers reach here: the type was acceptable but the value was not, such as a negative or
// too-large integer for u64.
bool JsonReader::fail_invalid_value(const JsonNumber& n, JsonExpected exp) {
    std::string msg = "invalid value: ";
    msg += found_number(n);
    msg += ", expected ";
    msg += json_expected_text(exp);
    return fail_message(std::move(msg));
}

// ---- scalars ------------------------------------------------------------

bool JsonReader::parse_ident(const char* rest) {
    // The caller has already consumed the first letter. "nul" at the end of input is an EOF error.
    // "nulx" fails with ExpectedSomeIdent, positioned past the mismatched byte.
    for (; *rest != '\0'; ++rest) {
        if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingValue);
        if (p_[i_++] != static_cast<std::uint8_t>(*rest)) return fail(JsonErrorCode::ExpectedSomeIdent);
    }
    return true;
}

// What parse_integer has read of a number so far.
struct JsonReader::NumberScan {
    std::uint64_t sig = 0;    // the integer digits, while they fit 64 bits
    bool is_float = false;    // a fraction, an exponent, or beyond 64 bits
    bool nonzero = false;     // some digit before the exponent is not 0
    long long magnitude = 0;  // decimal position of the first non-zero digit
    bool vanished = false;    // an exponent so far below zero that the value is 0
};

// The number whose first digit is at i_ (a '-' before it already read);
// start is where the number's text begins.
bool JsonReader::parse_integer(bool positive, JsonNumber& out, std::size_t start) {
    // The three scans run in order, and each one returns true without consuming anything when its
    // part is absent. A plain "42" therefore stays an integer. Only a fraction, an exponent or
    // more than 64 bits of digits sends it through parse_float.
    NumberScan d;
    if (!scan_integer_digits(d) || !scan_fraction(d) || !scan_exponent(d)) return false;
    // An exponent too large to hold was either rejected by scan_exponent or makes the value zero.
    // Zero keeps the number's sign.
    if (d.vanished) {
        out.kind = JsonNumber::Kind::Float;
        out.f = positive ? 0.0 : -0.0;
        return true;
    }
    if (!d.is_float) {
        if (positive) {
            out.kind = JsonNumber::Kind::Unsigned;
            out.u = d.sig;
            return true;
        }
        // Magnitudes from 1 to 2^63 fit a negative int64. Wrapping 0 - sig and casting gives -sig,
        // and 2^63 becomes the lowest int64.
        if (d.sig != 0 && d.sig <= (std::uint64_t{1} << 63)) {
            out.kind = JsonNumber::Kind::Negative;
            out.i = static_cast<std::int64_t>(0 - d.sig);
            return true;
        }
        // -0 and integers below the 64-bit range are floats.
        out.kind = JsonNumber::Kind::Float;
        // For "-0", sig is 0 and this yields -0.0. A magnitude above 2^63 is rounded to the
        // nearest double.
        out.f = -static_cast<double>(d.sig);
        return true;
    }
    return parse_float(d, positive, start, out);
}

// The digits before any fraction: no leading zero, and past 64 bits the
// number is read as a float.
bool JsonReader::scan_integer_digits(NumberScan& d) {
    // The digits after the optional '-'. An empty input here is an EOF error, and a non-digit such
    // as "-x" is InvalidNumber.
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingValue);
    std::uint8_t c = p_[i_++];
    if (c == '0') {
        // "01" is refused. i_ already stands on the second digit, so the position falls just past
        // it.
        if (i_ < n_ && is_digit(p_[i_])) return fail_next(JsonErrorCode::InvalidNumber);
        return true;
    }
    if (c < '1' || c > '9') return fail(JsonErrorCode::InvalidNumber);
    d.nonzero = true;
    d.sig = c - '0';
    d.magnitude = 1;
    while (i_ < n_ && is_digit(p_[i_])) {
        unsigned digit = p_[i_] - '0';
        if (!d.is_float) {
            // Checks for overflow before multiplying. With sig at 1844674407370955161, a digit 5
            // still fits and gives 2^64-1, while a digit 6 exceeds (max-6)/10 and switches to
            // float.
            if (d.sig > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                d.is_float = true;  // beyond 64 bits: read as a float
            else
                d.sig = d.sig * 10 + digit;
        }
        // magnitude counts every integer digit, including those after overflow, so it stays the
        // number of places before the point.
        ++d.magnitude;
        ++i_;
    }
    return true;
}

// A '.' and at least one digit, if the number goes on with a '.'.
bool JsonReader::scan_fraction(NumberScan& d) {
    // Only runs when a '.' follows the integer part. magnitude is one more than the power of ten
    // of the first non-zero digit.
    if (i_ >= n_ || p_[i_] != '.') return true;
    ++i_;
    std::size_t first = i_;
    while (i_ < n_ && is_digit(p_[i_])) {
        // While the integer part was zero, each leading zero of the fraction lowers magnitude. For
        // "0.005", it goes from 0 to -2, matching 5e-3.
        if (!d.nonzero) {
            if (p_[i_] != '0')
                d.nonzero = true;
            else
                --d.magnitude;
        }
        ++i_;
    }
    // A point with no digit after it, as in "1.", is InvalidNumber if more input follows. At the
    // end of input it is an EOF error.
    if (i_ == first) {
        return fail_next(i_ < n_ ? JsonErrorCode::InvalidNumber
                                 : JsonErrorCode::EofWhileParsingValue);
    }
    d.is_float = true;
    return true;
}

// An 'e' or 'E', a sign, and at least one digit, if the number goes on with
// an exponent.
bool JsonReader::scan_exponent(NumberScan& d) {
    // Only runs when an 'e' or 'E' follows. A missing digit after the optional sign is an EOF
    // error at the end of input, and InvalidNumber otherwise.
    if (i_ >= n_ || (p_[i_] != 'e' && p_[i_] != 'E')) return true;
    ++i_;
    bool positive_exp = true;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) {
        positive_exp = p_[i_] == '+';
        ++i_;
    }
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingValue);
    std::uint8_t c = p_[i_++];
    if (!is_digit(c)) return fail(JsonErrorCode::InvalidNumber);
    std::int64_t exp = c - '0';
    while (i_ < n_ && is_digit(p_[i_])) {
        unsigned digit = p_[i_++] - '0';
        constexpr std::int64_t kExpMax = std::numeric_limits<std::int32_t>::max();
        // The exponent is capped at INT32_MAX. A larger one fails only for a non-zero value raised
        // upward. Otherwise its remaining digits are skipped and the value is treated as zero.
        if (exp > (kExpMax - static_cast<std::int64_t>(digit)) / 10) {
            // An exponent beyond 32 bits: out of range upwards, zero
            // downwards (or when every digit is zero).
            if (d.nonzero && positive_exp) return fail(JsonErrorCode::NumberOutOfRange);
            while (i_ < n_ && is_digit(p_[i_])) ++i_;
            d.vanished = true;
            return true;
        }
        exp = exp * 10 + digit;
    }
    // magnitude moves by the exponent. "12e3" has magnitude 2 + 3 = 5, the digit count of 12000,
    // which parse_float uses to tell overflow from underflow.
    d.magnitude += positive_exp ? exp : -exp;
    d.is_float = true;
    return true;
}

// The number's text from start converted to the nearest double; out of
// range upwards is an error, downwards it is zero.
bool JsonReader::parse_float(const NumberScan& d, bool positive, std::size_t start,
                             JsonNumber& out) {
    // Converts the whole text from start, including any '-'. The scans have already checked it
    // against the JSON grammar.
    double v = 0.0;
    const char* b = reinterpret_cast<const char*>(p_ + start);
    const char* e = reinterpret_cast<const char*>(p_ + i_);
    auto r = std::from_chars(b, e, v);
    // from_chars leaves v untouched on a range error, so the zero is set here. A positive
    // magnitude means the value was too large, as in 1e400. A value like 1e-400 becomes a signed
    // zero.
    if (r.ec == std::errc::result_out_of_range) {
        if (d.nonzero && d.magnitude > 0) return fail(JsonErrorCode::NumberOutOfRange);
        v = positive ? 0.0 : -0.0;
    } else if (std::isinf(v)) {
        return fail(JsonErrorCode::NumberOutOfRange);
    }
    out.kind = JsonNumber::Kind::Float;
    out.f = v;
    return true;
}

// Reads an integer no larger than max. A negative value or one above max fails as an invalid
// value. A float, including "-0", fails as an invalid type. A non-number fails through
// fail_invalid_type.
bool JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, JsonExpected exp) {
    int c = peek_ws();
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingValue);
    JsonNumber n;
    if (c == '-') {
        std::size_t start = i_++;
        if (!parse_integer(false, n, start)) return false;
    } else if (c >= '0' && c <= '9') {
        // Common case first: a plain integer ending at a delimiter.
        std::size_t j = i_;
        std::uint64_t v = 0;
        while (j < n_ && j - i_ < 19 && is_digit(p_[j])) v = v * 10 + (p_[j++] - '0');
        // The fast path is taken only when a delimiter byte follows, the number has no fraction or
        // exponent, and there is no leading zero other than a lone "0". A number that ends the
        // input goes the slow way.
        if (j < n_ && !is_digit(p_[j]) && p_[j] != '.' && p_[j] != 'e' && p_[j] != 'E' &&
            (c != '0' || j == i_ + 1)) {
            i_ = j;
            // i_ already stands past the number, so the invalid-value message is positioned after
            // it, as parse_integer would leave it.
            if (v > max) {
                n.u = v;
                return fail_invalid_value(n, exp);
            }
            out = v;
            return true;
        }
        if (!parse_integer(true, n, i_)) return false;
    } else {
        return fail_invalid_type(exp);
    }
    switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
        if (n.u > max) return fail_invalid_value(n, exp);
        out = n.u;
        return true;
    case JsonNumber::Kind::Negative:
        return fail_invalid_value(n, exp);
    case JsonNumber::Kind::Float:
        break;
    }
    // Only a Float kind gets here, so the message reads like "invalid type: floating point `1.5`,
    // expected u64".
    std::string msg = "invalid type: ";
    msg += found_number(n);
    msg += ", expected ";
    msg += json_expected_text(exp);
    return fail_message(std::move(msg));
}

// Anything other than 't' or 'f' is named by fail_invalid_type. "tru" at the end is an EOF error.
bool JsonReader::read_bool(bool& out, JsonExpected exp) {
    int c = peek_ws();
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingValue);
    if (c == 't') {
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
    }
    if (c == 'f') {
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
    }
    return fail_invalid_type(exp);
}

// Consumes a literal null. Any other value is reported as an invalid type.
bool JsonReader::read_null(JsonExpected exp) {
    int c = peek_ws();
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingValue);
    if (c == 'n') {
        ++i_;
        return parse_ident("ull");
    }
    return fail_invalid_type(exp);
}

// The view may point into the input or into scratch_. The next string that contains an escape
// clears and overwrites scratch_, so the view must be used first.
bool JsonReader::read_str(std::string_view& out, JsonExpected exp) {
    int c = peek_ws();
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingValue);
    if (c != '"') return fail_invalid_type(exp);
    ++i_;
    return parse_str(out);
}

// Copies the view at once, so the result outlives scratch_ reuse.
bool JsonReader::read_string(std::string& out, JsonExpected exp) {
    std::string_view s;
    if (!read_str(s, exp)) return false;
    out.assign(s.data(), s.size());
    return true;
}

// A literal null clears out. A leading 'n' that is not "null" is an ident error rather than an
// invalid type. Empty input falls through to read_str's EOF error.
bool JsonReader::read_nullable_string(std::optional<std::string>& out, JsonExpected exp) {
    int c = peek_ws();
    if (c == 'n') {
        ++i_;
        if (!parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    std::string_view s;
    if (!read_str(s, exp)) return false;
    out.emplace(s.data(), s.size());
    return true;
}

// ---- strings ------------------------------------------------------------

// After the opening quote: the string's text with escapes resolved,
// checked for control bytes, surrogate pairing and UTF-8.
bool JsonReader::parse_str(std::string_view& out) {
    // start marks the run of raw bytes not yet taken. copied is set once scratch_ holds the
    // decoded text. high records any byte of 0x80 or above, so UTF-8 is checked only when it can
    // be wrong.
    std::size_t start = i_;
    bool copied = false;
    bool high = false;
    for (;;) {
        // Whole words go first. A word with no stop byte only adds its high bits to high.
        while (i_ + 8 <= n_) {
            std::uint64_t w = load64(p_ + i_);
            std::uint64_t stop = string_stop_mask(w);
            if (stop != 0) {
                // The index of the first stop byte in the word, taken from the lowest flagged lane
                // on a little-endian load.
                std::size_t k = static_cast<std::size_t>(std::countr_zero(stop)) / 8;
                // High bits of bytes before the stop byte only.
                std::uint64_t below = k == 0 ? 0 : (~std::uint64_t{0} >> (64 - 8 * k));
                high |= (w & kHighs & below) != 0;
                i_ += k;
                goto stop_byte;
            }
            high |= (w & kHighs) != 0;
            i_ += 8;
        }
        // The last bytes, fewer than eight, are scanned one at a time with the same stop rule.
        while (i_ < n_) {
            std::uint8_t c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            high |= c >= 0x80;
            ++i_;
        }
    stop_byte:
        if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
        std::uint8_t c = p_[i_];
        if (c == '"') {
            std::string_view s;
            // A string without escapes is returned as a view into the input with no copy.
            if (!copied) {
                s = std::string_view(reinterpret_cast<const char*>(p_ + start), i_ - start);
            } else {
                scratch_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
                s = scratch_;
            }
            ++i_;
            // Validated after the closing quote is consumed, so a bad-UTF-8 error is positioned
            // past the string.
            if (high && !utf8_valid(s)) return fail(JsonErrorCode::InvalidUnicodeCodePoint);
            out = s;
            return true;
        }
        if (c == '\\') {
            if (!copied) {
                // scratch_ is cleared only at the string's first escape. Later escapes in the same
                // string append to it.
                scratch_.clear();
                copied = true;
            }
            scratch_.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
            ++i_;
            if (!parse_escape()) return false;
            start = i_;
            continue;
        }
        // The control byte is consumed before failing, so the position falls just past it.
        ++i_;
        return fail(JsonErrorCode::ControlCharacterWhileParsingString);
    }
}

// The backslash has been consumed. Each simple escape appends its one byte, and 'u' hands off to
// parse_unicode_escape.
bool JsonReader::parse_escape() {
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
    std::uint8_t c = p_[i_++];
    switch (c) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': return parse_unicode_escape();
    default: return fail(JsonErrorCode::InvalidEscape);
    }
}

bool JsonReader::decode_hex_escape(std::uint16_t& out) {
    if (n_ - i_ < 4) {
        i_ = n_;
        return fail(JsonErrorCode::EofWhileParsingString);
    }
    // All four digits are taken before any is judged.
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(p_[i_ + k]);
        if (h < 0) ok = false;
        v = v * 16 + (h < 0 ? 0 : h);
    }
    i_ += 4;
    if (!ok) return fail(JsonErrorCode::InvalidEscape);
    out = static_cast<std::uint16_t>(v);
    return true;
}

bool JsonReader::parse_unicode_escape() {
    std::uint16_t n1 = 0;
    if (!decode_hex_escape(n1)) return false;
    // A trailing surrogate with no leading one is refused here, under the code this reader uses
    // for surrogate errors.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(JsonErrorCode::LoneLeadingSurrogateInHexEscape);
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        append_utf8(scratch_, n1);
        return true;
    }
    // A leading surrogate: "\u" and a trailing one must follow directly.
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
    if (p_[i_++] != '\\') return fail(JsonErrorCode::UnexpectedEndOfHexEscape);
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
    if (p_[i_++] != 'u') return fail(JsonErrorCode::UnexpectedEndOfHexEscape);
    std::uint16_t n2 = 0;
    if (!decode_hex_escape(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(JsonErrorCode::LoneLeadingSurrogateInHexEscape);
    // Joins the pair. D83D and DE00 give (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
    std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) |
                        static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
    append_utf8(scratch_, cp);
    return true;
}

// A string inside a skipped value: escapes must be well-formed, nothing
// more is checked (neither UTF-8 nor surrogate pairing).
bool JsonReader::ignore_str() {
    // Uses the same word-at-a-time stop scan as parse_str but keeps no text. Only the string
    // grammar is enforced.
    for (;;) {
        while (i_ + 8 <= n_ && string_stop_mask(load64(p_ + i_)) == 0) i_ += 8;
        while (i_ < n_) {
            std::uint8_t c = p_[i_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
        std::uint8_t c = p_[i_];
        if (c == '"') {
            ++i_;
            return true;
        }
        if (c == '\\') {
            ++i_;
            if (!ignore_escape()) return false;
            continue;
        }
        // A skipped string stops in front of the control byte, so the byte
        // before it is blamed (a typed read takes the byte first).
        return fail(JsonErrorCode::ControlCharacterWhileParsingString);
    }
}

bool JsonReader::ignore_escape() {
    if (i_ >= n_) return fail(JsonErrorCode::EofWhileParsingString);
    std::uint8_t c = p_[i_++];
    switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
    case 'u': {
        std::uint16_t ignored = 0;
        return decode_hex_escape(ignored);
    }
    default:
        return fail(JsonErrorCode::InvalidEscape);
    }
}

// A number inside a skipped value, at its first digit (any '-' read): the
// grammar is checked, the value is not computed.
bool JsonReader::ignore_number() {
    // Follows the same grammar as the scans, with no value and no range limit, so huge exponents
    // pass. An input that ends after '-' or 'e' reports InvalidNumber here, while the typed scan
    // reports EOF.
    if (i_ >= n_) return fail(JsonErrorCode::InvalidNumber);
    std::uint8_t c = p_[i_++];
    if (c == '0') {
        if (i_ < n_ && is_digit(p_[i_])) return fail_next(JsonErrorCode::InvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
    } else {
        return fail(JsonErrorCode::InvalidNumber);
    }
    if (i_ < n_ && p_[i_] == '.') {
        ++i_;
        std::size_t first = i_;
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
        if (i_ == first) return fail_next(JsonErrorCode::InvalidNumber);
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
        ++i_;
        if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
        if (i_ >= n_) return fail(JsonErrorCode::InvalidNumber);
        if (!is_digit(p_[i_++])) return fail(JsonErrorCode::InvalidNumber);
        while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    return true;
}

// ---- containers ---------------------------------------------------------

int JsonReader::seq_next(bool& first) {
    // Returns 0 when ']' is next, without consuming it, so end_seq can close the list. Returns 1
    // with the reader at the next element's first byte. Returns -1 once an error is recorded.
    // first starts true and is cleared at the first element.
    int c = peek_ws();
    if (c == ']') return 0;
    if (c == ',' && !first) {
        ++i_;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) {
            fail_next(JsonErrorCode::ExpectedListCommaOrEnd);
            return -1;
        }
        first = false;
    } else {
        fail_next(JsonErrorCode::EofWhileParsingList);
        return -1;
    }
    // A comma directly before ']' is a trailing comma, positioned one past the ']'.
    if (c == ']') {
        fail_next(JsonErrorCode::TrailingComma);
        return -1;
    }
    if (c < 0) {
        fail_next(JsonErrorCode::EofWhileParsingValue);
        return -1;
    }
    return 1;
}

// Closes a list and calls leave() only once the ']' is consumed. If more elements follow when the
// caller expected none, a comma is reported as TrailingCharacters, or as TrailingComma when ']'
// comes right after it.
bool JsonReader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        ++i_;
        leave();
        return true;
    }
    if (c == ',') {
        ++i_;
        if (peek_ws() == ']') return fail_next(JsonErrorCode::TrailingComma);
        return fail_next(JsonErrorCode::TrailingCharacters);
    }
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingList);
    return fail_next(JsonErrorCode::TrailingCharacters);
}

// Works like seq_next for objects, and also reads the key after the opening quote. The key view
// may live in scratch_, so it must be used before the member's value is read as a string.
int JsonReader::map_next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') return 0;
    if (c == ',' && !first) {
        ++i_;
        c = peek_ws();
    } else if (c >= 0) {
        if (!first) {
            fail_next(JsonErrorCode::ExpectedObjectCommaOrEnd);
            return -1;
        }
        first = false;
    } else {
        fail_next(JsonErrorCode::EofWhileParsingObject);
        return -1;
    }
    if (c == '"') {
        ++i_;
        return parse_str(key) ? 1 : -1;
    }
    if (c == '}') {
        fail_next(JsonErrorCode::TrailingComma);
    } else if (c >= 0) {
        fail_next(JsonErrorCode::KeyMustBeAString);
    } else {
        fail_next(JsonErrorCode::EofWhileParsingValue);
    }
    return -1;
}

// Expects ':' after a key. The end of input is reported as EOF inside an object.
bool JsonReader::map_colon() {
    int c = peek_ws();
    if (c == ':') {
        ++i_;
        return true;
    }
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingObject);
    return fail_next(JsonErrorCode::ExpectedColon);
}

// Unlike end_seq, a comma after the last expected member is reported as a trailing comma without
// looking further.
bool JsonReader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        ++i_;
        leave();
        return true;
    }
    if (c == ',') return fail_next(JsonErrorCode::TrailingComma);
    if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingObject);
    return fail_next(JsonErrorCode::TrailingCharacters);
}

// Only whitespace may follow the top-level value.
bool JsonReader::finish() {
    if (peek_ws() >= 0) return fail_next(JsonErrorCode::TrailingCharacters);
    return true;
}

// ---- skipping -----------------------------------------------------------

bool JsonReader::skip_value() { return skip_impl(false); }
// The strict skip checks scalars exactly as the typed reads do, covering UTF-8, surrogate pairs
// and number range. It also counts depth through enter() and leave(). The loose skip checks
// grammar only and has no depth check.
bool JsonReader::skip_value_strict() { return skip_impl(true); }

// A scalar value starting at c, read as a typed read would when strict and
// only for its grammar otherwise.
bool JsonReader::skip_scalar(int c, bool strict) {
    // c is the peeked first byte. Letters and quotes are consumed before the rest is read.
    switch (c) {
    case 'n':
        ++i_;
        return parse_ident("ull");
    case 't':
        ++i_;
        return parse_ident("rue");
    case 'f':
        ++i_;
        return parse_ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
        // start includes any '-', so parse_float converts the sign with the number's text.
        std::size_t start = i_;
        bool positive = c != '-';
        if (!positive) ++i_;
        if (strict) {
            JsonNumber n;
            return parse_integer(positive, n, start);
        }
        return ignore_number();
    }
    case '"':
        ++i_;
        return skip_string(strict);
    default:
        // Any other byte, including ']' or '}' where a value is due, is ExpectedSomeValue.
        return fail_next(JsonErrorCode::ExpectedSomeValue);
    }
}

// A string after its opening quote.
bool JsonReader::skip_string(bool strict) {
    // A strict skip decodes into scratch_, so an earlier string view that points there is
    // overwritten.
    if (strict) {
        std::string_view s;
        return parse_str(s);
    }
    return ignore_str();
}

// Before an object member's value: its key and the colon.
bool JsonReader::skip_key(bool strict) {
    // The end of input is reported as EOF in an object, any other byte as KeyMustBeAString, and a
    // missing colon as ExpectedColon.
    int c = peek_ws();
    if (c != '"') {
        return fail_next(c < 0 ? JsonErrorCode::EofWhileParsingObject
                               : JsonErrorCode::KeyMustBeAString);
    }
    ++i_;
    if (!skip_string(strict)) return false;
    c = peek_ws();
    if (c != ':') {
        return fail_next(c < 0 ? JsonErrorCode::EofWhileParsingObject
                               : JsonErrorCode::ExpectedColon);
    }
    ++i_;
    return true;
}

// One loop over the whole value; the open containers are kept as a stack
// of bits (1 = object), so any depth costs one bit per level and no stack.
//
//   loop:
//     read a scalar, or open a container (push it, no comma expected yet)
//     loop:                      -- after a value, or right after an opening
//       ','  when a comma is expected: on to the next element or member
//       the frame's closing byte: pop; done when the stack is empty
//       anything else: an error after a value, else the next element
//     inside an object: read the key and the colon
bool JsonReader::skip_impl(bool strict) {
    // skip_stack_ survives across calls and grows by one word per 64 levels. push overwrites each
    // bit it uses, so bits left from an earlier, deeper skip are never read.
    std::size_t top = 0;  // open containers
    auto push = [&](bool is_object) {
        std::size_t word = top / 64;
        if (word >= skip_stack_.size()) skip_stack_.push_back(0);
        std::uint64_t bit = std::uint64_t{1} << (top % 64);
        if (is_object)
            skip_stack_[word] |= bit;
        else
            skip_stack_[word] &= ~bit;
        ++top;
    };
    // Only called while at least one container is open.
    auto top_is_object = [&]() {
        std::size_t k = top - 1;
        return ((skip_stack_[k / 64] >> (k % 64)) & 1) != 0;
    };

    for (;;) {
        int c = peek_ws();
        if (c < 0) return fail_next(JsonErrorCode::EofWhileParsingValue);
        const bool opened = c == '[' || c == '{';
        if (opened) {
            if (strict) {
                // A strict skip enters each container so depth is counted like a typed read. That
                // enter() call can fail.
                if (!enter()) return false;
            } else {
                ++i_;
            }
            push(c == '{');
        } else {
            if (!skip_scalar(c, strict)) return false;
            // A scalar at the top level is the whole value.
            if (top == 0) return true;
        }

        // Right after an opening bracket, no comma is accepted. "[," falls through, and the comma
        // then fails as ExpectedSomeValue.
        bool accept_comma = !opened;
        bool is_object = top_is_object();
        for (;;) {
            c = peek_ws();
            if (c == ',' && accept_comma) {
                ++i_;
                break;
            }
            // Only the open frame's own closer matches. In "[}", the '}' falls through and fails
            // as ExpectedSomeValue.
            if (c == (is_object ? '}' : ']')) {
                ++i_;
                if (strict) leave();
                if (--top == 0) return true;
                // After a pop, the enclosing frame's kind decides the next closer. A comma is then
                // allowed, since a whole value has just ended.
                is_object = top_is_object();
                accept_comma = true;
                continue;
            }
            if (c < 0) {
                return fail_next(is_object ? JsonErrorCode::EofWhileParsingObject
                                           : JsonErrorCode::EofWhileParsingList);
            }
            // A value followed by anything other than a comma or the closer is an error.
            if (accept_comma) {
                return fail_next(is_object ? JsonErrorCode::ExpectedObjectCommaOrEnd
                                           : JsonErrorCode::ExpectedListCommaOrEnd);
            }
            // Reaching here means an element is due. In "[1,]", the ']' therefore fails as
            // ExpectedSomeValue rather than TrailingComma as in seq_next.
            break;
        }
        // Inside an object, the next member's key and colon come before its value.
        if (is_object && !skip_key(strict)) return false;
    }
}

// ---- writer -------------------------------------------------------------

void json_write_string(std::string& out, std::string_view s) {
    // Only the quote, the backslash and bytes below 0x20 are escaped. Bytes of 0x80 and above are
    // copied unchanged, and their UTF-8 is not checked.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t k = 0; k < s.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(s[k]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the unescaped run before this byte in one append, then starts the next run after
        // it.
        out.append(s, run, k - run);
        run = k + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // Copies the run after the last escaped byte, which is the whole string if nothing needed
    // escaping.
    out.append(s, run, std::string_view::npos);
    out += '"';
}

void json_write_u64(std::string& out, std::uint64_t v) { append_decimal(out, v); }

}  // namespace quorvane
