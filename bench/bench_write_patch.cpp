// Benchmark of writing a patch between two tensor files. (a) A checkpoint
// pair of about 1 GiB, generated from a fixed seed: the whole road (read,
// parse, diff, encode, write) against the zstd compression of the same
// candidate payloads, which is the work no writer can avoid. (b) Files of
// many small tensors: time per entry at 10,000 entries over 1,000.
//
// Usage: bench_write_patch [work_dir] [checkpoint_MiB] [runs]
// (defaults: /tmp/quorvane_bench_write_patch, 1024, 1; a size of 0 skips
// the checkpoint pair). With several runs, measured and baselines alternate
// and the fastest of each is kept.
#include <zstd.h>
#include <zstd_errors.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "compression.hpp"
#include "diff.hpp"
#include "io.hpp"
#include "safetensors.hpp"
#include "tensor_patch/records.hpp"

using namespace quorvane;

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock seconds from t0 to now on the steady clock.
double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Minor page faults of the process so far.
long minor_faults() {
    // ru_minflt counts page faults served without I/O; callers take the difference around one
    // measure.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// User and system CPU seconds of the process so far: less swayed than the
// wall clock by other load on a shared machine.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // The seconds and microseconds fields of user and system time are summed separately, then
    // combined.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The process's peak resident set starts again from what it holds now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident set since the last reset, in MiB (0 if unknown).
double peak_rss_mib() {
    // VmHWM is given in kB, so a line reading VmHWM: 2048 kB yields 2048 / 1024 = 2.0 MiB; strtod
    // skips the spaces and stops at the unit. Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_write_patch: %s\n", what.c_str());
    std::exit(1);
}

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        // The state advances by a fixed odd constant and the result is scrambled, so one seed
        // fixes the whole sequence.
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    float unit() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }
    // The remainder of a draw, in [0, n); n must not be zero.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Bit patterns are copied with memcpy, the defined way to reinterpret a float.
std::uint32_t bits_of(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    return x;
}
float float_of(std::uint32_t x) {
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// binary32 to binary16, round to nearest even, and back: f32(f16(x)).
std::uint16_t to_half(float f) {
    const std::uint32_t x = bits_of(f);
    // The sign moves from bit 31 to bit 15; exp is the biased f32 exponent and mant the 23 stored
    // mantissa bits.
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const std::uint32_t exp = (x >> 23) & 0xff;
    std::uint32_t mant = x & 0x7fffff;
    // Infinity stays infinity; a NaN gets bit 0x200 set so its half mantissa is never zero and it
    // cannot turn into infinity.
    if (exp == 0xff) return static_cast<std::uint16_t>(sign | 0x7c00 | (mant ? 0x200 : 0));
    // Rebias from 127 to 15: an f32 exponent of 127, as in 1.0, gives e = 15.
    const int e = static_cast<int>(exp) - 127 + 15;
    // Beyond the largest half exponent the value overflows to signed infinity.
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7c00);
    if (e <= 0) {
        // With e < -10 the value is below half the smallest half subnormal, so it rounds to signed
        // zero.
        if (e < -10) return static_cast<std::uint16_t>(sign);
        mant |= 0x800000;
        // Subnormal half: with the implicit bit restored, shifting the 24-bit mantissa right by 14
        // - e gives the count of 2^-24 units, by 14 for e = 0 and by 24 for e = -10.
        const int shift = 14 - e;
        std::uint32_t h = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1);
        const std::uint32_t half = 1u << (shift - 1);
        // Round half to even on the dropped bits; a carry up to 0x400 lands on the smallest
        // normal, which is its correct encoding.
        if (rem > half || (rem == half && (h & 1))) ++h;
        return static_cast<std::uint16_t>(sign | h);
    }
    // Normal case: the exponent goes to bits 10 to 14 and the top 10 mantissa bits are kept, 13
    // dropped.
    std::uint32_t h = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1fff;
    // The same rounding; a carry out of the mantissa bumps the exponent, so 0x7bff rounds up to
    // 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (h & 1))) ++h;
    return static_cast<std::uint16_t>(sign | h);
}
float from_half(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1f;
    const std::uint32_t mant = h & 0x3ff;
    if (exp == 0) {
        // Exponent 0 is a subnormal worth mant units of 2^-24, so mant = 1 gives about 5.96e-8.
        const float v = static_cast<float>(mant) * (1.0f / 16777216.0f);
        return sign ? -v : v;
    }
    // An all-ones exponent is infinity or NaN; the mantissa is widened by 13 bits.
    if (exp == 31) return float_of(sign | 0x7f800000 | (mant << 13));
    // Rebias from 15 to 127 and widen the mantissa; exact, as every half value is an f32 value.
    return float_of(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

// How a destination tensor relates to its origin; New tensors are written only to the destination.
enum class Kind { Same, Drift, Sparse, Half, New };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Same: return "identical";
        case Kind::Drift: return "small changes everywhere";
        case Kind::Sparse: return "sparse edits";
        case Kind::Half: return "f32(f16(x))";
        case Kind::New: return "new";
    }
    return "?";
}

