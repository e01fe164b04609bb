// The patch writer: a new file becomes a complete, readable patch at
// creation and stays one after every added entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "../io.hpp"
#include "records.hpp"

namespace quorvane {

class PatchWriter {
public:
    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }

private:
    friend IoResult<PatchWriter> create_patch_writer(File file, std::string origin_hash,
                                                     std::string dest_hash);
    friend IoStatus write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                                       std::span<const std::uint8_t> payload);
    PatchWriter() = default;

    File file_;
    PatchHeader header_;
    PatchIndex index_;
};

// Writes the magic and the header into a newly created, empty file, which the
// writer takes over (closed on failure, or when the writer is released).
IoResult<PatchWriter> create_patch_writer(File file, std::string origin_hash, std::string dest_hash);

// Adds one entry; the writer sets the record's data_offset and data_len.
IoStatus write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                            std::span<const std::uint8_t> payload);

}  // namespace quorvane
