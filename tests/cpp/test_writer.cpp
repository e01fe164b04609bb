// Patch writer: exact bytes of small patches, and after every add a file in
// which each entry finds its own payload, however the header grew.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "tensor_patch/payload_places.hpp"
#include "tensor_patch/records.hpp"
#include "tensor_patch/writer.hpp"
#include "test_support.hpp"

namespace quorvane {
namespace {

using namespace testing_support;

// Both hashes are 64 characters long, so they add a fixed 128 bytes to every header; each length
// checked in this file depends on that.
const std::string kOrigin =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDest =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::string scratch_path(const std::string& name) {
    return scratch_path_for("quorvane_writer_", name);
}

// The header text written out by hand, independent of the serialiser.
std::string header_literal(std::uint64_t metadata_len, std::uint64_t data_offset) {
    // The fixed text around the two numbers is 223 characters. The header's length is therefore
    // 223 plus the decimal digits of metadata_len and data_offset. For example, 3 and 3 digits
    // give 229.
    return "{\"version\":1,\"compression\":null,\"origin_hash\":\"" + kOrigin +
           "\",\"dest_hash\":\"" + kDest + "\",\"metadata_len\":" + std::to_string(metadata_len) +
           ",\"data_offset\":" + std::to_string(data_offset) + "}";
}

// Bytes that differ from entry to entry and from add to add, so a payload
// found at another entry's offset is caught.
Bytes payload_bytes(std::size_t len, std::uint32_t seed) {
    Bytes b(len);
    // The seed is spread out first so that neighbouring seeds (add numbers 0, 1, 2 …) start far
    // apart in the sequence.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < len; ++i) {
        // A linear congruential step. Only the top byte of the state is kept, because the low bits
        // of such a generator repeat with short periods.
        x = x * 1664525u + 1013904223u;
        b[i] = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

Bytes read_all(const std::string& path) {
    auto bytes = read_file_bytes(path);
    // EXPECT rather than ASSERT, so a read failure is reported and the caller carries on comparing
    // against an empty buffer.
    EXPECT_TRUE(bytes) << bytes.error().text();
    return bytes ? std::move(*bytes) : Bytes();
}

PatchWriter new_writer(const std::string& path) {
    // create_truncate empties any earlier file at the same path, so tests can reuse one scratch
    // name for every case.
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
    r.compression = method_named(compression);
    // Whatever the caller leaves here, the writer sets both itself.
    r.data_offset = 999999;
    r.data_len = 12345;
    return r;
}

// The writer is destroyed at the end of its own block before the file is read back. With no
// entries, it writes the magic, the length and the header with metadata_len and data_offset both
// 0.
TEST(PatchWriterBytes, EmptyPatchIsMagicLengthAndHeader) {
    const std::string path = scratch_path("empty");
    { PatchWriter w = new_writer(path); }
    Bytes file = read_all(path);
    // 225 is 223 fixed characters plus one digit for each zero. 237 is 4 magic bytes plus an
    // 8-byte little-endian length plus those 225.
    const std::string expected = "TPAT" + le64(225) + header_literal(0, 0);
    ASSERT_EQ(expected.size(), 237u);
    EXPECT_EQ(file.view(), expected);
}

// One table row per single-entry patch. header_len, index_at and file_len are the settled byte
// counts, and index_text is the exact index the writer must produce.
struct SingleEntryCase {
    const char* label;
    std::string name;
    TensorDtype dtype;
    std::vector<std::uint64_t> shape;
    std::size_t payload_len;
    bool is_delta;
    std::optional<std::string> compression;
    std::uint64_t header_len;
    // The byte position where the index starts, which is also the header's data_offset.
    std::uint64_t index_at;
    std::uint64_t file_len;
    // Expected value of settle_passes(): the number of rounds until the header length stopped
    // changing, counting the round that confirmed it.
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
    // Each case rewrites the same scratch path, which new_writer truncates.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = scratch_path("single");
        const Bytes payload = payload_bytes(c.payload_len, 7);
        PatchWriter w = new_writer(path);
        ASSERT_TRUE(write_tensor_patch(w, c.name,
                                       record_of(c.dtype, c.shape, c.is_delta, c.compression),
                                       payload));
        // Checked on the writer object itself, since the pass count is not visible in the bytes of
        // the file.
        EXPECT_EQ(w.settle_passes(), c.passes);

        // metadata_len is just the index text's length, and data_offset is where the index begins.
        const std::string header = header_literal(c.index_text.size(), c.index_at);
        ASSERT_EQ(header.size(), c.header_len);
        const std::string expected =
            "TPAT" + le64(c.header_len) + header + std::string(payload.view()) + c.index_text;
        // The payload sits directly after the 12-byte prefix and the header. With no gap, the
        // index follows the last payload byte.
        ASSERT_EQ(12 + c.header_len + c.payload_len, c.index_at);
        ASSERT_EQ(expected.size(), c.file_len);
        EXPECT_EQ(read_all(path).view(), expected);

        // The writer's in-memory record must carry the same offset and length it wrote, whatever
        // record_of put there.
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

// The expected pass count and texts are rebuilt here from the record serialisers alone. The
// writer's answer can therefore be compared with a result that shares none of its settling code.
Settled settle_by_serialising(const std::string& name, TensorPatch record, std::uint64_t len) {
    PatchHeader h;
    h.origin_hash = kOrigin;
    h.dest_hash = kDest;
    // The caller's offset and length are overwritten, so the placeholder values from record_of
    // play no part.
    record.data_offset = 0;
    record.data_len = len;
    PatchIndex index;
    index.insert_or_assign(name, record);
    // Zero never equals a real header length (at least 225), so the first pass can never stop the
    // loop.
    std::uint64_t remembered = 0;
    Settled s;
    // The cap of 8 only bounds the loop. Every case this file feeds it settles well before that.
    while (s.passes < 8) {
        ++s.passes;
        // The index is measured before the payload's place is known. The header built from it
        // gives the payload's start: the 12-byte prefix plus the header text.
        h.metadata_len = serialize_patch_index(index).size();
        const std::uint64_t start = 12 + serialize_patch_header(h).size();
        index.find(name)->data_offset = start;
        // The index is measured again after the offset is stored, because the offset's digit count
        // changes the index length and so metadata_len.
        h.metadata_len = serialize_patch_index(index).size();
        h.data_offset = start + len;
        const std::uint64_t length = serialize_patch_header(h).size();
        // Stop once a pass reproduces the previous header length. Every offset depends on the
        // header length, so an unchanged length means nothing moves any more.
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
    // With headers of about 230 bytes, these payload lengths put the index start either side of
    // 1,000 and 10,000.
    for (std::uint64_t l = 740; l <= 775; ++l) lengths.push_back(l);
    for (std::uint64_t l = 9740; l <= 9775; ++l) lengths.push_back(l);
    const std::string path = scratch_path("settle");
    // Name lengths 0 to 14 move the index text's own length across 100. This changes how many
    // digits metadata_len needs.
    for (std::size_t name_len = 0; name_len <= 14; ++name_len) {
        const std::string name(name_len, 'n');
        for (std::uint64_t len : lengths) {
            SCOPED_TRACE("name length " + std::to_string(name_len) + ", payload " +
                         std::to_string(len));
            const TensorPatch record = record_of(TensorDtype::U8, {len}, true, std::nullopt);
            const Settled want = settle_by_serialising(name, record, len);
            const Bytes payload = payload_bytes(len, 1);
            // One path for all 585 combinations (15 name lengths times 39 payload lengths).
            // new_writer truncates it each time, so no earlier case leaves bytes behind.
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

// Fatal assertions in a void helper only return from the helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void read_back(const Bytes& file, ReadBack& out) {
    ASSERT_GE(file.size(), 12u);
    ASSERT_EQ(std::memcmp(file.data(), "TPAT", 4), 0);
    out.header_len = read_le64(file.data() + 4);
    // Checked before subspan so that a header length larger than the file is reported rather than
    // read past.
    ASSERT_LE(12 + out.header_len, file.size());
    auto header = deserialize_patch_header(file.span().subspan(12, out.header_len));
    ASSERT_TRUE(header) << header.error().text();
    out.header = *header;
    out.index = PatchIndex();
    // With no index, data_offset is not looked at, and an empty index is returned.
    if (out.header.metadata_len == 0) return;
    // The offset is checked first, so the subtraction on the next line cannot wrap below zero.
    ASSERT_LE(out.header.data_offset, file.size());
    ASSERT_LE(out.header.metadata_len, file.size() - out.header.data_offset);
    auto index = deserialize_patch_index(
        file.span().subspan(out.header.data_offset, out.header.metadata_len));
    ASSERT_TRUE(index) << index.error().text();
    out.index = std::move(*index);
}

// The test's own view of one entry: the exact payload it handed over, plus the record whose offset
// and length the writer is expected to replace.
struct Expected {
    Bytes payload;
    TensorPatch record;  // offset and length left to the writer
};

// Every invariant a complete, compact patch must hold, checked against the
// payloads the test added: the payload area holds the payloads and nothing
// else, and the file ends with the index text unless a replaced payload
// left bytes past it.
void expect_complete_patch(const Bytes& file, const PatchWriter& w,
                           const std::map<std::string, Expected>& expected, bool replaced,
                           std::size_t adds) {
    // Only the file's bytes are parsed here. The comparisons below then tie what a reader sees to
    // the writer's in-memory header and index.
    ReadBack rb;
    ASSERT_NO_FATAL_FAILURE(read_back(file, rb));
    const std::uint64_t start = 12 + rb.header_len;
    EXPECT_EQ(rb.header, w.header());
    EXPECT_EQ(rb.header.version, 1);
    EXPECT_FALSE(rb.header.compression.has_value());
    EXPECT_EQ(rb.header.origin_hash, kOrigin);
    EXPECT_EQ(rb.header.dest_hash, kDest);
    // The header bytes in the file must equal what the writer's current header serialises to. A
    // header that was grown in memory but not rewritten on disk would fail here.
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()) + 12, rb.header_len),
              serialize_patch_header(w.header()));

    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(rb.index.size(), expected.size());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.data()) + rb.header.data_offset,
                               rb.header.metadata_len),
              serialize_patch_index(w.index()));
    // The index must not start inside the header or the prefix.
    ASSERT_GE(rb.header.data_offset, start);