// One generated tensor; elems counts F32 values, so its bytes are elems * 4.
struct Planned {
    std::string name;
    Kind kind;
    std::uint64_t elems;
};

// Header text for the given tensors in order: data_offsets are contiguous byte ranges starting at
// 0, and the shape splits elems as [elems / 1024, 1024], exact here because every size is a
// multiple of 4 MiB.
std::string header_json(const std::vector<const Planned*>& tensors) {
    std::string h = "{";
    std::uint64_t offset = 0;
    for (const Planned* t : tensors) {
        if (h.size() > 1) h += ",";
        const std::uint64_t len = t->elems * 4;
        h += "\"" + t->name + "\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(t->elems / 1024) +
             ",1024],\"data_offsets\":[" + std::to_string(offset) + "," +
             std::to_string(offset + len) + "]}";
        offset += len;
    }
    return h + "}";
}

void write_or_die(File& f, std::span<const std::uint8_t> bytes) {
    if (auto ok = f.write_all(bytes); !ok) die("write: " + ok.error().text());
}

// Writes the 8-byte little-endian header length and the header; tensor bytes must then be appended
// in the order header_json assigned offsets.
File start_file(const std::string& path, const std::string& header) {
    auto f = File::create_truncate(path);
    if (!f) die("create " + path + ": " + f.error().text());
    std::uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
    write_or_die(*f, len);
    write_or_die(*f, std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    return std::move(*f);
}

// Writes the origin and destination checkpoints; returns the plan.
std::vector<Planned> generate_checkpoints(const std::string& origin_path,
                                          const std::string& dest_path,
                                          std::uint64_t target_bytes) {
    // A fixed seed: every run builds the same plan and the same bytes.
    Rng rng{20240611};
    std::vector<Planned> plan;
    std::uint64_t total = 0;
    // total counts every planned tensor, New ones included, although the origin file leaves New
    // tensors out.
    for (int i = 0; total < target_bytes; ++i) {
        static const std::uint64_t kMiB[] = {4, 8, 16, 32, 64};
        const std::uint64_t bytes = kMiB[rng.below(5)] << 20;
        const std::uint64_t r = rng.below(100);
        // Out of 100 draws: 30 identical, 25 drift, 20 sparse, 15 half rounding, 10 new.
        const Kind kind = r < 30   ? Kind::Same
                          : r < 55 ? Kind::Drift
                          : r < 75 ? Kind::Sparse
                          : r < 90 ? Kind::Half
                                   : Kind::New;
        char name[64];
        std::snprintf(name, sizeof name, "layers.%02d.%s.weight", i,
                      kind == Kind::New ? "adapter" : (i % 2 ? "mlp" : "attn"));
        plan.push_back({name, kind, bytes / 4});
        total += bytes;
    }
    // Pointers into plan stay valid because plan no longer grows after the loop above.
    std::vector<const Planned*> in_origin, in_dest;
    for (const auto& p : plan) {
        if (p.kind != Kind::New) in_origin.push_back(&p);
        in_dest.push_back(&p);
    }
    File origin = start_file(origin_path, header_json(in_origin));
    File dest = start_file(dest_path, header_json(in_dest));
    // Tensors are generated and written one at a time in plan order, matching the offsets, so only
    // one pair of tensors is in memory at once.
    for (const auto& p : plan) {
        std::vector<float> o(p.elems), d(p.elems);
        // Origin values lie in [-0.05, 0.05).
        for (auto& x : o) x = (rng.unit() - 0.5f) * 0.1f;
        switch (p.kind) {
            case Kind::Same:
            case Kind::New: d = o; break;
            case Kind::Drift:
                // Each element moves by less than 1e-4 either way.
                for (std::uint64_t i = 0; i < p.elems; ++i) d[i] = o[i] + (rng.unit() - 0.5f) * 2e-4f;
                break;
            case Kind::Sparse:
                d = o;
                // elems / 1000 random positions; a repeated index is simply rewritten, so at most
                // that many elements differ.
                for (std::uint64_t k = 0; k < p.elems / 1000; ++k) {
                    const std::uint64_t i = rng.below(p.elems);
                    d[i] = o[i] + (rng.unit() - 0.5f) * 0.01f;
                }
                break;
            case Kind::Half:
                // The destination is the origin rounded to half precision and widened back.
                for (std::uint64_t i = 0; i < p.elems; ++i) d[i] = from_half(to_half(o[i]));
                break;
        }
        auto as_bytes = [](const std::vector<float>& v) {
            return std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * 4);
        };
        if (p.kind != Kind::New) write_or_die(origin, as_bytes(o));
        write_or_die(dest, as_bytes(d));
    }
    return plan;
}

