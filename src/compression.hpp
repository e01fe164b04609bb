// Payload codecs: the delta encodings of a patch entry ("residual",
// "quant_res8", "sparse") with their decoders, the choice of the smallest
// payload among candidates and their zstd frames, and bounded zstd
// decompression. Pure functions over little-endian byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bytes.hpp"
#include "dtype.hpp"
#include "io.hpp"

namespace quorvane {

using ByteSpan = std::span<const std::uint8_t>;

// Element-wise destination minus origin, in the element's own precision.
// F32 and F64 only, equal lengths, whole elements.
std::optional<Bytes> encode_residual(ByteSpan origin, ByteSpan dest, TensorDtype dtype);

// An F32 residual quantised to one signed byte per value, after a 4-byte scale.
std::optional<Bytes> encode_quantized(ByteSpan residual);

// The (index, destination element) pairs of every element whose bytes differ.
std::optional<Bytes> encode_sparse(ByteSpan origin, ByteSpan dest, TensorDtype dtype);

std::optional<Bytes> apply_residual(ByteSpan origin, ByteSpan payload, TensorDtype dtype);
std::optional<Bytes> apply_quantized(ByteSpan origin, ByteSpan payload, TensorDtype dtype);
std::optional<Bytes> apply_sparse(ByteSpan origin, ByteSpan payload);

// encode_residual together with what the patch writer needs to know of it,
// found in the same pass: whether apply_residual(origin, residual) gives back
// dest bit for bit, and whether every residual value is finite.
struct CheckedResidual {
    Bytes residual;
    bool exact = false;
    bool finite = false;
};
std::optional<CheckedResidual> encode_residual_checked(ByteSpan origin, ByteSpan dest,
                                                       TensorDtype dtype);

struct EncodingCandidate {
    std::string method;  // "raw", "residual", "quant_res8", "sparse"
    Bytes payload;
};

// The stored method name (none for plain "raw") and the stored payload.
struct ChosenEncoding {
    std::optional<std::string> method;
    Bytes payload;
};

// Smallest among the candidates and their zstd frames; never fails.
ChosenEncoding choose_encoding(std::vector<EncodingCandidate> candidates, bool is_f16,
                               bool allow_lossy);

// The zstd compression level for a candidate payload of that length.
int compression_level(std::size_t payload_len, bool is_f16);

// Decompresses one zstd payload into at most capacity bytes. Memory taken is
// bounded by what the frame really produces (plus a bounded slack), never by
// capacity or by the frame's claimed size. Errors have kind Other and the zstd
// library's error name as text.
IoResult<Bytes> zstd_decompress(ByteSpan payload, std::size_t capacity);

}  // namespace quorvane
