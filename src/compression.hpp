// Payload codecs: the delta encodings of a patch entry ("residual",
// "quant_res8", "sparse") with their decoders, the choice of the smallest
// payload among candidates and their zstd frames, and bounded zstd
// decompression. Pure functions over little-endian byte buffers; the codecs
// give no result for input they refuse, and also when the memory for their
// output cannot be had.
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
#include "payload_method.hpp"

// zstd's contexts; only compression.cpp sees zstd.h.
struct ZSTD_DCtx_s;
struct ZSTD_CCtx_s;

namespace quorvane {

using ByteSpan = std::span<const std::uint8_t>;

// What the encoders and choose_encoding keep from one call to the next while
// one patch is written: one zstd compression context and spare output
// buffers, so a large tensor's candidates and frames land in pages that are
// already mapped instead of fresh ones. Frames are the bytes a new context
// would write. Used by one caller at a time.
class EncodingWorkspace {
public:
    EncodingWorkspace();
    EncodingWorkspace(const EncodingWorkspace&) = delete;
    EncodingWorkspace& operator=(const EncodingWorkspace&) = delete;
    ~EncodingWorkspace();

    // A buffer of n bytes (contents undefined): the smallest spare that
    // holds them, else a new one; nothing when the memory cannot be had.
    std::optional<Bytes> take(std::size_t n);
    // Hands a buffer back for later takes; a few are kept, the rest freed.
    void give(Bytes buffer) noexcept;