struct Loaded {
    Bytes buffer;
    SafetensorsFile file;
};

Loaded load(const std::string& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes) die("read " + path + ": " + bytes.error().text());
    Loaded l{std::move(*bytes), {}};
    // Parsed from l.buffer after the move, so the parse works on the bytes the Loaded keeps.
    auto parsed = SafetensorsFile::parse(l.buffer);
    if (!parsed) die("parse " + path + ": " + parsed.error().text());
    l.file = std::move(*parsed);
    return l;
}

// A file read as the module reads an input of a patch: its content hash
// made on the way where the layout allows.
struct Hashed {
    Loaded loaded;
    std::optional<std::string> hash;
};
Hashed load_hashed(const std::string& path) {
    // h receives the bytes during the read; content_hash then yields an optional hash from it and
    // the parsed file.
    StreamedContentHash h;
    auto read = read_file_with_id(path, &h);
    if (!read) die("read " + path + ": " + read.error().text());
    Hashed out{{std::move(read->bytes), {}}, std::nullopt};
    auto parsed = SafetensorsFile::parse(out.loaded.buffer);
    if (!parsed) die("parse " + path + ": " + parsed.error().text());
    out.loaded.file = std::move(*parsed);
    out.hash = h.content_hash(out.loaded.file, out.loaded.buffer);
    return out;
}

// Time, minor page faults and peak memory of one measure.
struct Cost {
    // Seconds and CPU start at 1e300 so best_of keeps the first real measure.
    double seconds = 1e300;
    long faults = 0;
    double peak_mib = 0;
    double cpu = 1e300;
};

// The measured road, as resolve_diff_and_write_patch takes it: read and
// parse both files, write the patch.
Cost time_write_patch(const std::string& origin_path, const std::string& dest_path,
                      const std::string& patch_path, bool lossy, PatchWriteStats& stats) {
    // The peak is reset first, so peak_mib covers only this write.
    reset_peak_rss();
    const long f0 = minor_faults();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    {
        Hashed origin = load_hashed(origin_path);
        Hashed dest = load_hashed(dest_path);
        // The hashes made during the read are passed in, and the writer fills stats.
        auto diff = diff_and_write_patch(origin.loaded.file, dest.loaded.file, patch_path, lossy,
                                         DiffCopies::WithoutTensors, {}, &stats,
                                         KnownHashes{origin.hash, dest.hash});
        if (!diff) die("diff_and_write_patch: " + diff.error().text());
    }
    const double seconds = seconds_since(t0);
    return {seconds, minor_faults() - f0, peak_rss_mib(), cpu_seconds() - c0};
}

// Bytes of earlier payloads the writer copied within the file, over the
// payload bytes it wrote.
double moved_ratio(const PatchWriteStats& stats) {
    // Zero when no payload bytes were written, which avoids a division by zero.
    return stats.payload_bytes == 0 ? 0.0
                                    : static_cast<double>(stats.bytes_moved) /
                                          static_cast<double>(stats.payload_bytes);
}

