// Benchmark of the patch reader on a ~1 GiB patch of realistic zstd payloads:
// reading every entry against one-shot ZSTD_decompress of the same payloads
// into buffers of known size, and opening (header and index only) against
// plain reads of those bytes. Prints a markdown table of ratios.
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "compression.hpp"
#include "tensor_patch/reader.hpp"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// One tensor as the patch will hold it: its index name, the stored method name or none for a plain
// entry, the bytes written to the file, and the length those bytes decode to, which the baselines
// use to size their buffers exactly.
struct Payload {
    std::string name;
    std::optional<std::string> method;
    Bytes stored;
    std::size_t decoded_len;
};

// A 64-bit mixing generator: each call advances the state by a fixed odd constant and scrambles
// it, so a given seed always yields the same sequence and so the same patch.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Roughly normal, mean 0 and deviation sigma: sum of four uniforms.
    float normal(float sigma) {
        // One 64-bit draw supplies four 16-bit uniforms. Their sum over 65535 lies in [0, 4] with
        // mean 2 and variance 4/12, so subtracting 2 and scaling by 1.7320508, the square root of
        // 3, gives mean 0 and deviation 1 before sigma.
        std::uint64_t r = next();
        float sum = 0;
        for (int i = 0; i < 4; ++i) sum += static_cast<float>((r >> (16 * i)) & 0xffff);
        return (sum / 65535.0f - 2.0f) * 1.7320508f * sigma;
    }
};

// Weights of a layer: every mantissa bit in use, as trained weights have.
Bytes weights(std::size_t n, Rng& rng) {
    Bytes out(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        float v = rng.normal(0.02f);
        std::memcpy(out.data() + 4 * i, &v, 4);
    }
    return out;
}

// A fine-tune's residual: most elements untouched, the rest small changes.
Bytes residual(std::size_t n, Rng& rng) {
    Bytes out(n * 4);
    // Zeroed first so the elements the draw skips read as 0.0f; rng.next() % 10 < 3 changes about
    // three elements in ten.
    std::memset(out.data(), 0, out.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (rng.next() % 10 < 3) {
            float v = rng.normal(1e-4f);
            std::memcpy(out.data() + 4 * i, &v, 4);
        }
    }
    return out;
}

// A sparse payload of F32 elements: about one element in twenty changed.
Bytes sparse(std::size_t n_elements, Rng& rng) {
    std::vector<std::uint32_t> idx;
    for (std::size_t i = 0; i < n_elements; ++i)
        if (rng.next() % 20 == 0) idx.push_back(static_cast<std::uint32_t>(i));
    // Layout: one leading byte set to 4, a 32-bit count, then count pairs of a 32-bit index and a
    // 32-bit float, 8 bytes per pair, all in host byte order. For 1,000 chosen indices that is 5 +
    // 8,000 bytes.
    Bytes out(5 + idx.size() * 8);
    out[0] = 4;
    std::uint32_t k = static_cast<std::uint32_t>(idx.size());
    std::memcpy(out.data() + 1, &k, 4);
    for (std::size_t j = 0; j < idx.size(); ++j) {
        float v = rng.normal(0.02f);
        std::memcpy(out.data() + 5 + 8 * j, &idx[j], 4);
        std::memcpy(out.data() + 9 + 8 * j, &v, 4);
    }
    return out;
}

Bytes compress(const Bytes& content, int level) {
    // Sized to ZSTD_compressBound so one compression call always has room; the buffer is trimmed
    // to the frame afterwards.
    Bytes out(ZSTD_compressBound(content.size()));
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    // Only to build the file faster; the frames read the same.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, 4);
    std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(cctx);
    if (ZSTD_isError(n)) {
        std::fprintf(stderr, "compression failed: %s\n", ZSTD_getErrorName(n));
        std::exit(1);
    }
    out.resize(n);
    // Releases the unused part of the bound, so the payloads held in memory for the whole run cost
    // only their frames' bytes.
    out.shrink_to_fit();
    return out;
}

