// Payload codecs: the residual, quantised-residual and sparse encodings with
// their decoders, the choice of the smallest payload among candidates and
// their zstd frames, and zstd decompression whose memory follows what a frame
// really produces rather than what it claims.
#include "compression.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#else
#include <cfenv>
#endif

namespace quorvane {
namespace {

static_assert(std::endian::native == std::endian::little,
              "payload bytes are read in place as little-endian values");

// Hot loops get an AVX2 clone picked at load time. AVX2 brings no FMA, and
// -ffp-contract=off keeps every multiply and add separate in both clones, so
// the results are the same bits on every machine. Either way the loops stay
// out of line, so all their float work lies between the float-mode guard's
// two ends (a clone is never inlined).
#if defined(__x86_64__) && defined(__ELF__) && \
    (defined(__clang__) ? __clang_major__ >= 14 : defined(__GNUC__))
#define QV_HOT __attribute__((target_clones("avx2", "default")))
#elif defined(__GNUC__) || defined(__clang__)
#define QV_HOT __attribute__((noinline))
#elif defined(_MSC_VER)
#define QV_HOT __declspec(noinline)
#else
#define QV_HOT
#endif
#if defined(__GNUC__) || defined(__clang__)
#define QV_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define QV_INLINE __forceinline
#else
#define QV_INLINE inline
#endif

using u8 = std::uint8_t;
using std::size_t;

// The float codecs compute in IEEE 754's default mode whatever mode the
// calling thread holds: a library built with fast-math sets flush-to-zero
// and denormals-are-zero for the whole thread when it loads, and under
// those a subnormal reads and rebuilds as zero. One guard per call sets the
// mode and gives the caller's back on every way out; the signal fences keep
// the compiler from moving the float work's loads and stores across it.
#if defined(__x86_64__) || defined(_M_X64)
// SSE2 does all float arithmetic here; the x87 control word governs only
// long double, which no codec uses, so MXCSR alone is set: round to
// nearest, FTZ and DAZ off, every exception masked (an unmasked one would
// trap on the first NaN of a tensor). The status flags are left as found.
class IeeeFloatMode {
public:
    IeeeFloatMode() noexcept : saved_(_mm_getcsr()) {
        const unsigned wanted = (saved_ & kFlags) | kDefaultControl;
        if (wanted != saved_) _mm_setcsr(wanted);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~IeeeFloatMode() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if ((_mm_getcsr() & ~kFlags) != (saved_ & ~kFlags)) _mm_setcsr(saved_);
    }
    IeeeFloatMode(const IeeeFloatMode&) = delete;
    IeeeFloatMode& operator=(const IeeeFloatMode&) = delete;

private:
    static constexpr unsigned kFlags = 0x003Fu;           // sticky exception flags
    static constexpr unsigned kDefaultControl = 0x1F80u;  // all masked, nearest, no FTZ/DAZ
    unsigned saved_;
};
#else
// Elsewhere the rounding direction is set through <cfenv>; flush-to-zero
// controls have no portable interface.
class IeeeFloatMode {
public:
    IeeeFloatMode() noexcept : saved_(std::fegetround()) {
        if (saved_ != FE_TONEAREST) std::fesetround(FE_TONEAREST);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ~IeeeFloatMode() {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (saved_ != FE_TONEAREST && saved_ >= 0) std::fesetround(saved_);
    }
    IeeeFloatMode(const IeeeFloatMode&) = delete;
    IeeeFloatMode& operator=(const IeeeFloatMode&) = delete;

private:
    int saved_;
};
#endif

template <class T>
QV_INLINE T load(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
QV_INLINE void store(u8* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

template <class T>
struct FloatTraits;
template <>
struct FloatTraits<float> {
    using Bits = std::uint32_t;
    static constexpr Bits kExponent = 0x7f800000u;
    static constexpr Bits kExponentOne = 0x00800000u;
};
template <>
struct FloatTraits<double> {
    using Bits = std::uint64_t;
    static constexpr Bits kExponent = 0x7ff0000000000000u;
    static constexpr Bits kExponentOne = 0x0010000000000000u;
};

// ---------------------------------------------------------------------------
// Residual kernels. The loops carry no early exit so they vectorise; the
// finiteness check folds into an accumulator instead.

template <class T>
QV_INLINE void residual_body(const u8* __restrict o, const u8* __restrict d, u8* __restrict out,
                             size_t n) {
    for (size_t i = 0; i < n; ++i) {
        T a = load<T>(o + i * sizeof(T));
        T b = load<T>(d + i * sizeof(T));
        store<T>(out + i * sizeof(T), b - a);
    }
}

// The loops of a kernel whose output may be one of its inputs, exactly:
// each element is read before its own place is written, so the loop carries
// no dependence from one element to another.
// Under clang's UBSan the check of every pointer step keeps the loop from
// being vectorized, so asking for it would only earn a warning.
#if defined(__clang__)
#if !__has_feature(undefined_behavior_sanitizer)
#define QV_IN_PLACE_LOOP _Pragma("clang loop vectorize(assume_safety)")
#endif
#elif defined(__GNUC__)
#define QV_IN_PLACE_LOOP _Pragma("GCC ivdep")
#endif
#ifndef QV_IN_PLACE_LOOP
#define QV_IN_PLACE_LOOP
#endif

// origin + residual into out, which is either the residual itself or apart
// from it.
template <class T>
QV_INLINE void rebuild_body(const u8* __restrict o, const u8* r, u8* out, size_t n) {
    QV_IN_PLACE_LOOP
    for (size_t i = 0; i < n; ++i)
        store<T>(out + i * sizeof(T), load<T>(o + i * sizeof(T)) + load<T>(r + i * sizeof(T)));
}

struct ResidualVerdict {
    bool exact;
    bool finite;
    std::uint32_t origin_max;  // F32 only: the largest |origin| as bits
};

// The residual, whether origin + residual computed here gives back dest's
// bits, and whether every residual is finite. (bits & exponent) +
// one-exponent-step reaches the sign bit exactly for infinities and NaNs, so
// OR-ing it over all values leaves the sign bit set iff one of them was not
// finite. For F32 the pass also keeps the largest |origin| as bits, for the
// quantiser's overflow bound: the origin is in registers here already, and
// a second read of it later costs far more. Magnitude bits are below 2^31,
// so a signed maximum orders them as an unsigned one would, and is cheaper
// without AVX2.
template <class T>
QV_INLINE ResidualVerdict residual_checked_body(const u8* __restrict o, const u8* __restrict d,
                                                u8* __restrict out, size_t n) {
    using Tr = FloatTraits<T>;
    using Bits = typename Tr::Bits;
    Bits mismatch = 0;
    Bits nonfinite = 0;
    std::int32_t origin_max = 0;
    for (size_t i = 0; i < n; ++i) {
        T a = load<T>(o + i * sizeof(T));
        T b = load<T>(d + i * sizeof(T));
        T r = b - a;
        T back = a + r;
        Bits rb = std::bit_cast<Bits>(r);
        mismatch |= std::bit_cast<Bits>(back) ^ std::bit_cast<Bits>(b);
        nonfinite |= (rb & Tr::kExponent) + Tr::kExponentOne;
        if constexpr (std::is_same_v<T, float>)
            origin_max = std::max(origin_max,
                                  static_cast<std::int32_t>(std::bit_cast<Bits>(a) & 0x7fffffffu));
        store<T>(out + i * sizeof(T), r);
    }
    constexpr Bits kSign = Bits{1} << (sizeof(Bits) * 8 - 1);
    return {mismatch == 0, (nonfinite & kSign) == 0, static_cast<std::uint32_t>(origin_max)};
}

QV_HOT void residual_f32(const u8* __restrict o, const u8* __restrict d, u8* __restrict out,
                         size_t n) {
    residual_body<float>(o, d, out, n);
}
QV_HOT void residual_f64(const u8* __restrict o, const u8* __restrict d, u8* __restrict out,
                         size_t n) {
    residual_body<double>(o, d, out, n);
}
QV_HOT ResidualVerdict residual_checked_f32(const u8* __restrict o, const u8* __restrict d,
                                            u8* __restrict out, size_t n) {
    return residual_checked_body<float>(o, d, out, n);
}
QV_HOT ResidualVerdict residual_checked_f64(const u8* __restrict o, const u8* __restrict d,
                                            u8* __restrict out, size_t n) {
    return residual_checked_body<double>(o, d, out, n);
}
QV_HOT void rebuild_f32(const u8* __restrict o, const u8* r, u8* out, size_t n) {
    rebuild_body<float>(o, r, out, n);
}
QV_HOT void rebuild_f64(const u8* __restrict o, const u8* r, u8* out, size_t n) {
    rebuild_body<double>(o, r, out, n);
}

// Which operand's bits a sum of two NaNs carries is left open by IEEE 754,
// and the compiler orders the operands of each add as it likes: a loop's
// vector body, its tail and another function made from the same source can
// disagree, and with GCC here they do. So every rebuild from a
// residual goes through one kernel, called over the same blocks counted from
// the first element, and where the writer's check cannot rest on IEEE
// arithmetic alone it makes these same calls: equal calls on equal values
// give equal bits, so it sees exactly what every reader in this process
// rebuilds. The kernel takes no path that depends on where its buffers lie;
// the tests hold it to that.
constexpr size_t kRebuildBlockBytes = 16384;

// Whether every origin + residual sum has one answer whatever order the
// adds take: false when some element pairs two NaNs of different bits,
// where the order decides which one comes out. Machines, and clones of the
// kernel for other instruction sets, may order them otherwise than this
// process does.
template <class T>
bool sums_are_order_free(const u8* o, const u8* r, size_t n) {
    using Bits = typename FloatTraits<T>::Bits;
    constexpr Bits kMagnitude = ~Bits{0} >> 1;
    for (size_t i = 0; i < n; ++i) {
        const Bits a = std::bit_cast<Bits>(load<T>(o + i * sizeof(T)));
        const Bits b = std::bit_cast<Bits>(load<T>(r + i * sizeof(T)));
        if ((a & kMagnitude) > FloatTraits<T>::kExponent &&
            (b & kMagnitude) > FloatTraits<T>::kExponent && a != b)
            return false;
    }
    return true;
}

// Rebuilds len bytes of one block with the kernel.
void rebuild_block(TensorDtype dtype, const u8* origin, const u8* residual, u8* out, size_t len) {
    if (dtype == TensorDtype::F32)
        rebuild_f32(origin, residual, out, len / 4);
    else
        rebuild_f64(origin, residual, out, len / 8);
}

// ---------------------------------------------------------------------------
// Quantisation.

// The largest |x| over the non-NaN values, as bits. For non-negative floats,
// infinity included, the bit patterns order like the values, so an unsigned
// maximum over |x|'s bits (NaNs mapped to +0) is the float rule "m = |x| when
// |x| > m" in any order.
QV_HOT std::uint32_t max_magnitude_bits(const u8* __restrict r, size_t n) {
    std::uint32_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        std::uint32_t a = load<std::uint32_t>(r + 4 * i) & 0x7fffffffu;
        a &= 0u - static_cast<std::uint32_t>(a <= 0x7f800000u);
        m = std::max(m, a);
    }
    return m;
}

// One value: t = x / scale, rounded half away from zero, clamped to a signed
// byte, NaN to 0. t is first clamped to [-129, 128], which leaves the final
// byte unchanged and makes the conversion to int defined; the fraction
// t - trunc(t) is then exact, so comparing it with 0.5 rounds as roundf does.
// NaN and the clamp are handled on the bits: float compares there would
// leave branches the vectoriser gives up on.
QV_INLINE std::int8_t quantize_one(float x, float scale) {
    const float q = x / scale;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(q);
    std::uint32_t mag = bits & 0x7fffffffu;
    mag &= 0u - static_cast<std::uint32_t>(mag <= 0x7f800000u);
    mag = std::min(mag, std::bit_cast<std::uint32_t>(129.0f));
    const float t = std::bit_cast<float>((bits & 0x80000000u) | mag);
    std::int32_t i = static_cast<std::int32_t>(t);
    const float frac = t - static_cast<float>(i);
    i += static_cast<std::int32_t>(frac >= 0.5f) - static_cast<std::int32_t>(frac <= -0.5f);
    return static_cast<std::int8_t>(std::clamp(i, -128, 127));
}

QV_HOT void quantize_f32(const u8* __restrict r, u8* __restrict out, size_t n, float scale) {
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<u8>(quantize_one(load<float>(r + 4 * i), scale));
}

// quantize_f32 that also gives the largest |origin| as bits (NaNs above
// infinity's): with it one scalar bound tells, for nearly every tensor, that
// no rebuilt value can overflow, so the exact per-element check below runs
// only near the top of the float range. A bit-pattern maximum costs the
// pass far less than computing every rebuilt value would.
QV_HOT std::uint32_t quantize_f32_origin_max(const u8* __restrict r, const u8* __restrict o,
                                             u8* __restrict out, size_t n, float scale) {
    std::uint32_t m = 0;
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<u8>(quantize_one(load<float>(r + 4 * i), scale));
        m = std::max(m, load<std::uint32_t>(o + 4 * i) & 0x7fffffffu);
    }
    return m;
}

// Whether every value a reader rebuilds from the quantised bytes q is
// finite, computed as dequantize_f32 computes it: 127 x (m / 127) can round
// past the largest float, and so can a dequantised value added to an origin
// near it. Same bit test as the residual check.
QV_HOT bool dequantized_all_finite(const u8* __restrict o, const u8* __restrict q, size_t n,
                                   float scale) {
    std::uint32_t nonfinite = 0;
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(static_cast<std::int8_t>(q[i])) * scale;
        const float back = v + load<float>(o + 4 * i);
        using Tr = FloatTraits<float>;
        nonfinite |= (std::bit_cast<std::uint32_t>(back) & Tr::kExponent) + Tr::kExponentOne;
    }
    return (nonfinite & 0x80000000u) == 0;
}

QV_HOT void dequantize_f32(const u8* __restrict o, const u8* __restrict q, u8* __restrict out,
                           size_t n, float scale) {
    for (size_t i = 0; i < n; ++i) {
        float v = static_cast<float>(static_cast<std::int8_t>(q[i])) * scale;
        store<float>(out + 4 * i, v + load<float>(o + 4 * i));
    }
}

// An encoder's output buffer of n bytes: from kept when given.
std::optional<Bytes> output_buffer(size_t n, EncodingWorkspace* kept) {
    return kept != nullptr ? kept->take(n) : Bytes::try_allocate(n);
}

// ---------------------------------------------------------------------------
// Sparse scanning. The counting pass also marks every 256-byte block that
// holds a difference, so the writing pass visits only those blocks: for the
// usual sparse change it costs next to nothing. Blocks of 256 bytes leave one
// horizontal sum per block, few enough for the pass to run at memory speed.

constexpr size_t kBlockBytes = 256;

template <class U>
QV_INLINE std::uint64_t sparse_count_body(const u8* __restrict o, const u8* __restrict d,
                                          size_t n, std::uint64_t* __restrict dirty) {
    constexpr size_t per_block = kBlockBytes / sizeof(U);
    const size_t full_blocks = n / per_block;
    std::uint64_t count = 0;
    for (size_t w = 0; w * 64 < full_blocks; ++w) {
        const size_t end = std::min(full_blocks, (w + 1) * 64);
        std::uint64_t word = 0;
        for (size_t blk = w * 64; blk < end; ++blk) {
            const u8* ob = o + blk * kBlockBytes;
            const u8* db = d + blk * kBlockBytes;
            // Lanes as wide as the elements (but able to count to 256).
            std::conditional_t<(sizeof(U) < 2), std::uint16_t, U> c = 0;
            for (size_t j = 0; j < per_block; ++j)
                c += load<U>(ob + j * sizeof(U)) != load<U>(db + j * sizeof(U));
            count += c;
            word |= std::uint64_t{c != 0} << (blk & 63);
        }
        dirty[w] = word;
    }
    // The last, partial block gets a bit of its own.
    unsigned c = 0;
    for (size_t i = full_blocks * per_block; i < n; ++i)
        c += load<U>(o + i * sizeof(U)) != load<U>(d + i * sizeof(U));
    count += c;
    if (c != 0) dirty[full_blocks / 64] |= std::uint64_t{1} << (full_blocks & 63);
    return count;
}

QV_HOT std::uint64_t sparse_count_1(const u8* __restrict o, const u8* __restrict d, size_t n,
                                    std::uint64_t* __restrict dirty) {
    return sparse_count_body<std::uint8_t>(o, d, n, dirty);
}
QV_HOT std::uint64_t sparse_count_2(const u8* __restrict o, const u8* __restrict d, size_t n,
                                    std::uint64_t* __restrict dirty) {
    return sparse_count_body<std::uint16_t>(o, d, n, dirty);
}
QV_HOT std::uint64_t sparse_count_4(const u8* __restrict o, const u8* __restrict d, size_t n,
                                    std::uint64_t* __restrict dirty) {
    return sparse_count_body<std::uint32_t>(o, d, n, dirty);
}
QV_HOT std::uint64_t sparse_count_8(const u8* __restrict o, const u8* __restrict d, size_t n,
                                    std::uint64_t* __restrict dirty) {
    return sparse_count_body<std::uint64_t>(o, d, n, dirty);
}

// Writes the entries of the marked blocks, in ascending index order.
template <class U>
void sparse_write(const u8* o, const u8* d, size_t n, const std::uint64_t* dirty,
                  size_t dirty_words, u8* out) {
    constexpr size_t per_block = kBlockBytes / sizeof(U);
    for (size_t w = 0; w < dirty_words; ++w) {
        for (std::uint64_t word = dirty[w]; word != 0; word &= word - 1) {
            const size_t blk = w * 64 + static_cast<size_t>(std::countr_zero(word));
            const size_t first = blk * per_block;
            const size_t last = std::min(n, first + per_block);
            for (size_t i = first; i < last; ++i) {
                U b = load<U>(d + i * sizeof(U));
                if (load<U>(o + i * sizeof(U)) == b) continue;
                store<std::uint32_t>(out, static_cast<std::uint32_t>(i));
                store<U>(out + 4, b);
                out += 4 + sizeof(U);
            }
        }
    }
}

template <class U>
std::optional<Bytes> encode_sparse_typed(ByteSpan origin, ByteSpan dest, EncodingWorkspace* kept) {
    const size_t n = origin.size() / sizeof(U);
    // Indices and the count are 32-bit; a longer tensor is refused rather
    // than cut.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    constexpr size_t per_block = kBlockBytes / sizeof(U);
    const size_t dirty_words = n / per_block / 64 + 1;
    auto dirty_buf = Bytes::try_allocate(dirty_words * sizeof(std::uint64_t));
    if (!dirty_buf) return std::nullopt;
    auto* dirty = reinterpret_cast<std::uint64_t*>(dirty_buf->data());
    std::fill_n(dirty, dirty_words, std::uint64_t{0});

    std::uint64_t (*count_fn)(const u8*, const u8*, size_t, std::uint64_t*) =
        sizeof(U) == 1   ? sparse_count_1
        : sizeof(U) == 2 ? sparse_count_2
        : sizeof(U) == 4 ? sparse_count_4
                         : sparse_count_8;
    const std::uint64_t k = count_fn(origin.data(), dest.data(), n, dirty);

    auto out = output_buffer(5 + k * (4 + sizeof(U)), kept);
    if (!out) return std::nullopt;
    (*out)[0] = static_cast<u8>(sizeof(U));
    store<std::uint32_t>(out->data() + 1, static_cast<std::uint32_t>(k));
    if (k != 0) sparse_write<U>(origin.data(), dest.data(), n, dirty, dirty_words, out->data() + 5);
    return out;
}

bool is_float_dtype(TensorDtype dtype) {
    return dtype == TensorDtype::F32 || dtype == TensorDtype::F64;
}

// ---------------------------------------------------------------------------
// zstd support.

// One frame of payload at level when it is shorter than must_beat bytes;
// nothing when it is not or any zstd step fails. Made with kept's context
// into one of its buffers. The context goes back to zstd's defaults first,
// so the frame is the one a new context writes.
//
// zstd stops at the first block it has no room for, so a frame that cannot
// win costs only about must_beat bytes of output. The room zstd sees can
// steer how it ends a block, but only when a block's coded form does not fit
// by a few bytes: a frame shorter than must_beat had the whole spare of
// zstd_frame_capacity left at every block, so it is the one the full bound
// gives, and one that does not fit the capacity would not have been shorter
// either.
std::optional<Bytes> zstd_frame(ByteSpan payload, int level, EncodingWorkspace& kept,
                                size_t must_beat) {
    ZSTD_CCtx* cctx = kept.cctx();
    if (cctx == nullptr) return std::nullopt;
    if (ZSTD_isError(ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters)))
        return std::nullopt;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level)))
        return std::nullopt;
    if (ZSTD_isError(ZSTD_CCtx_loadDictionary(cctx, nullptr, 0))) return std::nullopt;
    const size_t capacity = zstd_frame_capacity(payload.size(), must_beat);
    if (capacity == 0) return std::nullopt;
    auto frame = kept.take(capacity);
    if (!frame) return std::nullopt;
    const size_t written =
        ZSTD_compress2(cctx, frame->data(), capacity, payload.data(), payload.size());
    if (ZSTD_isError(written) || written >= must_beat) {
        kept.give(std::move(*frame));
        return std::nullopt;
    }
    frame->try_resize(written);
    return frame;
}

