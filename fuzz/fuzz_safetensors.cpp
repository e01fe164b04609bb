// Fuzzes the safetensors reader. Parsing any input must not crash. When a
// file parses, every tensor's data must be a view inside the data area of
// the input, the views must tile that area exactly, each view's size must
// match its dtype and shape, and every listed name must be found again.
// Parsing only the header, with the file's size, must give the same error
// or the same tensors, each with its view's place in the file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "bytes.hpp"
#include "fuzz_assert.hpp"
#include "safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> buffer(data, size);
    auto file = quorvane::SafetensorsFile::parse(buffer);
    const auto first = buffer.first(std::min<std::size_t>(size, 8));
    const auto extent = quorvane::SafetensorsFile::header_extent(first, size);
    FUZZ_ASSERT(extent <= size);
    auto header = quorvane::SafetensorsFile::parse_header(buffer.first(static_cast<std::size_t>(extent)), size);
    FUZZ_ASSERT(header.has_value() == file.has_value());
    if (!file) {
        FUZZ_ASSERT(!file.error().text().empty());
        FUZZ_ASSERT(header.error().text() == file.error().text());
        return 0;
    }
    FUZZ_ASSERT(header->tensors().size() == file->tensors().size());
    for (std::size_t k = 0; k < file->tensors().size(); ++k) {
        const auto& a = file->tensors()[k];
        const auto& b = header->tensors()[k];
        FUZZ_ASSERT(a.name == b.name && a.dtype == b.dtype && a.shape == b.shape && b.data.empty());
        FUZZ_ASSERT(a.offset == b.offset);
        FUZZ_ASSERT(a.data.empty() || a.data.data() == data + a.offset);
    }
    FUZZ_ASSERT(size >= 8);
    const std::uint64_t n = quorvane::load_u64_le(data);
    const std::uint8_t* area = data + 8 + n;
    const std::size_t area_len = size - 8 - static_cast<std::size_t>(n);

    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& t : file->tensors()) {
        std::size_t len = t.data.size();
        if (len != 0) {
            FUZZ_ASSERT(t.data.data() >= area);
            FUZZ_ASSERT(static_cast<std::size_t>(t.data.data() - area) + len <= area_len);
            ranges.emplace_back(static_cast<std::size_t>(t.data.data() - area), len);
        }
        std::uint64_t count = 1;
        for (std::uint64_t d : t.shape) count *= d;
        FUZZ_ASSERT(count * quorvane::dtype_size(t.dtype) == len);
        FUZZ_ASSERT(file->find(t.name) == &t);
        auto view = file->tensor(t.name);
        FUZZ_ASSERT(view.has_value() && view->data.data() == t.data.data() &&
                    view->shape == t.shape);
    }
    std::sort(ranges.begin(), ranges.end());
    std::size_t end = 0;
    for (const auto& [begin, len] : ranges) {
        FUZZ_ASSERT(begin == end);
        end = begin + len;
    }
    FUZZ_ASSERT(end == area_len);
    const auto& tensors = file->tensors();
    for (std::size_t k = 1; k < tensors.size(); ++k) FUZZ_ASSERT(tensors[k - 1].name < tensors[k].name);
    return 0;
}