std::vector<Payload> make_payloads(std::uint64_t target_bytes) {
    Rng rng{42};
    std::vector<Payload> out;
    const std::size_t mib = 1 << 20;
    // Sizes cycle with period 6 and methods with period 3, so i = 0..5 gives 64 MiB raw, 4 MiB
    // residual, 32 MiB sparse, 8 MiB raw, 16 MiB residual, 48 MiB sparse, and then the pattern
    // repeats.
    const std::size_t sizes[] = {64 * mib, 4 * mib, 32 * mib, 8 * mib, 16 * mib, 48 * mib};
    std::uint64_t total = 0;
    // The stop test is on compressed bytes: entries are added until the frames alone reach
    // target_bytes, so the payload section of the file is at least that large.
    for (std::size_t i = 0; total < target_bytes; ++i) {
        std::size_t len = sizes[i % std::size(sizes)];
        std::size_t n = len / 4;
        char name[64];
        Bytes content;
        const char* method;
        switch (i % 3) {
            case 0: content = weights(n, rng), method = "raw_zstd"; break;
            case 1: content = residual(n, rng), method = "residual_zstd"; break;
            // Here n only bounds the indices; the content is the index-value list, far shorter
            // than n * 4 bytes.
            default: content = sparse(n, rng), method = "sparse_zstd"; break;
        }
        std::snprintf(name, sizeof name, "model.layers.%zu.%s.weight", i, method);
        // Taken before compression, since the frame replaces the content in the entry.
        std::size_t decoded = content.size();
        Bytes frame = compress(content, 3);
        total += frame.size();
        out.push_back({name, std::string(method), std::move(frame), decoded});
    }
    // A few plain entries, read back as they are stored.
    for (std::size_t i = 0; i < 3; ++i) {
        // Plain weights of 1, 2 and 3 MiB with no method, so the reader returns their stored bytes
        // as they are.
        Bytes plain = weights((1 << 20) / 4 * (i + 1), rng);
        std::size_t len = plain.size();
        out.push_back({"model.norm." + std::to_string(i) + ".weight", std::nullopt,
                       std::move(plain), len});
    }
    return out;
}

// Little-endian whatever the host: byte i holds bits 8i to 8i+7 of v.
std::string le64(std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Header, payloads, index; the header's digits move the payloads, so repeat
// until its length stops changing.
void write_patch(const std::string& path, const std::vector<Payload>& payloads) {
    // h is the assumed header length. Payloads start at 12 + h (4-byte magic, 8-byte length, then
    // the header), yet the header records offsets, so its own length depends on h; the loop
    // recomputes until the serialized header is exactly h bytes. The first pass, with h = 0,
    // repeats unless the header serializes to nothing.
    std::uint64_t h = 0;
    std::string header_text, index_text;
    for (;;) {
        PatchIndex index;
        std::uint64_t at = 12 + h;
        for (const auto& p : payloads) {
            TensorPatch r;
            r.dtype = TensorDtype::F32;
            r.shape = {p.decoded_len / 4};
            r.data_offset = at;
            r.data_len = p.stored.size();
            r.is_delta = true;
            if (p.method) r.compression = payload_method_from_name(*p.method);
            index.insert_or_assign(p.name, r);
            // Offsets follow payload order, the same order write_all uses below.
            at += p.stored.size();
        }
        // The index follows the last payload, so header.data_offset is set to where payloads end;
        // header_probe and plain_reads below read the index from that offset.
        index_text = serialize_patch_index(index);
        PatchHeader header;
        header.origin_hash = std::string(64, 'a');
        header.dest_hash = std::string(64, 'b');
        header.metadata_len = index_text.size();
        header.data_offset = at;
        header_text = serialize_patch_header(header);
        if (header_text.size() == h) break;
        h = header_text.size();
    }
    auto file = File::create_truncate(path);
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error().text().c_str());
        std::exit(1);
    }
    // Once a write fails, ok short-circuits every later write before the exit.
    bool ok = file->write_all("TPAT" + le64(h) + header_text).has_value();
    for (const auto& p : payloads) ok = ok && file->write_all(p.stored.span()).has_value();
    ok = ok && file->write_all(index_text).has_value();
    if (!ok) {
        std::fprintf(stderr, "writing %s failed\n", path.c_str());
        std::exit(1);
    }
}

