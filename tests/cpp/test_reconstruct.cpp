// Tests of rebuilding patch entries against origin bytes: the dispatch on the
// base method, the order of its errors, and the zstd suffix rules, through a
// file source and a bytes source alike.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tensor_patch/reader.hpp"
#include "test_support.hpp"

namespace quorvane {
namespace {

using namespace testing_support;

// Compresses content into a single zstd frame at level 1, whose header the one-shot call fills
// with the content size. The buffer starts at ZSTD_compressBound, the worst case, and is cut down
// to the n bytes written. A compression error is only recorded as a test failure here, not thrown.
std::string zstd_frame(const std::string& content) {
    std::string out(ZSTD_compressBound(content.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A frame whose header does not declare its size.
std::string zstd_frame_unsized(const std::string& content) {
    // The content-size flag is turned off so the frame header leaves the size out. That lets rows
    // check that decompression works without a declared size.
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    // The extra room beyond the bound lets the single ZSTD_e_end call flush the whole frame. A
    // return of 0 from that call means nothing is left to flush.
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    EXPECT_EQ(ZSTD_compressStream2(c, &o, &in, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    // This confirms the header really has no size, so rows built from this helper test the case
    // they name.
    EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
    return out;
}

// Packs the values' bytes back to back in host byte order. For example, three floats give a
// 12-byte string.
template <class T>
std::string le_values(std::initializer_list<T> values) {
    std::string out(values.size() * sizeof(T), '\0');
    std::memcpy(out.data(), values.begin(), out.size());
    return out;
}
std::string f32(std::initializer_list<float> v) { return le_values(v); }
std::string f64(std::initializer_list<double> v) { return le_values(v); }

// Opens the same patch text either from a copy in memory or from a file, so each test can run both
// sources over identical input. The file path carries the process id, so test processes running at
// once do not share a file.
Result<TensorPatchFile> open_from(bool file, const std::string& content) {
    if (!file) return open_patch_bytes(Bytes::copy_of(content));
    std::string path = temp_dir() + "/quorvane_test_reconstruct_" + std::to_string(process_id());
    {
        auto out = File::create_truncate(path);
        EXPECT_TRUE(out.has_value());
        EXPECT_TRUE(out->write_all(content).has_value());
    }
    auto in = File::open_read(path);
    EXPECT_TRUE(in.has_value());
    // The path is removed right after reopening, so every later read goes through the open handle
    // only.
    EXPECT_TRUE(remove_file(path).has_value());
    return open_patch_file(std::move(*in));
}

// An expected refusal: the kind and the exact message text, both compared in full.
struct Failure {
    ErrorKind kind;
    std::string text;
};

// One table case. A null method means the record has no compression name, and a null origin means
// none is passed. An empty origin is a separate case. want holds either the exact bytes expected
// or a Failure.
struct Row {
    std::string label;
    std::optional<std::string> method;
    bool is_delta;
    TensorDtype dtype;
    std::string stored;
    std::optional<std::string> origin;
    std::variant<std::string, Failure> want;
};

const std::string kOrigin = f32({1.0f, 2.0f, 3.0f});
// Adding the residual to kOrigin element by element gives kResidualApplied: 1+0.5, 2-1, 3+0.25.
const std::string kResidual = f32({0.5f, -1.0f, 0.25f});
const std::string kResidualApplied = f32({1.5f, 1.0f, 3.25f});
const std::string kSparse = std::string("\x04\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\xa0\x40", 13);
// The expected sparse result differs from kOrigin only in its second value, which becomes 5.
const std::string kSparseApplied = f32({1.0f, 5.0f, 3.0f});
// Scale 1.0, then 2, -3, 0.
const std::string kQuant = std::string("\x00\x00\x80\x3f\x02\xfd\x00", 7);
// With the scale and values the comment above gives, origin plus scale times value is 1+2, 2-3,
// 3+0.
const std::string kQuantApplied = f32({3.0f, -1.0f, 3.0f});

// The refusal for a delta whose base needs origin bytes but gets none. The sparse_zstd rows expect
// "sparse", and the quant_res8 rows expect "quantized".
Failure needs(const char* what) {
    return {ErrorKind::InvalidInput, std::string("origin bytes required for ") + what + " payload"};
}
// The refusal when the payload cannot be applied to the origin given.
Failure failed(const char* what) {
    return {ErrorKind::InvalidData, std::string("failed to apply ") + what + " payload"};
}

// Together the rows fix the dispatch rules. A base method applies only when is_delta is set and
// the name matches exactly. Case, a trailing space, or a repeated suffix makes a name unknown. An
// unknown name is decompressed when it contains "zstd" and is otherwise passed through.
// Decompression happens before the origin check, as the broken-frame row shows: its error is about
// the frame, not the missing origin.
std::vector<Row> dispatch_rows() {
    constexpr auto F32 = TensorDtype::F32;
    const std::optional<std::string> none;
    const std::string empty;
    std::string bad_sparse("\x00\x00\x00\x00\x00", 5);
    return {
        {"sparse", "sparse", true, F32, kSparse, kOrigin, kSparseApplied},
        {"sparse without origin", "sparse", true, F32, kSparse, none, needs("sparse")},
        {"sparse of element size 0", "sparse", true, F32, bad_sparse, kOrigin, failed("sparse")},
        {"sparse_zstd", "sparse_zstd", true, F32, zstd_frame(kSparse), kOrigin, kSparseApplied},
        {"sparse_zstd without origin", "sparse_zstd", true, F32, zstd_frame(kSparse), none,
         needs("sparse")},
        {"quant_res8", "quant_res8", true, F32, kQuant, kOrigin, kQuantApplied},
        {"quant_res8 without origin", "quant_res8", true, F32, kQuant, none, needs("quantized")},
        {"quant_res8 over F64", "quant_res8", true, TensorDtype::F64, kQuant, kOrigin,
         failed("quantized")},
        {"quant_res8_zstd", "quant_res8_zstd", true, F32, zstd_frame(kQuant), kOrigin,
         kQuantApplied},
        {"residual", "residual", true, F32, kResidual, kOrigin, kResidualApplied},
        {"residual without origin", "residual", true, F32, kResidual, none, needs("residual")},
        {"residual of another length", "residual", true, F32, f32({0.5f, 1.0f}), kOrigin,
         failed("residual")},
        {"residual over the entry's own F64", "residual", true, TensorDtype::F64, f64({0.5}),
         f64({1.0}), f64({1.5})},
        {"residual over an integer dtype", "residual", true, TensorDtype::I32, kResidual, kOrigin,
         failed("residual")},
        {"residual_zstd", "residual_zstd", true, F32, zstd_frame(kResidual), kOrigin,
         kResidualApplied},
        {"residual_zstd without origin", "residual_zstd", true, F32, zstd_frame(kResidual), none,
         needs("residual")},
        {"residual_zstd with a broken frame and no origin", "residual_zstd", true, F32,
         "not a frame", none,
         Failure{ErrorKind::InvalidData,
                 "failed to decompress zstd payload for method residual_zstd"}},
        {"raw_zstd needs no origin", "raw_zstd", true, F32, zstd_frame("plain"), none, "plain"},
        {"_zstd alone is decompressed only", "_zstd", true, F32, zstd_frame("plain"), kOrigin,
         "plain"},
        {"residual_zstd_zstd is decompressed once", "residual_zstd_zstd", true, F32,
         zstd_frame(kResidual), kOrigin, kResidual},
        {"residual_zstd with a trailing space", "residual_zstd ", true, F32,
         zstd_frame(kResidual), none, kResidual},
        {"Residual in another case", "Residual", true, F32, kResidual, none, kResidual},
        {"SPARSE in capitals", "SPARSE", true, F32, kSparse, none, kSparse},
        {"residual with a trailing space", "residual ", true, F32, kResidual, none, kResidual},
        {"sparse_ZSTD keeps its frame", "sparse_ZSTD", true, F32, "frame?", none, "frame?"},
        {"raw", "raw", true, F32, "plain", none, "plain"},
        {"unknown method", "delta", true, F32, "plain", kOrigin, "plain"},
        {"empty method", "", true, F32, "plain", none, "plain"},
        {"no method", none, true, F32, kResidual, none, kResidual},
        {"not a delta, residual, with origin", "residual", false, F32, kResidual, kOrigin,
         kResidual},
        {"not a delta, residual, without origin", "residual", false, F32, kResidual, none,
         kResidual},
        {"not a delta, residual_zstd", "residual_zstd", false, F32, zstd_frame(kResidual), none,
         kResidual},
        {"empty origin, empty residual", "residual", true, F32, empty, empty, empty},
        {"empty origin, residual of one value", "residual", true, F32, f32({1.0f}), empty,
         failed("residual")},
        {"empty origin, sparse without entries", "sparse", true, F32,
         std::string("\x04\x00\x00\x00\x00", 5), empty, empty},
        {"empty origin, quantized without values", "quant_res8", true, F32,
         std::string("\x00\x00\x80\x3f", 4), empty, empty},
        // Frames that do not declare just the bytes they hold.
        {"raw_zstd of two frames", "raw_zstd", true, F32, zstd_frame("ab") + zstd_frame("cd"), none,
         "abcd"},
        {"raw_zstd over an origin of its length", "raw_zstd", true, F32, zstd_frame(kResidual), kOrigin,
         kResidual},
        {"no method over an origin of its length", none, true, F32, kResidual, kOrigin, kResidual},
        {"raw_zstd without its size", "raw_zstd", true, F32, zstd_frame_unsized("abcd"), none, "abcd"},
        {"residual_zstd without its size", "residual_zstd", true, F32, zstd_frame_unsized(kResidual),
         kOrigin, kResidualApplied},
        {"residual_zstd of two frames", "residual_zstd", true, F32,
         zstd_frame(kResidual.substr(0, 4)) + zstd_frame(kResidual.substr(4)), kOrigin,
         kResidualApplied},
        {"residual_zstd declaring another length", "residual_zstd", true, F32,
         zstd_frame(kResidual.substr(0, 8)), kOrigin, failed("residual")},
        {"quant_res8_zstd without its size", "quant_res8_zstd", true, F32, zstd_frame_unsized(kQuant),
         kOrigin, kQuantApplied},
        {"sparse with an index past the end", "sparse", true, F32,
         std::string("\x04\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\xa0\x40\x03\x00\x00\x00\x00\x00\xa0\x40",
                     21),
         kOrigin, failed("sparse")},
    };
}

// Folds a result into one string, so a single EXPECT_EQ compares kind, text or data and prints
// both sides when they differ.
std::string describe(const Result<PatchEntry>& r) {
    if (!r)
        return "error " + std::to_string(static_cast<int>(r.error().kind())) + " " +
               r.error().text();
    return "data " + testing::PrintToString(std::string(r->data.view()));
}
std::string describe(const std::variant<std::string, Failure>& want) {
    if (const auto* f = std::get_if<Failure>(&want))
        return "error " + std::to_string(static_cast<int>(f->kind)) + " " + f->text;
    return "data " + testing::PrintToString(std::get<std::string>(want));
}

// All rows go into one patch, which is then opened from both sources, so every entry is read from
// a patch that also holds the failing entries.
TEST(ReconstructPatchEntry, DispatchOnTheBaseMethod) {
    std::vector<Row> rows = dispatch_rows();
    std::vector<Stored> stored;
    // The stored fields are the row's label, payload, method name, dtype and delta flag. The
    // origin is not stored; it is passed at reconstruction time.
    for (const Row& r : rows) stored.push_back({r.label, r.stored, r.method, r.dtype, r.is_delta});
    std::string patch = patch_of(stored);
    for (bool file : {true, false}) {
        SCOPED_TRACE(file ? "file source" : "bytes source");
        auto opened = open_from(file, patch);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        // Twice over, so a failure is seen to leave the patch usable.
        for (int round = 0; round < 2; ++round) {
            for (const Row& r : rows) {
                SCOPED_TRACE(r.label);
                // The origin stays unset when the row has none, as opposed to an empty span. The
                // empty-origin rows depend on that difference.
                std::optional<std::span<const std::uint8_t>> origin;
                if (r.origin)
                    origin = std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(r.origin->data()), r.origin->size());
                auto got = opened->reconstruct_patch_entry(r.label, origin);
                EXPECT_EQ(describe(got), describe(r.want));
                if (got) {
                    // The record stays as stored: method and stored length.
                    EXPECT_EQ(got->record, *opened->index().find(r.label));
                    // Unknown names such as "residual " and "delta" must come back unchanged, not
                    // rewritten.
                    EXPECT_EQ(name_of(got->record.compression), r.method);
                    // data_len is still the stored length, even when the rebuilt data is longer or
                    // decompressed.
                    EXPECT_EQ(got->record.data_len, r.stored.size());
                }
            }
        }
    }
}

// A sink of plain vectors that can be told to have no memory.
class VectorSink final : public TensorSink {
public:
    // Counts every request and, when refuse is set, returns null to act as a sink out of memory.
    // Each block is filled with 0xEE, so bytes the caller does not write show up in the
    // comparison. For zero bytes it returns the vector object's own address, giving a non-null
    // pointer even though block.data() need not be one.
    std::uint8_t* allocate(std::size_t n) override {
        ++calls;
        if (refuse) return nullptr;
        block.assign(n, 0xEE);
        return n == 0 ? reinterpret_cast<std::uint8_t*>(&block) : block.data();
    }
    std::vector<std::uint8_t> block;
    int calls = 0;
    bool refuse = false;
};

// rebuild_entry gives what reconstruct_patch_entry and the length check
// give, row by row, for a shape that fits the rebuilt bytes and one that
// does not, and takes at most one block of the sink.
TEST(RebuildEntry, AgreesWithReconstructionThenTheLengthCheck) {
    // Each entry's shape is set from the expected length in elements. An extra element is added
    // when the shape should not fit or the length is not a whole number of elements. For example,
    // kResidualApplied is 12 bytes of F32, which gives {3} when fitting and {4} otherwise. A
    // failing row uses its stored length instead.
    const std::vector<Row> rows = dispatch_rows();
    for (bool fit : {true, false}) {
        SCOPED_TRACE(fit ? "fitting shapes" : "other shapes");
        std::vector<Stored> stored;
        for (const Row& r : rows) {
            const auto* want = std::get_if<std::string>(&r.want);
            const std::uint64_t es = dtype_size(r.dtype);
            const std::uint64_t len = want ? want->size() : r.stored.size();
            stored.push_back({r.label, r.stored, r.method, r.dtype, r.is_delta, std::nullopt,
                              std::vector<std::uint64_t>{len / es + (fit && len % es == 0 ? 0 : 1)}});
        }
        const std::string patch = patch_of(stored);
        for (bool file : {true, false}) {
            SCOPED_TRACE(file ? "file source" : "bytes source");
            auto opened = open_from(file, patch);
            ASSERT_TRUE(opened.has_value()) << opened.error().text();
            // One scratch serves every row, so state left over from one entry, failed or not, must
            // not change the next.
            RebuildScratch scratch;
            for (const Row& r : rows) {
                SCOPED_TRACE(r.label);
                std::optional<std::span<const std::uint8_t>> origin;
                // The origin is copied into own, so rebuild_entry can write its result there
                // without touching the row's constant bytes.
                std::vector<std::uint8_t> own;
                std::optional<std::span<std::uint8_t>> writable;
                if (r.origin) {
                    origin = std::span<const std::uint8_t>(
                        reinterpret_cast<const std::uint8_t*>(r.origin->data()), r.origin->size());
                    own.assign(origin->begin(), origin->end());
                    writable = std::span<std::uint8_t>(own);
                }
                // The expected outcome is reconstruct_patch_entry followed by a check of length
                // against dtype and shape, with this exact message naming the entry.
                auto want = opened->reconstruct_patch_entry(r.label, origin);
                const TensorPatch& rec = *opened->index().find(r.label);
                if (want && tensor_byte_length(rec.dtype, rec.shape) != want->data.size())
                    want = fail(ErrorKind::InvalidData,
                                "rebuilt tensor length does not match its dtype and shape (\"" + r.label + "\")");
                VectorSink sink;
                auto got = opened->rebuild_entry(r.label, writable, sink, scratch);
                ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().text()) << " / "
                                                             << describe(want);
                // At most one block is taken from the sink per entry, whether the entry succeeds
                // or fails.
                EXPECT_LE(sink.calls, 1);
                if (!got) {
                    EXPECT_EQ(got.error().kind(), want.error().kind());
                    EXPECT_EQ(got.error().text(), want.error().text());
                    continue;
                }
                EXPECT_EQ(got->record, rec);
                // The result lives either in the origin buffer that was passed in or in the sink's
                // block, depending on got->in.
                const std::vector<std::uint8_t>& bytes = got->in == RebuiltIn::Origin ? own : sink.block;
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(want->data.view()));
                // The origin's bytes hold a result of their own length only.
                if (got->in == RebuiltIn::Origin) {
                    EXPECT_EQ(sink.calls, 0);
                }
            }
        }
    }
}

// Memory the sink cannot give fails the entry; the patch stays usable.
TEST(RebuildEntry, ASinkWithoutMemory) {
    // Only "plain" is rebuilt below. The U8 dtype makes one byte per element.
    const std::string patch = patch_of({{"plain", "abcd", std::nullopt, TensorDtype::U8, false},
                                        {"packed", zstd_frame("abcd"), "raw_zstd", TensorDtype::U8, true}});
    auto opened = open_patch_bytes(Bytes::copy_of(patch));
    ASSERT_TRUE(opened.has_value());
    RebuildScratch scratch;
    VectorSink sink;
    sink.refuse = true;
    auto plain = opened->rebuild_entry("plain", std::nullopt, sink, scratch);
    ASSERT_FALSE(plain.has_value());
    // A null block from the sink is reported with this exact message.
    EXPECT_EQ(plain.error().text(), "out of memory");
    sink.refuse = false;
    // The same scratch and sink are reused after the failure, which shows the refused call left
    // nothing in a broken state.
    auto again = opened->rebuild_entry("plain", std::nullopt, sink, scratch);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(std::string(sink.block.begin(), sink.block.end()), "abcd");
}

// Names are matched exactly: case, a trailing space and the empty name all miss. Every call passes
// no origin, yet the error is NotFound, so the lookup happens before any origin check.
TEST(ReconstructPatchEntry, MissingEntryBeforeOrigin) {
    std::string patch = patch_of({{"w", kResidual, "residual", TensorDtype::F32, true}});
    for (bool file : {true, false}) {
        auto opened = open_from(file, patch);
        ASSERT_TRUE(opened.has_value());
        for (const char* name : {"W", "w ", "x", ""}) {
            auto got = opened->reconstruct_patch_entry(name, std::nullopt);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
            EXPECT_EQ(got.error().text(), "Patch not found");
        }
    }
}

// Opening succeeds even though the record points past the source. The error appears only when the
// entry is read, and its kind and text come through unchanged.
TEST(ReconstructPatchEntry, LookupErrorsPassThrough) {
    // The record points past the end of the source.
    std::string bad =
        patch_of({{"w", kResidual, "residual", TensorDtype::F32, true, std::uint64_t{1} << 20}});
    for (bool file : {true, false}) {
        auto opened = open_from(file, bad);
        ASSERT_TRUE(opened.has_value()) << opened.error().text();
        auto got = opened->reconstruct_patch_entry("w", std::nullopt);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), ErrorKind::UnexpectedEof);
        EXPECT_EQ(got.error().text(), "failed to fill whole buffer");
    }
}

}  // namespace
}  // namespace quorvane
