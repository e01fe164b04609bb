// The patch writer: a new file becomes a complete, readable patch at
// creation and stays one after every added entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../io.hpp"
#include "records.hpp"

namespace quorvane {

class PatchWriter {
public:
    PatchWriter(PatchWriter&&) = default;
    PatchWriter& operator=(PatchWriter&&) = default;

    // The header and index as last written to the file.
    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }
    // Passes the settling loop ran in the last add (0 before the first).
    int settle_passes() const noexcept { return settle_passes_; }

private:
    friend IoResult<PatchWriter> create_patch_writer(File file, std::string origin_hash,
                                                     std::string dest_hash);
    friend IoStatus write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                                       std::span<const std::uint8_t> payload);
    PatchWriter() = default;

    // A payload that lies below stable_start_, where header growth may reach.
    struct Region {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t entry;  // position in index_
    };
    // Where an entry's record text sits inside index_text_.
    struct RecordSpan {
        std::size_t pos;
        std::size_t len;
    };
    // Offsets for one payload-area start, as the settling loop tries them.
    struct Layout {
        std::uint64_t start = 0;
        std::uint64_t end = 0;         // end of the payload area: the index offset
        std::uint64_t tail = 0;        // first byte after the last payload
        std::uint64_t new_offset = 0;  // of the payload being added
        bool in_hole = false;
        std::size_t moved = 0;         // leading movable_ regions that must move
        std::uint64_t moved_base = 0;  // where the first of them goes
        std::int64_t moved_digit_change = 0;
    };

    IoStatus add(std::string name, TensorPatch record, std::span<const std::uint8_t> payload);
    Layout place(std::uint64_t start, std::uint64_t length) const;
    std::uint64_t header_length(std::uint64_t metadata_len, std::uint64_t data_offset) const;
    void rewrite_records(std::vector<std::pair<std::size_t, std::string>>& changed);
    IoStatus copy_within(std::uint64_t from, std::uint64_t to, std::uint64_t length);
    IoStatus write_file(const Layout& layout, const std::string& header_text,
                        std::span<const std::uint8_t> payload,
                        const std::vector<Region>& moved_from,
                        const std::vector<Region>& moved_to, std::size_t index_from);

    File file_;
    PatchHeader header_;
    PatchIndex index_;

    // Header text length less the digits of metadata_len and data_offset.
    std::uint64_t header_fixed_ = 0;
    // No header can reach this offset (both lengths at 20 digits), so a
    // payload placed at or beyond it never has to move.
    std::uint64_t stable_start_ = 0;

    // The index text as last written, with each record's place in it, so an
    // add appends one entry instead of serialising every record again.
    std::string index_text_;
    std::vector<RecordSpan> records_;
    // Sum over entries of their text length less their offset digits, and
    // sum of the offset digits; the index length follows arithmetically.
    std::uint64_t entries_fixed_ = 0;
    std::uint64_t offset_digits_ = 0;

    // End of the last payload. Between it and the index lies free room, so
    // that small payloads go in front of the index without moving it and
    // an add rewrites only the index's last entry.
    std::uint64_t tail_ = 0;

    // Payloads below stable_start_, in file order.
    std::vector<Region> movable_;
    // Free bytes at or beyond stable_start_ left by moved payloads, reused
    // for later payloads that fit.
    std::uint64_t hole_begin_ = 0;
    std::uint64_t hole_end_ = 0;

    int settle_passes_ = 0;
    // Set by a failed add: the file no longer matches the bookkeeping.
    bool broken_ = false;
};

// Writes the magic and the header into a newly created, empty file, which the
// writer takes over (closed on failure, or when the writer is released).
IoResult<PatchWriter> create_patch_writer(File file, std::string origin_hash, std::string dest_hash);

// Adds one entry; the writer sets the record's data_offset and data_len.
IoStatus write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                            std::span<const std::uint8_t> payload);

}  // namespace quorvane
