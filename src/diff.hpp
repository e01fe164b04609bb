// Tensor diff: comparison of two parsed safetensors files, the content hash
// of a file's tensor data, and writing a patch with the best payload for
// every changed or new tensor.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytes.hpp"
#include "dtype.hpp"
#include "io.hpp"
#include "name_hash.hpp"
#include "safetensors.hpp"
#include "sha256.hpp"

namespace quorvane {

struct TensorDelta {
    std::vector<std::uint64_t> shape;
    Bytes data;
    bool compressed = false;
    TensorDtype dtype = TensorDtype::U8;
};

// Wall-clock time since 1970-01-01 00:00:00 UTC, in the system clock's own
// unit (100 ns on Windows, 1 ns elsewhere).
using Timestamp = WallTime;

// Keyed by the destination file's names, hence the keyed hash.
using TensorChanges = std::unordered_map<std::string, TensorDelta, NameHash>;

struct TensorDiff {
    Timestamp timestamp{};
    TensorChanges changes;
    std::string origin_hash;
    std::string dest_hash;
    std::unordered_map<std::string, std::string> metadata;
};

// 64 lowercase hex digits: SHA-256 of all tensors' data in ascending
// bytewise name order. Fails (kind Other, "SHA-256 digest failed") only when
// the system's library cannot make the digest.
Result<std::string> tensor_file_hash(const SafetensorsFile& file);

// The content hash made in the same pass as the read: the digest of the
// bytes after the header, fed chunk by chunk. That equals tensor_file_hash
// when the tensors in name order lie back to back from the start of the
// data area to the end of the file, as in files the usual writers make.
class StreamedContentHash final : public ReadObserver {
public:
    void bytes_read(std::span<const std::uint8_t> chunk) noexcept override;

    // The content hash of file, parsed over buffer (the bytes that were
    // read), or nothing when the layout is another or the digest failed:
    // then tensor_file_hash is the way. Ends the digest.
    std::optional<std::string> content_hash(const SafetensorsFile& file,
                                            std::span<const std::uint8_t> buffer) noexcept;

private:
    std::optional<Sha256> digest_ = Sha256::start();  // none when none could be started
    std::uint8_t prefix_[8] = {};
    std::uint64_t seen_ = 0;
};

// Content hashes the caller already has; a missing one is computed.
struct KnownHashes {
    std::optional<std::string> origin;
    std::optional<std::string> dest;
};

// The destination's tensors whose data, dtype or shape changed or that are
// new, in ascending bytewise name order.
std::vector<const SafetensorsFile::Tensor*> changed_tensors(const SafetensorsFile& origin,
                                                            const SafetensorsFile& dest);

// Their names.
std::vector<std::string> changed_tensor_names(const SafetensorsFile& origin,
                                              const SafetensorsFile& dest);

// The changed and new tensors with both content hashes and the time; fails
// only as tensor_file_hash does.
Result<TensorDiff> compute_diff(const SafetensorsFile& origin, const SafetensorsFile& dest);

// What diff_and_write_patch hands back: the whole TensorDiff, or everything
// but copies of the changed tensors, for callers that only want the file.
enum class DiffCopies { Full, WithoutTensors };

// What writing a patch took: the payload bytes written, the bytes of
// earlier payloads the writer moved within the file, and the batches of
// entries handed to it.
struct PatchWriteStats {
    std::uint64_t payload_bytes = 0;
    std::uint64_t bytes_moved = 0;
    std::size_t batches = 0;
};

// Compares, then writes the patch to out_path. Errors have kind Other and a
// text naming the failed step. inputs are the identities of the files the
// two were read from: an out_path that names one of them is refused before
// anything is created or truncated. When stats is given it is filled on
// success. known gives content hashes made while the files were read.
Result<TensorDiff> diff_and_write_patch(const SafetensorsFile& origin,
                                        const SafetensorsFile& dest,
                                        const std::string& out_path, bool allow_lossy,
                                        DiffCopies copies = DiffCopies::Full,
                                        std::span<const FileId> inputs = {},
                                        PatchWriteStats* stats = nullptr,
                                        const KnownHashes& known = {});

}  // namespace quorvane
