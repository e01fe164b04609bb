// Patch writer: exact bytes of small patches, and after every add a file in
// which each entry finds its own payload, however the header grew.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tensor_patch/records.hpp"
#include "tensor_patch/writer.hpp"
#include "test_support.hpp"

namespace quorvane {
namespace {

using namespace testing_support;

const std::string kOrigin =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDest =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string scratch_path(const std::string& name) {
    return scratch_path_for("quorvane_writer_", name);
}

// The header text written out by hand, independent of the serialiser.
std::string header_literal(std::uint64_t metadata_len, std::uint64_t data_offset) {
    return "{\"version\":1,\"compression\":null,\"origin_hash\":\"" + kOrigin +
           "\",\"dest_hash\":\"" + kDest + "\",\"metadata_len\":" + std::to_string(metadata_len) +
           ",\"data_offset\":" + std::to_string(data_offset) + "}";
}

// Bytes that differ from entry to entry and from add to add, so a payload
// found at another entry's offset is caught.
Bytes payload_bytes(std::size_t len, std::uint32_t seed) {
    Bytes b(len);
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < len; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

Bytes read_all(const std::string& path) {
    auto bytes = read_file_bytes(path);
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? std::move(*bytes) : Bytes();
}

PatchWriter new_writer(const std::string& path) {
    auto file = File::create_truncate(path);
    EXPECT_TRUE(file);
    auto writer = create_patch_writer(std::move(*file), kOrigin, kDest);
    EXPECT_TRUE(writer) << writer.error().text();
    return std::move(*writer);
}

TensorPatch record_of(TensorDtype dtype, std::vector<std::uint64_t> shape, bool is_delta,
                      std::optional<std::string> compression) {
    TensorPatch r;
    r.dtype = dtype;
    r.shape = std::move(shape);
    r.is_delta = is_delta;
    r.compression = std::move(compression);
    // Whatever the caller leaves here, the writer sets both itself.
    r.data_offset = 999999;
    r.data_len = 12345;
    return r;
}

TEST(PatchWriterBytes, EmptyPatchIsMagicLengthAndHeader) {
    const std::string path = scratch_path("empty");
    { PatchWriter w = new_writer(path); }
    Bytes file = read_all(path);
    const std::string expected = "TPAT" + le64(225) + header_literal(0, 0);
    ASSERT_EQ(expected.size(), 237u);
    EXPECT_EQ(file.view(), expected);
}

struct SingleEntryCase {
    const char* label;
    std::string name;
    TensorDtype dtype;
    std::vector<std::uint64_t> shape;
    std::size_t payload_len;
    bool is_delta;
    std::optional<std::string> compression;
    std::uint64_t header_len;
    std::uint64_t index_at;
    std::uint64_t file_len;
    int passes;
    std::string index_text;
};

TEST(PatchWriterBytes, SingleEntryPatchesByteForByte) {
    const std::vector<SingleEntryCase> cases = {
        {"f32 2x2", "w", TensorDtype::F32, {2, 2}, 16, true, std::nullopt, 229, 257, 359, 2,
         R"({"w":{"dtype":"F32","shape":[2,2],"data_offset":241,"data_len":16,"is_delta":true,"compression":null}})"},
        // The header's data_offset reaches four digits on the second pass,
        // which moves the payload once more.
        {"u8 759", "w", TensorDtype::U8, {759}, 759, true, std::nullopt, 230, 1001, 1103, 3,
         R"({"w":{"dtype":"U8","shape":[759],"data_offset":242,"data_len":759,"is_delta":true,"compression":null}})"},
        // No payload bytes: the index follows the header text directly.
        {"empty payload", "w", TensorDtype::U8, {0}, 0, true, std::nullopt, 228, 240, 338, 2,
         R"({"w":{"dtype":"U8","shape":[0],"data_offset":240,"data_len":0,"is_delta":true,"compression":null}})"},
        // Escaped name, a method and is_delta false all count in the lengths.
        {"escaped name", "a\nb\x01", TensorDtype::F32, {2, 2}, 16, false, "sparse_zstd", 229,
         257, 378, 2,
         R"({"a\nb\u0001":{"dtype":"F32","shape":[2,2],"data_offset":241,"data_len":16,"is_delta":false,"compression":"sparse_zstd"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = scratch_path("single");
        const Bytes payload = payload_bytes(c.payload_len, 7);
        PatchWriter w = new_writer(path);
        ASSERT_TRUE(write_tensor_patch(w, c.name,
                                       record_of(c.dtype, c.shape, c.is_delta, c.compression),
                                       payload));
        EXPECT_EQ(w.settle_passes(), c.passes);

        const std::string header = header_literal(c.index_text.size(), c.index_at);
        ASSERT_EQ(header.size(), c.header_len);
        const std::string expected =
            "TPAT" + le64(c.header_len) + header + std::string(payload.view()) + c.index_text;
        ASSERT_EQ(12 + c.header_len + c.payload_len, c.index_at);
        ASSERT_EQ(expected.size(), c.file_len);
        EXPECT_EQ(read_all(path).view(), expected);

        const TensorPatch* stored = w.index().find(c.name);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->data_offset, 12 + c.header_len);
        EXPECT_EQ(stored->data_len, c.payload_len);
        EXPECT_EQ(w.header().metadata_len, c.index_text.size());
        EXPECT_EQ(w.header().data_offset, c.index_at);
    }
}

// The settling loop run naively, serialising both texts at every step; a
// lone entry's place is fixed (right after the header), so its result is
// the whole file.
struct Settled {
    std::string header_text;
    std::string index_text;
    int passes = 0;
};

Settled settle_by_serialising(const std::string& name, TensorPatch record, std::uint64_t len) {
    PatchHeader h;
    h.origin_hash = kOrigin;
    h.dest_hash = kDest;
    record.data_offset = 0;
    record.data_len = len;
    PatchIndex index;
    index.insert_or_assign(name, record);
    std::uint64_t remembered = 0;
    Settled s;
    while (s.passes < 8) {
        ++s.passes;
        h.metadata_len = serialize_patch_index(index).size();
        const std::uint64_t start = 12 + serialize_patch_header(h).size();
        index.find(name)->data_offset = start;
        h.metadata_len = serialize_patch_index(index).size();
        h.data_offset = start + len;
        const std::uint64_t length = serialize_patch_header(h).size();
        if (length == remembered) break;
        remembered = length;
    }
    s.header_text = serialize_patch_header(h);
    s.index_text = serialize_patch_index(index);
    return s;
}

TEST(PatchWriterBytes, SettlingAgreesWithTheLoopRunByFullSerialisation) {
    // Names and payload lengths that put the index, the payload offset and
    // the index offset next to a power of ten in one pass or another.
    std::vector<std::uint64_t> lengths = {0, 5, 99};
    for (std::uint64_t l = 740; l <= 775; ++l) lengths.push_back(l);
    for (std::uint64_t l = 9740; l <= 9775; ++l) lengths.push_back(l);
    const std::string path = scratch_path("settle");
    for (std::size_t name_len = 0; name_len <= 14; ++name_len) {
        const std::string name(name_len, 'n');
        for (std::uint64_t len : lengths) {
            SCOPED_TRACE("name length " + std::to_string(name_len) + ", payload " +
                         std::to_string(len));
            const TensorPatch record = record_of(TensorDtype::U8, {len}, true, std::nullopt);
            const Settled want = settle_by_serialising(name, record, len);
            const Bytes payload = payload_bytes(len, 1);
            PatchWriter w = new_writer(path);
            ASSERT_TRUE(write_tensor_patch(w, name, record, payload));
            EXPECT_EQ(w.settle_passes(), want.passes);
            const std::string expected = "TPAT" + le64(want.header_text.size()) +
                                         want.header_text + std::string(payload.view()) +
                                         want.index_text;
            ASSERT_EQ(read_all(path).view(), expected);
        }
    }
}

// What a reader finds in a patch file, read with the record parsers and
// the layout of the container only.
struct ReadBack {
    std::uint64_t header_len = 0;
    PatchHeader header;
    PatchIndex index;
};

void read_back(const Bytes& file, ReadBack& out) {
    ASSERT_GE(file.size(), 12u);
    ASSERT_EQ(std::memcmp(file.data(), "TPAT", 4), 0);
    out.header_len = read_le64(file.data() + 4);
    ASSERT_LE(12 + out.header_len, file.size());
    auto header = deserialize_patch_header(file.span().subspan(12, out.header_len));
    ASSERT_TRUE(header) << header.error().text();
    out.header = *header;
    out.index = PatchIndex();
    if (out.header.metadata_len == 0) return;
    ASSERT_LE(out.header.data_offset, file.size());
    ASSERT_LE(out.header.metadata_len, file.size() - out.header.data_offset);
    auto index = deserialize_patch_index(
        file.span().subspan(out.header.data_offset, out.header.metadata_len));
    ASSERT_TRUE(index) << index.error().text();
    out.index = std::move(*index);
}

struct Expected {
    Bytes payload;
    TensorPatch record;  // offset and length left to the writer
};

// Every invariant a complete patch must hold, checked against the payloads
// the test added. `before` holds the offsets of the previous state.
void expect_complete_patch(const Bytes& file, const PatchWriter& w,
                           const std::map<std::string, Expected>& expected,
                           const std::map<std::string, std::uint64_t>& before,
                           const std::string& just_added, std::size_t adds) {
    ReadBack rb;
    ASSERT_NO_FATAL_FAILURE(read_back(file, rb));
    const std::uint64_t start = 12 + rb.header_len;
    EXPECT_EQ(rb.header, w.header());
    EXPECT_EQ(rb.header.version, 1);
    EXPECT_FALSE(rb.header.compression.has_value());
    EXPECT_EQ(rb.header.origin_hash, kOrigin);
    EXPECT_EQ(rb.header.dest_hash, kDest);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()) + 12, rb.header_len),
              serialize_patch_header(w.header()));

    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(rb.index.size(), expected.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()) + rb.header.data_offset,
                               rb.header.metadata_len),
              serialize_patch_index(w.index()));
    ASSERT_GE(rb.header.data_offset, start);

    struct Range {
        std::uint64_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    for (const auto& [name, record] : rb.index) {
        SCOPED_TRACE("entry " + name);
        auto it = expected.find(name);
        ASSERT_NE(it, expected.end());
        const Expected& e = it->second;
        EXPECT_EQ(record.dtype, e.record.dtype);
        EXPECT_EQ(record.shape, e.record.shape);
        EXPECT_EQ(record.is_delta, e.record.is_delta);
        EXPECT_EQ(record.compression, e.record.compression);
        ASSERT_EQ(record.data_len, e.payload.size());
        ASSERT_GE(record.data_offset, start);
        ASSERT_LE(record.data_offset + record.data_len, rb.header.data_offset);
        EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(),
                               file.data() + record.data_offset));
        ranges.push_back({record.data_offset, record.data_offset + record.data_len, name});

        // Only payloads the header grew into may have moved.
        auto was = before.find(name);
        if (was != before.end() && name != just_added && was->second != record.data_offset) {
            EXPECT_LT(was->second, start) << "moved although the header did not reach it";
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin != ranges[i].end) {
            EXPECT_LE(ranges[i - 1].end, ranges[i].begin)
                << ranges[i - 1].name << " overlaps " << ranges[i].name;
        }

    if (expected.size() == 1) {
        const TensorPatch& only = rb.index.begin()->second;
        EXPECT_EQ(only.data_offset, start);
        EXPECT_EQ(rb.header.data_offset, start + only.data_len);
        if (adds == 1) {
            EXPECT_EQ(file.size(), rb.header.data_offset + rb.header.metadata_len);
        }
    }
}