Error zstd_error(size_t code) { return Error(ErrorKind::Other, ZSTD_getErrorName(code)); }
Error zstd_error(ZSTD_ErrorCode code) {
    return Error(ErrorKind::Other, ZSTD_getErrorString(code));
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t read_le(const u8* p, unsigned bytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// What the frame headers and block headers of a payload tell about its
// output before anything is decoded. Frames are walked in order as far as
// they parse; whatever does not parse is left to the decoder to refuse.
struct FrameSurvey {
    // Every frame was walked to its end, and `most` bounds the output.
    bool complete = false;
    std::uint64_t most = 0;
    // The decoder is certain to fail: a walked frame's blocks cannot add up
    // to its declared size, the declared sizes alone exceed capacity, or a
    // compressed block holds no bytes.
    std::optional<ZSTD_ErrorCode> doomed;
    // A frame starts with a magic of neither a zstd frame nor a skippable
    // one (an older format's, or none): the streaming decoder's verdict on
    // those is not always the one-shot decoder's.
    bool foreign = false;
};

constexpr std::uint32_t kFrameMagic = 0xFD2FB528u;
constexpr std::uint32_t kSkippableMagic = 0x184D2A50u;  // the low four bits are free

// A zstd frame header, as much of it as the survey needs.
struct FrameHeader {
    size_t length = 0;                      // magic to the first block header
    std::uint64_t block_max = 0;            // the most one compressed block yields
    std::optional<std::uint64_t> declared;  // the frame content size, if given
    bool checksum = false;
};

// The header of the zstd frame at p, whose magic has been checked and which
// has at least 8 of the left bytes; nothing when it does not parse.
std::optional<FrameHeader> read_frame_header(const u8* p, size_t left) {
    constexpr unsigned kDictIdBytes[4] = {0, 1, 2, 4};
    constexpr unsigned kSizeBytes[4] = {0, 2, 4, 8};
    const u8 descriptor = p[4];
    if (descriptor & 0x08) return std::nullopt;  // reserved bit
    const bool single_segment = descriptor & 0x20;
    const unsigned size_bytes =
        (descriptor >> 6) == 0 ? (single_segment ? 1 : 0) : kSizeBytes[descriptor >> 6];
    FrameHeader h;
    h.checksum = descriptor & 0x04;
    size_t length = 5;
    std::uint64_t window = 0;
    if (!single_segment) {
        const u8 wd = p[length++];
        const std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
        window = base + base / 8 * (wd & 7);
    }
    length += kDictIdBytes[descriptor & 3];
    if (left < length + size_bytes) return std::nullopt;
    if (size_bytes != 0) {
        h.declared = read_le(p + length, size_bytes) + (size_bytes == 2 ? 256 : 0);
        if (single_segment) window = *h.declared;
    }
    h.length = length + size_bytes;
    h.block_max = std::min<std::uint64_t>(window, ZSTD_BLOCKSIZE_MAX);
    return h;
}

// Walks a frame's blocks, and its checksum when it has one, moving p and
// left past them; the most they can produce, or nothing when a block header
// does not parse or the payload ends first. empty_compressed is set at a
// compressed block of no bytes: the streaming decoder skips one as empty,
// the one-shot decoder refuses it as corrupt, so the survey dooms it.
std::optional<std::uint64_t> walk_blocks(const u8*& p, size_t& left, std::uint64_t block_max,
                                         bool checksum, bool& empty_compressed) {
    std::uint64_t most = 0;
    for (bool last = false; !last;) {
        if (left < 3) return std::nullopt;
        const std::uint32_t bh = static_cast<std::uint32_t>(read_le(p, 3));
        p += 3;
        left -= 3;
        last = bh & 1;
        const std::uint32_t size = bh >> 3;
        std::uint64_t body;
        switch ((bh >> 1) & 3) {
            case 0:  // raw: the bytes themselves
                most += size;
                body = size;
                break;
            case 1:  // run of one byte
                most += size;
                body = 1;
                break;
            case 2:  // compressed: at most one block's worth
                if (size == 0) {
                    empty_compressed = true;
                    return std::nullopt;
                }
                most += block_max;
                body = size;
                break;
            default:
                return std::nullopt;
        }
        if (left < body) return std::nullopt;
        p += body;
        left -= body;
    }
    if (checksum) {
        if (left < 4) return std::nullopt;
        p += 4;
        left -= 4;
    }
    return most;
}

FrameSurvey survey_frames(ByteSpan in, std::uint64_t capacity) {
    FrameSurvey s;
    const u8* p = in.data();
    size_t left = in.size();
    std::uint64_t least = 0;  // the declared sizes: any success produces them all
    while (left != 0) {
        if (left < 8) return s;
        const std::uint32_t magic = static_cast<std::uint32_t>(read_le(p, 4));
        if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
            const std::uint64_t skip = read_le(p + 4, 4);
            if (left - 8 < skip) return s;
            p += 8 + skip;
            left -= 8 + skip;
            continue;
        }
        if (magic != kFrameMagic) {
            s.foreign = true;
            return s;
        }
        const std::optional<FrameHeader> header = read_frame_header(p, left);
        if (!header) return s;
        if (header->declared) {
            least = saturating_add(least, *header->declared);
            if (least > capacity) {
                s.doomed = ZSTD_error_dstSize_tooSmall;
                return s;
            }
        }
        p += header->length;
        left -= header->length;
        bool empty_compressed = false;
        std::optional<std::uint64_t> frame_most = walk_blocks(p, left, header->block_max,
                                                              header->checksum, empty_compressed);
        if (empty_compressed) s.doomed = ZSTD_error_corruption_detected;
        if (!frame_most) return s;
        if (header->declared) {
            if (*frame_most < *header->declared) {
                s.doomed = ZSTD_error_corruption_detected;
                return s;
            }
            frame_most = header->declared;
        }
        s.most = saturating_add(s.most, *frame_most);
    }
    s.complete = true;
    return s;
}

// The first output buffer never exceeds this, whatever a frame declares: a
// larger output is reached by growing, each step paid for by real output.
constexpr size_t kFirstBufferLimit = size_t{64} << 20;
// The first buffer when the headers say nothing useful.
constexpr size_t kUnknownFirstBuffer = size_t{128} << 10;

// The next size of a growing output buffer: doubled (from 128 KiB at least),
// but not past the surveyed bound, which real output cannot exceed, nor past
// capacity.
size_t grown_buffer_size(size_t size, size_t capacity, const FrameSurvey& survey) {
    size_t next = size < kUnknownFirstBuffer ? kUnknownFirstBuffer
                  : size > capacity / 2      ? capacity
                                             : size * 2;
    if (survey.complete && survey.most > size && survey.most < next)
        next = static_cast<size_t>(survey.most);
    return std::min(next, capacity);
}

// Payloads the streaming decoder refuses or does not know (a frame whose
// window is above 2^ZSTD_WINDOWLOG_LIMIT_DEFAULT bytes, which streaming
// would buffer whole however little it produces; an over-size raw block; an
// older format) are decoded one-shot, which keeps no window but the output
// itself, into a buffer of the given first size that doubles, within the
// same bounds as the streaming one, whenever a try runs out of room. Each
// try starts over, which costs at most about as much again as the last one;
// only the last try's buffer is held, and the outcome is that of the
// one-shot call into capacity bytes.
Result<Bytes> zstd_decompress_one_shot(ZSTD_DCtx* dctx, ByteSpan payload, size_t capacity,
                                       const FrameSurvey& survey, size_t size) {
    for (;;) {
        Bytes out;
        if (!out.try_resize(size)) return fail(zstd_error(ZSTD_error_memory_allocation));
        const size_t rc =
            ZSTD_decompressDCtx(dctx, out.data(), size, payload.data(), payload.size());
        if (!ZSTD_isError(rc)) {
            out.try_resize(rc);
            out.shrink_to_fit();
            return out;
        }
        if (ZSTD_getErrorCode(rc) != ZSTD_error_dstSize_tooSmall || size == capacity)
            return fail(zstd_error(rc));
        size = grown_buffer_size(size, capacity, survey);
    }
}

// The element count of two float tensors of equal length, or nothing when
// the dtype is not F32 or F64 or the lengths are unequal or not whole
// elements: the checks every residual codec makes.
std::optional<size_t> residual_elements(ByteSpan a, ByteSpan b, TensorDtype dtype) {
    if (!is_float_dtype(dtype)) return std::nullopt;
    const size_t es = dtype_size(dtype);
    if (a.size() != b.size() || a.size() % es != 0) return std::nullopt;
    return a.size() / es;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<Bytes> encode_residual(ByteSpan origin, ByteSpan dest, TensorDtype dtype) {
    const IeeeFloatMode ieee;
    const auto n = residual_elements(origin, dest, dtype);
    if (!n) return std::nullopt;
    auto out = Bytes::try_allocate(origin.size());
    if (!out) return std::nullopt;
    if (dtype == TensorDtype::F32)
        residual_f32(origin.data(), dest.data(), out->data(), *n);
    else
        residual_f64(origin.data(), dest.data(), out->data(), *n);
    return out;
}

// Makes and reads an OriginMagnitude, which only the codecs may.
struct OriginMagnitudeAccess {
    static OriginMagnitude make(const u8* data, size_t size, std::uint32_t bits) noexcept {
        return OriginMagnitude(data, size, bits);
    }
    // The magnitude's bits when it was taken of this origin; nothing else.
    static std::optional<std::uint32_t> bits_for(const std::optional<OriginMagnitude>& m,
                                                 ByteSpan origin) noexcept {
        if (!m || m->data_ != origin.data() || m->size_ != origin.size()) return std::nullopt;
        return m->bits_;
    }
};

std::optional<CheckedResidual> encode_residual_checked(ByteSpan origin, ByteSpan dest,
                                                       TensorDtype dtype,
                                                       EncodingWorkspace* kept) {
    const IeeeFloatMode ieee;
    const auto n = residual_elements(origin, dest, dtype);
    if (!n) return std::nullopt;
    auto out = output_buffer(origin.size(), kept);
    if (!out) return std::nullopt;
    ResidualVerdict v =
        dtype == TensorDtype::F32 ? residual_checked_f32(origin.data(), dest.data(), out->data(), *n)
                                  : residual_checked_f64(origin.data(), dest.data(), out->data(), *n);
    // With every residual finite, so is every origin value, and each sum is
    // the one IEEE 754 rounding of it, whatever instructions compute it: the
    // verdict above is the rebuild's. Otherwise the rebuild itself is asked.
    if (!v.finite) {
        alignas(64) u8 scratch[kRebuildBlockBytes];
        v.exact = dtype == TensorDtype::F32
                      ? sums_are_order_free<float>(origin.data(), out->data(), *n)
                      : sums_are_order_free<double>(origin.data(), out->data(), *n);
        for (size_t off = 0; off < origin.size() && v.exact; off += kRebuildBlockBytes) {
            const size_t len = std::min(kRebuildBlockBytes, origin.size() - off);
            rebuild_block(dtype, origin.data() + off, out->data() + off, scratch, len);
            v.exact = std::memcmp(scratch, dest.data() + off, len) == 0;
        }
    }
    CheckedResidual checked{std::move(*out), v.exact, v.finite, std::nullopt};
    if (dtype == TensorDtype::F32)
        checked.origin_max = OriginMagnitudeAccess::make(origin.data(), origin.size(), v.origin_max);
    return checked;
}

namespace {

// The scale of a residual of n values: its largest magnitude over 127, or
// 1.0 when that is zero.
float quantization_scale(ByteSpan residual, size_t n) {
    const float m = std::bit_cast<float>(max_magnitude_bits(residual.data(), n));
    return m != 0.0f ? m / 127.0f : 1.0f;
}

}  // namespace

std::optional<Bytes> encode_quantized(ByteSpan residual, EncodingWorkspace* kept) {
    const IeeeFloatMode ieee;
    if (residual.size() % 4 != 0) return std::nullopt;
    const size_t n = residual.size() / 4;
    auto out = output_buffer(n + 4, kept);
    if (!out) return std::nullopt;
    const float scale = quantization_scale(residual, n);
    store<float>(out->data(), scale);
    quantize_f32(residual.data(), out->data() + 4, n, scale);
    return out;
}

namespace {

// The quantised residual (scale, then bytes) over origin, or nothing when
// the memory cannot be had or some rebuilt value is not finite. When the
// largest |origin| is known, as bits, the quantising pass reads the
// residual alone; otherwise it finds that maximum too. Called inside the
// float-mode guard.
std::optional<Bytes> quantized_rebuilding_finite(ByteSpan origin, ByteSpan residual,
                                                 std::optional<std::uint32_t> known_origin_max,
                                                 EncodingWorkspace* kept) {
    if (residual.size() % 4 != 0 || origin.size() != residual.size()) return std::nullopt;
    const size_t n = residual.size() / 4;
    auto out = output_buffer(n + 4, kept);
    if (!out) return std::nullopt;
    const float scale = quantization_scale(residual, n);
    store<float>(out->data(), scale);
    std::uint32_t origin_max;
    if (known_origin_max) {
        quantize_f32(residual.data(), out->data() + 4, n, scale);
        origin_max = *known_origin_max;
    } else {
        origin_max = quantize_f32_origin_max(residual.data(), origin.data(), out->data() + 4, n,
                                             scale);
    }
    // Every rebuilt value is one rounding of q x scale + origin with
    // |q x scale| <= 128 x scale (exact, a power of two) and |origin| <=
    // origin_max; a sum bounded by the largest float cannot round to
    // infinity. (The bound in double is exact to far below the half unit
    // at the top of the float range; a NaN origin or an infinite 128 x
    // scale fails it.)
    const double bound = 128.0 * static_cast<double>(scale) +
                         static_cast<double>(std::bit_cast<float>(origin_max));
    if (!(bound <= static_cast<double>(std::numeric_limits<float>::max())) &&
        !dequantized_all_finite(origin.data(), out->data() + 4, n, scale)) {
        if (kept != nullptr) kept->give(std::move(*out));
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<Bytes> encode_quantized_rebuilding_finite(ByteSpan origin, ByteSpan residual,
                                                        EncodingWorkspace* kept) {
    const IeeeFloatMode ieee;
    return quantized_rebuilding_finite(origin, residual, std::nullopt, kept);
}

std::optional<Bytes> encode_quantized_rebuilding_finite(ByteSpan origin,
                                                        const CheckedResidual& checked,
                                                        EncodingWorkspace* kept) {
    const IeeeFloatMode ieee;
    return quantized_rebuilding_finite(origin, checked.residual.span(),
                                       OriginMagnitudeAccess::bits_for(checked.origin_max, origin),
                                       kept);
}

std::optional<Bytes> encode_sparse(ByteSpan origin, ByteSpan dest, TensorDtype dtype,
                                   EncodingWorkspace* kept) {
    if (dtype == TensorDtype::BOOL || dtype == TensorDtype::BF16) return std::nullopt;
    if (origin.size() != dest.size()) return std::nullopt;
    switch (dtype_size(dtype)) {
        case 1: return encode_sparse_typed<std::uint8_t>(origin, dest, kept);
        case 2: return encode_sparse_typed<std::uint16_t>(origin, dest, kept);
        case 4: return encode_sparse_typed<std::uint32_t>(origin, dest, kept);
        default: return encode_sparse_typed<std::uint64_t>(origin, dest, kept);
    }
}

std::optional<Bytes> apply_residual(ByteSpan origin, ByteSpan payload, TensorDtype dtype) {
    const IeeeFloatMode ieee;
    if (!residual_elements(origin, payload, dtype)) return std::nullopt;
    auto out = Bytes::try_allocate(origin.size());
    if (!out) return std::nullopt;
    for (size_t off = 0; off < origin.size(); off += kRebuildBlockBytes) {
        const size_t len = std::min(kRebuildBlockBytes, origin.size() - off);
        rebuild_block(dtype, origin.data() + off, payload.data() + off, out->data() + off, len);
    }
    return out;
}

bool apply_residual_in_place(ByteSpan origin, std::span<std::uint8_t> payload, TensorDtype dtype) {
    const IeeeFloatMode ieee;
    if (!residual_elements(origin, payload, dtype)) return false;
    for (size_t off = 0; off < origin.size(); off += kRebuildBlockBytes) {
        const size_t len = std::min(kRebuildBlockBytes, origin.size() - off);
        rebuild_block(dtype, origin.data() + off, payload.data() + off, payload.data() + off, len);
    }
    return true;
}

namespace {

// The values of a quantised payload over origin, when the two fit.
std::optional<size_t> quantized_elements(ByteSpan origin, ByteSpan payload, TensorDtype dtype) {
    if (payload.size() < 4) return std::nullopt;
    if (dtype != TensorDtype::F32) return std::nullopt;
    const size_t n = payload.size() - 4;
    if (origin.size() % 4 != 0 || origin.size() / 4 != n) return std::nullopt;
    return n;
}

// A sparse payload's element size and entry count, when its head is sound
// for origin; the indices are not looked at.
struct SparseHead {
    std::uint64_t element_size;
    std::uint64_t count;
};
std::optional<SparseHead> sparse_head(ByteSpan origin, ByteSpan payload) {
    if (payload.size() <= 4) return std::nullopt;
    const std::uint64_t es = payload[0];
    const std::uint64_t k = load<std::uint32_t>(payload.data() + 1);
    // At most 5 + (2^32 - 1) * 259: no overflow in 64 bits.
    if (payload.size() < 5 + k * (4 + es)) return std::nullopt;
    if (es == 0) return std::nullopt;
    if (origin.size() % es != 0) return std::nullopt;
    return SparseHead{es, k};
}

}  // namespace

std::optional<Bytes> apply_quantized(ByteSpan origin, ByteSpan payload, TensorDtype dtype) {
    if (!quantized_elements(origin, payload, dtype)) return std::nullopt;
    auto out = Bytes::try_allocate(origin.size());
    if (!out || !apply_quantized_into(origin, payload, dtype, out->mutable_span())) return std::nullopt;
    return out;
}

std::optional<Bytes> apply_sparse(ByteSpan origin, ByteSpan payload) {
    if (!sparse_head(origin, payload)) return std::nullopt;
    auto out = Bytes::try_allocate(origin.size());
    if (!out) return std::nullopt;
    if (!origin.empty()) std::memcpy(out->data(), origin.data(), origin.size());
    if (!apply_sparse_in_place(out->mutable_span(), payload)) return std::nullopt;
    return out;
}

bool apply_residual_over_origin(std::span<std::uint8_t> origin, ByteSpan payload, TensorDtype dtype) {
    const IeeeFloatMode ieee;
    if (!residual_elements(origin, payload, dtype)) return false;
    // The kernel's origin operand may not be its output, so each block of
    // the origin is first copied aside; the kernel then sees the same
    // operands, in the same roles and blocks, as in apply_residual.
    alignas(64) u8 block[kRebuildBlockBytes];
    for (size_t off = 0; off < origin.size(); off += kRebuildBlockBytes) {
        const size_t len = std::min(kRebuildBlockBytes, origin.size() - off);
        std::memcpy(block, origin.data() + off, len);
        rebuild_block(dtype, block, payload.data() + off, origin.data() + off, len);
    }
    return true;
}

bool apply_quantized_into(ByteSpan origin, ByteSpan payload, TensorDtype dtype,
                          std::span<std::uint8_t> out) {
    const IeeeFloatMode ieee;
    const auto n = quantized_elements(origin, payload, dtype);
    if (!n || out.size() != origin.size()) return false;
    dequantize_f32(origin.data(), payload.data() + 4, out.data(), *n, load<float>(payload.data()));
    return true;
}

bool apply_sparse_in_place(std::span<std::uint8_t> origin, ByteSpan payload) {
    const auto head = sparse_head(origin, payload);
    if (!head) return false;
    const std::uint64_t es = head->element_size, k = head->count;
    const u8* first = payload.data() + 5;
    const u8* entry = first;
    for (std::uint64_t e = 0; e < k; ++e, entry += 4 + es)
        if ((load<std::uint32_t>(entry) + std::uint64_t{1}) * es > origin.size()) return false;
    entry = first;
    for (std::uint64_t e = 0; e < k; ++e, entry += 4 + es)
        std::memcpy(origin.data() + load<std::uint32_t>(entry) * es, entry + 4, es);
    return true;
}

namespace {
// Spares kept at most: enough for one tensor's candidates and frames.
constexpr std::size_t kMaxSpares = 4;

// Whether a buffer of that capacity suits a winner of n bytes that waits to
// be written: not far larger, so it does not pin a large buffer.
bool fits_closely(std::size_t capacity, std::size_t n) {
    return capacity >= n && capacity / 2 <= n + (std::size_t{1} << 20);
}
}  // namespace

EncodingWorkspace::EncodingWorkspace() { spares_.reserve(kMaxSpares); }
EncodingWorkspace::~EncodingWorkspace() { ZSTD_freeCCtx(cctx_); }

std::optional<Bytes> EncodingWorkspace::take(std::size_t n) {
    // Any spare that holds n serves: its pages are already in memory, and
    // a small winner moves out of a large buffer before it waits.
    std::size_t pick = spares_.size();
    for (std::size_t i = 0; i < spares_.size(); ++i) {
        const std::size_t cap = spares_[i].capacity();
        if (cap >= n && (pick == spares_.size() || cap < spares_[pick].capacity()))
            pick = i;
    }
    if (pick == spares_.size()) return Bytes::try_allocate(n);
    Bytes out = std::move(spares_[pick]);
    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(pick));
    out.try_resize(n);
    return out;
}

void EncodingWorkspace::give(Bytes buffer) noexcept {
    if (buffer.capacity() == 0) return;
    if (spares_.size() == kMaxSpares) {
        auto smallest = std::min_element(spares_.begin(), spares_.end(), [](const Bytes& a, const Bytes& b) {
            return a.capacity() < b.capacity();
        });
        if (smallest->capacity() >= buffer.capacity()) return;
        *smallest = std::move(buffer);
        return;
    }
    // Room for kMaxSpares was reserved at construction: no allocation here.
    spares_.push_back(std::move(buffer));
}

ZSTD_CCtx* EncodingWorkspace::cctx() noexcept {
    if (cctx_ == nullptr) cctx_ = ZSTD_createCCtx();
    return cctx_;
}

std::size_t zstd_frame_capacity(std::size_t payload_len, std::size_t must_beat) {
    // Far more than the few bytes zstd's block coders need beyond what they
    // write.
    constexpr std::size_t kSpare = std::size_t{64} << 10;
    const std::size_t bound = ZSTD_compressBound(payload_len);
    if (ZSTD_isError(bound)) return 0;
    return bound > kSpare && must_beat < bound - kSpare ? must_beat + kSpare : bound;
}

int compression_level(std::size_t payload_len, bool is_f16) {
    if (payload_len < (std::size_t{1} << 20)) return 1;
    return is_f16 ? 3 : 5;
}

std::uint64_t zstd_readback_limit(std::uint64_t stored_len) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t first = stored_len > kMax / 4 ? kMax : std::max<std::uint64_t>(4 * stored_len, 1024);
    return first > kMax / 128 ? kMax : first * 128;
}

ChosenEncoding choose_encoding(std::vector<EncodingCandidate> candidates, bool is_f16,
                               bool allow_lossy, EncodingWorkspace* kept) {
    EncodingWorkspace own;
    EncodingWorkspace& ws = kept != nullptr ? *kept : own;
    // Payloads that lose go back to the workspace (a no-op for empty ones).
    auto drop = [&ws](Bytes& b) { ws.give(std::move(b)); };
    ChosenEncoding best;
    std::size_t best_size = std::numeric_limits<std::size_t>::max();
    for (EncodingCandidate& c : candidates) {
        if (!allow_lossy && c.method == PayloadBase::QuantRes8) continue;
        const ByteSpan plain = c.bytes();
        const std::size_t plain_size = plain.size();
        // The frame is made before the plain form may take the payload over,
        // and only kept when it beats both that and the best so far.
        const int level = compression_level(plain_size, is_f16);
        const std::size_t must_beat = std::min(best_size, plain_size);
        std::optional<Bytes> frame = zstd_frame(plain, level, ws, must_beat);
        // A frame that expands beyond what readers restore from its length
        // (a large run of zeros, say) would make an unreadable patch.
        if (frame && plain_size > zstd_readback_limit(frame->size())) {
            drop(*frame);
            frame.reset();
        }
        if (plain_size < best_size) {
            best_size = plain_size;
            best.method = c.method == PayloadBase::Raw
                              ? std::nullopt
                              : std::optional<PayloadMethod>(PayloadMethod{c.method, false, {}});
            best.borrowed = c.borrowed;
            drop(best.payload);
            best.payload = c.borrowed ? Bytes() : std::move(c.payload);
        }
        // A frame that came back is shorter than must_beat, which is now
        // best_size: it wins.
        if (frame) {
            best_size = frame->size();
            best.method = PayloadMethod{c.method, true, {}};
            best.borrowed.reset();
            drop(best.payload);
            best.payload = std::move(*frame);
        }
    }
    for (EncodingCandidate& c : candidates) drop(c.payload);
    // A winner far smaller than its buffer (a small frame of a large
    // tensor) moves to one of its own size, so the large buffer serves the
    // next tensor instead of waiting with the winner to be written.
    if (!fits_closely(best.payload.capacity(), best.payload.size()))
        if (std::optional<Bytes> sized = Bytes::try_allocate(best.payload.size())) {
            std::memcpy(sized->data(), best.payload.data(), best.payload.size());
            ws.give(std::exchange(best.payload, std::move(*sized)));
        }
    return best;
}

// Streams the payload into a buffer that grows as output appears, capped at
// capacity, so memory follows the real output; a frame whose whole declared
// size fits the buffer is decoded by zstd in one pass straight into it, and
// a payload the streaming decoder refuses or does not know is decoded
// one-shot instead. Outcomes are those of one ZSTD_decompressDCtx call into
// capacity bytes: every frame of the payload is decoded, and trailing bytes
// are an error.
Result<Bytes> zstd_decompress(ByteSpan payload, std::size_t capacity) {
    ZstdDecoder decoder;
    return zstd_decompress(decoder, payload, capacity);
}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(ctx_); }

ZSTD_DCtx* ZstdDecoder::context() noexcept {
    if (ctx_ == nullptr) ctx_ = ZSTD_createDCtx();
    return ctx_;
}

std::optional<std::uint64_t> zstd_declared_size(ByteSpan payload) {
    const unsigned long long size = ZSTD_getFrameContentSize(payload.data(), payload.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    return size;
}

bool zstd_decompress_exact(ZstdDecoder& decoder, ByteSpan payload, std::span<std::uint8_t> out) {
    ZSTD_DCtx* dctx = decoder.context();
    if (dctx == nullptr) return false;
    if (ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only))) return false;
    u8 none;
    const size_t rc = ZSTD_decompressDCtx(dctx, out.empty() ? &none : out.data(), out.size(),
                                          payload.data(), payload.size());
    return !ZSTD_isError(rc) && rc == out.size();
}

Result<Bytes> zstd_decompress(ZstdDecoder& decoder, ByteSpan payload, std::size_t capacity) {
    ZSTD_DCtx* const dctx = decoder.context();
    if (dctx == nullptr) return fail(zstd_error(ZSTD_error_memory_allocation));
    // A context used before starts afresh, as a new one would.
    if (size_t rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only); ZSTD_isError(rc))
        return fail(zstd_error(rc));
    if (size_t rc = ZSTD_DCtx_loadDictionary(dctx, nullptr, 0); ZSTD_isError(rc))
        return fail(zstd_error(rc));
    // No frame at all decodes to nothing; fewer bytes than a frame's magic
    // and descriptor are refused before they are looked at.
    if (payload.empty()) return Bytes();
    if (payload.size() < 5) return fail(zstd_error(ZSTD_error_srcSize_wrong));

    const FrameSurvey survey = survey_frames(payload, capacity);
    if (survey.doomed) return fail(zstd_error(*survey.doomed));

    size_t size = std::min(capacity, kUnknownFirstBuffer);
    if (survey.complete)
        size = static_cast<size_t>(
            std::min<std::uint64_t>({capacity, survey.most, kFirstBufferLimit}));
    const size_t first_size = size;
    if (survey.foreign)
        return zstd_decompress_one_shot(dctx, payload, capacity, survey, first_size);
    Bytes out;
    if (!out.try_resize(size)) return fail(zstd_error(ZSTD_error_memory_allocation));

    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    size_t produced = 0;
    bool need_room = false;  // the last call filled the buffer inside a frame
    u8 probe;
    for (;;) {
        // With the buffer full at capacity the decoder gets one scratch byte:
        // anything written there is output beyond capacity.
        const bool probing = need_room && size == capacity;
        if (need_room && !probing) {
            const size_t next = grown_buffer_size(size, capacity, survey);
            if (!out.try_resize(next)) return fail(zstd_error(ZSTD_error_memory_allocation));
            size = next;
        }
        ZSTD_outBuffer o = probing ? ZSTD_outBuffer{&probe, 1, 0}
                                   : ZSTD_outBuffer{out.data(), size, produced};
        const size_t rc = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(rc)) {
            // The streaming decoder refuses some payloads that one-shot
            // decoding reads (a window above its limit, a raw or RLE block
            // above the block size) and words some failures otherwise, so
            // the one-shot decoder has the last word.
            out = Bytes();
            if (size_t r = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only); ZSTD_isError(r))
                return fail(zstd_error(r));
            return zstd_decompress_one_shot(dctx, payload, capacity, survey, first_size);
        }
        if (probing) {
            if (o.pos != 0) return fail(zstd_error(ZSTD_error_dstSize_tooSmall));
        } else {
            produced = o.pos;
        }
        if (rc == 0) {
            if (in.pos == in.size) break;
            need_room = false;
            continue;
        }
        need_room = o.pos == o.size;
        // A frame still open with room left: the input ran out inside it.
        if (!need_room && in.pos == in.size)
            return fail(zstd_error(ZSTD_error_srcSize_wrong));
    }
    out.try_resize(produced);
    out.shrink_to_fit();
    return out;
}

}  // namespace quorvane
