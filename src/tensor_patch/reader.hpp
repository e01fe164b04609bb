// The patch reader over an open file or over bytes in memory, entry lookup
// with the bounded zstd read-back, and reconstruction of delta entries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../bytes.hpp"
#include "../compression.hpp"
#include "../io.hpp"
#include "records.hpp"

namespace quorvane {

// An entry's record as stored, with its bytes: the stored payload, its
// zstd-decoded form, or after reconstruction the rebuilt tensor.
struct PatchEntry {
    TensorPatch record;
    Bytes data;
};

// Memory for a rebuilt tensor, handed out by the caller, so that the bytes
// are written once, where the caller keeps them.
class TensorSink {
public:
    virtual ~TensorSink() = default;
    // n bytes the caller owns until the next call, or nullptr when they
    // cannot be had.
    virtual std::uint8_t* allocate(std::size_t n) = 0;
};

// What rebuild_entry keeps from one entry to the next: the decompression
// context, the stored frame and the decoded delta payload.
struct RebuildScratch {
    ZstdDecoder zstd;
    Bytes frame;
    Bytes payload;
};

// Where rebuild_entry left the rebuilt tensor: over the origin bytes it was
// given, or in the one block it took from the sink.
enum class RebuiltIn { Origin, Sink };
struct RebuiltEntry {
    TensorPatch record;
    RebuiltIn in;
};

// The length of a tensor of that dtype and shape; nothing when it exceeds
// 2^64 - 1. A zero dimension makes it 0 whatever the others say.
std::optional<std::uint64_t> tensor_byte_length(TensorDtype dtype, std::span<const std::uint64_t> shape);

class TensorPatchFile {
public:
    TensorPatchFile(TensorPatchFile&&) noexcept = default;
    TensorPatchFile& operator=(TensorPatchFile&&) noexcept = default;

    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }

    // A copy of every entry name, in the index's order (not sorted).
    std::vector<std::string> patch_names() const;
    // Reads one entry's payload, zstd-decoded when its method says so.
    Result<PatchEntry> get_patch_entry(std::string_view name);
    // Every entry, in ascending bytewise name order; the first failure wins.
    Result<std::vector<std::pair<std::string, PatchEntry>>> read_all_entries();
    // get_patch_entry, then a delta payload rebuilt against origin bytes.
    Result<PatchEntry> reconstruct_patch_entry(
        std::string_view name, std::optional<std::span<const std::uint8_t>> origin);
    // reconstruct_patch_entry with the result written where it stays: over
    // origin when it has the result's length, else into one block of sink;
    // the result's length is then checked against the record's dtype and
    // shape. Errors and their order are those of reconstruct_patch_entry,
    // then the length. origin may be overwritten, also when the call fails.
    Result<RebuiltEntry> rebuild_entry(std::string_view name,
                                       std::optional<std::span<std::uint8_t>> origin,
                                       TensorSink& sink, RebuildScratch& scratch);

private:
    friend Result<TensorPatchFile> open_patch_file(File file);
    friend Result<TensorPatchFile> open_patch_bytes(Bytes buffer);
    TensorPatchFile() = default;

    // Magic, header and index, read in that order from the source.
    Status open_source();
    Status seek_to(std::uint64_t offset);
    // Exactly n bytes from the read position; n is checked against the bytes
    // left before anything of that size is allocated.
    Result<Bytes> read_exactly(std::uint64_t n);
    // Bounded reads are checked against the bytes left before allocating.
    Status read_exactly_into(Bytes& out, std::uint64_t n, bool bounded = true);
    // Fills out from the read position, checked as above.
    Status read_exactly_into(std::span<std::uint8_t> out);
    // Whether n bytes are left, asking the file again before refusing.
    Status check_left(std::uint64_t n);
    std::uint64_t bytes_left() const noexcept;
    // The bodies of the public calls, which turn a failed allocation into an
    // error. lookup reads a zstd frame into scratch, which read_all reuses
    // from entry to entry, as it does the decoder.
    Result<PatchEntry> lookup(std::string_view name, Bytes& scratch, ZstdDecoder& decoder);
    Result<std::vector<std::pair<std::string, PatchEntry>>> read_all();
    Result<PatchEntry> reconstruct(std::string_view name,
                                   std::optional<std::span<const std::uint8_t>> origin);
    Result<RebuiltEntry> rebuild(std::string_view name, std::optional<std::span<std::uint8_t>> origin,
                                 TensorSink& sink, RebuildScratch& scratch);
    // The entry's payload as the lookup gives it, into scratch.payload: a
    // frame that declares exactly `expected` bytes is decoded one-shot.
    Status read_payload(const TensorPatch& record, std::optional<std::uint64_t> expected,
                        RebuildScratch& scratch);
    // A pass-through entry's bytes, read or decoded into target when their
    // length is known to be target's.
    Result<RebuiltIn> read_plain(std::string_view name, const TensorPatch& record, std::optional<std::span<std::uint8_t>> origin,
                                 std::optional<std::uint64_t> expected, TensorSink& sink,
                                 RebuildScratch& scratch);

    PatchHeader header_;
    PatchIndex index_;

    // The byte source: a file, or a buffer whose read position may lie
    // beyond its end. For a file the position is tracked here, so the
    // length check costs no system call on the common path.
    bool from_file_ = false;
    File file_;
    std::uint64_t file_size_ = 0;  // last size seen, refreshed before refusing
    Bytes buffer_;
    std::uint64_t position_ = 0;
};

// Opens a patch over a file positioned at its start (closed on failure).
Result<TensorPatchFile> open_patch_file(File file);
// Opens a patch over bytes in memory, read position 0.
Result<TensorPatchFile> open_patch_bytes(Bytes buffer);

// The output capacity a zstd payload of stored_len bytes may decode into:
// 128 times max(4 * stored_len, 1024), saturating, and never more than the
// machine could hold.
std::uint64_t zstd_readback_capacity(std::uint64_t stored_len);

}  // namespace quorvane