// Candidates as the patch writer builds them; built outside the timing.
std::vector<EncodingCandidate> candidates(const SafetensorsFile::Tensor& d,
                                          const SafetensorsFile::Tensor* o, bool lossy) {
    // Raw is always offered, and it is the only candidate when the tensor has no origin or the
    // checked residual fails.
    std::vector<EncodingCandidate> out;
    out.push_back({PayloadBase::Raw, Bytes(d.data), std::nullopt});
    if (o == nullptr) return out;
    auto r = encode_residual_checked(o->data, d.data, d.dtype);
    if (!r) return out;
    std::optional<Bytes> q;
    // A quantised candidate is built only for lossy F32 whose rebuild stays finite.
    if (lossy && d.dtype == TensorDtype::F32 && r->finite)
        q = encode_quantized_rebuilding_finite(o->data, *r);
    // Order of the list: Raw, then Residual when r->exact is set, then QuantRes8, then Sparse when
    // encode_sparse yields a payload.
    if (r->exact) out.push_back({PayloadBase::Residual, std::move(r->residual), std::nullopt});
    if (q) out.push_back({PayloadBase::QuantRes8, std::move(*q), std::nullopt});
    if (auto s = encode_sparse(o->data, d.data, d.dtype))
        out.push_back({PayloadBase::Sparse, std::move(*s), std::nullopt});
    return out;
}

// One candidate compressed as the payload choice compresses it, into
// capacity bytes (the bound when 0); its frame's length, or 0 when it did
// not fit.
std::size_t compress_like_choice(const Bytes& payload, bool is_f16, std::size_t capacity = 0) {
    // A new context for each call, as the baseline text says; loading a null dictionary clears any
    // dictionary.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (cctx == nullptr) die("ZSTD_createCCtx");
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel,
                           compression_level(payload.size(), is_f16));
    ZSTD_CCtx_loadDictionary(cctx, nullptr, 0);
    // Capacity 0 means ZSTD_compressBound, which always fits; a smaller capacity makes zstd stop
    // with dstSize_tooSmall, reported as 0.
    if (capacity == 0) capacity = ZSTD_compressBound(payload.size());
    Bytes out(capacity);
    const std::size_t n =
        ZSTD_compress2(cctx, out.data(), out.size(), payload.data(), payload.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return 0;
    if (ZSTD_isError(n)) die("ZSTD_compress2");
    return n;
}

// The two baselines: zstd over every candidate of every changed tensor, each
// frame whole (the work a writer that compares whole frames cannot avoid)
// and each given up where it can no longer be the smallest, as the writer
// does. Their faults are those of the compression calls alone.
struct Baselines {
    // Zeroed rather than 1e300 because time_compression_only adds each tensor's cost into them.
    Cost whole{0, 0, 0, 0};
    Cost stopped{0, 0, 0, 0};
};
Baselines time_compression_only(const std::string& origin_path, const std::string& dest_path,
                                bool lossy) {
    // Both files are read and parsed before any timing; only compression calls are timed.
    Loaded origin = load(origin_path);
    Loaded dest = load(dest_path);
    Baselines out;
    auto timed = [](Cost& cost, auto&& work) {
        const long f0 = minor_faults();
        const double c0 = cpu_seconds();
        const auto t0 = Clock::now();
        work();
        cost.seconds += seconds_since(t0);
        cost.cpu += cpu_seconds() - c0;
        cost.faults += minor_faults() - f0;
    };
    for (const std::string& name : changed_tensor_names(origin.file, dest.file)) {
        const SafetensorsFile::Tensor* d = dest.file.find(name);
        const bool is_f16 = d->dtype == TensorDtype::F16;
        auto list = candidates(*d, origin.file.find(name), lossy);
        if (!lossy) std::erase_if(list, [](const EncodingCandidate& c) { return c.method == PayloadBase::QuantRes8; });
        timed(out.whole, [&] {
            for (const auto& c : list) compress_like_choice(c.payload, is_f16);
        });
        timed(out.stopped, [&] {
            std::size_t best = std::numeric_limits<std::size_t>::max();
            for (const auto& c : list) {
                // A frame must beat both the best so far and its own payload's size. Raw at 4 MiB
                // compressing to 3 MiB sets best = 3 MiB; a 4 MiB residual then gets
                // zstd_frame_capacity(4 MiB, 3 MiB) and counts only if it comes out under 3 MiB.
                const std::size_t must_beat = std::min(best, c.payload.size());
                // A frame that does not fit (n = 0) or fails the limit leaves best at must_beat,
                // so later candidates must still beat this payload's size.
                const std::size_t n = compress_like_choice(
                    c.payload, is_f16, zstd_frame_capacity(c.payload.size(), must_beat));
                // A frame past the read-back limit is left out, as the writer leaves it.
                best = n != 0 && n < must_beat && c.payload.size() <= zstd_readback_limit(n)
                           ? n
                           : must_beat;
            }
        });
    }
    return out;
}