    struct Range {
        std::uint64_t begin, end;
        std::string name;
    };
    std::vector<Range> ranges;
    std::uint64_t payload_bytes = 0;
    // Each entry is checked in isolation: same metadata as added, the right length, lying between
    // the header and the index, and holding its own payload's bytes.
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
        // Payloads are seeded per add, so a record pointing at another entry's bytes, or at a
        // replaced payload's old bytes, fails this comparison.
        EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(),
                               file.data() + record.data_offset));
        ranges.push_back({record.data_offset, record.data_offset + record.data_len, name});
        payload_bytes += record.data_len;
    }
    // Sorting by start position lets each payload be compared only with its predecessor for
    // overlap.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].begin != ranges[i].end) {
            EXPECT_LE(ranges[i - 1].end, ranges[i].begin)
                << ranges[i - 1].name << " overlaps " << ranges[i].name;
        }

    // Disjoint payloads inside the area that add up to its length fill it.
    EXPECT_EQ(rb.header.data_offset - start, payload_bytes) << "dead bytes in the payload area";
    // The compact length of the patch: prefix, header, exactly the payload bytes and the index.
    // Anything in the file beyond this is left over from a replaced payload.
    const std::uint64_t length = 12 + rb.header_len + payload_bytes + rb.header.metadata_len;
    EXPECT_EQ(w.patch_length(), length);
    // Replacing an entry can leave the index earlier than before, and the file is never cut, so
    // only a lower bound holds.
    if (replaced) {
        EXPECT_GE(file.size(), length);
    } else {
        EXPECT_EQ(file.size(), length);
    }

    // A single entry has only one possible place, directly after the header, with the index
    // directly after it.
    if (expected.size() == 1) {
        const TensorPatch& only = rb.index.begin()->second;
        EXPECT_EQ(only.data_offset, start);
        EXPECT_EQ(rb.header.data_offset, start + only.data_len);
        // After exactly one add nothing has ever been replaced, so the file ends exactly where the
        // index ends.
        if (adds == 1) {
            EXPECT_EQ(file.size(), rb.header.data_offset + rb.header.metadata_len);
        }
    }
}

