// Writing a patch from two tensor files: which entries are written, which
// payload each one gets, that every entry rebuilds its tensor, and the
// message of every failure.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "compression.hpp"
#include "diff.hpp"
#include "safetensors.hpp"
#include "tensor_patch/records.hpp"
#include "tensor_patch/writer.hpp"
#include "test_support.hpp"

namespace quorvane {
namespace {

using namespace testing_support;

// Each call appends the path to the scratch list again, so repeated names in one run give the same
// path, and each use overwrites the file of the previous one.
std::string scratch_path(const std::string& name) {
    return scratch_path_for("quorvane_write_patch_", name);
}

// One tensor to lay into a hand-built safetensors file; data holds its raw bytes in host byte
// order.
struct TensorSpec {
    std::string name;
    TensorDtype dtype;
    std::vector<std::uint64_t> shape;
    Bytes data;
};

// Copies the values' object representation; the memcpy is skipped for an empty vector, where
// data() may be null.
template <class T>
Bytes bytes_of(const std::vector<T>& values) {
    Bytes b(values.size() * sizeof(T));
    if (!values.empty()) std::memcpy(b.data(), values.data(), b.size());
    return b;
}

template <class T>
std::vector<T> values_of(std::span<const std::uint8_t> bytes) {
    // Trailing bytes that do not fill a whole T are dropped: 10 bytes read as float give two
    // values.
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

TensorSpec f32(std::string name, std::vector<float> v) {
    const std::uint64_t n = v.size();
    // A one-dimensional shape whose only extent is the element count.
    return {std::move(name), TensorDtype::F32, {n}, bytes_of(v)};
}

// A safetensors file written by hand: header length, JSON header, data.
Bytes safetensors_bytes(const std::vector<TensorSpec>& tensors) {
    std::string header = "{";
    std::uint64_t offset = 0;
    for (const auto& t : tensors) {
        // A comma goes before every entry but the first, which is detected by the header having
        // grown past its opening brace.
        if (header.size() > 1) header += ",";
        header += "\"" + t.name + "\":{\"dtype\":\"" + std::string(dtype_json_name(t.dtype)) +
                  "\",\"shape\":[";
        for (std::size_t i = 0; i < t.shape.size(); ++i)
            header += (i ? "," : "") + std::to_string(t.shape[i]);
        // Offsets are relative to the start of the data area and end-exclusive: tensors of 8 and 4
        // bytes get [0,8] and [8,12].
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," +
                  std::to_string(offset + t.data.size()) + "]}";
        offset += t.data.size();
    }
    header += "}";
    // Sized for the 8-byte length, the header and the data of every tensor laid back to back.
    Bytes out(8 + header.size() + offset);
    // The header length goes in as 8 little-endian bytes.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    std::memcpy(out.data() + 8, header.data(), header.size());
    std::size_t at = 8 + header.size();
    for (const auto& t : tensors) {
        if (!t.data.empty()) std::memcpy(out.data() + at, t.data.data(), t.data.size());
        at += t.data.size();
    }
    return out;
}

// A parsed file with the buffer its views point into.
struct Parsed {
    Bytes buffer;
    SafetensorsFile file;
};

Parsed parse(const std::vector<TensorSpec>& tensors) {
    Bytes buffer = safetensors_bytes(tensors);
    auto file = SafetensorsFile::parse(buffer);
    // Throws rather than asserting, since gtest's fatal assertions can only be used in functions
    // returning void.
    if (!file) throw std::runtime_error("test file does not parse: " + file.error().text());
    return {std::move(buffer), std::move(*file)};
}

struct ReadBack {
    std::uint64_t header_len = 0;
    PatchHeader header;
    PatchIndex index;
    Bytes file;
};

// Takes an out-parameter because ASSERT_* returns from a void function; callers wrap the call in
// ASSERT_NO_FATAL_FAILURE to stop after a failure inside. It expects "TPAT", an 8-byte
// little-endian header length, the header text from offset 12, and the index at data_offset for
// metadata_len bytes.
void read_patch(const std::string& path, ReadBack& out) {
    auto bytes = read_file_bytes(path);
    ASSERT_TRUE(bytes) << bytes.error().text();
    out.file = std::move(*bytes);
    const Bytes& f = out.file;
    ASSERT_GE(f.size(), 12u);
    ASSERT_EQ(std::memcmp(f.data(), "TPAT", 4), 0);
    out.header_len = read_le64(f.data() + 4);
    ASSERT_LE(12 + out.header_len, f.size());
    auto header = deserialize_patch_header(f.span().subspan(12, out.header_len));
    ASSERT_TRUE(header) << header.error().text();
    out.header = *header;
    // A header with no index bytes ends the read, as for a patch with no entries.
    if (out.header.metadata_len == 0) return;
    ASSERT_LE(out.header.data_offset + out.header.metadata_len, f.size());
    auto index =
        deserialize_patch_index(f.span().subspan(out.header.data_offset, out.header.metadata_len));
    ASSERT_TRUE(index) << index.error().text();
    out.index = std::move(*index);
}

std::span<const std::uint8_t> stored_payload(const ReadBack& rb, const TensorPatch& r) {
    // An entry whose range leaves the file yields an empty payload; comparing data_len with the
    // room left after data_offset avoids adding the two, which could overflow.
    if (r.data_offset > rb.file.size() || r.data_len > rb.file.size() - r.data_offset) return {};
    return rb.file.span().subspan(r.data_offset, r.data_len);
}

// The tensor an entry stands for, rebuilt with the codecs' own decoders.
std::optional<Bytes> rebuild(const ReadBack& rb, const TensorPatch& r,
                             std::optional<std::span<const std::uint8_t>> origin,
                             std::size_t dest_len) {
    // No recorded method counts as "raw". A name ending in "_zstd" is first decompressed, with an
    // output cap of 8 times the destination size plus 1024 bytes, and the suffix removed; the rest
    // selects the decoder. Residual, 8-bit residual and sparse payloads need origin bytes, so an
    // entry for a new tensor rebuilds only when its method is raw.
    std::string method = name_of(r.compression).value_or("raw");
    Bytes base(stored_payload(rb, r));
    const std::string suffix = "_zstd";
    // The length check keeps a name that is only "_zstd" from being stripped to an empty method.
    if (method.size() > suffix.size() && method.ends_with(suffix)) {
        auto plain = zstd_decompress(base, 8 * dest_len + 1024);
        if (!plain) return std::nullopt;
        base = std::move(*plain);
        method.resize(method.size() - suffix.size());
    }
    if (method == "raw") return base;
    if (!origin) return std::nullopt;
    if (method == "residual") return apply_residual(*origin, base, r.dtype);
    if (method == "quant_res8") return apply_quantized(*origin, base, r.dtype);
    if (method == "sparse") return apply_sparse(*origin, base);
    return std::nullopt;
}

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo, float hi) {
    // Seeded, so each seed gives the same values on every run and every case can be rebuilt for
    // comparison.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    // Keeps the low 8 bits of each 32-bit draw.
    for (auto& x : v) x = static_cast<std::uint8_t>(rng());
    return v;
}

using Method = std::optional<std::string>;

// One expectation for the method the writer picks for a single tensor "t"; an allowed entry of
// std::nullopt stands for a payload stored with no method at all.
struct ChoiceCase {
    const char* label;
    std::vector<TensorSpec> origin;
    TensorSpec dest;
    bool allow_lossy;
    std::vector<Method> allowed;  // empty: any method not forbidden
    std::vector<std::string> forbidden;
    bool exact;  // the rebuilt tensor must equal the destination bit for bit
};

std::vector<ChoiceCase> choice_cases() {
    std::vector<ChoiceCase> out;
    // 16384 elements.
    constexpr std::size_t n = 1 << 14;

    // 4096 zero bytes, which compress well, so only "raw_zstd" is accepted.
    out.push_back({"new tensor that compresses", {},
                   {"t", TensorDtype::U8, {4096}, bytes_of(std::vector<std::uint8_t>(4096, 0))},
                   false, {"raw_zstd"}, {}, true});
    // Random bytes do not compress, so only a payload stored with no method is accepted.
    out.push_back({"new tensor of random bytes", {},
                   {"t", TensorDtype::U8, {n}, bytes_of(random_bytes(n, 1))}, false,
                   {std::nullopt}, {}, true});
    {
        auto o = random_floats(n, 2, -1, 1);
        auto d = o;
        // One element out of 16384 differs.
        d[1234] = 42.0f;
        out.push_back({"large f32 with one changed element", {f32("t", o)}, f32("t", d), false,
                       {"sparse", "sparse_zstd"}, {}, true});
    }
    {
        std::mt19937 rng(3);
        std::vector<std::int32_t> o(n);
        for (auto& x : o) x = static_cast<std::int32_t>(rng());
        auto d = o;
        // Flips the lowest bit of one element; even with lossy allowed, only uncompressed or
        // "raw_zstd" payloads are accepted for I32.
        d[77] ^= 1;
        out.push_back({"i32 with one changed element",
                       {{"t", TensorDtype::I32, {n}, bytes_of(o)}},
                       {"t", TensorDtype::I32, {n}, bytes_of(d)}, true,
                       {std::nullopt, "raw_zstd"}, {}, true});
    }
    {
        auto o = random_floats(1000, 4, -1, 1);
        auto d = o;
        // 1000 elements become 1001, so the origin has another length and only raw payloads are
        // accepted.
        d.push_back(0.5f);
        out.push_back({"f32 whose length changed", {f32("t", o)}, f32("t", d), true,
                       {std::nullopt, "raw_zstd"}, {}, true});
    }
    {
        std::mt19937 rng(5);
        std::vector<std::uint16_t> o(n);
        for (auto& x : o) x = static_cast<std::uint16_t>(rng());
        auto d = o;
        // The F16 values are held as their 16-bit patterns, and one has bit 8 flipped.
        d[9] ^= 0x100;
        out.push_back({"f16 is offered only raw", {{"t", TensorDtype::F16, {n}, bytes_of(o)}},
                       {"t", TensorDtype::F16, {n}, bytes_of(d)}, true,
                       {std::nullopt, "raw_zstd"}, {}, true});
    }
    // Small changes everywhere: the 8-bit residual wins where it may.
    for (bool lossy : {true, false}) {
        auto o = random_floats(n, 6, 0, 1);
        // Noise of at most 0.001 on values between 0 and 1.
        auto noise = random_floats(n, 7, -1e-3f, 1e-3f);
        auto d = o;
        for (std::size_t i = 0; i < n; ++i) d[i] += noise[i];
        // With lossy allowed the 8-bit residual is required and the result need only be close;
        // without it that method is forbidden and the rebuild must match bit for bit.
        if (lossy)
            out.push_back({"f32 small changes, lossy allowed", {f32("t", o)}, f32("t", d), true,
                           {"quant_res8", "quant_res8_zstd"}, {}, false});
        else
            out.push_back({"f32 small changes, lossless", {f32("t", o)}, f32("t", d), false, {},
                           {"quant_res8", "quant_res8_zstd"}, true});
    }
    {
        std::mt19937 rng(8);
        std::uniform_real_distribution<double> dist(0, 1);
        std::vector<double> o(n), d(n);
        for (std::size_t i = 0; i < n; ++i) {
            o[i] = dist(rng);
            // Each destination value moves by less than 0.0001 from its origin.
            d[i] = o[i] + dist(rng) * 1e-4;
        }
        out.push_back({"f64 is never quantised", {{"t", TensorDtype::F64, {n}, bytes_of(o)}},
                       {"t", TensorDtype::F64, {n}, bytes_of(d)}, true, {},
                       {"quant_res8", "quant_res8_zstd"}, true});
    }
    // Subtracting 1.0 loses values far below it: the residual is all -1.0,
    // compresses to almost nothing, and rebuilds zeros.
    {
        auto d = random_floats(n, 9, -1e-8f, 1e-8f);
        d[0] = 1e-8f;
        out.push_back({"inexact residual of tiny values", {f32("t", std::vector<float>(n, 1.0f))},
                       f32("t", d), false, {}, {"residual", "residual_zstd"}, true});
    }
    {
        // Sparse stays on offer when the residual is inexact.
        std::vector<float> d(n, 1.0f);
        // The middle element of an all-ones tensor becomes 1e-8, a change the residual cannot
        // carry exactly.
        d[n / 2] = 1e-8f;
        out.push_back({"inexact residual, one element changed",
                       {f32("t", std::vector<float>(n, 1.0f))}, f32("t", d), false,
                       {"sparse", "sparse_zstd"}, {}, true});
    }
    {
        auto d = random_floats(n, 10, -1000, 1000);
        // Every third element, 5462 of the 16384, becomes 1e-8, mixed with values up to ±1000.
        for (std::size_t i = 0; i < n; i += 3) d[i] = 1e-8f;
        out.push_back({"inexact residual of mixed values",
                       {f32("t", std::vector<float>(n, 1.0f))}, f32("t", d), false, {},
                       {"residual", "residual_zstd"}, true});
    }
    // Quantising the largest float rounds it past itself: 127 x (m / 127) is
    // infinite, so the 8-bit residual, the smallest payload here, is left out.
    {
        auto d = random_floats(n, 11, -1e-3f, 1e-3f);
        // Over an all-zero origin the residual is the destination itself, holding the largest
        // finite float.
        d[0] = std::numeric_limits<float>::max();
        out.push_back({"largest float over zeros, lossy allowed",
                       {f32("t", std::vector<float>(n, 0.0f))}, f32("t", d), true, {},
                       {"quant_res8", "quant_res8_zstd"}, true});
    }
    // An infinite or NaN residual would quantise every value to NaN or zero.
    for (float special : {std::numeric_limits<float>::infinity(),
                          std::numeric_limits<float>::quiet_NaN()}) {
        std::vector<float> o(n), d(n);
        for (std::size_t i = 0; i < n; ++i) {
            // For example, i = 10 gives an origin value of 10/1024 and a destination value of
            // 13/1024, since 10 mod 7 is 3.
            o[i] = static_cast<float>(i % 1024) / 1024.0f;
            d[i] = o[i] + static_cast<float>(i % 7) / 1024.0f;
        }
        // A single element among the 16384 becomes infinite or NaN.
        d[500] = special;
        out.push_back({std::isinf(special) ? "residual holding inf" : "residual holding nan",
                       {f32("t", o)}, f32("t", d), true, {}, {"quant_res8", "quant_res8_zstd"},
                       true});
    }
    return out;
}

// For each case the patch must hold exactly one delta entry "t" with the destination's dtype and
// shape, stored by an allowed and not forbidden method, and rebuilding it from the origin must
// give the destination.
TEST(WritePatchChoice, EachTensorGetsAPermittedPayloadThatRebuildsIt) {
    for (auto& c : choice_cases()) {
        SCOPED_TRACE(c.label);
        // Every case reuses the same path, so each patch replaces the previous one.
        const std::string path = scratch_path("choice");
        Parsed origin = parse(c.origin);
        Parsed dest = parse({c.dest});
        // With an empty origin, "t" is a new tensor.
        auto diff = diff_and_write_patch(origin.file, dest.file, path, c.allow_lossy);
        ASSERT_TRUE(diff) << diff.error().text();

        ReadBack rb;
        ASSERT_NO_FATAL_FAILURE(read_patch(path, rb));
        ASSERT_EQ(rb.index.size(), 1u);
        const TensorPatch* r = rb.index.find("t");
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->is_delta);
        EXPECT_EQ(r->dtype, c.dest.dtype);
        EXPECT_EQ(r->shape, c.dest.shape);
        const std::optional<std::string> stored = name_of(r->compression);
        const std::string shown = stored.value_or("(none)");
        if (!c.allowed.empty()) {
            EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), stored),
                      c.allowed.end())
                << "stored as " << shown;
        }
        for (const auto& f : c.forbidden) EXPECT_NE(stored, Method(f));

        const SafetensorsFile::Tensor* o = origin.file.find("t");
        std::optional<std::span<const std::uint8_t>> origin_bytes;
        // Origin bytes are passed only when the origin holds "t", so rebuild fails any delta
        // method for a new tensor.
        if (o != nullptr) origin_bytes = o->data;
        auto rebuilt = rebuild(rb, *r, origin_bytes, c.dest.data.size());
        ASSERT_TRUE(rebuilt) << "stored as " << shown;
        // Lossy cases need every value finite and within 0.0001 of the destination, rather than
        // equal bytes.
        if (c.exact) {
            EXPECT_TRUE(*rebuilt == c.dest.data) << "stored as " << shown;
        } else {
            ASSERT_EQ(rebuilt->size(), c.dest.data.size());
            auto want = values_of<float>(c.dest.data);
            auto got = values_of<float>(*rebuilt);
            for (std::size_t i = 0; i < want.size(); ++i) {
                ASSERT_TRUE(std::isfinite(got[i])) << "element " << i;
                ASSERT_NEAR(got[i], want[i], 1e-4) << "element " << i;
            }
        }
    }
}

