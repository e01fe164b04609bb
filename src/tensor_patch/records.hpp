// The two JSON records of a patch file and the index that maps entry names
// to TensorPatch records: compact writing and strict reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "../dtype.hpp"
#include "../io.hpp"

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
    std::optional<std::string> compression;

    friend bool operator==(const TensorPatch&, const TensorPatch&) = default;
};

// Entry name to record. Iterates in insertion order, so a writer that adds
// names in ascending order writes byte-identical indexes for equal inputs;
// a repeated name replaces the record in place.
class PatchIndex {
public:
    using value_type = std::pair<std::string, TensorPatch>;

    TensorPatch& insert_or_assign(std::string name, TensorPatch record) {
        auto it = pos_.find(name);
        if (it != pos_.end()) {
            entries_[it->second].second = std::move(record);
            return entries_[it->second].second;
        }
        pos_.emplace(name, entries_.size());
        entries_.emplace_back(std::move(name), std::move(record));
        return entries_.back().second;
    }
    const TensorPatch* find(std::string_view name) const {
        auto it = pos_.find(std::string(name));
        return it == pos_.end() ? nullptr : &entries_[it->second].second;
    }
    TensorPatch* find(std::string_view name) {
        auto it = pos_.find(std::string(name));
        return it == pos_.end() ? nullptr : &entries_[it->second].second;
    }
    void reserve(std::size_t n) {
        entries_.reserve(n);
        pos_.reserve(n);
    }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }
    auto begin() noexcept { return entries_.begin(); }
    auto end() noexcept { return entries_.end(); }

private:
    std::vector<value_type> entries_;
    std::unordered_map<std::string, std::size_t> pos_;
};

// Compact JSON texts, members in declaration order. Cannot fail.
std::string serialize_patch_header(const PatchHeader& header);
void serialize_tensor_patch(std::string& out, const TensorPatch& record);
std::string serialize_patch_index(const PatchIndex& index);

// Strict readers over the whole record text. Errors carry the JSON reader's
// message with its position suffix; kind UnexpectedEof for the "EOF while
// parsing" messages, InvalidData for all others.
IoResult<PatchHeader> deserialize_patch_header(std::span<const std::uint8_t> text);
IoResult<PatchIndex> deserialize_patch_index(std::span<const std::uint8_t> text);

}  // namespace quorvane