struct Add {
    std::string name;
    std::size_t len;
};

// One scripted run of adds. Both layout tests replay it, once entry by entry and once in batches.
struct Sequence {
    const char* label;
    std::vector<Add> adds;
    // Bound on the bytes moved within the file over the payload bytes added,
    // one add at a time.
    double max_moved_ratio;
};

std::vector<Add> numbered(const char* prefix, std::size_t count,
                          const std::vector<std::size_t>& sizes) {
    std::vector<Add> out;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        // Names are the prefix plus a four-digit zero-padded counter, such as "t0007". Sizes are
        // taken from the list in turn, wrapping around.
        std::snprintf(name, sizeof name, "%s%04zu", prefix, i);
        out.push_back({name, sizes[i % sizes.size()]});
    }
    return out;
}

// Every sequence is built from fixed sizes and names, so both layout tests see identical adds.
std::vector<Sequence> sequences() {
    std::vector<Sequence> out;
    // A small model's state dict in name order: the embedding comes first
    // and the header grows into it while the rest is added.
    out.push_back({"model state dict",
                   {{"0.weight", 256000},
                    {"1.bias", 1024},
                    {"1.weight", 262144},
                    {"2.bias", 1024},
                    {"2.weight", 262144},
                    {"3.bias", 1024},
                    {"3.weight", 1024},
                    {"4.bias", 1024},
                    {"4.running_mean", 1024},
                    {"4.running_var", 1024},
                    {"4.weight", 1024}},
                   1.5});
    // Offsets and lengths cross 1,000, 10,000 and 100,000 on the way.
    out.push_back({"mixed sizes", numbered("t", 140, {0, 1, 5, 17, 250, 1200, 3, 90}), 1.5});
    {
        auto adds = numbered("t", 140, {0, 1, 5, 17, 250, 1200, 3, 90});
        // The same adds in reverse order, so the long names and large offsets come first.
        std::reverse(adds.begin(), adds.end());
        out.push_back({"mixed sizes, reversed", adds, 1.5});
    }
    {
        // Payloads shorter than the header's growth: several move at once.
        auto adds = numbered("s", 120, {1, 0, 2, 1, 0, 3});
        // One large payload at the end, after 120 entries whose payloads are 0 to 3 bytes.
        adds.push_back({"big", 120000});
        out.push_back({"tiny payloads first", adds, 1});
    }
    {
        // The large payload moves whenever metadata_len gains a digit.
        std::vector<Add> adds = {{"first", 200000}};
        // Payloads of 16, 40 and 64 bytes, in turn, after the 200,000-byte first entry.
        auto rest = numbered("n", 300, {16, 40, 64});
        adds.insert(adds.end(), rest.begin(), rest.end());
        out.push_back({"large first, then many small", adds, 3});
    }
    // 600 entries push the index text, and with it metadata_len, through several digit counts.
    out.push_back({"hundreds of small entries", numbered("h", 600, {4, 64, 16, 1, 256}), 1});
    {
        std::vector<Add> adds;
        // Lengths 1, 2, 4 … 1,048,576, for p0 to p20.
        for (std::size_t p = 0; p <= 20; ++p)
            adds.push_back({"p" + std::to_string(p), std::size_t{1} << p});
        out.push_back({"sizes growing by powers of two", adds, 1});
    }
    // Every payload is empty, so the bound of 0 times 0 added bytes allows no moved bytes at all.
    out.push_back({"all empty", numbered("e", 150, {0}), 0});
    {
        // Escaping cases: a quote and a backslash, a multi-byte UTF-8 name, the empty name, a tab,
        // and a control character with an empty payload.
        std::vector<Add> adds = {{"q\"\\", 30}, {"\xcf\x88\xe2\x86\x92", 700}, {"", 5},
                                 {"tab\there", 9000}, {"\x1f", 0}};
        out.push_back({"names that need escaping", adds, 1});
    }
    {
        // Replacing names, the first one among them, while the header grows:
        // the payloads behind a replaced one close up or make room.
        auto adds = numbered("r", 60, {64, 3, 900});
        auto again = numbered("r", 60, {5, 2000, 0});
        // Every third name from r0000 is added again. Those indices are multiples of 3, so each
        // replacement is 5 bytes, where the original was 64.
        for (std::size_t i = 0; i < again.size(); i += 3) adds.push_back(again[i]);
        adds.push_back({"r0000", 7});
        // r0059 was first added with 900 bytes (59 % 3 is 2), so this replacement shrinks it to
        // 11.
        adds.push_back({"r0059", 11});
        out.push_back({"replaced names", adds, 15});
    }
    return out;
}

