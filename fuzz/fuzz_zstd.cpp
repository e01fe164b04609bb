// Fuzzes the bounded zstd read-back against the library's one-shot decoder.
// The first three bytes (little-endian, reduced modulo 4 MiB + 1) give the
// capacity, the rest is the payload. zstd_decompress(payload, capacity) must
// succeed exactly when ZSTD_decompressDCtx into a buffer of that capacity
// does, and then give the same bytes; when both fail, the error is of kind
// Other with one of the zstd library's error names as its text.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "compression.hpp"
#include "fuzz_assert.hpp"

namespace {

// Small enough that the one-shot buffer costs little per run, large enough
// for frames that outgrow the read-back's first buffer of 128 KiB.
constexpr std::size_t kMaxCapacity = std::size_t{4} << 20;

bool is_zstd_error_name(const std::string& text) {
    for (int code = 0; code <= ZSTD_error_maxCode; ++code)
        if (text == ZSTD_getErrorString(static_cast<ZSTD_ErrorCode>(code))) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t capacity =
        (std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16) %
        (kMaxCapacity + 1);
    const std::span<const std::uint8_t> payload(data + 3, size - 3);

    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    FUZZ_ASSERT(dctx != nullptr);
    auto expected = std::make_unique_for_overwrite<std::uint8_t[]>(capacity + 1);
    const std::size_t rc =
        ZSTD_decompressDCtx(dctx, expected.get(), capacity, payload.data(), payload.size());
    ZSTD_freeDCtx(dctx);

    auto got = quorvane::zstd_decompress(payload, capacity);
    if (ZSTD_isError(rc)) {
        FUZZ_ASSERT_MSG(!got, std::string("one-shot failed with: ") + ZSTD_getErrorName(rc));
        FUZZ_ASSERT(got.error().kind() == quorvane::ErrorKind::Other);
        FUZZ_ASSERT_MSG(is_zstd_error_name(got.error().text()), got.error().text());
        return 0;
    }
    FUZZ_ASSERT_MSG(got.has_value(), "one-shot succeeded, read-back failed with: " +
                                         (got ? std::string() : got.error().text()));
    FUZZ_ASSERT_MSG(got->size() == rc, "one-shot gave " + std::to_string(rc) +
                                           " bytes, read-back " + std::to_string(got->size()));
    FUZZ_ASSERT(rc == 0 || std::memcmp(got->data(), expected.get(), rc) == 0);
    return 0;
}