struct Add {
    std::string name;
    std::size_t len;
};

struct Sequence {
    const char* label;
    std::vector<Add> adds;
    // Upper bound on payload-area bytes that belong to no entry at the end.
    std::optional<std::uint64_t> max_waste;
};

std::vector<Add> numbered(const char* prefix, std::size_t count,
                          const std::vector<std::size_t>& sizes) {
    std::vector<Add> out;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%04zu", prefix, i);
        out.push_back({name, sizes[i % sizes.size()]});
    }
    return out;
}

std::vector<Sequence> sequences() {
    std::vector<Sequence> out;
    // Offsets and lengths cross 1,000, 10,000 and 100,000 on the way.
    out.push_back({"mixed sizes", numbered("t", 140, {0, 1, 5, 17, 250, 1200, 3, 90}), {}});
    {
        auto adds = numbered("t", 140, {0, 1, 5, 17, 250, 1200, 3, 90});
        std::reverse(adds.begin(), adds.end());
        out.push_back({"mixed sizes, reversed", adds, {}});
    }
    {
        // Payloads shorter than the header's growth: several move at once.
        auto adds = numbered("s", 120, {1, 0, 2, 1, 0, 3});
        adds.push_back({"big", 120000});
        out.push_back({"tiny payloads first", adds, {}});
    }
    {
        // The first payload moves once; its old bytes take the ones after.
        std::vector<Add> adds = {{"first", 20000}};
        auto rest = numbered("n", 150, {200});
        adds.insert(adds.end(), rest.begin(), rest.end());
        out.push_back({"large first payload", adds, 5000});
    }
    out.push_back({"all empty", numbered("e", 150, {0}), {}});
    {
        std::vector<Add> adds = {{"q\"\\", 30}, {"\xcf\x88\xe2\x86\x92", 700}, {"", 5},
                                 {"tab\there", 9000}, {"\x1f", 0}};
        out.push_back({"names that need escaping", adds, {}});
    }
    {
        // Replacing names, the first one among them, while the header grows.
        auto adds = numbered("r", 60, {64, 3, 900});
        auto again = numbered("r", 60, {5, 2000, 0});
        for (std::size_t i = 0; i < again.size(); i += 3) adds.push_back(again[i]);
        adds.push_back({"r0000", 7});
        adds.push_back({"r0059", 11});
        out.push_back({"replaced names", adds, {}});
    }
    return out;
}