// Reading and hashing both inputs, as the measured road starts: the floor
// under it that no compression setting changes.
Cost time_read_and_hash(const std::string& origin_path, const std::string& dest_path) {
    const long f0 = minor_faults();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    {
        Hashed origin = load_hashed(origin_path);
        Hashed dest = load_hashed(dest_path);
        // Without both hashes the measure would be a read alone, not the floor it stands for, so
        // the run stops.
        if (!origin.hash || !dest.hash) die("inputs not hashed as they were read");
    }
    return {seconds_since(t0), minor_faults() - f0, 0, cpu_seconds() - c0};
}

// The faster of two measures, with its faults and memory; the least CPU
// time of either.
Cost best_of(const Cost& a, const Cost& b) {
    // Ties keep a. The faults and peak come with the faster wall time, while cpu is the smaller of
    // the two, possibly from the other measure.
    Cost best = b.seconds < a.seconds ? b : a;
    best.cpu = std::min(a.cpu, b.cpu);
    return best;
}

// Entries by stored method; also the file's length and the bytes in it that
// belong to no entry, the header or the index (none in a compact patch).
std::map<std::string, std::size_t> methods_in(const std::string& patch_path,
                                              std::uint64_t& patch_bytes,
                                              std::uint64_t* dead_bytes = nullptr) {
    auto bytes = read_file_bytes(patch_path);
    if (!bytes) die("read patch: " + bytes.error().text());
    patch_bytes = bytes->size();
    // Bytes 4 to 11 hold the header length, little-endian, and the header text starts at byte 12.
    const std::uint64_t h = load_u64_le(bytes->data() + 4);
    auto header = deserialize_patch_header(bytes->span().subspan(12, h));
    if (!header) die("patch header: " + header.error().text());
    std::map<std::string, std::size_t> out;
    // An empty index leaves the map empty and dead_bytes unset.
    if (header->metadata_len == 0) return out;
    auto index = deserialize_patch_index(
        bytes->span().subspan(header->data_offset, header->metadata_len));
    if (!index) die("patch index: " + index.error().text());
    // Live bytes are the 12-byte prefix, the header, the index and every entry's data_len; 12 +
    // 300 + 1,000 + 5,000 = 6,312 in a 6,400-byte file leaves 88 unused.
    std::uint64_t live = 12 + h + header->metadata_len;
    for (const auto& [name, r] : *index) {
        // Entries without a compression method are counted under (plain).
        ++out[r.compression ? payload_method_name(*r.compression) : "(plain)"];
        live += r.data_len;
    }
    if (dead_bytes != nullptr) *dead_bytes = patch_bytes - live;
    return out;
}

