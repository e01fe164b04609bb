// Codec throughput on one large F32 tensor, each codec timed as a ratio over
// memcpy of the tensor's bytes in the same run, and zstd read-back timed
// against one-shot decompression into a buffer of the exact size. Prints
// markdown tables. Usage: bench_codecs [tensor MiB, default 256]
#include <malloc.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "compression.hpp"

using namespace quorvane;

namespace {

constexpr int kRepetitions = 5;

// Keeps results alive past the timer so the optimiser cannot drop the work.
volatile std::uint8_t g_sink;

template <class F>
double best_ms(F&& f) {
    double best = 1e300;
    for (int i = 0; i < kRepetitions; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "bench_codecs: %s\n", what);
    std::exit(1);
}

void keep(const Bytes& b) {
    if (!b.empty()) g_sink = b[b.size() / 2];
}

struct Lcg {
    std::uint64_t s;
    std::uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(s >> 32);
    }
    float unit() { return static_cast<float>(next() >> 8) * (1.0f / 16777216.0f); }
};

Bytes floats_to_bytes(const std::vector<float>& v) {
    Bytes b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

struct Row {
    std::string name;
    double ms;
    double ratio;
    double target;
};

void print_table(const char* heading, const char* baseline, const std::vector<Row>& rows) {
    std::printf("## %s\n\n", heading);
    std::printf("Baseline: %s.\n\n", baseline);
    std::printf("| codec | ms | ratio over memcpy | target |\n");
    std::printf("|---|---:|---:|---:|\n");
    for (const Row& r : rows) {
        if (r.target > 0)
            std::printf("| %s | %.1f | %.2f | <= %.1f%s |\n", r.name.c_str(), r.ms, r.ratio,
                        r.target, r.ratio <= r.target ? "" : " (missed)");
        else
            std::printf("| %s | %.1f | %.2f | - |\n", r.name.c_str(), r.ms, r.ratio);
    }
    std::printf("\n");
}

Bytes compress(const Bytes& payload, int level) {
    Bytes out(ZSTD_compressBound(payload.size()));
    size_t n = ZSTD_compress(out.data(), out.size(), payload.data(), payload.size(), level);
    if (ZSTD_isError(n)) fail(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::size_t n = mib * (1u << 20) / 4;

    // Origin: smooth-ish values of mixed magnitude. Dense: a small change to
    // every element. Sparse: about one element in a thousand replaced.
    Lcg rng{42};
    std::vector<float> origin(n), dense(n), sparse(n);
    for (std::size_t i = 0; i < n; ++i) {
        origin[i] = (rng.unit() - 0.5f) * 4.0f;
        dense[i] = origin[i] + (rng.unit() - 0.5f) * 1e-3f;
        sparse[i] = origin[i];
    }
    for (std::size_t i = 0; i < n / 1000; ++i) sparse[rng.next() % n] += 1.0f;
    const Bytes o = floats_to_bytes(origin);
    const Bytes d = floats_to_bytes(dense);
    const Bytes s = floats_to_bytes(sparse);
    origin = {};
    dense = {};
    sparse = {};

    const Bytes residual = *encode_residual(o, d, TensorDtype::F32);
    const Bytes quant = *encode_quantized(residual);
    const CheckedResidual checked = *encode_residual_checked(o, d, TensorDtype::F32);
    const Bytes sparse_payload = *encode_sparse(o, s, TensorDtype::F32);

    auto run_codecs = [&](double baseline_ms) {
        std::vector<Row> rows;
        rows.push_back({"memcpy", baseline_ms, 1.0, 0});
        // Each codec call is held to 2.5 passes over its tensor; a row of
        // several calls to that many times as much.
        auto add = [&](const char* name, const std::function<void()>& f, int calls = 1) {
            const double ms = best_ms(f);
            rows.push_back({name, ms, ms / baseline_ms, 2.5 * calls});
        };
        add("encode_residual", [&] { keep(*encode_residual(o, d, TensorDtype::F32)); });
        add("encode_residual_checked",
            [&] { keep(encode_residual_checked(o, d, TensorDtype::F32)->residual); });
        add("encode_quantized", [&] { keep(*encode_quantized(residual)); });
        // What the patch writer calls: the same, with the rebuild's
        // finiteness, the origin's magnitude taken from the residual check.
        add("encode_quantized_rebuilding_finite",
            [&] { keep(*encode_quantized_rebuilding_finite(o, checked)); });
        // The writer's whole lossy F32 path: the checked residual, then the
        // quantised one from it.
        add("writer lossy F32 (checked + quantized)", [&] {
            auto c = encode_residual_checked(o, d, TensorDtype::F32);
            keep(*encode_quantized_rebuilding_finite(o, *c));
            keep(c->residual);
        }, 2);
        add("encode_sparse", [&] { keep(*encode_sparse(o, s, TensorDtype::F32)); });
        add("apply_residual", [&] { keep(*apply_residual(o, residual, TensorDtype::F32)); });
        add("apply_quantized", [&] { keep(*apply_quantized(o, quant, TensorDtype::F32)); });
        add("apply_sparse", [&] { keep(*apply_sparse(o, sparse_payload)); });
        return rows;
    };

    // Outputs as the module gets them: large blocks are fresh mappings, so
    // every output page is faulted in and zeroed by the kernel first. The
    // baseline pays the same, copying into a new buffer.
    const double fresh_copy_ms = best_ms([&] { keep(Bytes(o.span())); });
    const std::vector<Row> fresh = run_codecs(fresh_copy_ms);

    // zstd read-back of payloads as the patch writer stores them, under the
    // same allocator as in the module (large buffers grow by remapping).
    struct Frame {
        const char* name;
        Bytes plain;
        int level;
    };
    std::vector<Frame> frames;
    frames.push_back({"residual_zstd, dense change", residual, 5});
    frames.push_back({"residual_zstd, sparse change", *encode_residual(o, s, TensorDtype::F32), 5});
    frames.push_back({"raw_zstd", s, 5});
    frames.push_back({"sparse_zstd", sparse_payload, compression_level(sparse_payload.size(), false)});
    frames.push_back({"residual_zstd, 64 KiB", Bytes(residual.span().first(64 << 10)), 1});
    struct ZRow {
        std::string name;
        double one_shot_ms;
        double ms;
    };
    std::vector<ZRow> zrows;
    for (const Frame& f : frames) {
        const Bytes frame = compress(f.plain, f.level);
        // A context per call, as every read-back makes its own.
        const double one_shot = best_ms([&] {
            ZSTD_DCtx* dctx = ZSTD_createDCtx();
            Bytes out(f.plain.size());
            size_t got = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
            ZSTD_freeDCtx(dctx);
            if (got != f.plain.size()) fail("one-shot decompression disagrees");
            keep(out);
        });
        const double ours = best_ms([&] {
            auto r = zstd_decompress(frame, SIZE_MAX);
            if (!r) {
                std::fprintf(stderr, "%s: ", f.name);
                fail(r.error().text().c_str());
            }
            if (!(*r == f.plain)) fail("zstd_decompress gave other bytes");
            keep(*r);
        });
        char name[128];
        std::snprintf(name, sizeof name, "%s (%zu -> %zu bytes)", f.name, frame.size(),
                      f.plain.size());
        zrows.push_back({name, one_shot, ours});
    }

    // The codec work alone: the allocator keeps and reuses freed memory, so
    // outputs land in touched pages, and the baseline is memcpy into a
    // touched buffer.
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    Bytes warm(o.size());
    std::memset(warm.data(), 0, warm.size());
    const double warm_ms = best_ms([&] {
        std::memcpy(warm.data(), o.data(), o.size());
        keep(warm);
    });
    warm = Bytes();
    const std::vector<Row> rows = run_codecs(warm_ms);

    std::printf("Tensor: %zu MiB of F32 (%zu elements); best of %d runs each. "
                "Sparse: %zu changed elements.\n\n",
                mib, n, kRepetitions, (sparse_payload.size() - 5) / 8);
    print_table("codecs",
                "memcpy of the tensor's bytes into an already touched buffer; codec outputs "
                "also land in touched memory (freed memory is kept for reuse)",
                rows);
    print_table("codecs, output in fresh pages",
                "memcpy into a newly allocated buffer; like the codec outputs, its pages are "
                "faulted in and zeroed by the kernel on first touch",
                fresh);

    std::printf("## zstd read-back\n\n");
    std::printf("Baseline: one-shot ZSTD_decompressDCtx, with a new context, into a new buffer of the "
                "exact size; "
                "zstd_decompress is given an unbounded capacity, so its buffer grows with the output "
                "where the frame's declared size is not taken on trust.\n\n");
    std::printf("| payload | ms | one-shot ms | ratio over one-shot | target |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const ZRow& r : zrows) {
        const double ratio = r.ms / r.one_shot_ms;
        std::printf("| %s | %.2f | %.2f | %.2f | <= 1.2%s |\n", r.name.c_str(), r.ms,
                    r.one_shot_ms, ratio, ratio <= 1.2 ? "" : " (missed)");
    }
    std::printf("\n");
    return 0;
}