TEST(PatchWriterLayout, EveryAddLeavesAPatchWhereEachEntryFindsItsOwnPayload) {
    for (const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.label);
        const std::string path = scratch_path("sequence");
        PatchWriter w = new_writer(path);
        std::map<std::string, Expected> expected;
        std::map<std::string, std::uint64_t> before;
        std::uint64_t last_size = 0;
        for (std::size_t i = 0; i < seq.adds.size(); ++i) {
            const Add& add = seq.adds[i];
            SCOPED_TRACE("add " + std::to_string(i) + " (" + add.name + ")");
            static const std::optional<std::string> kMethods[] = {std::nullopt, "sparse_zstd",
                                                                  "residual"};
            TensorPatch record = record_of(i % 2 ? TensorDtype::F32 : TensorDtype::U8,
                                           {add.len, i}, i % 5 != 0, kMethods[i % 3]);
            Expected e{payload_bytes(add.len, static_cast<std::uint32_t>(i)), record};
            ASSERT_TRUE(write_tensor_patch(w, add.name, record, e.payload));
            expected[add.name] = std::move(e);

            Bytes file = read_all(path);
            EXPECT_GE(file.size(), last_size) << "the writer shortened the file";
            last_size = file.size();
            ASSERT_NO_FATAL_FAILURE(
                expect_complete_patch(file, w, expected, before, add.name, i + 1));
            before.clear();
            for (const auto& [name, record] : w.index()) before[name] = record.data_offset;
        }
        if (seq.max_waste) {
            std::uint64_t live = 0;
            for (const auto& [name, e] : expected) live += e.payload.size();
            const std::uint64_t start = 12 + serialize_patch_header(w.header()).size();
            EXPECT_LE(w.header().data_offset - start - live, *seq.max_waste);
        }
    }
}