// Wall-clock seconds of one call; callers keep the minimum over several runs.
template <class F>
double seconds(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The generated patch, removed however the run ends.
std::string g_generated;
// Registered with atexit, so it also runs on the std::exit paths in die and in the checks below; a
// failed removal is ignored.
void remove_generated() {
    if (!g_generated.empty()) (void)remove_file(g_generated);
}

[[noreturn]] void die(const char* what, const Error& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.text().c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Without an argument the patch goes to the temp directory under a name carrying the process
    // id, so concurrent runs do not share a file, and it is removed at exit; a path given on the
    // command line is kept.
    std::string path = argc > 1 ? argv[1]
                                : temp_dir() + "/quorvane_bench_read_patch_" +
                                      std::to_string(::getpid()) + ".tpat";
    if (argc <= 1) {
        g_generated = path;
        std::atexit(remove_generated);
    }
    std::vector<Payload> payloads = make_payloads(std::uint64_t{1} << 30);
    write_patch(path, payloads);
    std::uint64_t file_size = 0, decoded_total = 0;
    for (const auto& p : payloads) decoded_total += p.decoded_len;
    {
        // Scoped so this handle is closed before any timing starts.
        auto f = File::open_read(path);
        if (!f) die("open", f.error());
        file_size = f->size().value();
    }

    // (a) every entry, against one-shot decompression of the payloads already
    // in memory (plain entries copied), each into a fresh buffer of its size.
    auto read_all = [&] {
        // Opens the file anew on each call, so the timing includes opening and index parsing, not
        // only reading the entries.
        auto f = File::open_read(path);
        if (!f) die("open", f.error());
        auto patch = open_patch_file(std::move(*f));
        if (!patch) die("open_patch_file", patch.error());
        auto all = patch->read_all_entries();
        if (!all) die("read_all_entries", all.error());
        return std::move(*all);
    };
    auto baseline_all = [&] {
        std::vector<Bytes> out;
        out.reserve(payloads.size());
        for (const auto& p : payloads) {
            // With decoded_len known, the buffer has the exact size and ZSTD_decompress never has
            // to grow it; any other result length counts as a failure.
            Bytes b(p.decoded_len);
            if (p.method) {
                std::size_t n =
                    ZSTD_decompress(b.data(), b.size(), p.stored.data(), p.stored.size());
                if (ZSTD_isError(n) || n != p.decoded_len) {
                    std::fprintf(stderr, "baseline decompression failed\n");
                    std::exit(1);
                }
            } else {
                std::memcpy(b.data(), p.stored.data(), b.size());
            }
            out.push_back(std::move(b));
        }
        return out;
    };
    {
        // Untimed first pass: it brings the file into the page cache and checks the total decoded
        // bytes and the entry count against the generated payloads.
        auto warm = read_all();  // page cache warm, and a check of the output
        std::uint64_t got = 0;
        for (const auto& [name, e] : warm) got += e.data.size();
        if (got != decoded_total || warm.size() != payloads.size()) {
            std::fprintf(stderr, "read back %llu bytes, expected %llu\n",
                         static_cast<unsigned long long>(got),
                         static_cast<unsigned long long>(decoded_total));
            return 1;
        }
    }
    // Breakdown: the library's decompression alone, payloads in memory.
    auto decode_only = [&] {
        std::vector<Bytes> out;
        out.reserve(payloads.size());
        for (const auto& p : payloads) {
            if (!p.method) {
                out.emplace_back(p.stored.span());
                continue;
            }
            // The capacity comes from zstd_readback_capacity of the frame's length, not from the
            // known decoded length the baseline uses.
            auto d = zstd_decompress(p.stored.span(), zstd_readback_capacity(p.stored.size()));
            if (!d || d->size() != p.decoded_len) {
                std::fprintf(stderr, "zstd_decompress failed\n");
                std::exit(1);
            }
            out.push_back(std::move(*d));
        }
        return out;
    };
    const int runs = 5;
    double t_read = 1e300, t_base = 1e300, t_decode = 1e300;
    for (int i = 0; i < runs; ++i) {
        // Interleaved so both see the same machine state; results are freed
        // outside the timed part. Best of the runs counts.
        {
            // keep outlives the timed lambda, so freeing the results happens after the clock
            // stops.
            std::vector<std::pair<std::string, PatchEntry>> keep;
            t_read = std::min(t_read, seconds([&] { keep = read_all(); }));
        }
        {
            std::vector<Bytes> keep;
            t_base = std::min(t_base, seconds([&] { keep = baseline_all(); }));
        }
        {
            std::vector<Bytes> keep;
            t_decode = std::min(t_decode, seconds([&] { keep = decode_only(); }));
        }
    }

    // (b) opening: header and index only, against plain reads of those bytes.
    const int opens = 2000;
    // Opens are repeated 2,000 times per measure because one open takes only microseconds; the
    // totals are divided by opens when printed.
    auto open_only = [&] {
        for (int i = 0; i < opens; ++i) {
            auto f = File::open_read(path);
            if (!f) die("open", f.error());
            auto patch = open_patch_file(std::move(*f));
            if (!patch) die("open_patch_file", patch.error());
        }
    };
    // Where the index is, found once: the baseline reads bytes it is told of.
    auto header_probe = [&] {
        // Read from the header once: data_offset is where write_patch put the index and
        // metadata_len is its length.
        auto f = File::open_read(path);
        auto patch = open_patch_file(std::move(*f));
        return std::make_pair(patch->header().data_offset, patch->header().metadata_len);
    }();
    auto plain_reads = [&] {
        for (int i = 0; i < opens; ++i) {
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            std::uint8_t head[12];
            if (fd < 0 || ::read(fd, head, 12) != 12) std::exit(1);
            std::uint64_t h = 0;
            // Bytes 4 to 11 hold the header length, little-endian; walking from byte 11 down
            // shifts the most significant byte in first, so bytes 4 to 11 of 34 01 00 00 00 00 00
            // 00 give h = 0x134 = 308.
            for (int k = 11; k >= 4; --k) h = (h << 8) | head[k];
            Bytes text(h);
            if (::read(fd, text.data(), h) != static_cast<ssize_t>(h)) std::exit(1);
            // The index is read at the offset header_probe found, so this baseline does no parsing
            // at all.
            Bytes index(header_probe.second);
            if (::pread(fd, index.data(), index.size(), static_cast<off_t>(header_probe.first)) !=
                static_cast<ssize_t>(index.size()))
                std::exit(1);
            ::close(fd);
        }
    };
    // Breakdown: parsing the two record texts alone, bytes in memory.
    Bytes header_bytes, index_bytes;
    {
        auto all = read_file_bytes(path);
        if (!all) die("read", all.error());
        // Same little-endian decode as plain_reads, on the whole file read once into memory.
        std::uint64_t h = 0;
        for (int k = 11; k >= 4; --k) h = (h << 8) | (*all)[k];
        header_bytes = Bytes(all->span().subspan(12, h));
        index_bytes = Bytes(all->span().subspan(header_probe.first, header_probe.second));
    }
    // Parses both texts from memory with no file I/O, which isolates the parsing share of
    // open_patch_file.
    auto parse_only = [&] {
        for (int i = 0; i < opens; ++i) {
            auto header = deserialize_patch_header(header_bytes.span());
            auto index = deserialize_patch_index(index_bytes.span());
            if (!header || !index) std::exit(1);
        }
    };
    double t_open = 1e300, t_plain = 1e300, t_parse = 1e300;
    for (int i = 0; i < runs; ++i) {
        t_open = std::min(t_open, seconds(open_only));
        t_plain = std::min(t_plain, seconds(plain_reads));
        t_parse = std::min(t_parse, seconds(parse_only));
    }

    std::size_t zstd_entries = 0;
    // has_value() adds 1 for each zstd entry and 0 for each plain one.
    for (const auto& p : payloads) zstd_entries += p.method.has_value();
    std::printf("## read patch\n\n");
    std::printf("Patch of %.1f MiB: %zu entries (%zu zstd frames of 4-64 MiB tensors, %zu plain), "
                "%.1f MiB decoded, index %llu bytes. Best of %d runs, page cache warm.\n\n",
                file_size / 1048576.0, payloads.size(), zstd_entries,
                payloads.size() - zstd_entries, decoded_total / 1048576.0,
                static_cast<unsigned long long>(header_probe.second), runs);
    std::printf("| operation | time | baseline | baseline time | ratio | target |\n");
    std::printf("|---|---|---|---|---|---|\n");
    std::printf("| open_patch_file + read_all_entries | %.3f s | one-shot ZSTD_decompress of the "
                "payloads in memory into buffers of known size | %.3f s | %.2f | <= 1.2 |\n",
                t_read, t_base, t_read / t_base);
    // Per-open microseconds are the total over opens times 1e6.
    std::printf("| open_patch_file (header and index) | %.2f us | open + plain reads of the "
                "header and index bytes | %.2f us | %.2f | <= 1.5 |\n",
                t_open / opens * 1e6, t_plain / opens * 1e6, t_open / t_plain);
    std::printf("\nBreakdown, same baselines:\n\n");
    std::printf("| part | time | ratio |\n|---|---|---|\n");
    std::printf("| zstd_decompress at the read-back capacity, payloads in memory "
                "| %.3f s | %.2f |\n",
                t_decode, t_decode / t_base);
    std::printf("| parsing the header and index texts, bytes in memory | %.2f us | %.2f |\n",
                t_parse / opens * 1e6, t_parse / t_plain);
    // Subtracting the parse time leaves opening, reading and the reader's remaining work, set
    // against the same plain-read baseline.
    std::printf("| open_patch_file less that parsing | %.2f us | %.2f |\n",
                (t_open - t_parse) / opens * 1e6, (t_open - t_parse) / t_plain);

    return 0;
}
