// The safetensors reader: every check in its order with its error text, the
// header shapes it accepts, and tensor views into the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "safetensors.hpp"

namespace quorvane {
namespace {

using Buffer = std::vector<std::uint8_t>;

Buffer with_length(std::uint64_t n, std::string_view rest) {
    Buffer b(8 + rest.size());
    // Byte k holds bits 8k to 8k+7 of n, so the eight-byte prefix is little-endian. For example, n
    // = 3 gives the bytes 03 00 00 00 00 00 00 00.
    for (int k = 0; k < 8; ++k) b[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (8 * k));
    // Copied into place, not inserted: GCC 12 takes vector::insert here for
    // a read out of bounds.
    std::copy(rest.begin(), rest.end(), b.begin() + 8);
    return b;
}

// A file: the header text, then data_len bytes counting up from 0.
Buffer file(std::string_view header, std::size_t data_len = 0) {
    // The prefix is taken from header.size(), so it always matches the header text. The data bytes
    // wrap at 256 because of the cast to uint8_t.
    Buffer b = with_length(header.size(), header);
    for (std::size_t k = 0; k < data_len; ++k) b.push_back(static_cast<std::uint8_t>(k));
    return b;
}

// The outcome of parsing the whole file, and of parsing no more of it than
// header_extent asks for, where the two differ.
std::string outcome(const Buffer& b) {
    // Parse the whole buffer in one call.
    auto r = SafetensorsFile::parse(b);
    const std::string whole = r ? "ok" : r.error().text();
    const std::span<const std::uint8_t> all(b.data(), b.size());
    // At most the first 8 bytes are handed to header_extent, together with the full buffer size.
    // The min keeps first() within range for buffers shorter than 8 bytes, such as the empty and
    // seven-byte cases.
    const auto extent = SafetensorsFile::header_extent(all.first(std::min<std::size_t>(b.size(), 8)), b.size());
    // Only the prefix that header_extent reported is parsed here, while b.size() is still passed.
    // This lets the checks that depend on the file length run on the header-alone path as well.
    auto h = SafetensorsFile::parse_header(all.first(static_cast<std::size_t>(extent)), b.size());
    const std::string head = h ? "ok" : h.error().text();
    // Agreement yields a single text, so the expected strings in the tests stay short.
    // Disagreement puts both texts into the failure message.
    return whole == head ? whole : whole + " (header alone: " + head + ")";
}

// The shape is spliced in as raw JSON text rather than built from numbers. This lets cases pass
// malformed shapes such as "[-1]" or "[4.0]", or dimensions too large for any uint64 product.
std::string info(std::string_view dtype, std::string_view shape, std::uint64_t begin, std::uint64_t end) {
    return "{\"dtype\":\"" + std::string(dtype) + "\",\"shape\":" + std::string(shape) + ",\"data_offsets\":[" +
           std::to_string(begin) + "," + std::to_string(end) + "]}";
}

// Each case should be stopped by the named check, and the cases run roughly in the order the
// checks fire. The "not UTF-8 before the start check" case shows that UTF-8 is validated before
// the first character is tested. In "overflow before a zero dim", 4294967296 squared is 2^64, so
// the product overflows before the trailing 0 would zero it. In "byte size overflows", 2^62
// elements of 8 bytes need 2^65 bytes.
TEST(SafetensorsChecks, EachFailureInItsOrder) {
    const std::string u8_4 = info("U8", "[4]", 0, 4);
    // "at the limit, but short" passes the size cap of 100,000,000 but has only 2 header bytes.
    // "gap at the start" fails because the ranges must start at 0. In "end before begin, tiled", b
    // begins where a ends but its end of 3 is below its begin of 4.
    const struct {
        const char* what;
        Buffer buf;
        // In the last case, z holds [0,4) but its shape [3] needs 3 bytes, while a begins at 5,
        // leaving a gap. The size error on z is reported, although a sorts first by name, because
        // tensors are checked in offset order.
        std::string text;
    } cases[] = {
        {"empty", {}, "HeaderTooSmall"},
        {"five bytes", Buffer(5, 0), "HeaderTooSmall"},
        {"seven bytes", Buffer(7, 0xFF), "HeaderTooSmall"},
        {"just above the limit", with_length(100'000'001, ""), "HeaderTooLarge"},
        {"all bits set", with_length(~0ULL, "{}"), "HeaderTooLarge"},
        {"at the limit, but short", with_length(100'000'000, "{}"), "InvalidHeaderLength"},
        {"one byte short", with_length(3, "{}"), "InvalidHeaderLength"},
        {"not UTF-8", file("{\"\xFF\":1}"), "InvalidHeader"},
        {"not UTF-8 before the start check", file("\xC3"), "InvalidHeader"},
        {"empty header", file(""), "InvalidHeaderStart"},
        {"leading space", file(" {}"), "InvalidHeaderStart"},
        {"an array", file("[]"), "InvalidHeaderStart"},
        {"unclosed", file("{"), "InvalidHeaderDeserialization"},
        {"trailing text", file("{}x"), "InvalidHeaderDeserialization"},
        {"trailing comma", file("{\"a\":" + u8_4 + ",}", 4), "InvalidHeaderDeserialization"},
        {"tensor not an object", file("{\"a\":5}"), "InvalidHeaderDeserialization"},
        {"unknown dtype", file("{\"a\":" + info("F8", "[4]", 0, 4) + "}", 4), "InvalidHeaderDeserialization"},
        {"lower-case dtype", file("{\"a\":" + info("u8", "[4]", 0, 4) + "}", 4), "InvalidHeaderDeserialization"},
        {"negative dim", file("{\"a\":" + info("U8", "[-1]", 0, 4) + "}", 4), "InvalidHeaderDeserialization"},
        {"float dim", file("{\"a\":" + info("U8", "[4.0]", 0, 4) + "}", 4), "InvalidHeaderDeserialization"},
        {"one offset", file("{\"a\":{\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"three offsets", file("{\"a\":{\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"missing shape", file("{\"a\":{\"dtype\":\"U8\",\"data_offsets\":[0,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"repeated field", file("{\"a\":{\"dtype\":\"U8\",\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"array form too short", file("{\"a\":[\"U8\",[4]]}", 4), "InvalidHeaderDeserialization"},
        {"array form too long", file("{\"a\":[\"U8\",[4],[0,4],1]}", 4), "InvalidHeaderDeserialization"},
        {"dtype object with two keys", file("{\"a\":{\"dtype\":{\"U8\":null,\"I8\":null},\"shape\":[4],"
                                            "\"data_offsets\":[0,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"metadata value not a string", file("{\"__metadata__\":{\"k\":1}}"), "InvalidHeaderDeserialization"},
        {"metadata not an object", file("{\"__metadata__\":[]}"), "InvalidHeaderDeserialization"},
        {"metadata twice", file("{\"__metadata__\":null,\"__metadata__\":{}}"), "InvalidHeaderDeserialization"},
        {"lone surrogate in an ignored key",
         file("{\"a\":{\"x\":\"\\udc00\",\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"number out of range in an ignored key",
         file("{\"a\":{\"x\":1e999,\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}", 4),
         "InvalidHeaderDeserialization"},
        {"ignored key nested too deep",
         file("{\"a\":{\"x\":" + std::string(126, '[') + std::string(126, ']') +
                  ",\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}",
              4),
         "InvalidHeaderDeserialization"},
        {"gap at the start", file("{\"b\":" + info("U8", "[4]", 4, 8) + "}", 8), "InvalidOffset(\"b\")"},
        {"empty range for a non-empty shape", file("{\"a\":" + info("U8", "[4]", 0, 0) + ",\"b\":" + info("U8", "[4]", 0, 4) + "}", 4),
         "TensorInvalidInfo"},
        {"end before begin, tiled", file("{\"a\":" + u8_4 + ",\"b\":" + info("U8", "[0]", 4, 3) + "}", 4),
         "InvalidOffset(\"b\")"},
        {"overlap", file("{\"a\":" + info("U8", "[4]", 0, 4) + ",\"b\":" + info("U8", "[4]", 2, 6) + "}", 6),
         "InvalidOffset(\"b\")"},
        {"name shown escaped", file("{\"w\\\"1\\n\":" + info("U8", "[4]", 1, 5) + "}", 5),
         "InvalidOffset(\"w\\\"1\\n\")"},
        {"element count overflows", file("{\"a\":" + info("U8", "[4294967296,4294967296]", 0, 0) + "}"),
         "ValidationOverflow"},
        {"byte size overflows", file("{\"a\":" + info("F64", "[4611686018427387904]", 0, 0) + "}"),
         "ValidationOverflow"},
        {"overflow before a zero dim", file("{\"a\":" + info("U8", "[4294967296,4294967296,0]", 0, 0) + "}"),
         "ValidationOverflow"},
        {"range of the wrong size", file("{\"a\":" + info("F32", "[2,2]", 0, 12) + "}", 12), "TensorInvalidInfo"},
        {"one byte too many", file("{\"a\":" + u8_4 + "}", 5), "MetadataIncompleteBuffer"},
        {"one byte too few", file("{\"a\":" + info("U8", "[4]", 0, 4) + "}", 3), "MetadataIncompleteBuffer"},
        {"data without tensors", file("{}", 1), "MetadataIncompleteBuffer"},
        {"first failure in offset order wins",
         file("{\"z\":" + info("U8", "[3]", 0, 4) + ",\"a\":" + info("U8", "[4]", 5, 9) + "}", 9),
         "TensorInvalidInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT rather than ASSERT lets every remaining case run after a mismatch.
        EXPECT_EQ(outcome(c.buf), c.text);
    }
}

TEST(SafetensorsAccept, WhatThePythonLibraryWrites) {
    // All thirteen dtypes, a 0-d tensor, zero-length tensors sharing an
    // offset, metadata, and the space padding the library adds.
    struct T {
        std::string name, dtype, shape;
        // bytes is the element count times the dtype size. For example, f16 with shape [3] needs 3
        // × 2 = 6 bytes, and the 0-d f32 is one element of 4 bytes.
        std::uint64_t bytes;
    };
    const std::vector<T> ts = {
        {"b", "BOOL", "[3]", 3},     {"u8", "U8", "[2,2]", 4},  {"i8", "I8", "[1]", 1},
        {"i16", "I16", "[2]", 4},    {"u16", "U16", "[1]", 2},  {"f16", "F16", "[3]", 6},
        {"bf16", "BF16", "[2]", 4},  {"i32", "I32", "[1]", 4},  {"u32", "U32", "[2]", 8},
        {"f32", "F32", "[]", 4},     {"f64", "F64", "[1,1]", 8}, {"i64", "I64", "[1]", 8},
        {"u64", "U64", "[1]", 8},    {"e1", "F32", "[0,4]", 0}, {"e2", "I64", "[3,0]", 0},
    };
    // The metadata has a key with an escaped quote and a value holding a two-byte UTF-8 sequence.
    // This checks that both come back unescaped and unchanged.
    std::string header = "{\"__metadata__\":{\"format\":\"pt\",\"k\\\"\":\"v\xC3\xA9\"}";
    std::uint64_t off = 0;
    // Written in reverse so that header order differs from offset order.
    std::vector<std::uint64_t> begins;
    // Running sums lay the tensors end to end from offset 0 in ts order. e1 and e2, both
    // zero-length, end up sharing the final offset.
    for (const T& t : ts) {
        begins.push_back(off);
        off += t.bytes;
    }
    // The condition k-- > 0 visits k from ts.size() - 1 down to 0 without the unsigned index
    // wrapping.
    for (std::size_t k = ts.size(); k-- > 0;)
        header += ",\"" + ts[k].name + "\":" + info(ts[k].dtype, ts[k].shape, begins[k], begins[k] + ts[k].bytes);
    header += "}";
    // The padding brings the header to a multiple of 8. A 13-byte header gets 3 spaces, while a
    // 16-byte header gets (8 - 0) % 8 = 0.
    header.append((8 - header.size() % 8) % 8, ' ');
    // off now equals the total data length, so the data area is exactly covered.
    Buffer buf = file(header, off);

    auto r = SafetensorsFile::parse(buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->tensors().size(), ts.size());
    std::vector<std::string> names;
    for (const auto& t : r->tensors()) names.push_back(t.name);
    // The set size equals the count, so no name is listed twice, and the metadata entry is not
    // reported as a tensor.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), ts.size());
    EXPECT_EQ(std::count(names.begin(), names.end(), "__metadata__"), 0);

    // The data area begins after the 8-byte prefix and the padded header.
    const std::uint8_t* data_area = buf.data() + 8 + header.size();
    for (std::size_t k = 0; k < ts.size(); ++k) {
        SCOPED_TRACE(ts[k].name);
        auto v = r->tensor(ts[k].name);
        ASSERT_TRUE(v);
        EXPECT_EQ(std::string(dtype_json_name(v->dtype)), ts[k].dtype);
        EXPECT_EQ(v->data.size(), ts[k].bytes);
        // The pointer of an empty view is not compared, since no byte of it can be addressed.
        if (ts[k].bytes != 0) {
            // A view into the caller's buffer, not a copy.
            EXPECT_EQ(v->data.data(), data_area + begins[k]);
        }
        // find and tensor must report the same shape for each name.
        EXPECT_EQ(r->find(ts[k].name)->shape, v->shape);
    }
    EXPECT_TRUE(r->tensor("f32")->shape.empty());
    EXPECT_EQ(r->tensor("e2")->shape, (std::vector<std::uint64_t>{3, 0}));

    auto meta = r->metadata();
    // Sorting makes the comparison independent of the order in which metadata() returns its pairs.
    std::sort(meta.begin(), meta.end());
    EXPECT_EQ(meta, (std::vector<std::pair<std::string, std::string>>{{"format", "pt"}, {"k\"", "v\xC3\xA9"}}));
}

TEST(SafetensorsAccept, OtherHeaderShapes) {
    const struct {
        const char* what;
        Buffer buf;
        // tensors is the number of tensors each accepted file must list.
        std::size_t tensors;
    } cases[] = {
        {"no tensors", file("{}"), 0},
        {"white space after the object", file("{} \n\t\r"), 0},
        {"null metadata", file("{\"__metadata__\":null}"), 0},
        {"array form", file("{\"a\":[\"U8\",[4],[0,4]]}", 4), 1},
        {"dtype as an object", file("{\"a\":{\"dtype\":{\"U8\":null},\"shape\":[4],\"data_offsets\":[0,4]}}", 4), 1},
        {"other keys ignored",
         file("{\"a\":{\"x\":{\"y\":[1,2.5,null,\"s\"]},\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}", 4),
         1},
        {"ignored key nested as deep as allowed",
         file("{\"a\":{\"x\":" + std::string(125, '[') + std::string(125, ']') +
                  ",\"dtype\":\"U8\",\"shape\":[4],\"data_offsets\":[0,4]}}",
              4),
         1},
        {"zero-length tensors at one offset",
         file("{\"a\":" + info("U8", "[0]", 2, 2) + ",\"b\":" + info("F32", "[0]", 2, 2) + ",\"c\":" +
                  info("U8", "[2]", 0, 2) + ",\"d\":" + info("U8", "[0]", 0, 0) + "}",
              2),
         4},
        {"empty name", file("{\"\":" + info("U8", "[1]", 0, 1) + "}", 1), 1},
    };
    for (const auto& c : cases) {
        // Unlike the failure cases, these are parsed only in one call, not through outcome.
        SCOPED_TRACE(c.what);
        auto r = SafetensorsFile::parse(c.buf);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->tensors().size(), c.tensors);
    }
}

TEST(SafetensorsAccept, ARepeatedNameKeepsTheLaterTensor) {
    // Two tensors named "a": the later one claims [0,8), which covers all 8 data bytes.
    auto later_wins = SafetensorsFile::parse(
        file("{\"a\":" + info("U8", "[4]", 0, 4) + ",\"a\":" + info("U8", "[8]", 0, 8) + "}", 8));
    ASSERT_TRUE(later_wins) << later_wins.error().text();
    ASSERT_EQ(later_wins->tensors().size(), 1u);
    EXPECT_EQ(later_wins->tensor("a")->data.size(), 8u);
    // The earlier range is gone entirely, so it no longer covers the data.
    EXPECT_EQ(outcome(file("{\"a\":" + info("U8", "[8]", 0, 8) + ",\"a\":" + info("U8", "[4]", 0, 4) + "}", 8)),
              "MetadataIncompleteBuffer");
}

TEST(SafetensorsLookup, TensorsComeInAscendingBytewiseNameOrder) {
    // Laid out and listed in neither name order; bytes compare unsigned
    // ("\xC3\xA9" after "z") and a prefix comes first ("a" before "a\x01").
    const std::vector<std::string> listed = {"z", "\xC3\xA9", "a\x01", "B", "a", "a10", "a2", ""};
    std::string header = "{";
    for (std::size_t k = 0; k < listed.size(); ++k) {
        if (header.size() > 1) header += ',';
        std::string escaped = listed[k] == "a\x01" ? "a\\u0001" : listed[k];
        // With 8 names, listed[k] gets the range [7 - k, 8 - k). So z takes the last byte and the
        // empty name takes the first.
        header += "\"" + escaped + "\":" + info("U8", "[1]", listed.size() - 1 - k, listed.size() - k);
    }
    header += "}";
    auto r = SafetensorsFile::parse(file(header, listed.size()));
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> names;
    for (const auto& t : r->tensors()) names.push_back(t.name);
    // Upper-case "B" (0x42) comes before "a" (0x61), and "a10" comes before "a2" because the
    // comparison is by byte. The byte 0xC3 sorts after "z" (0x7A).
    EXPECT_EQ(names, (std::vector<std::string>{"", "B", "a", "a\x01", "a10", "a2", "z", "\xC3\xA9"}));
    for (const std::string& name : listed) {
        SCOPED_TRACE(name);
        ASSERT_NE(r->find(name), nullptr);
        EXPECT_EQ(r->find(name)->name, name);
    }
    // Lookup needs an exact match. A prefix of a stored name, or of its UTF-8 bytes, finds
    // nothing.
    EXPECT_EQ(r->find("a1"), nullptr);
    EXPECT_EQ(r->find("\xC3"), nullptr);
}

// The reserved metadata key is never found as a tensor. Missing names are echoed back escaped in
// the error text.
TEST(SafetensorsLookup, UnknownNamesAndErrorTexts) {
    auto r = SafetensorsFile::parse(file("{\"a\":" + info("U8", "[1]", 0, 1) + "}", 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->find("b"), nullptr);
    EXPECT_EQ(r->find("__metadata__"), nullptr);
    auto missing = r->tensor("n\"\t\x01");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, SafetensorsErrorCode::TensorNotFound);
    EXPECT_EQ(missing.error().text(), "TensorNotFound(\"n\\\"\\t\\u{1}\")");
    // An error with an empty name prints only its code.
    EXPECT_EQ((SafetensorsError{SafetensorsErrorCode::HeaderTooLarge, {}}).text(), "HeaderTooLarge");
}

TEST(SafetensorsScale, TensOfThousandsOfTensors) {
    const int n = 30000;
    std::string header = "{";
    std::uint64_t off = 0;
    // Names are written from n - 1 down to 0, so both header order and offset order run against
    // numeric order.
    for (int k = n; k-- > 0;) {
        if (header.size() > 1) header += ',';
        // Lengths cycle through 0, 4 and 8 bytes by k % 3. Every third tensor is therefore empty
        // and shares its offset with the next one.
        std::uint64_t len = static_cast<std::uint64_t>(k % 3) * 4;
        header += "\"model.layers." + std::to_string(k) + ".mlp.weight\":" +
                  info("F32", "[" + std::to_string(len / 4) + "]", off, off + len);
        off += len;
    }
    header += "}";
    Buffer buf = file(header, off);
    auto r = SafetensorsFile::parse(buf);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->tensors().size(), static_cast<std::size_t>(n));
    // Every 101st name is looked up, and its view length is checked against k % 3 × 4.
    for (int k = 0; k < n; k += 101) {
        const auto* t = r->find("model.layers." + std::to_string(k) + ".mlp.weight");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->data.size(), static_cast<std::size_t>(k % 3) * 4);
    }
}

}  // namespace
}  // namespace quorvane
