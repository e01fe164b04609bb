// The patch writer: a new file becomes a complete, readable patch at
// creation and stays one after every added entry or batch of entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../io.hpp"
#include "payload_places.hpp"
#include "records.hpp"

namespace quorvane {

// One entry for write_tensor_patches. The payload is only read during the
// call.
struct PatchWriteEntry {
    std::string name;
    TensorPatch record;
    std::span<const std::uint8_t> payload;
};

// A failed batch: the error and the position in the batch of the entry it
// is blamed on, the entry at which adding the batch one entry at a time
// would have failed (for a write refused for the file's length; otherwise
// the entry being written).
struct PatchWriteError {
    std::size_t entry;
    Error error;
};

class PatchWriter {
public:
    PatchWriter(PatchWriter&&) = default;
    PatchWriter& operator=(PatchWriter&&) = default;

    // The header and index as last written to the file.
    const PatchHeader& header() const noexcept { return header_; }
    const PatchIndex& index() const noexcept { return index_; }
    // Passes the settling loop ran in the last add (0 before the first).
    int settle_passes() const noexcept { return settle_passes_; }
    // Bytes of earlier payloads copied from one place in the file to
    // another, over the writer's life.
    std::uint64_t bytes_moved() const noexcept { return bytes_moved_; }
    // Where the index text ends (the end of the header text without
    // entries). The file is this long unless a replaced payload was longer
    // than its successor: the writer never shortens the file.
    std::uint64_t patch_length() const noexcept;

private:
    friend Result<PatchWriter> create_patch_writer(File file, std::string origin_hash,
                                                   std::string dest_hash);
    friend Result<void, PatchWriteError> write_tensor_patches(PatchWriter& writer,
                                                              std::vector<PatchWriteEntry> entries);
    PatchWriter() = default;

    // Where an entry's `"name":{record}` sits inside index_text_.
    struct RecordSpan {
        std::size_t pos;          // of the name's opening quote
        std::size_t name_len;     // `"name":`
        std::size_t record_len;   // `{...}`
        std::size_t offset_at;    // first digit of data_offset, from the record's start
        std::size_t offset_len;   // digits of data_offset
    };
    // An entry written by the batch at hand: its place in index_ and in
    // the batch, and its `"name":` and record text with data_offset 0.
    struct Fresh {
        std::size_t entry;
        std::size_t batch;
        std::span<const std::uint8_t> payload;
        std::string name_text;
        std::string record_text;
    };
    // Earlier payload bytes that move as a block.
    struct Move {
        std::uint64_t from;
        std::uint64_t to;
        std::uint64_t length;
    };
    // The outcome of settling: the payload area's new start, and the two
    // header numbers.
    struct Settled {
        std::uint64_t start = 0;
        std::uint64_t metadata_len = 0;
        std::uint64_t data_offset = 0;
    };

    // What one entry of the batch at hand does to the index, as a single add
    // of it would: its place, whether it is appended, its text length less
    // the offset digits, and its payload length.
    struct Step {
        std::size_t entry;
        bool appended;
        std::uint64_t text_fixed;
        std::uint64_t data_len;
    };
    // An entry that stood before the batch at hand and is replaced in it,
    // as it stood.
    struct Former {
        std::size_t entry;
        std::uint64_t text_fixed;
        std::uint64_t data_len;
    };
    // The state before the batch at hand, for working out single adds.
    struct Before {
        std::size_t count;
        std::uint64_t index_fixed;
        std::uint64_t offset_digits;
        std::uint64_t start;
        std::uint64_t metadata_len;
        std::uint64_t data_offset;
    };

    Result<void, PatchWriteError> add(std::vector<PatchWriteEntry> entries);
    std::vector<Fresh> insert_records(std::vector<PatchWriteEntry>& entries);
    std::optional<Settled> settle();
    std::optional<Settled> settle_for(std::uint64_t n, std::uint64_t index_fixed,
                                      std::uint64_t offset_digits, const PayloadPlaces& places,
                                      std::uint64_t metadata_len, std::uint64_t data_offset,
                                      int& passes) const;
    std::size_t first_single_add_failing(const Before& before, std::size_t otherwise) const;
    std::vector<Move> place_payloads(const Settled& settled, const std::vector<Fresh>& fresh);
    std::size_t render_index(const std::vector<Fresh>& fresh, std::size_t keep_entries);
    Status shift_payloads(const std::vector<Move>& moves);
    Status copy_within(std::uint64_t from, std::uint64_t to, std::uint64_t length);
    Status write_head(const std::string& header_text);
    Result<void, PatchWriteError> write_payloads(const std::vector<Fresh>& fresh);
    Status write_index(std::uint64_t old_data_offset, std::size_t unchanged);

    std::uint64_t header_length(std::uint64_t metadata_len, std::uint64_t data_offset) const;

    File file_;
    PatchHeader header_;
    PatchIndex index_;

    // Header text length less the digits of metadata_len and data_offset.
    std::uint64_t header_fixed_ = 0;

    // The index text as last written, with each entry's place in it.
    std::string index_text_;
    std::vector<RecordSpan> spans_;
    // Index text length less the data_offset digits, and the sum of those
    // digits as the records stand; the index length follows arithmetically.
    std::uint64_t index_fixed_ = 0;
    std::uint64_t offset_digits_ = 0;

    // Payloads lie back to back in index order from the area's start.
    PayloadPlaces places_;

    // The batch at hand, entry by entry, and what it replaced.
    std::vector<Step> steps_;
    std::vector<Former> formers_;

    std::uint64_t bytes_moved_ = 0;
    int settle_passes_ = 0;
    // Set by a failed add: the file no longer matches the bookkeeping.
    bool broken_ = false;
};

// Writes the magic and the header into a newly created, empty file, which the
// writer takes over (closed on failure, or when the writer is released).
Result<PatchWriter> create_patch_writer(File file, std::string origin_hash, std::string dest_hash);

// Adds the entries in order and leaves the file a complete patch, laid out
// as that many single adds would leave it; the writer sets each record's
// data_offset and data_len. A name given twice keeps its last record. After
// a failure the writer refuses further adds.
Result<void, PatchWriteError> write_tensor_patches(PatchWriter& writer,
                                                   std::vector<PatchWriteEntry> entries);

// Adds one entry: a batch of one.
Status write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                          std::span<const std::uint8_t> payload);

}  // namespace quorvane