void checkpoint_bench(const std::string& dir, std::uint64_t mib, int runs) {
    const std::string origin_path = dir + "/origin.safetensors";
    const std::string dest_path = dir + "/dest.safetensors";
    const auto g0 = Clock::now();
    // mib << 20 turns the MiB argument into the byte target for the generator.
    const std::vector<Planned> plan = generate_checkpoints(origin_path, dest_path, mib << 20);
    std::fprintf(stderr, "generated %zu tensors in %.1f s\n", plan.size(), seconds_since(g0));

    // Per kind: tensor count and bytes; only the count is printed in the heading.
    std::map<Kind, std::pair<std::size_t, std::uint64_t>> kinds;
    for (const auto& p : plan) {
        kinds[p.kind].first += 1;
        kinds[p.kind].second += p.elems * 4;
    }

    std::printf("## write patch\n\n");
    std::printf("Checkpoint pair: %" PRIu64 " MiB origin, %zu tensors of 4-64 MiB (",
                mib, plan.size());
    bool first = true;
    for (const auto& [k, v] : kinds) {
        std::printf("%s%zu %s", first ? "" : ", ", v.first, kind_name(k));
        first = false;
    }
    std::printf(").\nMeasured: both files read (content hash on the way) and parsed + "
                "diff_and_write_patch, as resolve_diff_and_write_patch does.\n"
                "Baseline: the same ZSTD_compress2 calls on the same candidate payloads, each with "
                "a new context and output buffer, every frame made whole; the target is on this "
                "ratio.\n"
                "Stopped: the same calls, each frame given up where it can no longer be the "
                "smallest, as the writer gives it up (same frames, same choice).\n"
                "Read + hash: both files read and hashed alone, the floor under the measure.\n"
                "CPU ratio: measured over baseline in user + system CPU time. Faults: minor page "
                "faults during each measure (the baselines' during their zstd calls); peak: the "
                "largest resident set while writing.\n\n");
    // The Cost members start from the 1e300 defaults, so the first best_of takes the first run's
    // measure.
    struct Row {
        Cost measured, whole, stopped, floor;
        PatchWriteStats stats;
        std::uint64_t patch_bytes = 0, dead_bytes = 0;
        std::string methods;
    };
    // Indexed by the bool: rows[0] is lossless, rows[1] lossy.
    Row rows[2];
    for (bool lossy : {false, true}) {
        Row& row = rows[lossy];
        const std::string patch_path = dir + (lossy ? "/lossy.tpatch" : "/lossless.tpatch");
        // The measure, both baselines and the floor alternate within each run, so all see similar
        // machine state; best_of keeps the fastest of each.
        for (int r = 0; r < runs; ++r) {
            row.measured = best_of(row.measured,
                                   time_write_patch(origin_path, dest_path, patch_path, lossy, row.stats));
            const Baselines b = time_compression_only(origin_path, dest_path, lossy);
            row.whole = best_of(row.whole, b.whole);
            row.stopped = best_of(row.stopped, b.stopped);
            row.floor = best_of(row.floor, time_read_and_hash(origin_path, dest_path));
        }
        // The method counts come from the last run's patch, read before it is removed.
        for (const auto& [m, n] : methods_in(patch_path, row.patch_bytes, &row.dead_bytes))
            row.methods += (row.methods.empty() ? "" : ", ") + m + " " + std::to_string(n);
        (void)remove_file(patch_path);
    }
    std::printf("| allow_lossy | measured (s) | baseline (s) | ratio | target | CPU ratio | stopped (s) "
                "| over stopped | read + hash (s) | read + hash over baseline |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (bool lossy : {false, true}) {
        const Row& row = rows[lossy];
        // The 1.25 target applies to the measure over the whole-frame baseline.
        const double ratio = row.measured.seconds / row.whole.seconds;
        std::printf("| %s | %.2f | %.2f | %.3f | <= 1.25%s | %.3f | %.2f | %.3f | %.2f | %.3f |\n",
                    lossy ? "true" : "false", row.measured.seconds, row.whole.seconds, ratio,
                    ratio <= 1.25 ? "" : " (missed)", row.measured.cpu / row.whole.cpu,
                    row.stopped.seconds, row.measured.seconds / row.stopped.seconds,
                    row.floor.seconds, row.floor.seconds / row.whole.seconds);
    }
    std::printf("\n| allow_lossy | faults | baseline faults | stopped faults | read + hash faults "
                "| peak MiB | patch MiB | unused bytes | moved / payload bytes | batches | methods |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    for (bool lossy : {false, true}) {
        const Row& row = rows[lossy];
        std::printf("| %s | %ld | %ld | %ld | %ld | %.0f | %.1f | %" PRIu64 " | %.3f | %zu | %s |\n",
                    lossy ? "true" : "false", row.measured.faults, row.whole.faults,
                    row.stopped.faults, row.floor.faults, row.measured.peak_mib,
                    static_cast<double>(row.patch_bytes) / (1 << 20), row.dead_bytes,
                    moved_ratio(row.stats), row.stats.batches, row.methods.c_str());
    }
    std::printf("\n");
    (void)remove_file(origin_path);
    (void)remove_file(dest_path);
}

