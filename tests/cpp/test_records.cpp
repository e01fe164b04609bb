// Patch records: the exact compact text written, both record forms read
// back, every refusal with its message, position and kind, and PatchIndex.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor_patch/records.hpp"

namespace quorvane {
namespace {

// Views the string's characters as bytes without copying them. The string must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Both hashes are 64 characters long. That length sets the 225-byte header checked below.
const std::string kHashO(64, 'a');
const std::string kHashD = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returns "ok" or the error text, so each table row compares one string.
std::string header_error(std::string_view text) {
    auto r = deserialize_patch_header(bytes(text));
    return r ? "ok" : r.error().text();
}

// Does the same for the index reader.
std::string index_error(std::string_view text) {
    auto r = deserialize_patch_index(bytes(text));
    return r ? "ok" : r.error().text();
}

// A record text with one field's value replaced, the others valid.
std::string record_with(std::string_view field, std::string_view value) {
    const char* fields[][2] = {{"dtype", "\"F32\""}, {"shape", "[2,2]"},    {"data_offset", "241"},
                               {"data_len", "16"},   {"is_delta", "true"}, {"compression", "null"}};
    std::string out = "{";
    for (auto& f : fields) {
        if (out.size() > 1) out += ',';
        out += '"';
        out += f[0];
        out += "\":";
        out += field == f[0] ? value : f[1];
    }
    return out + "}";
}

TEST(RecordsWrite, WorkedExamplesByteForByte) {
    PatchHeader h;
    h.origin_hash = kHashO;
    h.dest_hash = kHashD;
    std::string empty = serialize_patch_header(h);
    // The header is 97 bytes of fixed text plus the two 64-character hashes: 97 + 128 = 225.
    EXPECT_EQ(empty.size(), 225u);
    EXPECT_EQ(empty, "{\"version\":1,\"compression\":null,\"origin_hash\":\"" + kHashO + "\",\"dest_hash\":\"" +
                         kHashD + "\",\"metadata_len\":0,\"data_offset\":0}");

    h.metadata_len = 102;
    h.data_offset = 257;
    std::string with_entry = serialize_patch_header(h);
    // The header grows by 4 bytes because "102" and "257" each take two more digits than "0".
    EXPECT_EQ(with_entry.size(), 229u);
    EXPECT_NE(with_entry.find("\"metadata_len\":102,\"data_offset\":257}"), std::string::npos);

    PatchIndex index;
    TensorPatch w;
    w.dtype = TensorDtype::F32;
    w.shape = {2, 2};
    w.data_offset = 241;
    w.data_len = 16;
    w.is_delta = true;
    index.insert_or_assign("w", w);
    EXPECT_EQ(serialize_patch_index(index),
              "{\"w\":{\"dtype\":\"F32\",\"shape\":[2,2],\"data_offset\":241,\"data_len\":16,"
              "\"is_delta\":true,\"compression\":null}}");

    // Reading back what was written must give equal records, both for the header and for the
    // single index entry.
    auto back_h = deserialize_patch_header(bytes(with_entry));
    ASSERT_TRUE(back_h) << back_h.error().text();
    EXPECT_EQ(*back_h, h);
    auto back_i = deserialize_patch_index(bytes(serialize_patch_index(index)));
    ASSERT_TRUE(back_i) << back_i.error().text();
    ASSERT_EQ(back_i->size(), 1u);
    ASSERT_NE(back_i->find("w"), nullptr);
    EXPECT_EQ(*back_i->find("w"), w);
}

// Covers the extreme values: version 255, the largest u8, and metadata_len at the largest u64.
// Hashes never set are written as empty strings, not left out. A record's empty shape is written
// as [], and a Residual base with zstd is written as "residual_zstd".
TEST(RecordsWrite, EveryFieldFormAndTheEmptyIndex) {
    EXPECT_EQ(serialize_patch_index(PatchIndex{}), "{}");

    PatchHeader h;
    h.version = 255;
    h.compression = "zstd";
    h.metadata_len = 18446744073709551615ULL;
    EXPECT_EQ(serialize_patch_header(h),
              "{\"version\":255,\"compression\":\"zstd\",\"origin_hash\":\"\",\"dest_hash\":\"\","
              "\"metadata_len\":18446744073709551615,\"data_offset\":0}");

    std::string out;
    TensorPatch t;
    t.dtype = TensorDtype::BF16;
    t.compression = PayloadMethod{PayloadBase::Residual, true, {}};
    serialize_tensor_patch(out, t);
    EXPECT_EQ(out, "{\"dtype\":\"BF16\",\"shape\":[],\"data_offset\":0,\"data_len\":0,\"is_delta\":false,"
                   "\"compression\":\"residual_zstd\"}");
}

// Each name gets a different data_offset, so records cannot be swapped without the comparison
// noticing. The NUL name is built with an explicit length so its bytes after the NUL are kept.
TEST(RecordsWrite, NamesWithControlAndNonAsciiBytesRoundTrip) {
    const std::string names[] = {
        "a\nb\x01", "", "model.layers.0.weight", "caf\xC3\xA9/\xE2\x82\xAC", "q\"b\\s", std::string("\0x\x1f\x7f", 4),
    };
    PatchIndex index;
    std::uint64_t k = 0;
    for (const auto& n : names) {
        TensorPatch t;
        t.data_offset = k++;
        index.insert_or_assign(n, t);
    }
    std::string text = serialize_patch_index(index);
    EXPECT_NE(text.find("\"a\\nb\\u0001\":"), std::string::npos);
    // Non-ASCII UTF-8 is written through unescaped.
    EXPECT_NE(text.find("\"caf\xC3\xA9/\xE2\x82\xAC\":"), std::string::npos);
    // NUL and 0x1f are escaped, while 0x7f is written as it stands.
    EXPECT_NE(text.find("\"\\u0000x\\u001f\x7f\":"), std::string::npos);
    auto back = deserialize_patch_index(bytes(text));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, index);
}

// The header reads from a six-element array in field order or from an object with any key order
// and optional whitespace. In the object form compression may be absent, which gives no value.
// "Version" differs in case, so it counts as an unknown key. The lone surrogate escape sits inside
// a skipped value and is never decoded.
TEST(RecordsRead, HeaderFormsThatAreAccepted) {
    const struct {
        std::string text;
        PatchHeader want;
    } cases[] = {
        {"[1,null,\"o\",\"d\",0,0]", {1, std::nullopt, "o", "d", 0, 0}},
        {" [ 7 , \"z\" , \"o\" , \"d\" , 5 , 6 ] \t\r\n", {7, "z", "o", "d", 5, 6}},
        {"{\"version\":1,\"origin_hash\":\"o\",\"dest_hash\":\"d\",\"metadata_len\":0,\"data_offset\":0}",
         {1, std::nullopt, "o", "d", 0, 0}},
        {"{\"data_offset\":2,\"metadata_len\":3,\"dest_hash\":\"d\",\"origin_hash\":\"o\",\"compression\":null,"
         "\"version\":0}",
         {0, std::nullopt, "o", "d", 3, 2}},
        // Unknown keys are skipped whatever they hold.
        {"{\"comment\":{\"a\":[1,-2.5e3,{\"b\":null}],\"c\":\"\\ud800\"},\"version\":1,\"origin_hash\":\"o\","
         "\"dest_hash\":\"d\",\"metadata_len\":0,\"data_offset\":0,\"Version\":\"x\"}",
         {1, std::nullopt, "o", "d", 0, 0}},
        // Keys are compared after their escapes are resolved.
        {"{\"versio\\u006e\":2,\"origin_hash\":\"\\u00e9\",\"dest_hash\":\"d\",\"metadata_len\":0,"
         "\"data_offset\":18446744073709551615}",
         {2, std::nullopt, "\xC3\xA9", "d", 0, 18446744073709551615ULL}},
    };
    // SCOPED_TRACE names the input text, so a failed row can be found.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = deserialize_patch_header(bytes(c.text));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want);
    }
}

