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
#include "../io.hpp"
#include "records.hpp"

namespace quorvane {

// An entry's record as stored, with its bytes: the stored payload, its
// zstd-decoded form, or after reconstruction the rebuilt tensor.
struct PatchEntry {
    TensorPatch record;
    Bytes data;
};

class TensorPatchFile {
public:
    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }

    // A copy of every entry name, in the index's order (not sorted).
    std::vector<std::string> patch_names() const;
    // Reads one entry's payload, zstd-decoded when its method says so.
    IoResult<PatchEntry> get_patch_entry(std::string_view name);
    // Every entry, in ascending bytewise name order; the first failure wins.
    IoResult<std::vector<std::pair<std::string, PatchEntry>>> read_all_entries();
    // get_patch_entry, then a delta payload rebuilt against origin bytes.
    IoResult<PatchEntry> reconstruct_patch_entry(
        std::string_view name, std::optional<std::span<const std::uint8_t>> origin);

private:
    friend IoResult<TensorPatchFile> open_patch_file(File file);
    friend IoResult<TensorPatchFile> open_patch_bytes(Bytes buffer);
    TensorPatchFile() = default;

    PatchHeader header_;
    PatchIndex index_;
};

// Opens a patch over a file positioned at its start (closed on failure).
IoResult<TensorPatchFile> open_patch_file(File file);
// Opens a patch over bytes in memory, read position 0.
IoResult<TensorPatchFile> open_patch_bytes(Bytes buffer);

}  // namespace quorvane
