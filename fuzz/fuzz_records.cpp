// Fuzzes the patch record readers. Every input is read as a header text and
// as an index text; neither may crash. A refusal must carry a message with
// the position suffix. A record that is accepted must serialise to compact
// text that reads back equal and serialises again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_assert.hpp"
#include "tensor_patch/records.hpp"

namespace {

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void check_refusal(const quorvane::Error& e) {
    const std::string& t = e.text();
    FUZZ_ASSERT_MSG(t.find(" at line ") != std::string::npos, t);
    bool eof = t.rfind("EOF while parsing", 0) == 0;
    FUZZ_ASSERT_MSG(
        e.kind() == (eof ? quorvane::ErrorKind::UnexpectedEof : quorvane::ErrorKind::InvalidData),
        t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> text(data, size);

    auto header = quorvane::deserialize_patch_header(text);
    if (header) {
        std::string once = quorvane::serialize_patch_header(*header);
        auto back = quorvane::deserialize_patch_header(bytes(once));
        FUZZ_ASSERT(back.has_value() && *back == *header);
        FUZZ_ASSERT(quorvane::serialize_patch_header(*back) == once);
    } else {
        check_refusal(header.error());
    }

    auto index = quorvane::deserialize_patch_index(text);
    if (index) {
        std::string once = quorvane::serialize_patch_index(*index);
        auto back = quorvane::deserialize_patch_index(bytes(once));
        FUZZ_ASSERT(back.has_value() && *back == *index);
        FUZZ_ASSERT(quorvane::serialize_patch_index(*back) == once);
        for (const auto& [name, record] : *index) FUZZ_ASSERT(index->find(name) == &record);
    } else {
        check_refusal(index.error());
    }
    return 0;
}
