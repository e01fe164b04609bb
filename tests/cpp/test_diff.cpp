// Tensor comparison and the content hash over hand-built tensor files.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diff.hpp"

namespace quorvane {
namespace {

// One tensor as file_of lays it out. The shape text is pasted into the header unchanged, so it
// must already be a JSON array, and bytes becomes the tensor's data as given.
struct T {
    std::string name;
    std::string dtype;
    std::string shape;  // JSON array text
    std::string bytes;
};

// A safetensors file: tensors laid out in the order given.
Bytes file_of(const std::vector<T>& tensors) {
    // The header stays "{" (size 1) until the first entry is added, so the check below puts a
    // comma before every entry except the first.
    std::string header = "{";
    std::string data;
    for (const auto& t : tensors) {
        if (header.size() > 1) header += ",";
        // data_offsets are the begin and end of this tensor within the data area, taken from
        // data.size() before the bytes are appended. For example, tensors of 2 and then 1 byte get
        // [0,2] and [2,3].
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + t.shape +
                  ",\"data_offsets\":[" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + t.bytes.size()) + "]}";
        data += t.bytes;
    }
    header += "}";
    // An 8-byte little-endian header length comes first: byte i holds bits 8i to 8i+7. For
    // example, a 300-byte header gives 0x2C, 0x01 and six zero bytes.
    std::string out(8, '\0');
    std::uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
    // Prefix, header and data are joined with no padding between them.
    return Bytes::copy_of(out + header + data);
}

// The check uses EXPECT_TRUE because gtest's ASSERT macros only work inside functions that return
// void. A parse failure is recorded together with the parser's own message.
SafetensorsFile parse(const Bytes& b) {
    auto r = SafetensorsFile::parse(b);
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
}

// The file order differs from the name order here, so reading the data area straight through would
// give another digest. The hash has to come from sorting the names.
TEST(ContentHash, IsTheDigestOfDataInBytewiseNameOrder) {
    // Bytewise: "B" < "a" < "a10" < "a2"; names, dtypes and shapes are not hashed.
    Bytes f = file_of({{"a2", "U8", "[2]", "22"}, {"a", "U8", "[1]", "a"},
                       {"B", "I16", "[1]", "BB"}, {"a10", "U8", "[3]", "101"}});
    // SHA-256 of "BBa10122", and of nothing.
    EXPECT_EQ(tensor_file_hash(parse(f)).value(),
              "d9961ce6a4d0289ca25a4ccb68d45dbe37d234b5e23ed15d9a07d3c9cb7fb037");
    // With no tensors the header is "{}" and the data area is empty.
    Bytes empty = file_of({});
    EXPECT_EQ(tensor_file_hash(parse(empty)).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The hash made while reading is the content hash exactly where the
// tensors in name order tile the data area; elsewhere there is none, and
// the caller hashes as tensor_file_hash does.
TEST(ContentHash, StreamedWhileReadingWhereNameOrderTilesTheData) {
    // The streamed field says whether StreamedContentHash is expected to give a value for this
    // layout or std::nullopt.
    struct Case {
        const char* what;
        std::vector<T> tensors;  // in file order
        bool streamed;
    };
    // Zero-length tensors add no bytes, so they break no tiling wherever they sit. In "another
    // order", a2's bytes come before a's, which the name order does not match.
    const std::vector<Case> cases = {
        {"name order", {{"B", "I16", "[1]", "BB"}, {"a", "U8", "[1]", "a"}, {"a10", "U8", "[3]", "101"}}, true},
        {"no tensors", {}, true},
        {"empty tensors anywhere", {{"z", "U8", "[0]", ""}, {"a", "U8", "[2]", "aa"}, {"b", "U8", "[0]", ""}}, true},
        {"another order", {{"a2", "U8", "[2]", "22"}, {"a", "U8", "[1]", "a"}}, false},
        {"only empty ones", {{"b", "U8", "[0]", ""}, {"a", "U8", "[0]", ""}}, true},
    };
    for (const Case& c : cases) {
        const Bytes f = file_of(c.tensors);
        const SafetensorsFile parsed = parse(f);
        // The expected hash is computed from the parsed file alone, independent of how the bytes
        // are fed in.
        const std::string want = tensor_file_hash(parsed).value();
        // Chunks of every size from one byte (the length prefix split up) to
        // the whole file.
        for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{9}, f.size()}) {
            SCOPED_TRACE(testing::Message() << c.what << ", chunks of " << chunk);
            StreamedContentHash h;
            // std::min shortens the last piece so the subspan stays inside the file. For example,
            // a 50-byte file fed in chunks of 8 ends with a 2-byte piece.
            for (std::size_t at = 0; at < f.size(); at += chunk)
                h.bytes_read(f.span().subspan(at, std::min(chunk, f.size() - at)));
            // The parsed file and the whole span are passed so the streamed state can be checked
            // against what was parsed.
            const std::optional<std::string> got = h.content_hash(parsed, f.span());
            if (c.streamed)
                EXPECT_EQ(got, want);
            else
                EXPECT_EQ(got, std::nullopt);
        }
    }
    // Bytes seen must be the bytes parsed.
    const Bytes f = file_of({{"a", "U8", "[2]", "aa"}});
    // Every byte except the last is fed in. The result must then be std::nullopt, not a hash of
    // the prefix.
    StreamedContentHash part;
    part.bytes_read(f.span().first(f.size() - 1));
    EXPECT_EQ(part.content_hash(parse(f), f.span()), std::nullopt);
}

TEST(CompareTensors, DtypeShapeOrBytesTellAChange) {
    // "gone" is missing from dest. "empty" differs only in dtype and has no bytes. "still_empty"
    // is identical in both files.
    Bytes origin = file_of({{"same", "F32", "[1]", "abcd"},
                            {"retyped", "F32", "[2]", "abcdefgh"},
                            {"reshaped", "F32", "[2]", "abcdefgh"},
                            {"recast", "F32", "[2]", "abcdefgh"},
                            {"edited", "U8", "[3]", "xyz"},
                            {"grown", "U8", "[2]", "xy"},
                            {"gone", "U8", "[1]", "g"},
                            {"empty", "U8", "[0]", ""},
                            {"still_empty", "U8", "[0]", ""}});
    // Dest lists the tensors in another order, so tensors are matched by name, not by position.
    Bytes dest = file_of({{"empty", "F64", "[0]", ""},
                          {"still_empty", "U8", "[0]", ""},
                          {"same", "F32", "[1]", "abcd"},
                          {"retyped", "I32", "[2]", "abcdefgh"},
                          {"reshaped", "F32", "[1,2]", "abcdefgh"},
                          {"recast", "I32", "[2,1]", "abcdefgh"},
                          {"edited", "U8", "[3]", "xYz"},
                          {"grown", "U8", "[3]", "xyz"},
                          {"fresh", "BF16", "[1]", "nn"}});
    SafetensorsFile o = parse(origin), d = parse(dest);
    // The list is sorted by name. "same" and "still_empty" are absent because nothing about them
    // changed. "gone" is absent because a removed tensor is not reported.
    const std::vector<std::string> want = {"edited", "empty",   "fresh",  "grown",
                                           "recast", "reshaped", "retyped"};
    EXPECT_EQ(changed_tensor_names(o, d), want);

    TensorDiff diff = compute_diff(o, d).value();
    // The ASSERT stops the test before the loop, where a missing name would make at() throw.
    ASSERT_EQ(diff.changes.size(), want.size());
    // Every change carries the destination's dtype, shape and bytes.
    for (const auto& name : want) {
        SCOPED_TRACE(name);
        const SafetensorsFile::Tensor* t = d.find(name);
        const TensorDelta& delta = diff.changes.at(name);
        EXPECT_EQ(delta.dtype, t->dtype);
        EXPECT_EQ(delta.shape, t->shape);
        // The destination tensor's data is wrapped in a Bytes so it can be compared with the
        // delta's data.
        EXPECT_TRUE(delta.data == Bytes(t->data));
        EXPECT_FALSE(delta.compressed);
    }
    EXPECT_EQ(diff.changes.at("fresh").dtype, TensorDtype::BF16);
    // The header text "[2,1]" arrives as the vector {2, 1}.
    EXPECT_EQ(diff.changes.at("recast").shape, (std::vector<std::uint64_t>{2, 1}));
    EXPECT_TRUE(diff.metadata.empty());
    EXPECT_EQ(diff.origin_hash, tensor_file_hash(o).value());
    EXPECT_EQ(diff.dest_hash, tensor_file_hash(d).value());
    // The timestamp is set when the diff is computed, so it lies after the epoch.
    EXPECT_GT(diff.timestamp.time_since_epoch().count(), 0);
}

// A diff from an empty file reports its one tensor. A diff to an empty file reports nothing,
// because removals are not changes. A file compared with itself also reports nothing.
TEST(CompareTensors, EmptyFiles) {
    Bytes empty = file_of({});
    Bytes one = file_of({{"w", "U8", "[1]", "w"}});
    SafetensorsFile e = parse(empty), o = parse(one);
    EXPECT_EQ(compute_diff(e, o).value().changes.size(), 1u);
    EXPECT_TRUE(compute_diff(o, e).value().changes.empty());
    EXPECT_TRUE(compute_diff(o, o).value().changes.empty());
}

}  // namespace
}  // namespace quorvane
