// Fuzz target for whole patches held in memory: opens the bytes, looks up
// every entry twice, reads them all, and rebuilds each against a fixed small
// origin, an empty one and none. Besides the sanitizers' checks (no read past
// a buffer, no allocation from an unchecked length, no crash or hang) it
// checks that lookups are repeatable, that read_all_entries agrees with them
// in ascending name order, and that failures carry only the reader's kinds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_assert.hpp"
#include "tensor_patch/reader.hpp"

namespace {

using namespace quorvane;

bool reader_kind(ErrorKind k) {
    return k == ErrorKind::NotFound || k == ErrorKind::InvalidData ||
           k == ErrorKind::UnexpectedEof || k == ErrorKind::OutOfMemory;
}

bool same(const Result<PatchEntry>& a, const Result<PatchEntry>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return a.error().kind() == b.error().kind() && a.error().text() == b.error().text();
    return a->record == b->record && a->data == b->data;
}

constexpr std::uint8_t kOrigin[16] = {0, 0, 128, 63, 0, 0, 0, 64, 0, 0, 64, 64, 1, 2, 3, 4};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto opened = open_patch_bytes(Bytes(std::span<const std::uint8_t>(data, size)));
    if (!opened) {
        FUZZ_ASSERT_MSG(
            reader_kind(opened.error().kind()) && opened.error().kind() != ErrorKind::NotFound,
            opened.error().text());
        return 0;
    }
    TensorPatchFile& patch = *opened;

    auto names = patch.patch_names();
    FUZZ_ASSERT(names.size() == patch.index().size());
    std::sort(names.begin(), names.end());
    FUZZ_ASSERT(std::adjacent_find(names.begin(), names.end()) == names.end());

    std::optional<Error> first_failure;
    for (const auto& name : names) {
        auto a = patch.get_patch_entry(name);
        auto b = patch.get_patch_entry(name);
        FUZZ_ASSERT(same(a, b));
        if (a) {
            FUZZ_ASSERT(a->record == *patch.index().find(name));
            const auto& method = a->record.compression;
            // Decoded exactly when the stored name contains "zstd".
            if (method)
                FUZZ_ASSERT(method->zstd ==
                            (payload_method_name(*method).find("zstd") != std::string::npos));
            if (!method || !method->zstd) FUZZ_ASSERT(a->data.size() == a->record.data_len);
        } else {
            const ErrorKind k = a.error().kind();
            FUZZ_ASSERT_MSG(reader_kind(k) && k != ErrorKind::NotFound, a.error().text());
            if (!first_failure) first_failure = a.error();
        }
    }
    if (patch.index().find("\xff\xfe not a name") == nullptr) {
        auto missing = patch.get_patch_entry("\xff\xfe not a name");
        FUZZ_ASSERT(!missing && missing.error().kind() == ErrorKind::NotFound);
    }

    auto all = patch.read_all_entries();
    if (all) {
        FUZZ_ASSERT(!first_failure && all->size() == names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            FUZZ_ASSERT((*all)[i].first == names[i]);
            FUZZ_ASSERT(same(Result<PatchEntry>(std::move((*all)[i].second)),
                             patch.get_patch_entry(names[i])));
        }
    } else {
        FUZZ_ASSERT(first_failure && all.error().text() == first_failure->text());
    }

    const std::span<const std::uint8_t> origins[] = {
        std::span<const std::uint8_t>(kOrigin), std::span<const std::uint8_t>()};
    for (const auto& name : names) {
        for (const auto& origin : origins) {
            auto rebuilt = patch.reconstruct_patch_entry(name, origin);
            if (!rebuilt) FUZZ_ASSERT(rebuilt.error().kind() != ErrorKind::InvalidInput);
        }
        auto without = patch.reconstruct_patch_entry(name, std::nullopt);
        if (!without) FUZZ_ASSERT(without.error().kind() != ErrorKind::NotFound);
    }
    return 0;
}