// Every message ends with the line and column where reading stopped, and column 0 means nothing
// was read. Duplicates are caught at the repeated key, before its value is read: the column moves
// from 22 to 24 with the two spaces before the colon. -0 is taken as floating point, and 2^64
// turns into a float. In [1,"o","d",0,0,0], "o" fills compression, so the fourth element, 0, fails
// as a hash.
TEST(RecordsRead, HeaderRefusals) {
    const std::string full =
        "\"version\":1,\"origin_hash\":\"o\",\"dest_hash\":\"d\",\"metadata_len\":0,\"data_offset\":0";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"version\":1,\"origin_hash\":\"o\",\"metadata_len\":0,\"data_offset\":0}",
         "missing field `dest_hash` at line 1 column 64"},
        {"{}", "missing field `version` at line 1 column 2"},
        {"{\"version\":1,\"version\":1}", "duplicate field `version` at line 1 column 22"},
        {"{\"compression\":null,\"compression\":null}", "duplicate field `compression` at line 1 column 33"},
        {"{\"version\":1,\"version\"  :1}", "duplicate field `version` at line 1 column 24"},
        {"{\"version\":256}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
        {"{\"version\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
        {"{\"version\":1.5}", "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
        {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u8 at line 1 column 14"},
        {"{\"version\":null}", "invalid type: null, expected u8 at line 1 column 15"},
        {"{\"version\":[1]}", "invalid type: sequence, expected u8 at line 1 column 11"},
        {"{\"metadata_len\":{}}", "invalid type: map, expected u64 at line 1 column 16"},
        {"{\"metadata_len\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 18"},
        {"{\"data_offset\":18446744073709551616}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
        {"{\"origin_hash\":5}", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {"{\"dest_hash\":false}", "invalid type: boolean `false`, expected a string at line 1 column 18"},
        {"{\"compression\":7}", "invalid type: integer `7`, expected a string at line 1 column 16"},
        {"{\"origin_hash\":\"a\\q\"}", "invalid escape at line 1 column 19"},
        {"{\"origin_hash\":\"\xFF\"}", "invalid unicode code point at line 1 column 18"},
        {"{\"origin_hash\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
        {"[1,null,\"o\",\"d\",0]", "invalid length 5, expected struct PatchHeader with 6 elements at line 1 column 18"},
        {"[]", "invalid length 0, expected struct PatchHeader with 6 elements at line 1 column 2"},
        {"[1,null,\"o\",\"d\",0,0,0]", "trailing characters at line 1 column 21"},
        {"[1,null,\"o\",\"d\",0,0,]", "trailing comma at line 1 column 21"},
        {"[1,null,\"o\",\"d\",0,0", "EOF while parsing a list at line 1 column 19"},
        {"[1,\"o\",\"d\",0,0,0]", "invalid type: integer `0`, expected a string at line 1 column 12"},
        {"[1,null,\"o\",\"d\",0,0] x", "trailing characters at line 1 column 22"},
        {"{" + full + "}\n\n  ,", "trailing characters at line 3 column 3"},
        {"5", "invalid type: integer `5`, expected struct PatchHeader at line 1 column 1"},
        {"\"x\\n\"", "invalid type: string \"x\\n\", expected struct PatchHeader at line 1 column 5"},
        {"null", "invalid type: null, expected struct PatchHeader at line 1 column 4"},
        {"{\"version\" 1}", "expected `:` at line 1 column 12"},
        {"{\"version\":1 \"x\":1}", "expected `,` or `}` at line 1 column 14"},
        {"{5:1}", "key must be a string at line 1 column 2"},
        {"{\"version\":1,}", "trailing comma at line 1 column 14"},
        {"{\"version\":tru}", "expected ident at line 1 column 15"},
        {"{\"version\":t", "EOF while parsing a value at line 1 column 12"},
        {"{\"version\"", "EOF while parsing an object at line 1 column 10"},
        {"{\"vers", "EOF while parsing a string at line 1 column 6"},
        {"{\"version\":01}", "invalid number at line 1 column 13"},
        {"{\"version\":1e400}", "number out of range at line 1 column 16"},
        {"{\"comment\":[1,]}", "expected value at line 1 column 15"},
        {"{\"comment\":{\"a\":1,}}", "key must be a string at line 1 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(header_error(c.text), c.message);
    }
}

// Messages from input that ends early give UnexpectedEof, while the missing-field refusal gives
// InvalidData.
TEST(RecordsRead, ErrorKindsFollowTheMessage) {
    auto eof = deserialize_patch_header(bytes(""));
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().kind(), ErrorKind::UnexpectedEof);
    auto list = deserialize_patch_index(bytes("{\"w\":[\"U8\",[1"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().kind(), ErrorKind::UnexpectedEof);
    auto bad = deserialize_patch_header(bytes("{}"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
}

// A reading of " {} " shows surrounding whitespace is accepted and gives an empty index.
TEST(RecordsRead, IndexForms) {
    auto empty = deserialize_patch_index(bytes(" {} "));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Array form, object form with the dtype as a one-key object and keys
    // in another order, and a repeated name whose later record wins.
    auto r = deserialize_patch_index(bytes(
        "{\"w\":[\"U8\",[],0,0,true,null],"
        "\"v\":{\"compression\":\"sparse\",\"is_delta\":false,\"data_len\":3,\"data_offset\":9,"
        "\"shape\":[ 1 , 3 ],\"dtype\":{\"I16\":null},\"extra\":[[[]]]},"
        "\"w\":[\"F64\",[4],1,2,false,\"raw_zstd\"]}"));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), 2u);
    // "sparse" reads as the Sparse base without zstd, and "raw_zstd" reads as Raw with zstd.
    TensorPatch v{TensorDtype::I16, {1, 3}, 9, 3, false, PayloadMethod{PayloadBase::Sparse, false, {}}};
    TensorPatch w{TensorDtype::F64, {4}, 1, 2, false, PayloadMethod{PayloadBase::Raw, true, {}}};
    EXPECT_EQ(*r->find("v"), v);
    EXPECT_EQ(*r->find("w"), w);
    // The first occurrence keeps its place.
    EXPECT_EQ(r->begin()->first, "w");
}

// kDtypeNames lists the names in enum order, so index k must read back as TensorDtype k. Each name
// is tried as a plain string and as a one-key object with a null value, with and without spaces.
TEST(RecordsRead, EveryDtypeNameAndNoOther) {
    for (std::size_t k = 0; k < kDtypeCount; ++k) {
        std::string name(kDtypeNames[k]);
        SCOPED_TRACE(name);
        for (const std::string& form : {"\"" + name + "\"", "{\"" + name + "\":null}", "{ \"" + name + "\" : null }"}) {
            auto r = deserialize_patch_index(bytes("{\"t\":" + record_with("dtype", form) + "}"));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->find("t")->dtype, static_cast<TensorDtype>(k));
        }
    }
}

// A dtype that is a number, null or array is refused with "expected value" at its first character,
// column 15. A dtype object with a second key is refused at that key. Keys are decoded, unlike
// skipped values, so a lone surrogate in a name is refused while the same escape inside an ignored
// header value is accepted.
TEST(RecordsRead, IndexRefusals) {
    const std::string variants =
        "expected one of `BOOL`, `U8`, `I8`, `I16`, `U16`, `F16`, `BF16`, `I32`, `U32`, `F32`, `F64`, `I64`, "
        "`U64`";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[]", "invalid type: sequence, expected a map at line 1 column 0"},
        {"5", "invalid type: integer `5`, expected a map at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"w\":5}", "invalid type: integer `5`, expected struct TensorPatch at line 1 column 6"},
        {"{\"w\":[\"U8\",[],0,0,true]}",
         "invalid length 5, expected struct TensorPatch with 6 elements at line 1 column 23"},
        {"{\"w\":[\"U8\",[],0,0,true,null,7]}", "trailing characters at line 1 column 29"},
        {"{\"w\":[\"U8\",[],0,0,true,null,]}", "trailing comma at line 1 column 29"},
        {"{\"w\":[\"U8\",[],0,0,true,null]}}", "trailing characters at line 1 column 30"},
        {"{\"w\":[\"U8\",[],0,0,true,null],}", "trailing comma at line 1 column 30"},
        {"{\"w\":[\"U8\",[],0,0,true,null]", "EOF while parsing an object at line 1 column 28"},
        {"{\"w\":{\"dtype\":\"f32\"}}", "unknown variant `f32`, " + variants + " at line 1 column 19"},
        {"{\"w\":{\"dtype\":{\"F33\":null}}}", "unknown variant `F33`, " + variants + " at line 1 column 20"},
        {"{\"w\":{\"dtype\":9}}", "expected value at line 1 column 15"},
        {"{\"w\":{\"dtype\":null}}", "expected value at line 1 column 15"},
        {"{\"w\":{\"dtype\":[\"F32\"]}}", "expected value at line 1 column 15"},
        {"{\"w\":{\"dtype\":{\"F32\":1}}}", "invalid type: integer `1`, expected unit at line 1 column 22"},
        {"{\"w\":{\"dtype\":{\"F32\":null,\"U8\":null}}}", "expected value at line 1 column 25"},
        {"{\"w\":{\"dtype\":{\"F32\":null", "EOF while parsing an object at line 1 column 25"},
        {"{\"w\":{\"dtype\":{}}}", "expected value at line 1 column 16"},
        {"{\"w\":{\"dtype\":{7:null}}}",
         "invalid type: integer `7`, expected variant identifier at line 1 column 16"},
        {"{\"w\":{\"dtype\":", "EOF while parsing a value at line 1 column 14"},
        {"{\"w\":" + record_with("shape", "\"x\"") + "}",
         "invalid type: string \"x\", expected a sequence at line 1 column 31"},
        {"{\"w\":" + record_with("shape", "[-1]") + "}",
         "invalid value: integer `-1`, expected usize at line 1 column 31"},
        {"{\"w\":" + record_with("shape", "[1.5]") + "}",
         "invalid type: floating point `1.5`, expected usize at line 1 column 32"},
        // A value nested deeper than a known field allows is refused by
        // its type before anything inside it is read.
        {"{\"w\":" + record_with("shape", "[[1]]") + "}",
         "invalid type: sequence, expected usize at line 1 column 29"},
        {"{\"w\":" + record_with("shape", "[1,]") + "}", "trailing comma at line 1 column 32"},
        {"{\"w\":" + record_with("shape", "[1 2]") + "}", "expected `,` or `]` at line 1 column 32"},
        {"{\"w\":" + record_with("data_len", "-1") + "}",
         "invalid value: integer `-1`, expected u64 at line 1 column 65"},
        {"{\"w\":" + record_with("data_len", "1.0") + "}",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 66"},
        {"{\"w\":" + record_with("data_len", "\"16\"") + "}",
         "invalid type: string \"16\", expected u64 at line 1 column 67"},
        {"{\"w\":" + record_with("data_offset", "18446744073709551616") + "}",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 68"},
        {"{\"w\":" + record_with("is_delta", "1") + "}",
         "invalid type: integer `1`, expected a boolean at line 1 column 78"},
        {"{\"w\":" + record_with("compression", "[]") + "}",
         "invalid type: sequence, expected a string at line 1 column 96"},
        {"{\"w\":{\"dtype\":\"U8\",\"dtype\":\"U8\"}}", "duplicate field `dtype` at line 1 column 26"},
        {"{\"w\":{\"dtype\":\"U8\"}}", "missing field `shape` at line 1 column 19"},
        {"{\"w\":{\"dtype\":\"U8\",\"shape\":[],\"data_offset\":0,\"data_len\":0}}",
         "missing field `is_delta` at line 1 column 59"},
        {"{\"w\":{\"dtype\":\"U8\",\"shape\":[],\"data_offset\":0,\"data_len\":0,\"is_delta\":true}\n}x",
         "trailing characters at line 2 column 2"},
        {"{\"\\ud800\":[\"U8\",[],0,0,true,null]}", "unexpected end of hex escape at line 1 column 9"},
        {"{\"\\udc00\":[\"U8\",[],0,0,true,null]}", "lone leading surrogate in hex escape at line 1 column 8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(index_error(c.text), c.message);
    }
}

// A record object may leave out compression, which reads as no value, but an array must have all
// six elements. The header check uses a three-element array.
TEST(RecordsRead, OptionalCompressionMayBeMissingOnlyInObjectForm) {
    auto r = deserialize_patch_index(
        bytes("{\"w\":{\"dtype\":\"U8\",\"shape\":[],\"data_offset\":0,\"data_len\":0,\"is_delta\":true}}"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->find("w")->compression.has_value());
    EXPECT_EQ(header_error("[1,\"x\",\"o\"]"),
              "invalid length 3, expected struct PatchHeader with 6 elements at line 1 column 11");
}

// Every stored name has a reading, and a record writes back the name it was
// read with, byte for byte.
TEST(RecordsMethods, StoredNamesReadAsTheirMethodAndBack) {
    constexpr PayloadBase kUnknown = PayloadBase::Unknown;
    struct Case {
        std::string name;
        PayloadBase base;
        bool zstd;
    };
    const std::vector<Case> cases = {
        {"raw", PayloadBase::Raw, false},
        {"raw_zstd", PayloadBase::Raw, true},
        {"residual", PayloadBase::Residual, false},
        {"residual_zstd", PayloadBase::Residual, true},
        {"quant_res8", PayloadBase::QuantRes8, false},
        {"quant_res8_zstd", PayloadBase::QuantRes8, true},
        {"sparse", PayloadBase::Sparse, false},
        {"sparse_zstd", PayloadBase::Sparse, true},
        // Unknown names: a frame exactly when "zstd" stands anywhere in them.
        {"", kUnknown, false},
        {"delta", kUnknown, false},
        {"quant", kUnknown, false},
        {"RESIDUAL", kUnknown, false},
        {"residual ", kUnknown, false},
        {"raw_ZSTD", kUnknown, false},
        {"_zstd", kUnknown, true},
        {"zstd", kUnknown, true},
        {"myzstdthing", kUnknown, true},
        {"zstd_residual", kUnknown, true},
        {"residual_zstd_zstd", kUnknown, true},
        {"sparse_zstd ", kUnknown, true},
        {"caf\xC3\xA9_zstd", kUnknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = "{\"t\":" + record_with("compression", "\"" + c.name + "\"") + "}";
        auto r = deserialize_patch_index(bytes(text));
        ASSERT_TRUE(r) << r.error().text();
        const std::optional<PayloadMethod>& m = r->find("t")->compression;
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->base, c.base);
        EXPECT_EQ(m->zstd, c.zstd);
        // Known names are held by their meaning alone, unknown ones whole.
        EXPECT_EQ(m->unknown_name.empty(), c.base != kUnknown || c.name.empty());
        EXPECT_EQ(payload_method_name(*m), c.name);
        EXPECT_EQ(payload_method_from_name(c.name), *m);
        // The record text was compact already, so it is written back as is.
        EXPECT_EQ(serialize_patch_index(*r), text);
    }
}

// Ten million levels of brackets inside an ignored key must be skipped without error, both in the
// header and inside an index record. The text alone is 20 million bytes.
TEST(RecordsRead, IgnoredValuesOfAnyDepthAreSkipped) {
    const std::size_t depth = 10'000'000;
    std::string deep(depth, '[');
    deep.append(depth, ']');
    std::string header = "{\"x\":" + deep +
                         ",\"version\":1,\"origin_hash\":\"o\",\"dest_hash\":\"d\",\"metadata_len\":0,\"data_offset\":0}";
    auto h = deserialize_patch_header(bytes(header));
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->origin_hash, "o");

    std::string index = "{\"w\":{\"x\":" + deep + ",\"dtype\":\"U8\",\"shape\":[],\"data_offset\":0,"
                        "\"data_len\":0,\"is_delta\":true}}";
    EXPECT_EQ(index_error(index), "ok");
}

// 5000 names must come back in file order with their own shapes. Every 97th name is also looked
// up. Records read in array form are written back in object form.
TEST(RecordsRead, ManyEntriesKeepTheirOrderAndLookups) {
    PatchIndex index;
    std::string text = "{";
    const int n = 5000;
    for (int k = 0; k < n; ++k) {
        if (k) text += ',';
        text += "\"model.layers." + std::to_string(k) + ".weight\":[\"F32\",[" + std::to_string(k) + "],0,0,true,null]";
    }
    text += '}';
    auto r = deserialize_patch_index(bytes(text));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), static_cast<std::size_t>(n));
    int k = 0;
    for (const auto& [name, rec] : *r) {
        ASSERT_EQ(name, "model.layers." + std::to_string(k) + ".weight");
        ASSERT_EQ(rec.shape, std::vector<std::uint64_t>{static_cast<std::uint64_t>(k)});
        ++k;
    }
    // A step of 97 checks names spread across the whole range, not just those at the start.
    for (int j = 0; j < n; j += 97) {
        const TensorPatch* t = r->find("model.layers." + std::to_string(j) + ".weight");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->shape[0], static_cast<std::uint64_t>(j));
    }
    EXPECT_EQ(r->find("model.layers.x.weight"), nullptr);
    EXPECT_EQ(serialize_patch_index(*r), [&] {
        std::string want = "{";
        for (int j = 0; j < n; ++j) {
            if (j) want += ',';
            want += "\"model.layers." + std::to_string(j) + ".weight\":{\"dtype\":\"F32\",\"shape\":[" +
                    std::to_string(j) + "],\"data_offset\":0,\"data_len\":0,\"is_delta\":true,\"compression\":null}";
        }
        return want + "}";
    }());
}

// Replacing "b" keeps it first and returns a reference to the stored record. find gives a pointer
// that can change the record in place. The empty name is an ordinary key, and a copy of the index
// changes independently of the original.
TEST(PatchIndexTest, ReplacingKeepsThePlaceAndFindSeesTheNewRecord) {
    PatchIndex index;
    EXPECT_EQ(index.find("a"), nullptr);
    TensorPatch one;
    one.data_len = 1;
    TensorPatch two;
    two.data_len = 2;
    index.insert_or_assign("b", one);
    index.insert_or_assign("a", one);
    TensorPatch& slot = index.insert_or_assign("b", two);
    EXPECT_EQ(slot.data_len, 2u);
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.begin()->first, "b");
    EXPECT_EQ(index.find("b")->data_len, 2u);
    index.find("a")->data_len = 7;
    EXPECT_EQ(index.find("a")->data_len, 7u);
    EXPECT_EQ(index.find(""), nullptr);
    index.insert_or_assign("", one);
    EXPECT_NE(index.find(""), nullptr);

    PatchIndex copy = index;
    EXPECT_EQ(copy, index);
    copy.insert_or_assign("c", one);
    EXPECT_EQ(index.find("c"), nullptr);
    EXPECT_NE(copy.find("c"), nullptr);
}

// ---- name hashing ---------------------------------------------------------

TEST(NameHash, SipHash24PublishedValues) {
    // Key 00 01 .. 0f; messages 00 01 .. (n - 1), from SipHash's reference.
    SipKey key;
    // Fills k0 with the key bytes 0 to 7 and k1 with bytes 8 to 15, lowest byte first.
    for (int i = 0; i < 8; ++i) {
        key.k0 |= std::uint64_t(i) << (8 * i);
        key.k1 |= std::uint64_t(i + 8) << (8 * i);
    }
    std::string message;
    for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
    // The template arguments are the rounds per block and the finalization rounds, so <2, 4> is
    // SipHash-2-4 and <1, 3> is SipHash-1-3.
    auto sip24 = [](const SipKey& k, std::string_view m) { return siphash<2, 4>(k, m); };
    auto sip13 = [](const SipKey& k, std::string_view m) { return siphash<1, 3>(k, m); };
    const std::string_view m = message;
    EXPECT_EQ(sip24(key, ""), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(sip24(key, m.substr(0, 1)), 0x74f839c593dc67fdu);
    EXPECT_EQ(sip24(key, m.substr(0, 8)), 0x93f5f5799a932462u);
    EXPECT_EQ(sip24(key, m), 0xa129ca6149be45e5u);
    // Another key, another hash; the one-round form differs from the other.
    SipKey other = key;
    // Flipping one key bit must change the hash.
    other.k1 ^= 1;
    EXPECT_NE(sip13(key, m), sip13(other, m));
    EXPECT_NE(sip13(key, m), sip24(key, m));
}

// The unkeyed hash of libstdc++'s std::hash<std::string_view> on 64-bit
// systems, and names of 16 bytes whose hashes under it are all multiples of
// `modulus`, found by running it backwards from the hash to the first 8
// bytes.
constexpr std::uint64_t kMurmurMul = 0xc6a4a7935bd1e995u;
constexpr std::uint64_t kMurmurSeed = 0xc70f6907u;
// Shifting by 47, more than half of 64, makes this its own inverse, so the backward steps below
// call it again to undo it.
std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
// Newton's iteration for the inverse of an odd m modulo 2^64. The start x = m is right to 3 bits,
// since m*m is 1 mod 8, and each step doubles that: 6, 12, 24, 48, 96. So six steps are more than
// enough.
std::uint64_t odd_inverse(std::uint64_t m) {
    std::uint64_t x = m;
    for (int i = 0; i < 6; ++i) x *= 2 - m * x;
    return x;
}
// Mixes one 8-byte block before it is folded into the running hash.
std::uint64_t murmur_block(std::uint64_t k) { return shift_mix(k * kMurmurMul) * kMurmurMul; }

// Each name is a chosen first block followed by 8 hex digits of i as its second block. For a
// target hash that is the next multiple of modulus, the mixing steps run backwards to find the
// first block that gives it. When those 8 bytes are not all in 1..127, the next multiple is tried.
// high only grows, so no two names share a hash.
std::vector<std::string> names_colliding_in_std_hash(std::size_t count, std::uint64_t modulus) {
    const std::uint64_t inv = odd_inverse(kMurmurMul);
    // The starting state for a 16-byte input: the seed mixed with the length times the multiplier.
    const std::uint64_t h0 = kMurmurSeed ^ (16 * kMurmurMul);
    std::vector<std::string> out;
    std::uint64_t high = 0;
    for (std::size_t i = 0; out.size() < count; ++i) {
        // The ninth byte holds the NUL that snprintf writes, and only 8 bytes are copied.
        char tail[9];
        std::snprintf(tail, sizeof tail, "%08zx", i);
        std::uint64_t second;
        std::memcpy(&second, tail, 8);
        for (;;) {
            const std::uint64_t hash = ++high * modulus;
            const std::uint64_t h2 = shift_mix(shift_mix(hash) * inv);
            const std::uint64_t h1 = (h2 * inv) ^ murmur_block(second);
            const std::uint64_t first = shift_mix(((h1 * inv) ^ h0) * inv) * inv;
            char head[8];
            std::memcpy(head, &first, 8);
            // Plain ASCII, no NUL: written into JSON with escapes where needed.
            if (std::all_of(head, head + 8, [](char c) { return c > 0; })) {
                out.push_back(std::string(head, 8) + std::string(tail, 8));
                break;
            }
        }
    }
    return out;
}

std::string json_index_of(const std::vector<std::string>& names) {
    std::string text = "{";
    for (const std::string& name : names) {
        if (text.size() > 1) text += ',';
        text += '"';
        for (char c : name) {
            if (c < 0x20 || c == '"' || c == '\\') {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                text += esc;
            } else {
                text += c;
            }
        }
        text += "\":[\"F32\",[4],0,16,true,null]";
    }
    return text + "}";
}

// Names prepared to share the low bits of an unkeyed hash cost what ordinary
// names of the same length cost: reading the index and finding every name.
TEST(NameHash, NamesPreparedAgainstAnUnkeyedHashCostNoMore) {
    // With a modulus of 1 << 20, every prepared name's hash has its low 20 bits at zero. The check
    // below masks exactly those bits and skips the test when they differ.
    const std::size_t n = 20000;
    const std::vector<std::string> colliding = names_colliding_in_std_hash(n, 1 << 20);
    for (const std::string& name : colliding)
        if ((std::hash<std::string_view>{}(name) & 0xfffff) != 0)
            GTEST_SKIP() << "this standard library hashes strings differently";
    std::vector<std::string> ordinary;
    for (std::size_t i = 0; i < n; ++i) {
        char name[17];
        // Pads to ten digits, so each name is 16 bytes, the same length as the prepared names.
        // name needs 17 bytes for snprintf's NUL.
        std::snprintf(name, sizeof name, "layer.%010zu", i * 7919);
        ordinary.push_back(name);
    }
    const std::string colliding_text = json_index_of(colliding);
    const std::string ordinary_text = json_index_of(ordinary);
    // Each run times reading the index plus finding every name, and the best of three runs is kept
    // to damp noise.
    auto cost = [](const std::string& text, const std::vector<std::string>& names) {
        double best = 1e300;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            auto index = deserialize_patch_index(bytes(text));
            EXPECT_TRUE(index);
            if (!index) return 0.0;
            EXPECT_EQ(index->size(), names.size());
            for (const std::string& name : names) EXPECT_NE(index->find(name), nullptr);
            const auto t1 = std::chrono::steady_clock::now();
            best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
        }
        return best;
    };
    const double ordinary_cost = cost(ordinary_text, ordinary);
    const double colliding_cost = cost(colliding_text, colliding);
    // Under the unkeyed hash the prepared names cost tens of times more.
    EXPECT_LT(colliding_cost, 4 * ordinary_cost)
        << colliding_cost << " s against " << ordinary_cost << " s";
}

// The same for a standard map with NameHash, against names that std::hash
// puts in one bucket of it.
TEST(NameHash, KeepsPreparedNamesApartInStandardMaps) {
    const std::size_t n = 20000;
    std::unordered_map<std::string, int, NameHash> probe;
    // Reserving for n sets the bucket count that each timed map, reserved the same way, is
    // expected to use. The names are chosen so std::hash puts all of them in bucket 0 of it.
    probe.reserve(n);
    const std::vector<std::string> colliding = names_colliding_in_std_hash(n, probe.bucket_count());
    // Only the first name is checked. If std::hash does not put it in bucket 0, the library
    // differs and the test is skipped.
    if (std::hash<std::string_view>{}(colliding[0]) % probe.bucket_count() != 0)
        GTEST_SKIP() << "this standard library hashes strings differently";
    std::vector<std::string> ordinary;
    // The offset of 10^9 gives every number ten digits, so each name is 16 bytes like the prepared
    // ones.
    for (std::size_t i = 0; i < n; ++i) ordinary.push_back("layer." + std::to_string(i * 7919 + 1000000000));
    auto cost = [&](const std::vector<std::string>& names) {
        double best = 1e300;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            std::unordered_map<std::string, int, NameHash> map;
            map.reserve(n);
            for (const std::string& name : names) map.emplace(name, 0);
            EXPECT_EQ(map.size(), n);
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        return best;
    };
    const double ordinary_cost = cost(ordinary);
    const double colliding_cost = cost(colliding);
    EXPECT_LT(colliding_cost, 4 * ordinary_cost)
        << colliding_cost << " s against " << ordinary_cost << " s";
}

}  // namespace
}  // namespace quorvane