// Varies the metadata from add to add so that each field must survive: U8 for even i and F32 for
// odd, is_delta false when i is a multiple of 5, and the method cycling through none, sparse_zstd
// and residual.
TensorPatch record_for(std::size_t i, std::size_t len) {
    static const std::optional<std::string> kMethods[] = {std::nullopt, "sparse_zstd",
                                                          "residual"};
    // The shape [len, i] is only metadata to round-trip. It is not required to match the payload's
    // length.
    return record_of(i % 2 ? TensorDtype::F32 : TensorDtype::U8, {len, i}, i % 5 != 0,
                     kMethods[i % 3]);
}

TEST(PatchWriterLayout, EveryAddLeavesACompactPatchWhereEachEntryFindsItsOwnPayload) {
    for (const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.label);
        const std::string path = scratch_path("sequence");
        PatchWriter w = new_writer(path);
        std::map<std::string, Expected> expected;
        // Once any name has repeated, the file may keep bytes past the index, so the flag stays
        // set for the rest of the sequence.
        bool replaced = false;
        std::uint64_t last_size = 0, added = 0;
        for (std::size_t i = 0; i < seq.adds.size(); ++i) {
            const Add& add = seq.adds[i];
            SCOPED_TRACE("add " + std::to_string(i) + " (" + add.name + ")");
            TensorPatch record = record_for(i, add.len);
            // The seed is the add's position, so a replacement carries different bytes from the
            // payload it replaces.
            Expected e{payload_bytes(add.len, static_cast<std::uint32_t>(i)), record};
            ASSERT_TRUE(write_tensor_patch(w, add.name, record, e.payload));
            // Checked before assigning, since the assignment below inserts the name.
            replaced = replaced || expected.contains(add.name);
            expected[add.name] = std::move(e);
            added += add.len;

            Bytes file = read_all(path);
            // Compared with the previous add's file: the writer may grow the file but is never
            // expected to cut it.
            EXPECT_GE(file.size(), last_size) << "the writer shortened the file";
            last_size = file.size();
            ASSERT_NO_FATAL_FAILURE(expect_complete_patch(file, w, expected, replaced, i + 1));
        }
        // Total movement over the whole sequence, compared with that sequence's own ratio of all
        // the payload bytes added.
        EXPECT_LE(static_cast<double>(w.bytes_moved()),
                  seq.max_moved_ratio * static_cast<double>(added));
    }
}