// The origin holds "gone" and an unchanged "a", neither of which may appear; the destination adds
// new tensors, one changed tensor, and three whose bytes stay the same while dtype or shape
// changes.
TEST(WritePatchEntries, ChangedAndNewTensorsOnlyInAscendingOrder) {
    auto a = random_floats(64, 11, -1, 1);
    auto b = random_floats(64, 12, -1, 1);
    auto b2 = b;
    b2[3] = 7.0f;
    auto gone = random_floats(8, 13, -1, 1);
    const Bytes same(bytes_of(random_floats(16, 14, -1, 1)));
    Parsed origin = parse({f32("b", b), f32("a", a), f32("gone", gone),
                           {"retyped", TensorDtype::F32, {16}, same},
                           {"reshaped", TensorDtype::F32, {16}, same},
                           {"to_float", TensorDtype::I32, {16}, same}});
    Parsed dest = parse({{"retyped", TensorDtype::I32, {16}, same},
                         {"reshaped", TensorDtype::F32, {4, 4}, same},
                         {"to_float", TensorDtype::F32, {16}, same},
                         f32("new_z", random_floats(5, 15, -1, 1)),
                         f32("b", b2),
                         {"New_A", TensorDtype::U8, {3}, bytes_of(std::vector<std::uint8_t>{1, 2, 3})},
                         f32("a", a),
                         {"empty", TensorDtype::U8, {0}, Bytes()}});
    const std::string path = scratch_path("entries");
    // The two clock readings bracket the call, so the recorded timestamp must lie between them.
    const auto before = std::chrono::system_clock::now();
    auto diff = diff_and_write_patch(origin.file, dest.file, path, false);
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(diff) << diff.error().text();

    // A new dtype or shape alone is a change too: nothing else would carry it.
    const std::vector<std::string> want = {"New_A",    "b",       "empty",   "new_z",
                                           "reshaped", "retyped", "to_float"};
    ReadBack rb;
    ASSERT_NO_FATAL_FAILURE(read_patch(path, rb));
    std::vector<std::string> written;
    // Comparing the whole list checks both which entries were written and their order.
    for (const auto& [name, r] : rb.index) written.push_back(name);
    EXPECT_EQ(written, want);
    // The header's hashes must be those of the two input files.
    EXPECT_EQ(rb.header.origin_hash, tensor_file_hash(origin.file).value());
    EXPECT_EQ(rb.header.dest_hash, tensor_file_hash(dest.file).value());

    for (const auto& name : want) {
        SCOPED_TRACE(name);
        const TensorPatch* r = rb.index.find(name);
        const SafetensorsFile::Tensor* d = dest.file.find(name);
        ASSERT_NE(r, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(r->is_delta);
        EXPECT_EQ(r->dtype, d->dtype);
        EXPECT_EQ(r->shape, d->shape);
        const SafetensorsFile::Tensor* o = origin.file.find(name);
        std::optional<std::span<const std::uint8_t>> ob;
        if (o != nullptr) ob = o->data;
        auto rebuilt = rebuild(rb, *r, ob, d->data.size());
        ASSERT_TRUE(rebuilt);
        EXPECT_TRUE(*rebuilt == Bytes(d->data));

        // Every written entry also appears in the returned changes, holding the destination's
        // dtype, shape and uncompressed bytes.
        auto it = diff->changes.find(name);
        ASSERT_NE(it, diff->changes.end());
        EXPECT_EQ(it->second.shape, d->shape);
        EXPECT_EQ(it->second.dtype, d->dtype);
        EXPECT_TRUE(it->second.data == Bytes(d->data));
        EXPECT_FALSE(it->second.compressed);
        if (!d->data.empty()) {
            // A different address from the view into dest's buffer shows that changes holds its
            // own copy.
            EXPECT_NE(it->second.data.data(), d->data.data()) << "not a copy";
        }
    }
    EXPECT_EQ(diff->changes.size(), want.size());
    // Origin bytes of another dtype give no delta; a reshape keeps its deltas.
    for (const char* name : {"retyped", "to_float"}) {
        const auto method = name_of(rb.index.find(name)->compression);
        EXPECT_TRUE(!method || *method == "raw_zstd") << name << ": " << *method;
    }
    const auto reshaped = name_of(rb.index.find("reshaped")->compression);
    // "reshaped" keeps dtype and bytes, so it is stored as a sparse delta, with or without zstd.
    EXPECT_TRUE(reshaped && reshaped->starts_with("sparse")) << reshaped.value_or("raw");
    EXPECT_TRUE(diff->metadata.empty());
    EXPECT_EQ(diff->origin_hash, rb.header.origin_hash);
    EXPECT_EQ(diff->dest_hash, rb.header.dest_hash);
    EXPECT_GE(diff->timestamp, before);
    EXPECT_LE(diff->timestamp, after);
}

// Identical files give no changes, and the patch is only the 12-byte prefix and the header, with
// no index and equal hashes.
TEST(WritePatchEntries, NoChangeLeavesOnlyTheHeader) {
    auto v = random_floats(32, 16, -1, 1);
    Parsed origin = parse({f32("x", v)});
    Parsed dest = parse({f32("x", v)});
    const std::string path = scratch_path("nochange");
    auto diff = diff_and_write_patch(origin.file, dest.file, path, true);
    ASSERT_TRUE(diff) << diff.error().text();
    EXPECT_TRUE(diff->changes.empty());
    ReadBack rb;
    ASSERT_NO_FATAL_FAILURE(read_patch(path, rb));
    EXPECT_EQ(rb.file.size(), 12 + rb.header_len);
    EXPECT_EQ(rb.header_len, 225u);
    EXPECT_EQ(rb.header.metadata_len, 0u);
    EXPECT_EQ(rb.header.data_offset, 0u);
    EXPECT_EQ(rb.header.origin_hash, rb.header.dest_hash);
}

// The destination is written once in its listed order, once reversed, and once more as the first,
// and all three patches must be identical.
TEST(WritePatchEntries, EqualInputsGiveByteIdenticalPatches) {
    // The same tensors listed in another order in the destination's header.
    auto o = random_floats(4096, 17, -1, 1);
    auto d = o;
    // Every 97th element, 43 of the 4096, is scaled by 1.5.
    for (std::size_t i = 0; i < d.size(); i += 97) d[i] *= 1.5f;
    std::vector<TensorSpec> tensors = {f32("m", d), f32("z", random_floats(300, 18, 0, 1)),
                                       f32("a", random_floats(700, 19, 0, 1)),
                                       {"k", TensorDtype::U8, {5000},
                                        bytes_of(std::vector<std::uint8_t>(5000, 9))}};
    std::vector<TensorSpec> reordered;
    for (auto it = tensors.rbegin(); it != tensors.rend(); ++it) reordered.push_back(*it);
    Parsed origin = parse({f32("m", o)});
    Parsed dest1 = parse(tensors);
    Parsed dest2 = parse(reordered);

    std::vector<Bytes> files;
    for (const Parsed* dest : {&dest1, &dest2, &dest1}) {
        // Each run gets its own scratch file, named "same0", "same1" and "same2" by how many
        // patches are held so far.
        const std::string path = scratch_path("same" + std::to_string(files.size()));
        ASSERT_TRUE(diff_and_write_patch(origin.file, dest->file, path, true));
        auto bytes = read_file_bytes(path);
        ASSERT_TRUE(bytes);
        files.push_back(std::move(*bytes));
    }
    EXPECT_TRUE(files[0] == files[1]);
    EXPECT_TRUE(files[0] == files[2]);
}

struct PairCase {
    const char* label;
    std::vector<TensorSpec> origin;
    std::vector<TensorSpec> dest;
};

// The index is zero-padded to four digits so that names sort in numeric order: "b0009" comes
// before "b0010".
std::string numbered_name(const char* prefix, std::size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04zu", prefix, i);
    return name;
}

// Pairs whose patches cross the header's digit changes in different ways.
std::vector<PairCase> pair_cases() {
    std::vector<PairCase> out;
    // Adds uniform noise of at most 0.001 to every value of a copy.
    auto drift = [](std::vector<float> v, std::uint32_t seed) {
        auto noise = random_floats(v.size(), seed, -1e-3f, 1e-3f);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] += noise[i];
        return v;
    };
    {
        // A small model a few steps into training: embedding, two linear
        // layers, a layer norm and a batch norm, eleven F32 tensors.
        const std::vector<std::pair<const char*, std::size_t>> shapes = {
            {"0.weight", 64000}, {"1.bias", 256},          {"1.weight", 65536},
            {"2.bias", 256},     {"2.weight", 65536},      {"3.bias", 256},
            {"3.weight", 256},   {"4.bias", 256},          {"4.running_mean", 256},
            {"4.running_var", 256}, {"4.weight", 256}};
        PairCase c{"model state dict", {}, {}};
        // Seeds alternate between origin and drift: 100 and 101 for the first tensor, 102 and 103
        // for the next.
        std::uint32_t seed = 100;
        for (const auto& [name, n] : shapes) {
            auto o = random_floats(n, seed++, -0.1f, 0.1f);
            c.origin.push_back(f32(name, o));
            c.dest.push_back(f32(name, drift(o, seed++)));
        }
        out.push_back(std::move(c));
    }
    {
        PairCase c{"large first, then many small", {}, {}};
        // 262144 floats, then 400 new tensors of 4 to 16 floats each (4 + i mod 13).
        auto big = random_floats(1 << 18, 200, -1, 1);
        c.origin.push_back(f32("a_big", big));
        c.dest.push_back(f32("a_big", drift(big, 201)));
        for (std::size_t i = 0; i < 400; ++i)
            c.dest.push_back(f32(numbered_name("b", i), random_floats(4 + i % 13, 300 + i, -1, 1)));
        out.push_back(std::move(c));
    }
    {
        PairCase c{"hundreds of small entries", {}, {}};
        for (std::size_t i = 0; i < 500; ++i) {
            auto o = random_floats(16, 1000 + i, -1, 1);
            auto d = o;
            // Each of the 500 tensors changes one element, at position i mod 16, by 0.5.
            d[i % 16] += 0.5f;
            c.origin.push_back(f32(numbered_name("s", i), o));
            c.dest.push_back(f32(numbered_name("s", i), d));
        }
        out.push_back(std::move(c));
    }
    {
        PairCase c{"sizes growing by powers of two", {}, {}};
        // Sizes of 1, 2, 4 and so on up to 262144 elements, 19 tensors in all.
        for (std::size_t p = 0; p <= 18; ++p) {
            auto o = random_floats(std::size_t{1} << p, 2000 + p, -1, 1);
            c.origin.push_back(f32(numbered_name("p", p), o));
            c.dest.push_back(f32(numbered_name("p", p), drift(o, 3000 + p)));
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Each pair is written lossless and lossy; the file must be the prefix, the header, the payloads
// back to back and then the index, with every entry rebuilding its tensor and the returned stats
// matching the file.
TEST(WritePatchLayout, PatchesAreCompactAndEveryEntryRebuildsItsTensor) {
    for (const PairCase& c : pair_cases()) {
        Parsed origin = parse(c.origin);
        Parsed dest = parse(c.dest);
        for (bool lossy : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (lossy ? ", lossy" : ", lossless"));
            const std::string path = scratch_path("compact");
            PatchWriteStats stats;
            // WithoutTensors is passed here where other tests use the default, and stats collects
            // the payload size, bytes moved and batch count.
            auto diff = diff_and_write_patch(origin.file, dest.file, path, lossy,
                                             DiffCopies::WithoutTensors, {}, &stats);
            ASSERT_TRUE(diff) << diff.error().text();
            ReadBack rb;
            ASSERT_NO_FATAL_FAILURE(read_patch(path, rb));
            ASSERT_EQ(rb.index.size(), c.dest.size());

            std::uint64_t payload_bytes = 0;
            for (const auto& [name, r] : rb.index) {
                SCOPED_TRACE(name);
                payload_bytes += r.data_len;
                const SafetensorsFile::Tensor* d = dest.file.find(name);
                ASSERT_NE(d, nullptr);
                const SafetensorsFile::Tensor* o = origin.file.find(name);
                std::optional<std::span<const std::uint8_t>> ob;
                if (o != nullptr) ob = o->data;
                auto rebuilt = rebuild(rb, r, ob, d->data.size());
                ASSERT_TRUE(rebuilt);
                if (!lossy) {
                    EXPECT_TRUE(*rebuilt == Bytes(d->data));
                } else {
                    auto want = values_of<float>(d->data);
                    auto got = values_of<float>(*rebuilt);
                    ASSERT_EQ(got.size(), want.size());
                    for (std::size_t i = 0; i < want.size(); ++i)
                        ASSERT_NEAR(got[i], want[i], 1e-4) << "element " << i;
                }
            }
            EXPECT_EQ(rb.file.size(), 12 + rb.header_len + payload_bytes + rb.header.metadata_len);
            // data_offset points at the index, which starts right after the last payload.
            EXPECT_EQ(rb.header.data_offset, 12 + rb.header_len + payload_bytes);
            EXPECT_EQ(stats.payload_bytes, payload_bytes);
            // The header's numbers gain a digit a few times; each time what
            // lies behind it moves, which batching keeps to about the
            // payload bytes themselves.
            EXPECT_LE(stats.bytes_moved, 2 * payload_bytes);
            // Held entries go out once they match what the file holds, so
            // the index is rewritten a logarithmic number of times.
            EXPECT_LE(stats.batches, 2 * static_cast<std::size_t>(std::log2(c.dest.size() + 1)) + 2);

            // The same file as one add per entry, in the same order.
            const std::string reference_path = scratch_path("compact_reference");
            {
                // The reference writes every entry with one call each, in index order and with the
                // same payloads; the block ends the writer's lifetime before the file is read, and
                // the file must then equal the batched one byte for byte.
                auto file = File::create_truncate(reference_path);
                ASSERT_TRUE(file);
                auto w = create_patch_writer(std::move(*file), rb.header.origin_hash,
                                             rb.header.dest_hash);
                ASSERT_TRUE(w);
                for (const auto& [name, r] : rb.index)
                    ASSERT_TRUE(write_tensor_patch(*w, name, r, stored_payload(rb, r)));
            }
            auto reference = read_file_bytes(reference_path);
            ASSERT_TRUE(reference);
            EXPECT_TRUE(*reference == rb.file);
        }
    }
}

// Each case must fail with ErrorKind::Other and exactly the listed text.
TEST(WritePatchFailures, CreatingTheOutputOrTheWriter) {
    struct Case {
        const char* label;
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases = {
#ifdef _WIN32
        // The system's own text for ERROR_PATH_NOT_FOUND.
        {"missing directory", scratch_path("no_such_dir") + "/out.tpatch",
         "failed to create patch file: " + Error::from_os(3).text()},
#else
        {"missing directory", scratch_path("no_such_dir") + "/out.tpatch",
         "failed to create patch file: No such file or directory (os error 2)"},
        {"device that takes no byte", "/dev/full",
         "failed to create TensorPatchFile: No space left on device (os error 28)"},
#endif
        {"nul in the path", scratch_path("nul") + std::string("\0x", 2),
         "failed to create patch file: strings passed to WinAPI cannot contain NULs"},
    };
    // The destination holds one tensor, so the writer has an entry to write.
    Parsed origin = parse({});
    Parsed dest = parse({f32("x", {1.0f, 2.0f})});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto diff = diff_and_write_patch(origin.file, dest.file, c.path, false);
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error().kind(), ErrorKind::Other);
        EXPECT_EQ(diff.error().text(), c.message);
    }
    // The file named by the path cut at its NUL must not have been created.
    EXPECT_FALSE(std::filesystem::exists(scratch_path("nul"))) << "file made from a cut path";
}

#ifndef _WIN32
// A file size limit (POSIX only) makes the second entry's write fail.
TEST(WritePatchFailures, AFailedEntryStopsTheWriteAndLeavesTheFile) {
    // Random bytes stay "raw", so the payloads are known in advance.
    const auto a = random_bytes(64, 20), b = random_bytes(8192, 21), c = random_bytes(64, 22);
    // With no origin all three tensors are new; they are written in name order a, b, c, and b's
    // 8192 bytes do not fit under the limit.
    Parsed origin = parse({});
    Parsed dest = parse({{"c", TensorDtype::U8, {64}, bytes_of(c)},
                         {"a", TensorDtype::U8, {64}, bytes_of(a)},
                         {"b", TensorDtype::U8, {8192}, bytes_of(b)}});
    const std::string path = scratch_path("fsize");
    constexpr rlim_t kLimit = 2048;  // room for the first entry, not the second

    // The child exits with 1 when the write succeeds and 0 when it fails, so the parent expects a
    // normal exit with status 0 and exactly b's write error as the reported text.
    const ChildReport child = under_file_size_limit(
        kLimit,
        [&] {
            auto diff = diff_and_write_patch(origin.file, dest.file, path, false);
            return diff ? std::string("succeeded") : diff.error().text();
        },
        [](const std::string& text) { return text == "succeeded" ? 1 : 0; });
    const std::string& text = child.text;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0);
    EXPECT_EQ(text, "failed to write patch for b: File too large (os error 27)");

    // The file stays, and its header is the one written for "a" and "b":
    // "c" would have rewritten it before touching its own payload.
    auto left = read_file_bytes(path);
    ASSERT_TRUE(left);
    // The file is expected to have been filled to exactly the limit.
    EXPECT_EQ(left->size(), kLimit);
    const std::string reference_path = scratch_path("fsize_reference");
    {
        auto file = File::create_truncate(reference_path);
        ASSERT_TRUE(file);
        // A full patch of a and b, written without any limit, gives the header the failed run
        // should have left on disk; it must be larger than the limit.
        auto w = create_patch_writer(std::move(*file), tensor_file_hash(origin.file).value(),
                                     tensor_file_hash(dest.file).value());
        ASSERT_TRUE(w);
        for (const auto& [name, data] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
            TensorPatch r;
            r.dtype = TensorDtype::U8;
            r.shape = {data->size()};
            r.is_delta = true;
            ASSERT_TRUE(write_tensor_patch(*w, name, r, *data));
        }
    }
    auto reference = read_file_bytes(reference_path);
    ASSERT_TRUE(reference);
    ASSERT_GT(reference->size(), kLimit);
    std::uint64_t h = 0;
    // The reference's header length, read little-endian from bytes 4 to 11.
    for (int i = 7; i >= 0; --i) h = (h << 8) | (*reference)[4 + i];
    // Only the prefix and the header are compared, since the failed file was cut off somewhere in
    // the payloads.
    EXPECT_EQ(std::memcmp(left->data(), reference->data(), 12 + h), 0);
}
#endif

}  // namespace
}  // namespace quorvane
