// The JSON pull reader (messages, positions, numbers, strings, skipping,
// nesting), the writer pieces, float formatting and the debug string form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "debug_string.hpp"
#include "json.hpp"

namespace quorvane {
namespace {

// Views the characters of s as bytes without copying, so the span points into s's storage and s
// must outlive any reader built over it.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Runs one reader step over text and gives "ok" or the error message.
template <class Step>
std::string run(std::string_view text, Step step) {
    // The reader works over the span from bytes(text), so text has to stay alive until the step
    // and the error text are done.
    JsonReader r(bytes(text));
    if (step(r)) return "ok";
    // A step that returns false must also have recorded an error; this check catches a step that
    // fails without one.
    EXPECT_TRUE(r.failed());
    // The error text is the message followed by " at line L column C", which is the form every
    // expected string below uses.
    return r.take_error().text();
}

// Calling finish after the skip means anything other than whitespace after the value is reported
// as "trailing characters", as with "1 2".
std::string skip(std::string_view text) {
    return run(text, [](JsonReader& r) { return r.skip_value() && r.finish(); });
}

// The strict skip also checks UTF-8, surrogate escapes, number range and nesting depth, as the
// strict and depth tests below show.
std::string skip_strict(std::string_view text) {
    return run(text, [](JsonReader& r) { return r.skip_value_strict() && r.finish(); });
}

// expected holds either an error text or, in tests that read a value, "=" followed by the value
// read.
struct Case {
    std::string text;
    std::string expected;
};

// The expected texts show two layouts. Plain decimal is used for whole numbers up to 1e15, and
// gets ".0" appended, as in "1000.0". The exponent form has no ".0" and no "+", as in "1e16".
// Among small values, 1e-5 prints as "0.00001" and 1.25e-5 as "0.0000125", but 9.5e-6 already
// takes the exponent form.
TEST(JsonFloatText, ShortestRoundTripInBothLayouts) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {1.5, "1.5"},
        {0.001, "0.001"},
        {1000.0, "1000.0"},
        {1e20, "1e20"},
        {1e-7, "1e-7"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {9.5e-6, "9.5e-6"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {-1.5e300, "-1.5e300"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure inside the loop with the case's expected text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_format_float(c.v), c.text);
    }
}

TEST(JsonPosition, CountsLinesAndBytesUpToTheBlamedByte) {
    const struct {
        std::string text;
        std::size_t offset, line, column;
    } cases[] = {
        {"", 0, 1, 0},
        {"abc", 3, 1, 3},
        {"a\nbc", 2, 2, 0},
        {"a\nbc", 4, 2, 2},
        {"\n\n\xC3\xA9x", 5, 3, 3},  // bytes, not characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The position is computed from the whole buffer and a byte offset, not from reader state.
        JsonPosition p = json_position_of(bytes(c.text), c.offset);
        EXPECT_EQ(p.line, c.line);
        EXPECT_EQ(p.column, c.column);
    }
}

// Grammar faults as any value reader meets them, with the byte blamed.
TEST(JsonReaderSyntax, MessagesAndPositions) {
    // The column names the blamed byte counted from 1. For "[1 2]" the "2" is the fourth byte, so
    // the column is 4. At EOF the column equals the bytes on that line, so "[1" gives 2. A literal
    // cut short ("nul") is an EOF fault, while a wrong byte ("nulL") is blamed where it stands.
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"ab", "EOF while parsing a string at line 1 column 3"},
        {"\"a\\", "EOF while parsing a string at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1}", "expected `,` or `]` at line 1 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "invalid number at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "invalid number at line 1 column 2"},
        {"1e+", "invalid number at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "expected value at line 1 column 4"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n}", "trailing characters at line 2 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case goes through finish as well, so the last two rows show trailing text being
        // blamed, including after a newline.
        EXPECT_EQ(skip(c.text), c.expected);
    }
}

// Only running out of input maps to UnexpectedEof. Every other fault in these rows, trailing
// characters included, maps to InvalidData.
TEST(JsonReaderSyntax, EofMessagesAreUnexpectedEofAndTheRestInvalidData) {
    const struct {
        const char* text;
        ErrorKind kind;
    } cases[] = {
        {"", ErrorKind::UnexpectedEof},         {"[", ErrorKind::UnexpectedEof},
        {"{", ErrorKind::UnexpectedEof},        {"\"", ErrorKind::UnexpectedEof},
        {"x", ErrorKind::InvalidData},          {"1 1", ErrorKind::InvalidData},
        {"\"\\q\"", ErrorKind::InvalidData},    {"[1 1]", ErrorKind::InvalidData},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader r(bytes(c.text));
        // A failing ASSERT ends the whole test, so take_error is never reached on a reader that
        // parsed successfully.
        ASSERT_FALSE(r.skip_value() && r.finish());
        EXPECT_EQ(r.take_error().kind(), c.kind);
    }
}

// "1e999999999999" is accepted here because the lenient skip checks grammar only. The strict form
// and typed reads reject an out-of-range number.
TEST(JsonReaderSkip, AcceptsWellFormedValuesOfAnyShape) {
    const char* ok[] = {
        "null", "true", "false", "0", "-0", "12.5e-3", "1E+9", "-0.0e0", "\"\"",
        "\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\"", "[]", "{}", " [ 1 , [ ] , { } ] ",
        "{\"a\":{\"b\":[null,{\"c\":\"d\"}]}}", "1e999999999999",
        // A skipped value is checked for its grammar only.
        "\"\\udc00\"", "\"\xFF\"",
    };
    for (const char* t : ok) {
        SCOPED_TRACE(t);
        EXPECT_EQ(skip(t), "ok");
    }
}

// The lenient skip must accept ten million nested lists and ten million nested objects, and must
// report a missing close at the very last byte.
TEST(JsonReaderSkip, TenMillionLevelsNeedNoStack) {
    const std::size_t depth = 10'000'000;
    for (char open : {'[', '{'}) {
        // Each object level is `{"":`, four bytes, so every nested value sits under an empty key.
        const std::string_view level = open == '[' ? "[" : "{\"\":";
        // The buffer is sized once and the level pattern is copied in place: 10,000,000 bytes for
        // lists and 40,000,000 for objects, before the innermost value and the closers are added.
        std::string text(depth * level.size(), ' ');
        for (std::size_t k = 0; k < text.size(); k += level.size())
            std::memcpy(text.data() + k, level.data(), level.size());
        text += "0";
        text.append(depth, open == '[' ? ']' : '}');
        SCOPED_TRACE(open);
        EXPECT_EQ(skip(text), "ok");
        if (open == '[') {
            // One closing byte short: the fault is found at the very end.
            text.pop_back();
            // For lists the text is 10,000,000 "[" plus "0" plus 9,999,999 "]", which is
            // 20,000,000 bytes, so the EOF is blamed at column 20000000.
            EXPECT_EQ(skip(text), "EOF while parsing a list at line 1 column 20000000");
        }
    }
}

// Raw bytes in strings are blamed at the closing quote: "\xFF" gives column 3. A number out of
// range is blamed at its last digit: "[1e400]" gives column 6. Keys are checked too. The last row
// shows that underflow (1e-400) and a proper surrogate pair both pass.
TEST(JsonReaderSkip, StrictFormChecksWhatTypedReadsCheck) {
    const Case cases[] = {
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"{\"\xC0\x80\":1}", "invalid unicode code point at line 1 column 5"},
        {"[1e-400, 1e308, \"\\ud83d\\ude00\"]", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(skip_strict(c.text), c.expected);
    }
}

// 127 levels are read and closed without error. The 128th "[" (column 128) is refused, and the
// typed path and the strict skip give the same text.
TEST(JsonReaderDepth, TheHundredTwentyEighthLevelIsRefused) {
    for (int levels : {127, 128}) {
        std::string text(static_cast<std::size_t>(levels), '[');
        text.append(static_cast<std::size_t>(levels), ']');
        SCOPED_TRACE(levels);
        // Containers opened one by one, as the record readers open them.
        std::string got = run(text, [&](JsonReader& r) {
            for (int k = 0; k < levels; ++k) {
                // Each level must begin with "[" before enter is called. A false return from enter
                // is where the recursion-limit error comes from.
                if (r.peek_ws() != '[' || !r.enter()) return false;
            }
            for (int k = 0; k < levels; ++k) {
                // first is reset for every list. The loop requires seq_next to return 0 on each
                // empty list before end_seq closes it.
                bool first = true;
                if (r.seq_next(first) != 0 || !r.end_seq()) return false;
            }
            return r.finish();
        });
        EXPECT_EQ(got, levels == 127 ? "ok" : "recursion limit exceeded at line 1 column 128");
        EXPECT_EQ(skip_strict(text), got);
        // The lenient skip has no limit.
        EXPECT_EQ(skip(text), "ok");
    }
}

// Depth counts only containers that are still open. Each closed sibling releases its level, so 200
// of them at depth 2 stay far from the limit.
TEST(JsonReaderDepth, ClosedContainersGiveTheirLevelBack) {
    // 200 siblings at depth 2 never come near the limit.
    std::string text = "[";
    // Only the first sibling goes without a comma, giving [[],[],...,[]].
    for (int k = 0; k < 200; ++k) text += k ? ",[]" : "[]";
    text += "]";
    EXPECT_EQ(skip_strict(text), "ok");
}

// An integer within u64 is compared against max. A negative integer that fits i64 is reported as
// an integer. A number beyond those ranges, or with a fraction or exponent, is reported as a float
// in the form json_format_float gives. So 18446744073709551616 prints as 1.8446744073709552e19,
// "1e2" as 100.0 and "-0" as -0.0. Overflow to infinity is "number out of range", while underflow
// becomes 0.0.
TEST(JsonReaderNumbers, UnsignedReadsClassifyEveryNumber) {
    const struct {
        std::string text;
        std::uint64_t max;
        // The message always says u8 because the label comes from JsonExpected::U8, even when max
        // allows the full u64 range.
        std::string expected;  // "=N" for a value
    } cases[] = {
        {"0", 255, "=0"},
        {"255", 255, "=255"},
        {" 7 ", 255, "=7"},
        {"18446744073709551615", ~0ULL, "=18446744073709551615"},
        {"256", 255, "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"-1", ~0ULL, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
        {"-9223372036854775808", ~0ULL,
         "invalid value: integer `-9223372036854775808`, expected u8 at line 1 column 20"},
        {"-9223372036854775809", ~0ULL,
         "invalid type: floating point `-9.223372036854776e18`, expected u8 at line 1 column 20"},
        {"18446744073709551616", ~0ULL,
         "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20"},
        {"-0", ~0ULL, "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
        {"1.0", ~0ULL, "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
        {"1e2", ~0ULL, "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
        {"25E-1", ~0ULL, "invalid type: floating point `2.5`, expected u8 at line 1 column 5"},
        {"1e-400", ~0ULL, "invalid type: floating point `0.0`, expected u8 at line 1 column 6"},
        {"0.0000e99999999999", ~0ULL,
         "invalid type: floating point `0.0`, expected u8 at line 1 column 18"},
        {"1e400", ~0ULL, "number out of range at line 1 column 5"},
        {"123456789012345678901234567890e300", ~0ULL, "number out of range at line 1 column 34"},
        {"1e99999999999", ~0ULL, "number out of range at line 1 column 12"},
        {"1.", ~0ULL, "EOF while parsing a value at line 1 column 2"},
        {"1e", ~0ULL, "EOF while parsing a value at line 1 column 2"},
        {"-", ~0ULL, "EOF while parsing a value at line 1 column 1"},
        {"1.x", ~0ULL, "invalid number at line 1 column 3"},
        {"00", ~0ULL, "invalid number at line 1 column 2"},
        {"+1", ~0ULL, "expected value at line 1 column 1"},
        {".5", ~0ULL, "expected value at line 1 column 1"},
        {"", ~0ULL, "EOF while parsing a value at line 1 column 0"},
        {"null", ~0ULL, "invalid type: null, expected u8 at line 1 column 4"},
        {"false", ~0ULL, "invalid type: boolean `false`, expected u8 at line 1 column 5"},
        {"\"7\"", ~0ULL, "invalid type: string \"7\", expected u8 at line 1 column 3"},
        {"[7]", ~0ULL, "invalid type: sequence, expected u8 at line 1 column 0"},
        {" {}", ~0ULL, "invalid type: map, expected u8 at line 1 column 1"},
    };
    // Unlike the skip, a number cut short at EOF ("1.", "1e", "-") is reported as EOF rather than
    // invalid number. For a container, the blamed column is the byte before its opening bracket:
    // "[7]" gives 0 and " {}" gives 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t v = 0;
        std::string got = run(c.text, [&](JsonReader& r) { return r.read_unsigned(v, c.max, JsonExpected::U8); });
        // Success is turned into "=N" so values and error texts compare in one string.
        if (got == "ok") got = "=" + std::to_string(v);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(JsonReaderStrings, EscapesSurrogatesAndUtf8) {
    const Case cases[] = {
        {"\"plain\"", "=plain"},
        {"\"\"", "="},
        {"\"a\\\"b\\\\c\\/d\"", "=a\"b\\c/d"},
        {"\"\\b\\f\\n\\r\\t\"", "=\b\f\n\r\t"},
        {"\"\\u0041\\u00e9\\u20AC\"", "=A\xC3\xA9\xE2\x82\xAC"},
        {"\"\\u0000\"", std::string("=\0", 2)},
        {"\"\\ud83d\\ude00\"", "=\xF0\x9F\x98\x80"},
        {"\"\xE2\x82\xAC raw\"", "=\xE2\x82\xAC raw"},
        {"\"0123456789abcdef\\n0123456789abcdef\"", "=0123456789abcdef\n0123456789abcdef"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800\\ud800\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
        {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xC3\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC3\\u00a9\"", "invalid unicode code point at line 1 column 9"},
        {"\"abcdefghij\x7F\x1F\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {"\"tab\there\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 5"},
        {"\"a\\u00G0\"", "invalid escape at line 1 column 8"},
        {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
        {"\n\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string s;
        std::string got = run(c.text, [&](JsonReader& r) { return r.read_string(s, JsonExpected::String); });
        // Embedded NULs survive because s is appended as a std::string, not as a C string.
        if (got == "ok") got = "=" + s;
        EXPECT_EQ(got, c.expected);
    }
}

// Integers, strings and null are type errors for a boolean. A literal with the wrong case ("tRue")
// is blamed at its first wrong byte.
TEST(JsonReaderScalars, BooleansAndNull) {
    const Case cases[] = {
        {"true", "=1"},
        {" false", "=0"},
        {"null", "invalid type: null, expected a boolean at line 1 column 4"},
        {"tRue", "expected ident at line 1 column 2"},
        {"1", "invalid type: integer `1`, expected a boolean at line 1 column 1"},
        {"-2", "invalid type: integer `-2`, expected a boolean at line 1 column 2"},
        {"\"true\"", "invalid type: string \"true\", expected a boolean at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        bool b = false;
        std::string got = run(c.text, [&](JsonReader& r) { return r.read_bool(b, JsonExpected::Boolean); });
        if (got == "ok") got = b ? "=1" : "=0";
        EXPECT_EQ(got, c.expected);
    }
    // s starts as "x", so the first check shows null actually clears it rather than leaving it as
    // it was.
    std::optional<std::string> s = "x";
    EXPECT_EQ(run("null", [&](JsonReader& r) { return r.read_nullable_string(s, JsonExpected::String); }), "ok");
    EXPECT_FALSE(s.has_value());
    EXPECT_EQ(run("\"zstd\"", [&](JsonReader& r) { return r.read_nullable_string(s, JsonExpected::String); }),
              "ok");
    EXPECT_EQ(s, "zstd");
}

// fail_next blames the byte ahead, which is column 1 for "x". The later fail with TrailingComma is
// dropped because the first error is already kept.
TEST(JsonReaderErrors, OnlyTheFirstFailureIsKept) {
    JsonReader r(bytes("x"));
    EXPECT_FALSE(r.fail_next(JsonErrorCode::ExpectedSomeValue));
    EXPECT_FALSE(r.fail(JsonErrorCode::TrailingComma));
    EXPECT_EQ(r.take_error().text(), "expected value at line 1 column 1");
}

TEST(JsonReaderErrors, ThePositionIsKeptApartFromTheMessage) {
    JsonReader r(bytes("{\"a\":1,\n  \"b\" 2}"));
    EXPECT_FALSE(r.skip_value() && r.finish());
    Error e = r.take_error();
    EXPECT_EQ(e.kind(), ErrorKind::InvalidData);
    EXPECT_EQ(e.message(), "expected `:`");
    EXPECT_EQ(e.position(), (JsonPosition{2, 7}));
    EXPECT_EQ(e.text(), "expected `:` at line 2 column 7");
    // A parse error carries no operating-system code, so os_code is 0.
    EXPECT_EQ(e.os_code(), 0);
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
    const Case cases[] = {
        {"", "\"\""},
        {"w", "\"w\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
        {"/\x7F\xC3\xA9\xFF", "\"/\x7F\xC3\xA9\xFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        json_write_string(out, c.text);
        EXPECT_EQ(out, c.expected);
    }
    // json_write_u64 appends plain decimal to out, so both numbers and the comma build up in one
    // string.
    std::string out;
    json_write_u64(out, 0);
    out += ',';
    json_write_u64(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out, "0,18446744073709551615");
}

// Each text is written, then read back with finish. This covers every byte from 0x01 to 0x7F,
// embedded NULs, multi-byte UTF-8 and the empty string.
TEST(JsonWriter, WrittenStringsReadBackUnchanged) {
    std::string every_byte;
    for (int b = 1; b < 0x80; ++b) every_byte += static_cast<char>(b);
    const std::string texts[] = {every_byte, std::string("\0a\0", 3), "\xF0\x9F\x98\x80\xE2\x82\xAC", ""};
    for (const auto& t : texts) {
        std::string json;
        json_write_string(json, t);
        std::string back;
        EXPECT_EQ(run(json, [&](JsonReader& r) { return r.read_string(back, JsonExpected::String) && r.finish(); }),
                  "ok");
        EXPECT_EQ(back, t);
    }
}

TEST(DebugString, EscapesLikeAStringLiteral) {
    DebugStringOptions path;
    path.escape_apostrophe = true;
    path.escape_combining = true;
    // wtf8 is copied after path is set, so it keeps both path flags and adds allow_surrogates.
    DebugStringOptions wtf8 = path;
    wtf8.allow_surrogates = true;
    const struct {
        std::string in;
        DebugStringOptions opts;
        std::string out;
    } cases[] = {
        {"w", {}, "\"w\""},
        {"", {}, "\"\""},
        {"a\"b\\c", {}, "\"a\\\"b\\\\c\""},
        {std::string("\t\r\n\0", 4), {}, "\"\\t\\r\\n\\0\""},
        {"\x01\x1b\x7f", {}, "\"\\u{1}\\u{1b}\\u{7f}\""},
        {"it's", {}, "\"it's\""},
        {"it's", path, "\"it\\'s\""},
        {"caf\xC3\xA9 \xE2\x82\xAC", {}, "\"caf\xC3\xA9 \xE2\x82\xAC\""},
        // No-break space (Zs), soft hyphen (Cf), line separator (Zl),
        // private use (Co), unassigned (Cn): not printable.
        {"\xC2\xA0\xC2\xAD\xE2\x80\xA8\xEE\x80\x80\xCD\xB8", {},
         "\"\\u{a0}\\u{ad}\\u{2028}\\u{e000}\\u{378}\""},
        // A combining acute accent is printable; paths escape it.
        {"e\xCC\x81", {}, "\"e\xCC\x81\""},
        {"e\xCC\x81", path, "\"e\\u{301}\""},
        // Bytes that are not UTF-8, each on its own.
        {"a\xFF\xC3(", {}, "\"a\\xff\\xc3(\""},
        {"\xED\xA0\x80", {}, "\"\\xed\\xa0\\x80\""},
        {"\xED\xA0\x80", wtf8, "\"\\u{d800}\""},
        {"\xF0\x9F\x98\x80", {}, "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(debug_string(c.in, c.opts), c.out);
    }
}

// Overlong forms, surrogates, values above U+10FFFF, stray continuation bytes and truncated
// sequences all fail. The "abcdefgh\xC3" row puts the truncated sequence right after eight ASCII
// bytes.
TEST(Utf8, ValidityMatchesTheStandard) {
    const struct {
        std::string s;
        bool ok;
    } cases[] = {
        {"", true},
        {"plain ascii text longer than eight", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
        {"\xC0\x80", false},          // overlong NUL
        {"\xE0\x9F\xBF", false},      // overlong three-byte
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},
        {"abcdefgh\xC3", false},      // cut short after a fast ASCII run
        {"\xE2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(utf8_valid(c.s), c.ok);
    }
}

// The C0 and C1 controls (0x7F, 0x9F) are not printable but 0xA1 is. Space-like and format
// characters (0x3000, 0xFEFF) and U+10FFFF are not printable. Enclosing marks such as 0x20DD count
// as combining, and 0x2FF, just below 0x300, does not.
TEST(Unicode, CategoryTablesAtTheirEdges) {
    EXPECT_TRUE(is_printable(U' '));
    EXPECT_TRUE(is_printable(U'~'));
    EXPECT_FALSE(is_printable(0x7F));
    EXPECT_FALSE(is_printable(0x9F));
    EXPECT_TRUE(is_printable(0xA1));
    EXPECT_FALSE(is_printable(0x3000));   // ideographic space
    EXPECT_FALSE(is_printable(0xFEFF));   // byte order mark
    EXPECT_FALSE(is_printable(0x10FFFF));
    EXPECT_TRUE(is_printable(0x1F600));
    EXPECT_TRUE(is_combining_mark(0x300));
    EXPECT_TRUE(is_combining_mark(0x20DD));  // enclosing circle (Me)
    EXPECT_FALSE(is_combining_mark(0x2FF));
    EXPECT_FALSE(is_combining_mark(U'a'));
}

}  // namespace
}  // namespace quorvane