// The same adds as batches of several sizes: compact after every batch, and
// the same patch as one add at a time.
TEST(PatchWriterLayout, BatchesWriteWhatSingleAddsWrite) {
    // Batch sizes are taken in turn, wrapping around. For the 11-add model sequence this gives
    // batches of 1, 3, 2 and then the remaining 5, since the fourth batch is capped at the end.
    const std::vector<std::size_t> batch_sizes = {1, 3, 2, 17, 7, 1000};
    for (const Sequence& seq : sequences()) {
        SCOPED_TRACE(seq.label);
        const std::string single_path = scratch_path("single_adds");
        const std::string batch_path = scratch_path("batches");
        // The same payload bytes serve both writers, so their files can be compared byte for byte.
        std::vector<Bytes> payloads;
        for (std::size_t i = 0; i < seq.adds.size(); ++i)
            payloads.push_back(payload_bytes(seq.adds[i].len, static_cast<std::uint32_t>(i)));
        // Reference writer: the same adds, one at a time, into its own file.
        PatchWriter single = new_writer(single_path);
        for (std::size_t i = 0; i < seq.adds.size(); ++i)
            ASSERT_TRUE(write_tensor_patch(single, seq.adds[i].name,
                                           record_for(i, seq.adds[i].len), payloads[i]));

        PatchWriter w = new_writer(batch_path);
        std::map<std::string, Expected> expected;
        bool replaced = false;
        std::uint64_t last_size = 0;
        std::size_t next = 0;
        for (std::size_t k = 0; next < seq.adds.size(); ++k) {
            // The last batch is cut at the end of the sequence.
            const std::size_t end =
                std::min(seq.adds.size(), next + batch_sizes[k % batch_sizes.size()]);
            SCOPED_TRACE("adds " + std::to_string(next) + " to " + std::to_string(end));
            std::vector<PatchWriteEntry> batch;
            for (std::size_t i = next; i < end; ++i) {
                const TensorPatch record = record_for(i, seq.adds[i].len);
                batch.push_back({seq.adds[i].name, record, payloads[i]});
                replaced = replaced || expected.contains(seq.adds[i].name);
                // Within a batch, a later entry with the same name overwrites the expected one,
                // just as its record should win in the file.
                expected[seq.adds[i].name] = Expected{payloads[i], record};
            }
            // On failure the error carries both an entry position and the system error. Only the
            // error text is printed here.
            auto written = write_tensor_patches(w, std::move(batch));
            ASSERT_TRUE(written) << written.error().error.text();
            next = end;
            Bytes file = read_all(batch_path);
            EXPECT_GE(file.size(), last_size) << "the writer shortened the file";
            last_size = file.size();
            ASSERT_NO_FATAL_FAILURE(expect_complete_patch(file, w, expected, replaced, end));
        }
        // Batching may move no more bytes than making the same adds one at a time.
        EXPECT_LE(w.bytes_moved(), single.bytes_moved());
        const Bytes from_single = read_all(single_path), from_batches = read_all(batch_path);
        ASSERT_EQ(single.patch_length(), w.patch_length());
        ASSERT_GE(from_batches.size(), w.patch_length());
        // Only the compact prefix is compared. Stale bytes past the index may differ between the
        // two files when an entry was replaced.
        EXPECT_EQ(from_single.view().substr(0, single.patch_length()),
                  from_batches.view().substr(0, w.patch_length()));
        if (!replaced) {
            EXPECT_EQ(from_single.size(), from_batches.size());
        }
    }
}