    // The kept context, made on first use; null when zstd cannot make one
    // (then asked again next time).
    ::ZSTD_CCtx_s* cctx() noexcept;

private:
    ::ZSTD_CCtx_s* cctx_ = nullptr;
    std::vector<Bytes> spares_;
};

// The float codecs compute in IEEE 754's default mode (round to nearest,
// subnormals kept) whatever the calling thread's mode, and leave that mode as
// they found it.

// Element-wise destination minus origin, in the element's own precision.
// F32 and F64 only, equal lengths, whole elements.
std::optional<Bytes> encode_residual(ByteSpan origin, ByteSpan dest, TensorDtype dtype);

// An F32 residual quantised to one signed byte per value, after a 4-byte scale.
// Reads the residual twice: once for its largest magnitude, once to quantise.
// With kept, the output buffer comes from there (as for every encoder below).
std::optional<Bytes> encode_quantized(ByteSpan residual, EncodingWorkspace* kept = nullptr);
// encode_quantized of origin's residual, or no result also when some value
// apply_quantized would rebuild from it over origin is not finite (a value
// near the largest float can round past it). Reads the residual twice and
// the origin once.
std::optional<Bytes> encode_quantized_rebuilding_finite(ByteSpan origin, ByteSpan residual,
                                                        EncodingWorkspace* kept = nullptr);

// The (index, destination element) pairs of every element whose bytes differ.
// Refused for BOOL, BF16, unequal lengths, and more than 2^32 - 1 elements
// (indices and the count are 32-bit).
std::optional<Bytes> encode_sparse(ByteSpan origin, ByteSpan dest, TensorDtype dtype,
                                   EncodingWorkspace* kept = nullptr);

std::optional<Bytes> apply_residual(ByteSpan origin, ByteSpan payload, TensorDtype dtype);
// apply_residual with the result written over the payload; false (payload
// untouched) where apply_residual gives no result.
bool apply_residual_in_place(ByteSpan origin, std::span<std::uint8_t> payload, TensorDtype dtype);
std::optional<Bytes> apply_quantized(ByteSpan origin, ByteSpan payload, TensorDtype dtype);
std::optional<Bytes> apply_sparse(ByteSpan origin, ByteSpan payload);

// The same decoders with the result written where the caller keeps it. Each
// accepts exactly what its counterpart above accepts and gives the same
// bits; false means refused, and then nothing has been written.
// apply_residual with the origin's own bytes overwritten by the result.
bool apply_residual_over_origin(std::span<std::uint8_t> origin, ByteSpan payload, TensorDtype dtype);
// apply_quantized into out, which must be as long as origin.
bool apply_quantized_into(ByteSpan origin, ByteSpan payload, TensorDtype dtype,
                          std::span<std::uint8_t> out);
// apply_sparse over the origin's own bytes; every index is checked first.
bool apply_sparse_in_place(std::span<std::uint8_t> origin, ByteSpan payload);

// The largest |value| of an F32 origin, as encode_residual_checked saw it
// while reading that origin, and where that origin lay. Only the codecs make
// one, and they trust it only for an origin at the same place and of the
// same length (whose bytes the caller has left as they were).
class OriginMagnitude {
private:
    friend struct OriginMagnitudeAccess;
    OriginMagnitude(const std::uint8_t* data, std::size_t size, std::uint32_t bits) noexcept
        : data_(data), size_(size), bits_(bits) {}
    const std::uint8_t* data_;
    std::size_t size_;
    std::uint32_t bits_;  // |x| as bits; NaNs above infinity's
};

// encode_residual together with what the patch writer needs to know of it:
// whether apply_residual (either form) gives back dest bit for bit in this
// process, NaN bits included, and whether every residual value is finite;
// for F32, the origin's largest magnitude too, which spares the quantiser
// another read of the origin.
struct CheckedResidual {
    Bytes residual;
    bool exact = false;
    bool finite = false;
    std::optional<OriginMagnitude> origin_max;
};
std::optional<CheckedResidual> encode_residual_checked(ByteSpan origin, ByteSpan dest,
                                                       TensorDtype dtype,
                                                       EncodingWorkspace* kept = nullptr);

// encode_quantized_rebuilding_finite of checked's residual, with the same
// bytes and the same refusals. When checked carries the magnitude of this
// very origin, the origin is read only in the rare case of values near the
// largest float; otherwise it is read as by the form above.
std::optional<Bytes> encode_quantized_rebuilding_finite(ByteSpan origin,
                                                        const CheckedResidual& checked,
                                                        EncodingWorkspace* kept = nullptr);

struct EncodingCandidate {
    PayloadBase method;  // one of the four known bases
    Bytes payload;
    // In place of payload: bytes the caller keeps alive for as long as the
    // choice is used (a tensor in its file buffer), so they are not copied.
    std::optional<ByteSpan> borrowed;
    ByteSpan bytes() const noexcept { return borrowed ? *borrowed : payload.span(); }
};

// The stored method (none for plain raw) and the stored payload, which is a
// borrowed candidate's bytes when that one won in plain form.
struct ChosenEncoding {
    std::optional<PayloadMethod> method;
    Bytes payload;
    std::optional<ByteSpan> borrowed;
    ByteSpan bytes() const noexcept { return borrowed ? *borrowed : payload.span(); }
};

// Smallest among the candidates and their zstd frames; never fails. A frame
// is given up as soon as it can no longer be the smallest. With
// kept, frames are made with its context into its buffers, and every
// candidate payload and frame that is not chosen goes back to it; the
// chosen payload may be handed back once it is written.
ChosenEncoding choose_encoding(std::vector<EncodingCandidate> candidates, bool is_f16,
                               bool allow_lossy, EncodingWorkspace* kept = nullptr);

// The most a reader restores from a zstd payload of stored_len bytes: eight
// tries from max(4 x stored_len, 1024) bytes, doubling, so 128 times that
// (saturating).
std::uint64_t zstd_readback_limit(std::uint64_t stored_len);

// The room a candidate's frame is made in when it must be shorter than
// must_beat bytes to win: the bound, or must_beat and 64 KiB when that is
// less (zstd gives up at the first block with no room). 0 for a payload too
// long to compress.
std::size_t zstd_frame_capacity(std::size_t payload_len, std::size_t must_beat);

// The zstd compression level for a candidate payload of that length.
int compression_level(std::size_t payload_len, bool is_f16);

// Decompresses a zstd payload into at most capacity bytes, with the outcome of
// one ZSTD_decompressDCtx call into a buffer of that capacity: every frame of
// the payload is decoded, trailing bytes are an error. Memory taken is bounded
// by what the frames really produce (plus at most 64 MiB, the first buffer a
// declared size may ask for), never by capacity or by a claimed size. Errors
// have kind Other and the zstd library's error name as text ("Destination
// buffer is too small" when the content exceeds capacity, "Allocation error :
// not enough memory" when a buffer cannot be had); for damaged frames the name
// may differ from the one-shot call's, which can meet another fault first.
// A payload holding a frame whose window exceeds 128 MiB, which the streaming
// decoder would need as much memory for, is decoded one-shot into a buffer
// that doubles by the same rule, each try from the start: memory is bounded
// the same way, and decoding takes at most about twice as long.
Result<Bytes> zstd_decompress(ByteSpan payload, std::size_t capacity);

// A zstd decompression context, made once and reused for every payload of a
// call: making one per payload costs more than decoding a small one.
// It is made on first use, so holding one costs nothing where no payload is
// a frame.
class ZstdDecoder {
public:
    ZstdDecoder() noexcept = default;
    ~ZstdDecoder();
    ZstdDecoder(const ZstdDecoder&) = delete;
    ZstdDecoder& operator=(const ZstdDecoder&) = delete;
    // The context, or nullptr when it cannot be made.
    ZSTD_DCtx_s* context() noexcept;

private:
    ZSTD_DCtx_s* ctx_ = nullptr;
};

// zstd_decompress through the given context, with the same outcomes.
Result<Bytes> zstd_decompress(ZstdDecoder& decoder, ByteSpan payload, std::size_t capacity);

// The content size the payload's first frame declares, or nothing when it
// declares none or does not start with a readable frame header.
std::optional<std::uint64_t> zstd_declared_size(ByteSpan payload);

// One ZSTD_decompressDCtx call into out: true when the payload decodes
// without error into exactly out.size() bytes. Any decoding that succeeds
// here gives the same bytes as zstd_decompress at a capacity of at least
// out.size(); a false says nothing of what zstd_decompress would give.
bool zstd_decompress_exact(ZstdDecoder& decoder, ByteSpan payload, std::span<std::uint8_t> out);

}  // namespace quorvane