// n tensors of 16 F32 values; the destination changes one value of each.
void write_small_pair(const std::string& origin_path, const std::string& dest_path,
                      std::size_t n) {
    // All tensors share one shape, so one header serves both files.
    std::vector<Planned> plan;
    for (std::size_t i = 0; i < n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "blocks.%05zu.norm.scale", i);
        plan.push_back({name, Kind::Sparse, 16});
    }
    auto header = [&] {
        std::string h = "{";
        std::uint64_t offset = 0;
        for (const auto& p : plan) {
            if (h.size() > 1) h += ",";
            h += "\"" + p.name + "\":{\"dtype\":\"F32\",\"shape\":[16],\"data_offsets\":[" +
                 std::to_string(offset) + "," + std::to_string(offset + 64) + "]}";
            offset += 64;
        }
        return h + "}";
    }();
    File origin = start_file(origin_path, header);
    File dest = start_file(dest_path, header);
    Rng rng{7};
    std::vector<float> o(16 * n), d;
    for (auto& x : o) x = rng.unit();
    d = o;
    // In each tensor one value, at a random one of its 16 positions, is raised by 0.5.
    for (std::size_t i = 0; i < n; ++i) d[16 * i + rng.below(16)] += 0.5f;
    write_or_die(origin, std::span(reinterpret_cast<const std::uint8_t*>(o.data()), o.size() * 4));
    write_or_die(dest, std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size() * 4));
}

void small_tensor_bench(const std::string& dir) {
    struct Row {
        std::size_t n;
        int runs;
        double per_entry = 0;
        double compress_per_entry = 0;
        std::uint64_t patch_bytes = 0;
        std::uint64_t dead_bytes = 0;
        PatchWriteStats stats{};
    };
    // 1,000 tensors get 5 runs and 10,000 get 2.
    std::vector<Row> rows = {{1000, 5}, {10000, 2}};
    for (auto& row : rows) {
        const std::string origin_path = dir + "/small_origin.safetensors";
        const std::string dest_path = dir + "/small_dest.safetensors";
        const std::string patch_path = dir + "/small.tpatch";
        // Both sizes reuse the same paths; the pair is rewritten for each size and removed
        // afterwards.
        write_small_pair(origin_path, dest_path, row.n);
        double best = 1e300, best_compress = 1e300;
        for (int r = 0; r < row.runs; ++r) {
            // Lossless only, set against the whole-frame compression baseline.
            best = std::min(best, time_write_patch(origin_path, dest_path, patch_path, false,
                                                   row.stats).seconds);
            best_compress = std::min(best_compress,
                                     time_compression_only(origin_path, dest_path, false).whole.seconds);
        }
        // Called only for the byte counts; its method map is discarded.
        methods_in(patch_path, row.patch_bytes, &row.dead_bytes);
        // The per-entry ratio printed below divides this by rows[0].per_entry, so the first row
        // reads 1.00.
        row.per_entry = best / static_cast<double>(row.n);
        row.compress_per_entry = best_compress / static_cast<double>(row.n);
        (void)remove_file(origin_path);
        (void)remove_file(dest_path);
        (void)remove_file(patch_path);
    }
    std::printf("## write patch: many small tensors\n\n");
    std::printf("Each tensor 16 F32 values with one changed; best of several runs.\n\n");
    std::printf("| tensors | time per entry (us) | zstd per entry (us) | per-entry ratio to "
                "1,000 | patch bytes | unused bytes | moved / payload bytes | batches |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const auto& row : rows)
        std::printf("| %zu | %.1f | %.1f | %.2f | %" PRIu64 " | %" PRIu64 " | %.3f | %zu |\n",
                    row.n, row.per_entry * 1e6, row.compress_per_entry * 1e6,
                    row.per_entry / rows[0].per_entry, row.patch_bytes, row.dead_bytes,
                    moved_ratio(row.stats), row.stats.batches);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/tmp/quorvane_bench_write_patch";
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    // At least 1 run, even for 0 or an argument that does not parse as a number.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    ::mkdir(dir.c_str(), 0755);
    small_tensor_bench(dir);
    // A size of 0 runs only the small-tensor part.
    if (mib > 0) checkpoint_bench(dir, mib, runs);
    return 0;
}