// "a" gets a 300-byte payload alone first. Then one batch appends "b", shrinks "a" to 40 bytes and
// gives "b" again with 900 bytes.
TEST(PatchWriterLayout, ANameTwiceInOneBatchKeepsTheLastRecord) {
    const std::string path = scratch_path("twice");
    PatchWriter w = new_writer(path);
    const Bytes a = payload_bytes(300, 1), b1 = payload_bytes(40, 2), b2 = payload_bytes(900, 3);
    ASSERT_TRUE(write_tensor_patch(w, "a", record_of(TensorDtype::U8, {300}, true, {}), a));
    std::vector<PatchWriteEntry> batch = {
        {"b", record_of(TensorDtype::U8, {40}, true, {}), b1},
        {"a", record_of(TensorDtype::F32, {1}, false, "raw_zstd"), b1},
        {"b", record_of(TensorDtype::I32, {225}, true, "sparse"), b2},
    };
    ASSERT_TRUE(write_tensor_patches(w, std::move(batch)));
    std::map<std::string, Expected> expected = {
        {"a", {b1, record_of(TensorDtype::F32, {1}, false, "raw_zstd")}},
        {"b", {b2, record_of(TensorDtype::I32, {225}, true, "sparse")}},
    };
    // 4 is the number of entries handed over, but with two names the single-entry checks that use
    // it do not run.
    ASSERT_NO_FATAL_FAILURE(expect_complete_patch(read_all(path), w, expected, true, 4));
    std::vector<std::string> names;
    // The index holds each name once, in the order "a" then "b".
    for (const auto& [name, record] : w.index()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// A 5,000-byte payload is replaced by a 10-byte one. The entry must still start right after the
// header, and the index must close up behind it.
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
    EXPECT_EQ(name_of(r.compression), std::optional<std::string>("raw_zstd"));
    EXPECT_FALSE(r.is_delta);
    EXPECT_EQ(r.data_offset, 12 + rb.header_len);
    EXPECT_EQ(r.data_len, 10u);
    // The old payload's first bytes would still be here if the new payload had not overwritten
    // them.
    EXPECT_EQ(std::memcmp(file.data() + r.data_offset, second.data(), 10), 0);
    EXPECT_EQ(rb.header.data_offset, r.data_offset + 10);
    // The file keeps its old length; what lies past the index is never read.
    EXPECT_GT(file.size(), rb.header.data_offset + rb.header.metadata_len);
}

// ---- payload places --------------------------------------------------------

std::uint64_t digit_sum_by_text(const PayloadPlaces& places, std::uint64_t start) {
    // The reference for offset_digit_sum: renders each entry's absolute offset, start + before(i),
    // as decimal text and adds up the lengths.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < places.size(); ++i)
        sum += std::to_string(start + places.before(i)).size();
    return sum;
}

TEST(PayloadPlaces, OffsetDigitsAgreeWithTheRenderedOffsets) {
    constexpr std::uint64_t k10e18 = 1'000'000'000'000'000'000ULL;
    struct Case {
        const char* label;
        std::vector<std::uint64_t> lengths;
        std::vector<std::uint64_t> starts;
    };
    std::vector<std::uint64_t> mixed;
    std::uint64_t seed = 7;
    // A 64-bit linear congruential sequence. Every seventh length is 0, and the others are below 2
    // to the power (i mod 31), which gives lengths from 0 up to about 2^30.
    for (int i = 0; i < 300; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        mixed.push_back(i % 7 == 0 ? 0 : (seed >> 33) % (std::uint64_t{1} << (i % 31)));
    }
    const std::vector<Case> cases = {
        {"no entries", {}, {0, 237, k10e18}},
        {"empty payloads share an offset", {0, 0, 0}, {0, 9, 10}},
        {"each power of ten crossed", {0, 9, 1, 90, 900, 9000}, {0, 1, 8, 9, 10, 99, 100}},
        {"mixed lengths", mixed, {0, 237, 999'999, k10e18 - 1}},
        // Offsets of 19 and 20 digits, up to the top of the 64-bit range.
        {"twenty digits", {1, 1, 1, 1}, {10 * k10e18 - 2, 9 * k10e18, 18 * k10e18}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PayloadPlaces places;
        // With a start index of 0, every length is asked for and placed from scratch.
        places.place_from(0, c.lengths.size(), [&](std::size_t i) { return c.lengths[i]; });
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            // before(i) is the running sum of the earlier lengths, so empty entries share an
            // offset with the entry that follows them.
            EXPECT_EQ(places.before(i), total);
            total += c.lengths[i];
        }
        EXPECT_EQ(places.area_length(), total);
        for (std::uint64_t start : c.starts) {
            SCOPED_TRACE(start);
            // The digit sum is computed, not rendered, and must equal the rendered one for every
            // start, including those near a power of ten.
            EXPECT_EQ(places.offset_digit_sum(start), digit_sum_by_text(places, start));
        }
    }
}

TEST(PayloadPlaces, AppendedEntriesFollowAndAReplacementPlacesAllAgain) {
    // Lengths 5, 0, 95, 900, 1 give relative offsets 0, 5, 5, 100, 1000, and an area of 1001
    // bytes.
    const std::vector<std::uint64_t> first = {5, 0, 95}, more = {5, 0, 95, 900, 1};
    PayloadPlaces grown, whole;
    grown.place_from(0, first.size(), [&](std::size_t i) { return first[i]; });
    // Only the new entries are asked for their lengths.
    grown.place_from(first.size(), more.size(), [&](std::size_t i) {
        // The second argument is the new total count. Only indices from the old count upward are
        // asked for.
        EXPECT_GE(i, first.size());
        return more[i];
    });
    // The same five lengths placed in one call, as the reference for the incremental placement.
    whole.place_from(0, more.size(), [&](std::size_t i) { return more[i]; });
    ASSERT_EQ(grown.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(grown.before(i), whole.before(i));
    EXPECT_EQ(grown.area_length(), 1001u);
    EXPECT_EQ(grown.offset_digit_sum(0), whole.offset_digit_sum(0));

    // A replaced payload of another length moves every entry after it.
    const std::vector<std::uint64_t> replaced = {5, 0, 5, 900, 1};
    // A new start of 0 replaces all offsets. The third length drops from 95 to 5, so the fourth
    // offset falls from 100 to 10 and the fifth from 1000 to 910.
    grown.place_from(0, replaced.size(), [&](std::size_t i) { return replaced[i]; });
    EXPECT_EQ(grown.before(3), 10u);
    EXPECT_EQ(grown.before(4), 910u);
    EXPECT_EQ(grown.area_length(), 911u);
    // At start 90 the offsets are 90, 95, 95, 100 and 1000, so the digit sum is 2+2+2+3+4 = 13.
    EXPECT_EQ(grown.offset_digit_sum(90), digit_sum_by_text(grown, 90));
}

// Creating a writer writes the header at once, so a target that refuses writes makes creation
// itself fail, with the system's message.
TEST(PatchWriterFailures, CreationReportsTheSystemError) {
    struct Case {
        const char* label;
        std::string path;
        bool read_only;
        std::string text;
    };
    // The file is created and closed here so that it exists for the read-only open below.
    const std::string plain = scratch_path("read_only");
    { auto f = File::create_truncate(plain); ASSERT_TRUE(f); }
    const std::vector<Case> cases = {
#ifdef _WIN32
        // The system's own text for ERROR_ACCESS_DENIED.
        {"file open for reading only", plain, true, Error::from_os(5).text()},
#else
        {"full device", "/dev/full", false, "No space left on device (os error 28)"},
        {"file open for reading only", plain, true, "Bad file descriptor (os error 9)"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The read-only case opens the file without write access, so the header write is refused.
        // On POSIX, a full device accepts the open but fails the write.
        auto file = c.read_only ? File::open_read(c.path) : File::create_truncate(c.path);
        ASSERT_TRUE(file);
        // The report must be the exact text built from the system error, including its code.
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
    // fds[0] is the read end and fds[1] the write end. The read end stays open in read_end, so
    // writes into the pipe do not fail for lack of a reader.
    ASSERT_EQ(::pipe(fds), 0);
    File read_end(fds[0]);
    auto writer = create_patch_writer(File(fds[1]), kOrigin, kDest);
    ASSERT_TRUE(writer) << writer.error().text();
    const Bytes payload = payload_bytes(16, 3);

    auto first = write_tensor_patch(*writer, "a", record_of(TensorDtype::U8, {16}, true, {}),
                                    payload);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "Illegal seek (os error 29)");
    // The entry is already in the index even though its add failed, which is why the writer must
    // refuse further adds.
    EXPECT_NE(writer->index().find("a"), nullptr);

    auto second = write_tensor_patch(*writer, "b", record_of(TensorDtype::U8, {16}, true, {}),
                                     payload);
    ASSERT_FALSE(second);
    // Once one write has failed, a later add is rejected without touching the index.
    EXPECT_EQ(second.error().text(), "patch file is unusable after a failed write");
    EXPECT_EQ(writer->index().find("b"), nullptr);
}

TEST(PatchWriterFailures, AFailedBatchNamesTheEntryWhoseSingleAddFails) {
    // Under a file size limit a batch must blame the entry at which adding
    // its entries one at a time would have failed: the first whose file
    // outgrows the limit. Those files' lengths come from single adds made
    // without a limit. The batch appends, replaces an earlier entry by a
    // shorter and a longer payload, and gives a name twice.
    const Bytes m = payload_bytes(300, 1), a = payload_bytes(100, 2), b = payload_bytes(5000, 3),
                c = payload_bytes(100, 4), d = payload_bytes(40, 5);
    // All these records are U8 with a one-element shape, delta, and no method. Only the payload
    // length varies.
    auto record = [](std::uint64_t len) { return record_of(TensorDtype::U8, {len}, true, {}); };
    auto batch = [&] {
        return std::vector<PatchWriteEntry>{
            {"a", record(100), a}, {"m", record(40), d},  {"b", record(5000), b},
            {"a", record(40), d},  {"c", record(100), c}, {"m", record(5000), b},
        };
    };
    const std::string single_path = scratch_path("single_adds");
    // lengths[0] is the file after "m" alone, and lengths[j] the file after the j-th batch entry
    // made as a single add. The writer never shortens the file, so these never decrease.
    std::vector<std::uint64_t> lengths;  // the file after the first entry, then after each add
    {
        PatchWriter w = new_writer(single_path);
        ASSERT_TRUE(write_tensor_patch(w, "m", record(300), m));
        lengths.push_back(read_all(single_path).size());
        for (PatchWriteEntry& e : batch()) {
            ASSERT_TRUE(write_tensor_patch(w, e.name, std::move(e.record), e.payload));
            lengths.push_back(read_all(single_path).size());
        }
    }
    // Limits are taken one byte below, at and one byte above each length. Limits below lengths[0]
    // are dropped, because there even the first add of "m" could not fit.
    std::vector<std::uint64_t> limits;
    for (std::size_t j = 1; j < lengths.size(); ++j)
        for (std::uint64_t limit : {lengths[j] - 1, lengths[j], lengths[j] + 1})
            if (limit >= lengths[0]) limits.push_back(limit);
    for (std::uint64_t limit : limits) {
        SCOPED_TRACE(limit);
        std::string expected = "succeeded";
        // The first length above the limit marks the failing entry. It is reported as j − 1,
        // because lengths[j] follows batch entry j − 1. A limit equal to a length still lets that
        // entry through.
        for (std::size_t j = 1; j < lengths.size(); ++j)
            if (lengths[j] > limit) {
                expected = std::to_string(j - 1) + " File too large (os error 27)";
                break;
            }
        const std::string path = scratch_path("batch_limit");
        // The limit is applied inside a separate process, so it cannot affect the test runner.
        // That process sends its result back as text.
        const ChildReport child = under_file_size_limit(static_cast<rlim_t>(limit), [&] {
            std::string text = "not created";
            if (auto file = File::create_truncate(path))
                if (auto w = create_patch_writer(std::move(*file), kOrigin, kDest)) {
                    // The limits never fall below the file after "m", so this text shows up only
                    // if the single add unexpectedly fails.
                    if (!write_tensor_patch(*w, "m", record(300), m)) return std::string("first add failed");
                    auto written = write_tensor_patches(*w, batch());
                    text = written ? "succeeded"
                                   : std::to_string(written.error().entry) + " " +
                                         written.error().error.text();
                }
            return text;
        });
        // Either "succeeded" or the blamed entry's position in the batch followed by the system
        // error text.
        EXPECT_EQ(child.text, expected);
    }
}
#endif

}  // namespace
}  // namespace quorvane
