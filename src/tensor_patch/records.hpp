// The two JSON records of a patch file and the index that maps entry names
// to TensorPatch records: compact writing and strict reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../dtype.hpp"
#include "../io.hpp"
#include "../name_hash.hpp"
#include "../payload_method.hpp"

namespace quorvane {

inline constexpr std::uint8_t kPatchMagic[4] = {'T', 'P', 'A', 'T'};

struct PatchHeader {
    std::uint8_t version = 1;
    std::optional<std::string> compression;
    std::string origin_hash;
    std::string dest_hash;
    std::uint64_t metadata_len = 0;
    std::uint64_t data_offset = 0;

    friend bool operator==(const PatchHeader&, const PatchHeader&) = default;
};

struct TensorPatch {
    TensorDtype dtype = TensorDtype::U8;
    std::vector<std::uint64_t> shape;
    std::uint64_t data_offset = 0;
    std::uint64_t data_len = 0;
    bool is_delta = false;
    std::optional<PayloadMethod> compression;  // none: stored as null

    friend bool operator==(const TensorPatch&, const TensorPatch&) = default;
};

// Entry name to record. Iterates in insertion order, so a writer that adds
// names in ascending order writes byte-identical indexes for equal inputs;
// a repeated name replaces the record in place. Names are hashed with
// SipHash-1-3 under name_hash_key(), since they come from files.
class PatchIndex {
public:
    using value_type = std::pair<std::string, TensorPatch>;

    // Slots hold a position + 1 in 32 bits.
    static constexpr std::size_t kMaxEntries = 0xffff'fffe;

    PatchIndex() = default;

    // A new name needs size() below kMaxEntries: callers refuse one beyond
    // that before they insert it.
    TensorPatch& insert_or_assign(std::string name, TensorPatch record);
    const TensorPatch* find(std::string_view name) const noexcept;
    TensorPatch* find(std::string_view name) noexcept;
    void reserve(std::size_t n);
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    auto begin() noexcept { return entries_.begin(); }
    auto end() noexcept { return entries_.end(); }

    friend bool operator==(const PatchIndex& a, const PatchIndex& b) noexcept {
        return a.entries_ == b.entries_;
    }

private:
    // Open addressing over positions in entries_: a slot holds position + 1,
    // 0 when free. The table is a power of two at most half full, so the
    // names are stored once, in entries_.
    std::size_t slot_of(std::string_view name, std::size_t hash) const noexcept;
    void rehash(std::size_t slots);

    std::vector<value_type> entries_;
    std::vector<std::size_t> hashes_;
    std::vector<std::uint32_t> slots_;
};

// A record's `compression` name and back. Every name has a reading: one
// trailing "_zstd" marks the zstd form of a known base ("raw", "residual",
// "quant_res8", "sparse"); any other name is Unknown, zstd exactly when it
// contains "zstd", and is written back as stored.
PayloadMethod payload_method_from_name(std::string_view name);
std::string payload_method_name(const PayloadMethod& method);

// Compact JSON texts, members in declaration order. Cannot fail.
std::string serialize_patch_header(const PatchHeader& header);
void serialize_tensor_patch(std::string& out, const TensorPatch& record);
std::string serialize_patch_index(const PatchIndex& index);

// Strict readers over the whole record text. Errors carry the JSON reader's
// message with its position suffix; kind UnexpectedEof for the "EOF while
// parsing" messages, InvalidData for all others.
Result<PatchHeader> deserialize_patch_header(std::span<const std::uint8_t> text);
Result<PatchIndex> deserialize_patch_index(std::span<const std::uint8_t> text);

}  // namespace quorvane