TEST(PatchWriterLayout, ReplacingTheOnlyEntryKeepsItRightAfterTheHeader) {
    const std::string path = scratch_path("replace_only");
    PatchWriter w = new_writer(path);
    const Bytes first = payload_bytes(5000, 1);
    const Bytes second = payload_bytes(10, 2);
    ASSERT_TRUE(write_tensor_patch(w, "w", record_of(TensorDtype::U8, {5000}, true, std::nullopt),
                                   first));
    ASSERT_TRUE(write_tensor_patch(w, "w", record_of(TensorDtype::I32, {2}, false, "raw_zstd"),
                                   second));
    Bytes file = read_all(path);
    ReadBack rb;
    ASSERT_NO_FATAL_FAILURE(read_back(file, rb));
    ASSERT_EQ(rb.index.size(), 1u);
    const TensorPatch& r = rb.index.begin()->second;
    EXPECT_EQ(r.dtype, TensorDtype::I32);
    EXPECT_EQ(r.shape, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(r.compression, std::optional<std::string>("raw_zstd"));
    EXPECT_FALSE(r.is_delta);
    EXPECT_EQ(r.data_offset, 12 + rb.header_len);
    EXPECT_EQ(r.data_len, 10u);
    EXPECT_EQ(std::memcmp(file.data() + r.data_offset, second.data(), 10), 0);
    EXPECT_EQ(rb.header.data_offset, r.data_offset + 10);
    // The file keeps its old length; what lies past the index is never read.
    EXPECT_GT(file.size(), rb.header.data_offset + rb.header.metadata_len);
}

TEST(PatchWriterFailures, CreationReportsTheSystemError) {
    struct Case {
        const char* label;
        std::string path;
        bool read_only;
        std::string text;
    };
    const std::string plain = scratch_path("read_only");
    { auto f = File::create_truncate(plain); ASSERT_TRUE(f); }
    const std::vector<Case> cases = {
#ifdef _WIN32
        // The system's own text for ERROR_ACCESS_DENIED.
        {"file open for reading only", plain, true, os_error_text(5)},
#else
        {"full device", "/dev/full", false, "No space left on device (os error 28)"},
        {"file open for reading only", plain, true, "Bad file descriptor (os error 9)"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto file = c.read_only ? File::open_read(c.path) : File::create_truncate(c.path);
        ASSERT_TRUE(file);
        auto writer = create_patch_writer(std::move(*file), kOrigin, kDest);
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().text(), c.text);
    }
}

#ifndef _WIN32
// A pipe end as the patch file is a POSIX thing.
TEST(PatchWriterFailures, FailedAddIsReportedAndTheWriterRefusesMore) {
    // A pipe takes the header but cannot be repositioned for the entry.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    File read_end(fds[0]);
    auto writer = create_patch_writer(File(fds[1]), kOrigin, kDest);
    ASSERT_TRUE(writer) << writer.error().text();
    const Bytes payload = payload_bytes(16, 3);

    auto first = write_tensor_patch(*writer, "a", record_of(TensorDtype::U8, {16}, true, {}),
                                    payload);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "Illegal seek (os error 29)");
    EXPECT_NE(writer->index().find("a"), nullptr);

    auto second = write_tensor_patch(*writer, "b", record_of(TensorDtype::U8, {16}, true, {}),
                                     payload);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "patch file is unusable after a failed write");
    EXPECT_EQ(writer->index().find("b"), nullptr);
}
#endif

}  // namespace
}  // namespace quorvane
