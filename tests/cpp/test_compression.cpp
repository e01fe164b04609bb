// Payload codecs: the delta encodings against straightforward scalar
// references, every refusal, the choice among candidates and their zstd
// frames, and zstd decompression against one-shot decompression, including
// frames built to make a decoder allocate far more than they produce.
#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <zstd.h>
#include <zstd_errors.h>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

#include <array>
#include <bit>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compression.hpp"

namespace quorvane {
namespace {

using Vec = std::vector<std::uint8_t>;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

template <class T>
Vec le_bytes(std::initializer_list<T> values) {
    Vec out(values.size() * sizeof(T));
    std::size_t i = 0;
    for (T v : values) std::memcpy(out.data() + sizeof(T) * i++, &v, sizeof(T));
    return out;
}
Vec f32(std::initializer_list<float> v) { return le_bytes<float>(v); }
Vec f32(const std::vector<float>& v) {
    Vec out(4 * v.size());
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}
Vec f64(std::initializer_list<double> v) { return le_bytes<double>(v); }

template <class T>
T value_at(ByteSpan b, std::size_t i) {
    T v;
    std::memcpy(&v, b.data() + i * sizeof(T), sizeof(T));
    return v;
}

Vec vec(const Bytes& b) { return Vec(b.begin(), b.end()); }
Vec vec(ByteSpan b) { return Vec(b.begin(), b.end()); }

// Bytes that end right where an inaccessible page begins, so a decoder that
// reads one byte too far faults even without a sanitizer.
class Guarded {
public:
    explicit Guarded(const Vec& bytes) {
        const std::size_t page = page_size();
        pages_ = (bytes.size() + page - 1) / page + 1;
#ifdef _WIN32
        map_ = static_cast<std::uint8_t*>(
            ::VirtualAlloc(nullptr, pages_ * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (map_ == nullptr) throw std::bad_alloc();
        std::uint8_t* guard = map_ + (pages_ - 1) * page;
        DWORD old = 0;
        ::VirtualProtect(guard, page, PAGE_NOACCESS, &old);
#else
        map_ = static_cast<std::uint8_t*>(::mmap(nullptr, pages_ * page, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (map_ == MAP_FAILED) throw std::bad_alloc();
        std::uint8_t* guard = map_ + (pages_ - 1) * page;
        ::mprotect(guard, page, PROT_NONE);
#endif
        data_ = guard - bytes.size();
        if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    ~Guarded() {
#ifdef _WIN32
        ::VirtualFree(map_, 0, MEM_RELEASE);
#else
        ::munmap(map_, pages_ * page_size());
#endif
    }
    operator ByteSpan() const { return {data_, size_}; }

private:
    static std::size_t page_size() {
#ifdef _WIN32
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return info.dwPageSize;
#else
        return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
    }

    std::uint8_t* map_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pages_ = 0;
};
Vec vec(const std::optional<Bytes>& b) { return vec(b.value()); }

Vec random_bytes(std::mt19937_64& rng, std::size_t n) {
    Vec v(n);
    for (auto& c : v) c = static_cast<std::uint8_t>(rng());
    return v;
}

const std::vector<TensorDtype> kAllDtypes = {
    TensorDtype::BOOL, TensorDtype::U8,  TensorDtype::I8,  TensorDtype::I16, TensorDtype::U16,
    TensorDtype::F16,  TensorDtype::BF16, TensorDtype::I32, TensorDtype::U32, TensorDtype::F32,
    TensorDtype::F64,  TensorDtype::I64, TensorDtype::U64};

bool is_float(TensorDtype d) { return d == TensorDtype::F32 || d == TensorDtype::F64; }
bool sparse_accepts(TensorDtype d) { return d != TensorDtype::BOOL && d != TensorDtype::BF16; }

// ---------------------------------------------------------------------------
// Scalar references, written the plain way from the definitions.

template <class T>
Vec reference_residual(const Vec& o, const Vec& d) {
    Vec out(o.size());
    for (std::size_t i = 0; i < o.size() / sizeof(T); ++i) {
        T r = value_at<T>(d, i) - value_at<T>(o, i);
        std::memcpy(out.data() + i * sizeof(T), &r, sizeof(T));
    }
    return out;
}

Vec reference_quantized(const Vec& residual) {
    const std::size_t n = residual.size() / 4;
    float m = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float a = std::fabs(value_at<float>(residual, i));
        if (a > m) m = a;
    }
    const float scale = m != 0.0f ? m / 127.0f : 1.0f;
    Vec out(4 + n);
    std::memcpy(out.data(), &scale, 4);
    for (std::size_t i = 0; i < n; ++i) {
        float t = value_at<float>(residual, i) / scale;
        float r = std::isnan(t) ? 0.0f : std::roundf(t);
        r = r < -128.0f ? -128.0f : (r > 127.0f ? 127.0f : r);
        out[4 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(r));
    }
    return out;
}

Vec reference_sparse(const Vec& o, const Vec& d, std::size_t es) {
    Vec out = {static_cast<std::uint8_t>(es), 0, 0, 0, 0};
    std::uint32_t k = 0;
    for (std::size_t i = 0; i < o.size() / es; ++i) {
        if (std::memcmp(o.data() + i * es, d.data() + i * es, es) == 0) continue;
        std::uint32_t idx = static_cast<std::uint32_t>(i);
        out.insert(out.end(), reinterpret_cast<std::uint8_t*>(&idx),
                   reinterpret_cast<std::uint8_t*>(&idx) + 4);
        out.insert(out.end(), d.begin() + i * es, d.begin() + (i + 1) * es);
        ++k;
    }
    std::memcpy(out.data() + 1, &k, 4);
    return out;
}

// Values that stress the float paths: signed zeros, subnormals, extremes,
// infinities and NaNs with payloads, quiet and signalling.
template <class T>
std::vector<T> special_values() {
    using L = std::numeric_limits<T>;
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    const Bits quiet_payload = static_cast<Bits>(sizeof(T) == 4 ? 0x7fc12345u : 0x7ff8000000012345u);
    const Bits signalling = static_cast<Bits>(sizeof(T) == 4 ? 0x7f800001u : 0x7ff0000000000001u);
    return {T(0),          -T(0),       T(1),           T(-1),         T(1e-8),
            L::denorm_min(), -L::denorm_min(), L::min(),  L::max(),      -L::max(),
            L::infinity(), -L::infinity(), L::quiet_NaN(), std::bit_cast<T>(quiet_payload),
            std::bit_cast<T>(signalling), T(0.1), T(3.5), T(-1e30)};
}

// Origin and destination of n elements drawn from ordinary and special values.
template <class T>
std::pair<Vec, Vec> mixed_pair(std::mt19937_64& rng, std::size_t n, double special_share) {
    const std::vector<T> specials = special_values<T>();
    std::uniform_real_distribution<T> ordinary(T(-4), T(4));
    std::bernoulli_distribution pick_special(special_share);
    auto draw = [&] {
        return pick_special(rng) ? specials[rng() % specials.size()] : ordinary(rng);
    };
    Vec o(n * sizeof(T)), d(n * sizeof(T));
    for (std::size_t i = 0; i < n; ++i) {
        T a = draw(), b = draw();
        std::memcpy(o.data() + i * sizeof(T), &a, sizeof(T));
        std::memcpy(d.data() + i * sizeof(T), &b, sizeof(T));
    }
    return {o, d};
}

// ---------------------------------------------------------------------------
// Residual

TEST(Residual, ElementWiseDifferenceInOwnPrecision) {
    EXPECT_EQ(vec(encode_residual(f32({1.0f, 2.0f, -3.0f}), f32({1.5f, -1.0f, -3.0f}),
                                  TensorDtype::F32)),
              f32({0.5f, -3.0f, 0.0f}));
    EXPECT_EQ(vec(encode_residual(f64({1.0, 0.1}), f64({1.25, 0.3}), TensorDtype::F64)),
              f64({0.25, 0.3 - 0.1}));
    // F32 arithmetic, not F64 rounded afterwards: 1 + 2^-24 is not an F32.
    EXPECT_EQ(vec(encode_residual(f32({1.0f}), f32({1.0f + FLT_EPSILON}), TensorDtype::F32)),
              f32({FLT_EPSILON}));
    EXPECT_EQ(vec(apply_residual(f32({1.0f, 2.0f}), f32({0.5f, -3.0f}), TensorDtype::F32)),
              f32({1.5f, -1.0f}));
    EXPECT_EQ(vec(encode_residual(Vec{}, Vec{}, TensorDtype::F64)), Vec{});
    EXPECT_EQ(vec(apply_residual(Vec{}, Vec{}, TensorDtype::F32)), Vec{});
}

TEST(Residual, RefusesOtherDtypesLengthsAndPartialElements) {
    const Vec four(4), eight(8), sixteen(16);
    for (TensorDtype d : kAllDtypes) {
        if (is_float(d)) continue;
        SCOPED_TRACE(std::string(dtype_json_name(d)));
        EXPECT_FALSE(encode_residual(eight, eight, d));
        EXPECT_FALSE(encode_residual_checked(eight, eight, d));
        EXPECT_FALSE(apply_residual(eight, eight, d));
    }
    struct Case {
        const char* what;
        TensorDtype dtype;
        Vec origin, other;
    };
    const Case cases[] = {
        {"unequal F32", TensorDtype::F32, four, eight},
        {"unequal F64", TensorDtype::F64, sixteen, eight},
        {"partial F32", TensorDtype::F32, Vec(6), Vec(6)},
        {"partial F64", TensorDtype::F64, Vec(12), Vec(12)},
        {"empty against one", TensorDtype::F32, Vec{}, four},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(encode_residual(c.origin, c.other, c.dtype));
        EXPECT_FALSE(encode_residual_checked(c.origin, c.other, c.dtype));
        EXPECT_FALSE(apply_residual(c.origin, c.other, c.dtype));
    }
}

TEST(Residual, InPlaceApplyGivesTheSameBytes) {
    std::mt19937_64 rng(21);
    for (TensorDtype dt : {TensorDtype::F32, TensorDtype::F64}) {
        const Vec o = random_bytes(rng, 8 * 1031), r = random_bytes(rng, 8 * 1031);
        Vec in_place = r;
        ASSERT_TRUE(apply_residual_in_place(o, in_place, dt));
        EXPECT_EQ(in_place, vec(apply_residual(o, r, dt)));
    }
    // The same refusals, and a refused payload is left as it was.
    const Vec o = random_bytes(rng, 16);
    for (auto [dt, len] : {std::pair{TensorDtype::F16, 16}, std::pair{TensorDtype::F32, 12},
                           std::pair{TensorDtype::I32, 16}}) {
        Vec p = random_bytes(rng, static_cast<std::size_t>(len));
        const Vec before = p;
        EXPECT_FALSE(apply_residual_in_place(o, p, dt));
        EXPECT_EQ(p, before);
    }
}

TEST(Residual, RoundTripIsExactOnlyWhereTheArithmeticIs) {
    // 1e-8 - 1 rounds to -1 in F32, and 1 + -1 is 0, not 1e-8.
    const Vec o = f32({1.0f}), d = f32({1e-8f});
    const Vec r = vec(encode_residual(o, d, TensorDtype::F32));
    EXPECT_EQ(r, f32({-1.0f}));
    EXPECT_EQ(vec(apply_residual(o, r, TensorDtype::F32)), f32({0.0f}));
    auto checked = encode_residual_checked(o, d, TensorDtype::F32);
    ASSERT_TRUE(checked);
    EXPECT_EQ(vec(checked->residual), r);
    EXPECT_FALSE(checked->exact);
    EXPECT_TRUE(checked->finite);

    // Both +inf: the residual is NaN, and so is the rebuilt element.
    const float inf = std::numeric_limits<float>::infinity();
    const Vec oi = f32({inf}), di = f32({inf});
    const Vec ri = vec(encode_residual(oi, di, TensorDtype::F32));
    EXPECT_TRUE(std::isnan(value_at<float>(ri, 0)));
    EXPECT_TRUE(std::isnan(value_at<float>(vec(apply_residual(oi, ri, TensorDtype::F32)), 0)));
    checked = encode_residual_checked(oi, di, TensorDtype::F32);
    EXPECT_FALSE(checked->exact);
    EXPECT_FALSE(checked->finite);
}

TEST(ResidualChecked, VerdictsComparedAsBits) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        Vec origin, dest;
        bool exact, finite;
    };
    const Case cases[] = {
        {"small integers", f32({1, 2, 3}), f32({4, -5, 3}), true, true},
        {"tiny change lost", f32({1.0f}), f32({1e-8f}), false, true},
        // -0 - +0 = -0, but +0 + -0 = +0: the sign of zero is not given back.
        {"negative zero dest", f32({0.0f}), f32({-0.0f}), false, true},
        {"both negative zero", f32({-0.0f}), f32({-0.0f}), false, true},
        {"overflow to infinity", f32({-FLT_MAX}), f32({FLT_MAX}), false, false},
        {"infinite dest", f32({1.0f}), f32({inf}), true, false},
        {"F64 inexact", f64({1.0}), f64({1e-17}), false, true},
        {"F64 exact", f64({0.5, 0.25}), f64({0.75, 1.0}), true, true},
        {"empty", Vec{}, Vec{}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorDtype dt = std::string(c.what).starts_with("F64") ? TensorDtype::F64
                                                                      : TensorDtype::F32;
        auto r = encode_residual_checked(c.origin, c.dest, dt);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exact, c.exact);
        EXPECT_EQ(r->finite, c.finite);
    }
}

// The verdicts against their definitions, with the telling element placed
// anywhere in a buffer long enough for the vector loops and their tails.
template <class T>
void check_checked_residual_properties(TensorDtype dtype) {
    std::mt19937_64 rng(0x5eed + sizeof(T));
    for (int round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 70;
        auto [o, d] = mixed_pair<T>(rng, n, round % 3 == 0 ? 0.0 : 0.05);
        auto checked = encode_residual_checked(o, d, dtype);
        ASSERT_TRUE(checked);
        ASSERT_EQ(vec(checked->residual), reference_residual<T>(o, d));
        ASSERT_EQ(vec(encode_residual(o, d, dtype)), vec(checked->residual));
        const Vec back = vec(apply_residual(o, checked->residual, dtype));
        ASSERT_EQ(checked->exact, back == d) << "round " << round;
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i)
            finite = finite && std::isfinite(value_at<T>(checked->residual, i));
        ASSERT_EQ(checked->finite, finite) << "round " << round;
        if (checked->exact) {
            ASSERT_EQ(back, d);
        }
    }
}

TEST(ResidualChecked, MatchesDefinitionsF32) { check_checked_residual_properties<float>(TensorDtype::F32); }
TEST(ResidualChecked, MatchesDefinitionsF64) { check_checked_residual_properties<double>(TensorDtype::F64); }

TEST(ResidualChecked, OneBadElementAnywhereIsSeen) {
    for (std::size_t n : {1u, 7u, 8u, 9u, 33u, 64u, 100u}) {
        for (std::size_t at = 0; at < n; ++at) {
            std::vector<float> o(n, 1.0f), d(n, 2.0f);
            d[at] = 1e-8f;  // inexact there only
            Vec ob(n * 4), db(n * 4);
            std::memcpy(ob.data(), o.data(), ob.size());
            std::memcpy(db.data(), d.data(), db.size());
            auto r = encode_residual_checked(ob, db, TensorDtype::F32);
            ASSERT_FALSE(r->exact) << n << " " << at;
            ASSERT_TRUE(r->finite);
            d[at] = std::numeric_limits<float>::infinity();  // exact, not finite
            std::memcpy(db.data(), d.data(), db.size());
            r = encode_residual_checked(ob, db, TensorDtype::F32);
            ASSERT_TRUE(r->exact) << n << " " << at;
            ASSERT_FALSE(r->finite) << n << " " << at;
        }
    }
}

// NaN pairs placed in vector bodies, at their tails and at block edges, with
// the buffers at several alignments: the verdict is exact exactly when both
// rebuilds give the destination back bit for bit and no sum depends on the
// order of its operands. Which NaN a sum of two
// carries is up to the instruction that computes it, so only agreement with
// the rebuild is asked, never a particular NaN.
template <class T>
void check_nan_pairs_agree_with_rebuild(TensorDtype dtype) {
    using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
    // Each pair as F32 bits; F64 keeps sign, quiet bit and payload in place.
    auto value = [](std::uint32_t f32_bits) -> T {
        const float f = std::bit_cast<float>(f32_bits);
        if constexpr (sizeof(T) == 4) {
            return f;
        } else {
            if (!std::isnan(f)) return f;
            const std::uint64_t sign = std::uint64_t{f32_bits >> 31} << 63;
            const std::uint64_t quiet = std::uint64_t{(f32_bits >> 22) & 1} << 51;
            const std::uint64_t payload = std::uint64_t{f32_bits & 0x3fffffu} | 1;
            return std::bit_cast<T>(sign | 0x7ff0000000000000u | quiet | payload);
        }
    };
    const std::pair<std::uint32_t, std::uint32_t> pairs[] = {
        {0x7fc00000u, 0xffc00000u},  // what 0 * inf gives on x86, against the usual NaN
        {0xffc00000u, 0x7fc00000u},
        {0x7fc12345u, 0x7fc54321u},  // payloads differ
        {0x7fc12345u, 0x7fc12345u},  // the same NaN
        {0x3f800000u, 0xffc00000u},  // 1 against a NaN
        {0x7fc00000u, 0x3f800000u},  // a NaN against 1
        {0x7f800001u, 0x7fc00000u},  // signalling origin
        {0x3f800000u, 0x7f800001u},  // signalling destination
    };
    const std::size_t block = 16384 / sizeof(T);
    int exact_nan_cases = 0;
    for (std::size_t n : {std::size_t{1}, std::size_t{9}, std::size_t{64}, std::size_t{1003},
                          block - 1, block + 3, 2 * block + 11}) {
        std::vector<std::size_t> places;
        for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{7},
                               std::size_t{8}, std::size_t{63}, n / 2, block - 1, block,
                               block + 1, 2 * block, n - 3, n - 2, n - 1})
            if (at < n) places.push_back(at);
        if (n <= 64)
            for (std::size_t at = 0; at < n; ++at) places.push_back(at);
        for (auto [ob, db] : pairs) {
            for (std::size_t at : places) {
                std::vector<T> o(n), d(n);
                for (std::size_t i = 0; i < n; ++i) {
                    o[i] = T(1.5) + T(i % 97);
                    d[i] = o[i] + T(0.25);
                }
                o[at] = value(ob);
                d[at] = value(db);
                Vec ov(n * sizeof(T)), dv(n * sizeof(T));
                std::memcpy(ov.data(), o.data(), ov.size());
                std::memcpy(dv.data(), d.data(), dv.size());
                auto checked = encode_residual_checked(ov, dv, dtype);
                ASSERT_TRUE(checked);
                const Vec r = vec(checked->residual);
                const Vec back = vec(apply_residual(ov, r, dtype));
                // Two NaNs of different bits rebuild to whichever the add's
                // operand order picks, which another machine may pick
                // otherwise: never exact, even where this one gets it right.
                const T ra = value_at<T>(r, at);
                const bool order_dependent =
                    std::isnan(o[at]) && std::isnan(ra) &&
                    std::bit_cast<Bits>(o[at]) != std::bit_cast<Bits>(ra);
                ASSERT_EQ(checked->exact, back == dv && !order_dependent)
                    << std::hex << ob << " " << db << std::dec << " n " << n << " at " << at;
                if (checked->exact && std::isnan(value_at<T>(dv, at)) &&
                    std::bit_cast<Bits>(value_at<T>(dv, at)) != std::bit_cast<Bits>(value_at<T>(ov, at)))
                    ++exact_nan_cases;
                // The in-place rebuild, with origin and payload anywhere.
                for (std::size_t shift_o : {0u, 1u, 4u, 36u}) {
                    for (std::size_t shift_p : {0u, 3u, 8u, 44u}) {
                        Vec ob_buf(shift_o + ov.size()), pb_buf(shift_p + r.size());
                        std::memcpy(ob_buf.data() + shift_o, ov.data(), ov.size());
                        std::memcpy(pb_buf.data() + shift_p, r.data(), r.size());
                        std::span<std::uint8_t> payload(pb_buf.data() + shift_p, r.size());
                        ASSERT_TRUE(apply_residual_in_place(
                            ByteSpan(ob_buf.data() + shift_o, ov.size()), payload, dtype));
                        ASSERT_EQ(vec(ByteSpan(payload)), back)
                            << "n " << n << " at " << at << " shifts " << shift_o << " " << shift_p;
                    }
                }
                // And over the origin, wherever it lies.
                for (std::size_t shift_o : {0u, 1u, 4u, 36u}) {
                    Vec ob_buf(shift_o + ov.size());
                    std::memcpy(ob_buf.data() + shift_o, ov.data(), ov.size());
                    std::span<std::uint8_t> over(ob_buf.data() + shift_o, ov.size());
                    ASSERT_TRUE(apply_residual_over_origin(over, r, dtype));
                    ASSERT_EQ(vec(ByteSpan(over)), back) << "n " << n << " at " << at << " shift " << shift_o;
                }
            }
        }
    }
    // A NaN that differs from the origin's is exact somewhere (at least where
    // the origin is not a NaN at all).
    EXPECT_GT(exact_nan_cases, 0);
}

TEST(ResidualChecked, NanPairsAgreeWithTheRebuildF32) {
    check_nan_pairs_agree_with_rebuild<float>(TensorDtype::F32);
}
TEST(ResidualChecked, NanPairsAgreeWithTheRebuildF64) {
    check_nan_pairs_agree_with_rebuild<double>(TensorDtype::F64);
}

// ---------------------------------------------------------------------------
// Quantised residual

TEST(Quantized, WorkedExamples) {
    EXPECT_EQ(vec(encode_quantized(f32({0.5f, -1.0f, 0.25f}))),
              (Vec{0x04, 0x02, 0x01, 0x3C, 0x40, 0x81, 0x20}));
    EXPECT_EQ(vec(encode_quantized(Vec{})), (Vec{0x00, 0x00, 0x80, 0x3F}));
}

TEST(Quantized, RefusesPartialValues) {
    for (std::size_t n : {1u, 2u, 3u, 5u, 7u, 10u}) EXPECT_FALSE(encode_quantized(Vec(n))) << n;
}

TEST(Quantized, RoundsHalvesAwayFromZero) {
    // m = 127 gives scale 1, so each quotient is the value itself.
    const Vec payload =
        vec(encode_quantized(f32({127.0f, 0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 0.49999997f,
                                  -0.49999997f, 126.5f, -127.0f, 3.4999998f, -0.0f})));
    Vec expected = f32({1.0f});
    for (int q : {127, 1, -1, 2, 3, -3, 0, 0, 127, -127, 3, 0})
        expected.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(q)));
    EXPECT_EQ(payload, expected);
}

TEST(Quantized, NonFiniteValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // An infinity makes the scale infinite and every byte 0 (inf / inf is NaN).
    const Vec with_inf = vec(encode_quantized(f32({1.0f, inf, -3.0f, nan})));
    EXPECT_EQ(with_inf, (Vec{0x00, 0x00, 0x80, 0x7F, 0, 0, 0, 0}));
    const Vec rebuilt = vec(apply_quantized(f32({1, 2, 3, 4}), with_inf, TensorDtype::F32));
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(std::isnan(value_at<float>(rebuilt, i)));

    // A NaN is never the maximum and is stored as 0: it decodes to its origin.
    const Vec with_nan = vec(encode_quantized(f32({nan, 2.0f, -nan})));
    EXPECT_EQ(value_at<float>(with_nan, 0), 2.0f / 127.0f);
    EXPECT_EQ(with_nan[4], 0);
    EXPECT_EQ(with_nan[6], 0);
    EXPECT_EQ(vec(apply_quantized(f32({7.0f, 1.0f, -1.0f}), with_nan, TensorDtype::F32))[0],
              f32({7.0f})[0]);

    // All-zero residuals, of either sign, give scale 1 and decode to the origin.
    const Vec zeros = vec(encode_quantized(f32({0.0f, -0.0f, 0.0f})));
    EXPECT_EQ(zeros, (Vec{0x00, 0x00, 0x80, 0x3F, 0, 0, 0}));
    const Vec o = f32({1.5f, -2.0f, 1e30f});
    EXPECT_EQ(vec(apply_quantized(o, zeros, TensorDtype::F32)), o);
}

// Whether every value apply_quantized rebuilds from payload over origin is
// finite.
bool rebuilds_finite(const Vec& origin, const Vec& payload) {
    const Vec rebuilt = vec(apply_quantized(origin, payload, TensorDtype::F32));
    for (std::size_t i = 0; i < rebuilt.size() / 4; ++i)
        if (!std::isfinite(value_at<float>(rebuilt, i))) return false;
    return true;
}

TEST(Quantized, MatchesScalarReference) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200; ++round) {
        const std::size_t n = rng() % 300;
        auto [residual, origin] = mixed_pair<float>(rng, n, round % 4 == 0 ? 0.0 : 0.02);
        // Scale the ordinary values over many magnitudes.
        const float gain = std::ldexp(1.0f, static_cast<int>(rng() % 60) - 30);
        for (std::size_t i = 0; i < n; ++i) {
            float v = value_at<float>(residual, i) * gain;
            std::memcpy(residual.data() + 4 * i, &v, 4);
        }
        const Vec payload = vec(encode_quantized(residual));
        ASSERT_EQ(payload, reference_quantized(residual)) << "round " << round;

        // Decoding: (q as F32) * scale, then + origin, each rounded to F32.
        const Vec rebuilt = vec(apply_quantized(origin, payload, TensorDtype::F32));
        const float scale = value_at<float>(payload, 0);
        bool finite = true;
        for (std::size_t i = 0; i < n; ++i) {
            float v = static_cast<float>(static_cast<std::int8_t>(payload[4 + i])) * scale;
            float want = v + value_at<float>(origin, i);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(value_at<float>(rebuilt, i)),
                      std::bit_cast<std::uint32_t>(want))
                << "round " << round << " element " << i;
            finite = finite && std::isfinite(want);
        }
        // The writer's form: the same bytes, refused exactly when a rebuilt
        // value is not finite.
        auto checked = encode_quantized_rebuilding_finite(origin, residual);
        ASSERT_EQ(checked.has_value(), finite) << "round " << round;
        if (checked) {
            ASSERT_EQ(vec(*checked), payload) << "round " << round;
        }
        // And from the checked residual of a destination, with the origin's
        // magnitude taken by the residual check.
        Vec dest(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const float v = value_at<float>(origin, i) + value_at<float>(residual, i);
            std::memcpy(dest.data() + 4 * i, &v, 4);
        }
        const CheckedResidual cr = *encode_residual_checked(origin, dest, TensorDtype::F32);
        const Vec plain = vec(encode_quantized(cr.residual));
        auto from_checked = encode_quantized_rebuilding_finite(origin, cr);
        ASSERT_EQ(from_checked.has_value(), rebuilds_finite(origin, plain)) << "round " << round;
        if (from_checked) {
            ASSERT_EQ(vec(*from_checked), plain) << "round " << round;
        }
    }
}

TEST(Quantized, ApplyChecksInOrder) {
    struct Case {
        const char* what;
        std::size_t origin_len, payload_len;
        TensorDtype dtype;
        bool accepted;
    };
    const Case cases[] = {
        {"no payload", 0, 0, TensorDtype::F32, false},
        {"payload of 3", 0, 3, TensorDtype::F32, false},
        {"payload of 3, F64", 0, 3, TensorDtype::F64, false},
        {"scale only", 0, 4, TensorDtype::F32, true},
        {"F64 although lengths fit", 8, 6, TensorDtype::F64, false},
        {"F16", 8, 6, TensorDtype::F16, false},
        {"I32", 8, 6, TensorDtype::I32, false},
        {"two values", 8, 6, TensorDtype::F32, true},
        {"origin one value short", 4, 6, TensorDtype::F32, false},
        {"origin one value long", 12, 6, TensorDtype::F32, false},
        {"origin partial value", 9, 6, TensorDtype::F32, false},
        {"origin without payload values", 4, 4, TensorDtype::F32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vec payload(c.payload_len, 0);
        if (c.payload_len >= 4) {
            const float one = 1.0f;
            std::memcpy(payload.data(), &one, 4);
        }
        auto r = apply_quantized(Vec(c.origin_len, 0), payload, c.dtype);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (r) {
            EXPECT_EQ(r->size(), c.origin_len);
        }
    }
}

// The quantised candidate is offered only when every value a reader
// rebuilds from it is finite: 127 x (m / 127) may round past the largest
// float, and so may a dequantised value rounded away from its residual
// when added to an origin near the limit.
TEST(Quantized, OfferedOnlyWhenEveryRebuiltValueIsFinite) {
    const float big = FLT_MAX;
    const float r1 = 0.905e38f;  // quantises to 115 of 127 steps of 1e38 / 127, above r1
    struct Case {
        const char* what;
        Vec origin, residual;
        bool offered;
    };
    const Case cases[] = {
        {"ordinary values", f32({1.0f, -2.0f, 0.5f}), f32({0.5f, -1.0f, 0.25f}), true},
        {"zero origin, largest float", f32({0.0f, 0.0f}), f32({big, 1.0f}), false},
        {"zero origin, lowest float", f32({0.0f, 0.0f}), f32({1.0f, -big}), false},
        {"largest float over its negation", f32({-big}), f32({big}), false},
        {"rounding away past the limit", f32({0.0f, big - r1}), f32({1e38f, r1}), false},
        {"the same below the limit", f32({0.0f, 1e38f}), f32({1e38f, r1}), true},
        {"near the limit, every value finite", f32({0.0f, 2.45e38f}), f32({1e38f, 0.5e38f}),
         true},
        {"NaN origin", f32({0.0f, std::numeric_limits<float>::quiet_NaN()}),
         f32({1.0f, 1.0f}), false},
        {"no values", Vec{}, Vec{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Vec plain = vec(encode_quantized(c.residual));
        // The verdict is the rebuild's own.
        ASSERT_EQ(rebuilds_finite(c.origin, plain), c.offered);
        auto checked = encode_quantized_rebuilding_finite(c.origin, c.residual);
        ASSERT_EQ(checked.has_value(), c.offered);
        if (checked) {
            EXPECT_EQ(vec(*checked), plain);
        }
    }
    // One value anywhere is seen, in the vector body and the tail alike:
    // a residual whose own rebuild overflows, or an origin that does.
    for (std::size_t n : {1u, 7u, 64u, 1000u}) {
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::vector<float> r(n, 1.0f);
            r[at] = big;
            EXPECT_FALSE(encode_quantized_rebuilding_finite(Vec(4 * n, 0), f32(r)))
                << n << " " << at;
            std::vector<float> o(n, 0.0f);
            o[at] = big;
            EXPECT_FALSE(encode_quantized_rebuilding_finite(f32(o),
                                                            f32(std::vector<float>(n, 1e38f))))
                << n << " " << at;
        }
    }
    EXPECT_FALSE(encode_quantized_rebuilding_finite(f32({1.0f}), f32({1.0f, 2.0f})));
    EXPECT_FALSE(encode_quantized_rebuilding_finite(Vec(3), Vec(3)));
}

// The writer's form, from the checked residual: the origin's magnitude
// comes from the residual check, and the verdict is still the rebuild's,
// for signed zeros, subnormals, NaN and infinite origins and values near
// the limit alike.
TEST(Quantized, FromTheCheckedResidualOfferedOnlyWhenEveryRebuiltValueIsFinite) {
    const float big = FLT_MAX;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float r1 = 0.905e38f;  // quantises to 115 of 127 steps of 1e38 / 127, above r1
    struct Case {
        const char* what;
        Vec origin, dest;
        bool offered;
    };
    const Case cases[] = {
        {"ordinary values", f32({1.0f, -2.0f, 0.5f}), f32({1.5f, -3.0f, 0.75f}), true},
        {"negative zero origins", f32({-0.0f, -0.0f}), f32({1.0f, -0.5f}), true},
        {"negative zero origin, largest float", f32({-0.0f, 0.0f}), f32({big, 1.0f}), false},
        {"subnormal origins", f32({1e-45f, -1e-40f}), f32({1.0f, 2.0f}), true},
        {"largest float origin, unchanged", f32({big, 0.0f}), f32({big, 1.0f}), true},
        {"rounding away past the lowest float", f32({-(big - r1), 0.0f}),
         f32({-big, -1e38f}), false},
        {"rounding away past the limit", f32({0.0f, big - r1}), f32({1e38f, big}), false},
        {"the same below the limit", f32({0.0f, 1e38f}), f32({1e38f, 1e38f + r1}), true},
        {"near the limit, every value finite", f32({0.0f, 2.45e38f}),
         f32({1e38f, 2.95e38f}), true},
        {"NaN origin", f32({0.0f, nan}), f32({1.0f, nan}), false},
        {"infinite origin", f32({inf, 1.0f}), f32({inf, 2.0f}), false},
        {"negative infinite origin", f32({1.0f, -inf}), f32({2.0f, -inf}), false},
        {"no values", Vec{}, Vec{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CheckedResidual cr = *encode_residual_checked(c.origin, c.dest, TensorDtype::F32);
        const Vec plain = vec(encode_quantized(cr.residual));
        ASSERT_EQ(rebuilds_finite(c.origin, plain), c.offered);
        auto checked = encode_quantized_rebuilding_finite(c.origin, cr);
        ASSERT_EQ(checked.has_value(), c.offered);
        if (checked) {
            EXPECT_EQ(vec(*checked), plain);
        }
    }
    // The residual check sees the origin's largest value anywhere, in the
    // vector body and the tail alike. (Another value sets the scale, so the
    // one near the limit rounds away from its residual.)
    for (std::size_t n : {2u, 9u, 64u, 1000u}) {
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            std::vector<float> o(n, 0.0f), d(n, 1e38f);
            o[at] = big - r1;
            d[at] = big;
            const Vec ob = f32(o), db = f32(d);
            const CheckedResidual cr = *encode_residual_checked(ob, db, TensorDtype::F32);
            ASSERT_TRUE(cr.finite);
            EXPECT_FALSE(encode_quantized_rebuilding_finite(ob, cr)) << n << " " << at;
        }
    }
}

// A magnitude taken of one origin says nothing of another: given another
// origin, or the same bytes elsewhere, the quantiser reads the origin it is
// given.
TEST(Quantized, FromTheCheckedResidualOfAnotherOrigin) {
    const float r1 = 0.905e38f;
    const Vec small_origin(4 * 64, 0);
    const Vec dest = f32(std::vector<float>(64, 1e38f));
    const CheckedResidual cr = *encode_residual_checked(small_origin, dest, TensorDtype::F32);
    const Vec plain = vec(encode_quantized(cr.residual));
    ASSERT_TRUE(encode_quantized_rebuilding_finite(small_origin, cr));

    std::vector<float> near_limit(64, 0.0f);
    near_limit[40] = FLT_MAX - r1;
    const Vec other = f32(near_limit);
    ASSERT_FALSE(rebuilds_finite(other, plain));
    EXPECT_FALSE(encode_quantized_rebuilding_finite(other, cr));

    const Vec copy = small_origin;
    const CheckedResidual moved = cr;
    auto again = encode_quantized_rebuilding_finite(copy, moved);
    ASSERT_TRUE(again);
    EXPECT_EQ(vec(*again), plain);
}

// ---------------------------------------------------------------------------
// The caller's float mode

// What a float mode set on the thread holds that the codecs must neither
// compute under nor disturb.
unsigned thread_float_control() {
#if defined(__x86_64__) || defined(_M_X64)
    return _mm_getcsr() & ~0x3Fu;  // without the sticky exception flags
#else
    return static_cast<unsigned>(std::fegetround());
#endif
}

// A float mode other than the default, set on this thread for the scope.
class ThreadFloatMode {
public:
    enum Mode { FlushSubnormals, RoundUpward, RoundTowardZero };
    explicit ThreadFloatMode(Mode mode) : saved_env_() {
        std::fegetenv(&saved_env_);
#if defined(__x86_64__) || defined(_M_X64)
        saved_mxcsr_ = _mm_getcsr();  // mingw's fesetenv keeps FTZ and DAZ as they are
#endif
        switch (mode) {
            case FlushSubnormals:
#if defined(__x86_64__) || defined(_M_X64)
                _mm_setcsr(_mm_getcsr() | 0x8040u);  // FTZ and DAZ, as fast-math sets them
#endif
                break;
            case RoundUpward: std::fesetround(FE_UPWARD); break;
            case RoundTowardZero: std::fesetround(FE_TOWARDZERO); break;
        }
    }
    ~ThreadFloatMode() {
        std::fesetenv(&saved_env_);
#if defined(__x86_64__) || defined(_M_X64)
        _mm_setcsr(saved_mxcsr_);
#endif
    }
    ThreadFloatMode(const ThreadFloatMode&) = delete;
    ThreadFloatMode& operator=(const ThreadFloatMode&) = delete;

private:
    std::fenv_t saved_env_;
    unsigned saved_mxcsr_ = 0;
};

// Every float codec gives the same bytes under any mode the calling thread
// holds as under the default, and leaves that mode as it found it, on
// refusals too. Subnormals (flushed by FTZ and DAZ) and sums that round
// (moved by another rounding direction) are in every fixture.
TEST(FloatMode, CodecsComputeInTheDefaultModeAndRestoreTheCallers) {
    const float sub = 1e-40f;
    const Vec o32 = f32({sub, 0.0f, 3e-39f, -2e-40f, 1.0f, -1e-8f, 1e-45f, 1e-8f, 0.1f});
    const Vec d32 = f32({0.0f, sub, -3e-39f, 1e-38f, 1e-8f, 1.0f, 0.0f, 1.0f, 0.7f});
    const Vec o64 = f64({1e-310, 0.0, 1.0, -1e-17, 0.1});
    const Vec d64 = f64({0.0, 2e-310, 1e-17, 1.0, 0.3});
    const Vec r32 = reference_residual<float>(o32, d32);
    const Vec r64 = reference_residual<double>(o64, d64);
    Vec q32 = f32({1e-41f});  // a subnormal scale
    q32.insert(q32.end(), {1, 0x80, 127, 5, 0xF0, 64, 3, 2, 1});
    // A residual of subnormals only is exact, and flushing them must not
    // make a residual of zeros look exact in its place.
    const Vec sub_o = f32({sub, 0.0f, 3e-39f, -2e-40f});
    const Vec sub_d = f32({0.0f, sub, 1e-38f, 0.0f});
    ASSERT_TRUE(encode_residual_checked(sub_o, sub_d, TensorDtype::F32)->exact);
    auto flags = [](const CheckedResidual& c) {
        Vec v = vec(c.residual);
        v.push_back(c.exact);
        v.push_back(c.finite);
        return v;
    };
    auto or_refused = [](const std::optional<Bytes>& b) { return b ? vec(*b) : Vec{0xEE}; };
    const CheckedResidual checked32 = *encode_residual_checked(o32, d32, TensorDtype::F32);
    struct Op {
        const char* what;
        std::function<Vec()> run;
    };
    const Op ops[] = {
        {"encode_residual F32", [&] { return vec(encode_residual(o32, d32, TensorDtype::F32)); }},
        {"encode_residual F64", [&] { return vec(encode_residual(o64, d64, TensorDtype::F64)); }},
        {"encode_residual_checked F32",
         [&] { return flags(*encode_residual_checked(o32, d32, TensorDtype::F32)); }},
        {"encode_residual_checked F32, subnormals only",
         [&] { return flags(*encode_residual_checked(sub_o, sub_d, TensorDtype::F32)); }},
        {"encode_residual_checked F64",
         [&] { return flags(*encode_residual_checked(o64, d64, TensorDtype::F64)); }},
        {"apply_residual F32", [&] { return vec(apply_residual(o32, r32, TensorDtype::F32)); }},
        {"apply_residual F64", [&] { return vec(apply_residual(o64, r64, TensorDtype::F64)); }},
        {"apply_residual_in_place F32",
         [&] {
             Vec r = r32;
             EXPECT_TRUE(apply_residual_in_place(o32, r, TensorDtype::F32));
             return r;
         }},
        {"apply_residual_over_origin F32",
         [&] {
             Vec o = o32;
             EXPECT_TRUE(apply_residual_over_origin(o, r32, TensorDtype::F32));
             return o;
         }},
        {"apply_residual_over_origin F64",
         [&] {
             Vec o = o64;
             EXPECT_TRUE(apply_residual_over_origin(o, r64, TensorDtype::F64));
             return o;
         }},
        {"encode_quantized", [&] { return vec(encode_quantized(r32)); }},
        {"encode_quantized_rebuilding_finite",
         [&] { return or_refused(encode_quantized_rebuilding_finite(o32, r32)); }},
        {"encode_quantized_rebuilding_finite, checked residual",
         [&] { return or_refused(encode_quantized_rebuilding_finite(o32, checked32)); }},
        {"apply_quantized", [&] { return vec(apply_quantized(o32, q32, TensorDtype::F32)); }},
        {"apply_quantized_into",
         [&] {
             Vec out(o32.size());
             EXPECT_TRUE(apply_quantized_into(o32, q32, TensorDtype::F32, out));
             return out;
         }},
        // Refusals leave the mode as they found it too.
        {"encode_residual_checked, unequal lengths",
         [&] { return Vec{encode_residual_checked(o32, d64, TensorDtype::F32).has_value()}; }},
        {"encode_quantized, partial value",
         [&] { return or_refused(encode_quantized(Vec(5))); }},
        {"apply_quantized, F64", [&] { return or_refused(apply_quantized(o64, q32, TensorDtype::F64)); }},
        {"apply_residual_in_place, unequal lengths",
         [&] {
             Vec r = r64;
             return Vec{apply_residual_in_place(o32, r, TensorDtype::F32)};
         }},
    };

    struct ModeCase {
        const char* what;
        ThreadFloatMode::Mode mode;
        bool x86_64_only;
    };
    const ModeCase modes[] = {
        {"flush-to-zero and denormals-are-zero", ThreadFloatMode::FlushSubnormals, true},
        {"rounding upward", ThreadFloatMode::RoundUpward, false},
        {"rounding toward zero", ThreadFloatMode::RoundTowardZero, false},
    };
    for (const ModeCase& m : modes) {
        SCOPED_TRACE(m.what);
#if !defined(__x86_64__) && !defined(_M_X64)
        // Flush-to-zero has no portable control; only x86-64 clears it.
        if (m.x86_64_only) continue;
#endif
        const unsigned default_control = thread_float_control();
        for (const Op& op : ops) {
            SCOPED_TRACE(op.what);
            const Vec want = op.run();
            Vec got;
            unsigned before = 0, after = 0;
            {
                const ThreadFloatMode mode(m.mode);
                before = thread_float_control();
                got = op.run();
                after = thread_float_control();
            }
            ASSERT_NE(before, default_control);
            EXPECT_EQ(after, before);
            EXPECT_EQ(got, want);
            EXPECT_EQ(thread_float_control(), default_control);
        }
    }
}

// ---------------------------------------------------------------------------
// Sparse

TEST(Sparse, WorkedExamples) {
    EXPECT_EQ(vec(encode_sparse(f32({1, 2, 3}), f32({1, 5, 3}), TensorDtype::F32)),
              (Vec{0x04, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA0,
                   0x40}));
    const struct {
        TensorDtype dtype;
        std::uint8_t es;
    } sizes[] = {{TensorDtype::U8, 1},  {TensorDtype::I8, 1},  {TensorDtype::I16, 2},
                 {TensorDtype::U16, 2}, {TensorDtype::F16, 2}, {TensorDtype::I32, 4},
                 {TensorDtype::U32, 4}, {TensorDtype::F32, 4}, {TensorDtype::F64, 8},
                 {TensorDtype::I64, 8}, {TensorDtype::U64, 8}};
    for (auto [dtype, es] : sizes) {
        const Vec same(64, 0x5A);
        EXPECT_EQ(vec(encode_sparse(same, same, dtype)), (Vec{es, 0, 0, 0, 0}))
            << dtype_json_name(dtype);
        EXPECT_EQ(vec(encode_sparse(Vec{}, Vec{}, dtype)), (Vec{es, 0, 0, 0, 0}));
    }
}

TEST(Sparse, EncodeRefusals) {
    const Vec eight(8);
    EXPECT_FALSE(encode_sparse(eight, eight, TensorDtype::BOOL));
    EXPECT_FALSE(encode_sparse(eight, eight, TensorDtype::BF16));
    EXPECT_FALSE(encode_sparse(Vec(8), Vec(12), TensorDtype::F32));
    EXPECT_FALSE(encode_sparse(Vec(3), Vec(2), TensorDtype::U8));
}

TEST(Sparse, ComparesBytesNotValues) {
    const float nan = std::bit_cast<float>(0x7fc00001u);
    // +0 and -0 differ; a NaN with the same bits does not.
    EXPECT_EQ(vec(encode_sparse(f32({0.0f, nan}), f32({-0.0f, nan}), TensorDtype::F32)),
              (Vec{4, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}));
    // Bytes past the last whole element are not looked at.
    EXPECT_EQ(vec(encode_sparse(Vec{1, 2, 3, 4, 5, 6}, Vec{1, 2, 3, 4, 9, 9}, TensorDtype::F32)),
              (Vec{4, 0, 0, 0, 0}));
}

TEST(Sparse, RefusesMoreElementsThanA32BitIndexCounts) {
    // Read-only zero pages cost no memory; a refusal must come before any
    // byte of them is compared.
    struct Case {
        TensorDtype dtype;
        std::size_t bytes;
    };
    const Case cases[] = {{TensorDtype::U8, std::size_t{1} << 32},
                          {TensorDtype::U64, std::size_t{8} << 32}};
    for (const Case& c : cases) {
#ifdef _WIN32
        // Reserved, never committed: a read of any byte faults.
        void* p = ::VirtualAlloc(nullptr, c.bytes, MEM_RESERVE, PAGE_NOACCESS);
        if (p == nullptr) GTEST_SKIP() << "no address space for the reservation";
#else
        void* p = ::mmap(nullptr, c.bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                         -1, 0);
        if (p == MAP_FAILED) GTEST_SKIP() << "no address space for the mapping";
#endif
        ByteSpan huge(static_cast<const std::uint8_t*>(p), c.bytes);
        EXPECT_FALSE(encode_sparse(huge, huge, c.dtype)) << dtype_json_name(c.dtype);
#ifdef _WIN32
        ::VirtualFree(p, 0, MEM_RELEASE);
#else
        ::munmap(p, c.bytes);
#endif
    }
}

TEST(Sparse, MatchesReferenceAndRoundTrips) {
    std::mt19937_64 rng(11);
    for (TensorDtype dtype : kAllDtypes) {
        if (!sparse_accepts(dtype)) continue;
        const std::size_t es = dtype_size(dtype);
        for (int round = 0; round < 60; ++round) {
            // Lengths around the scan's 256-byte blocks and 64-block words.
            const std::size_t n = round < 20 ? rng() % 80 : rng() % (70 * 256 / es);
            const Vec o = random_bytes(rng, n * es);
            Vec d = o;
            const double share = std::array{0.0, 0.001, 0.05, 0.5, 1.0}[round % 5];
            std::bernoulli_distribution change(share);
            for (std::size_t i = 0; i < n; ++i)
                if (change(rng)) d[i * es + rng() % es] ^= static_cast<std::uint8_t>(1 + rng() % 255);
            const Vec payload = vec(encode_sparse(o, d, dtype));
            ASSERT_EQ(payload, reference_sparse(o, d, es))
                << dtype_json_name(dtype) << " round " << round;
            ASSERT_EQ(vec(apply_sparse(o, payload)), d);
        }
    }
}

TEST(Sparse, ApplyRefusals) {
    auto payload = [](std::uint8_t es, std::uint32_t k, std::initializer_list<std::uint8_t> rest) {
        Vec p = {es};
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(k >> (8 * i)));
        p.insert(p.end(), rest);
        return p;
    };
    const Vec origin = f32({1, 2, 3});
    struct Case {
        const char* what;
        Vec origin, payload;
    };
    const Case cases[] = {
        {"empty payload", origin, {}},
        {"one byte", origin, {4}},
        {"four bytes meaning no entries", origin, {4, 0, 0, 0}},
        {"entry cut short", origin, payload(4, 1, {0, 0, 0, 0, 1, 2, 3})},
        {"count far beyond the bytes", origin, payload(4, 0xFFFFFFFFu, {0, 0, 0, 0, 1, 2, 3, 4})},
        {"count and size beyond the bytes", origin,
         payload(255, 0xFFFFFFFFu, {0, 0, 0, 0, 1, 2, 3, 4})},
        // 2^29 entries of 8 bytes: 5 + 2^32 bytes, which is 5 when cut to 32 bits.
        {"count whose length wraps 32 bits", origin, payload(4, 1u << 29, {0, 0, 0, 0, 1, 2, 3, 4})},
        {"element size 0", origin, payload(0, 0, {})},
        {"element size 0 with entries", origin, payload(0, 1, {0, 0, 0, 0})},
        {"origin not whole elements", Vec(6), payload(4, 0, {})},
        {"index at the end", origin, payload(4, 1, {3, 0, 0, 0, 9, 9, 9, 9})},
        {"largest index", origin, payload(4, 1, {0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9})},
        {"good entry then bad", origin,
         payload(4, 2, {0, 0, 0, 0, 9, 9, 9, 9, 7, 0, 0, 0, 9, 9, 9, 9})},
        {"entry on empty origin", Vec{}, payload(1, 1, {0, 0, 0, 0, 9})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(apply_sparse(Guarded(c.origin), Guarded(c.payload)));
    }
}

TEST(Sparse, ApplyUsesThePayloadsElementSize) {
    auto payload = [](std::uint8_t es, std::uint32_t k, std::initializer_list<std::uint8_t> rest) {
        Vec p = {es};
        for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(k >> (8 * i)));
        p.insert(p.end(), rest);
        return p;
    };
    const Vec origin = f32({1, 2, 3});
    // No entries: a copy of the origin, also with an element size that is not
    // the dtype's, and an empty origin.
    EXPECT_EQ(vec(apply_sparse(origin, payload(4, 0, {}))), origin);
    EXPECT_EQ(vec(apply_sparse(origin, payload(3, 0, {}))), origin);
    EXPECT_EQ(vec(apply_sparse(Vec{}, payload(8, 0, {}))), Vec{});
    EXPECT_FALSE(apply_sparse(origin, payload(5, 0, {})));

    // Element size 1 over F32 data replaces single bytes.
    Vec want = origin;
    want[11] = 0xC0;
    want[0] = 0x07;
    EXPECT_EQ(vec(apply_sparse(origin, payload(1, 2, {11, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0x07}))),
              want);
    // Element size 3, last whole element.
    EXPECT_EQ(vec(apply_sparse(Vec(6, 0), payload(3, 1, {1, 0, 0, 0, 7, 8, 9}))),
              (Vec{0, 0, 0, 7, 8, 9}));
    // A later entry for the same index wins; bytes after the last entry are
    // ignored.
    EXPECT_EQ(vec(apply_sparse(origin, payload(4, 2, {1, 0, 0, 0, 0, 0, 0xA0, 0x40, 1, 0, 0, 0, 0,
                                                      0, 0xC0, 0x40, 0xEE, 0xEE}))),
              f32({1, 6, 3}));
}

// ---------------------------------------------------------------------------
// Malformed payloads for every decoder: no crash, no read past the buffers,
// and a result (when there is one) as long as the origin.

TEST(Decoders, SurviveArbitraryPayloads) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 4000; ++round) {
        const Vec origin = random_bytes(rng, rng() % 48);
        Vec payload = random_bytes(rng, rng() % 48);
        if (!payload.empty() && round % 2 == 0) payload[0] = static_cast<std::uint8_t>(1 << (rng() % 4));
        if (payload.size() >= 5 && round % 3 == 0) {
            payload[1] = static_cast<std::uint8_t>(rng() % 4);
            payload[2] = payload[3] = payload[4] = 0;
        }
        const TensorDtype dtype = kAllDtypes[rng() % kAllDtypes.size()];
        const Guarded o(origin), p(payload);
        for (auto r : {apply_sparse(o, p), apply_residual(o, p, dtype), apply_quantized(o, p, dtype)})
            if (r) {
                ASSERT_EQ(r->size(), origin.size());
            }
    }
}

// The forms that write where the caller keeps the result accept what their
// counterparts accept, give the same bytes, and write nothing when they
// refuse: a sparse list is checked whole before its first element lands.
TEST(Decoders, InPlaceFormsAgreeWithTheirCounterparts) {
    std::mt19937_64 rng(5);
    auto same = [](const std::optional<Bytes>& want, bool accepted, const Vec& got, const Vec& before) {
        ASSERT_EQ(accepted, want.has_value());
        ASSERT_EQ(got, want ? vec(*want) : before);
    };
    for (int round = 0; round < 6000; ++round) {
        // Past one 16 KiB rebuild block now and then.
        const std::size_t len = round % 50 == 0 ? 16384 * 2 + 8 * (rng() % 5) : rng() % 48;
        const Vec origin = random_bytes(rng, len);
        Vec payload = random_bytes(rng, round % 3 == 0 ? len : rng() % 48);
        if (payload.size() >= 5 && round % 2 == 0) {
            payload[0] = static_cast<std::uint8_t>(1 << (rng() % 4));
            payload[1] = static_cast<std::uint8_t>(rng() % 4);
            payload[2] = payload[3] = payload[4] = 0;
            // Indices mostly in range, now and then one past it.
            const std::size_t es = payload[0];
            for (std::size_t at = 5; at + 4 + es <= payload.size(); at += 4 + es) {
                const std::uint32_t index =
                    static_cast<std::uint32_t>(rng() % (origin.size() / es + (rng() % 4 == 0 ? 2 : 1)));
                std::memcpy(payload.data() + at, &index, 4);
            }
        }
        if (round % 5 == 0 && len % 4 == 0) {
            payload = random_bytes(rng, len / 4 + 4);
        }
        const TensorDtype dtype = round % 4 == 0 ? kAllDtypes[rng() % kAllDtypes.size()]
                                  : round % 4 == 1 ? TensorDtype::F64
                                                   : TensorDtype::F32;
        SCOPED_TRACE(round);
        const Guarded p(payload);
        Vec work = origin;
        same(apply_residual(origin, p, dtype), apply_residual_over_origin(work, p, dtype), work, origin);
        work = origin;
        same(apply_sparse(origin, p), apply_sparse_in_place(work, p), work, origin);
        Vec out(origin.size(), 0xEE);
        same(apply_quantized(origin, p, dtype), apply_quantized_into(origin, p, dtype, out), out,
             Vec(origin.size(), 0xEE));
    }
    // The quantised output must be the origin's length.
    const Vec origin = f32({1, 2});
    const Vec q = {0, 0, 0x80, 0x3f, 1, 2};
    Vec shorter(4), longer(12);
    EXPECT_TRUE(apply_quantized(origin, q, TensorDtype::F32));
    EXPECT_FALSE(apply_quantized_into(origin, q, TensorDtype::F32, shorter));
    EXPECT_FALSE(apply_quantized_into(origin, q, TensorDtype::F32, longer));
}

// ---------------------------------------------------------------------------
// Choice of encoding

// One frame exactly as the chooser makes it.
Vec reference_frame(const Vec& payload, int level) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    Vec out(ZSTD_compressBound(payload.size()));
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), payload.data(), payload.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

constexpr PayloadBase kRaw = PayloadBase::Raw, kResidual = PayloadBase::Residual,
                      kQuant = PayloadBase::QuantRes8, kSparse = PayloadBase::Sparse;

EncodingCandidate candidate(PayloadBase method, const Vec& payload) {
    return {method, Bytes(ByteSpan(payload)), std::nullopt};
}

// The stored methods the chooser can give: a base in plain form or framed.
std::optional<PayloadMethod> plain(PayloadBase base) { return PayloadMethod{base, false, {}}; }
std::optional<PayloadMethod> framed(PayloadBase base) { return PayloadMethod{base, true, {}}; }

struct Chosen {
    std::optional<PayloadMethod> method;
    Vec payload;
};
Chosen choose(std::vector<EncodingCandidate> c, bool allow_lossy = true, bool is_f16 = false) {
    ChosenEncoding e = choose_encoding(std::move(c), is_f16, allow_lossy);
    return {e.method, vec(e.payload)};
}

TEST(ChooseEncoding, EmptyInputs) {
    Chosen c = choose({});
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_TRUE(c.payload.empty());
    c = choose({candidate(kRaw, {})});
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_TRUE(c.payload.empty());
}

TEST(ChooseEncoding, PlainOrFrameOfRaw) {
    std::mt19937_64 rng(5);
    const Vec noise = random_bytes(rng, 4096);
    Chosen c = choose({candidate(kRaw, noise)});
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_EQ(c.payload, noise);

    const Vec zeros(4096, 0);
    c = choose({candidate(kRaw, zeros)});
    EXPECT_EQ(c.method, framed(kRaw));
    EXPECT_EQ(c.payload, reference_frame(zeros, 1));
    EXPECT_LT(c.payload.size(), 64u);
}

TEST(ChooseEncoding, StoredNames) {
    std::mt19937_64 rng(6);
    const Vec noise = random_bytes(rng, 512);
    const Vec shorter(noise.begin(), noise.begin() + 300);
    const Vec zeros(4096, 0);
    struct Case {
        const char* what;
        std::vector<std::pair<PayloadBase, Vec>> candidates;
        std::optional<PayloadMethod> method;
        Vec payload;
    };
    const std::vector<Case> cases = {
        {"plain sparse", {{kRaw, noise}, {kSparse, shorter}}, plain(kSparse), shorter},
        {"plain residual", {{kRaw, noise}, {kResidual, shorter}}, plain(kResidual), shorter},
        {"frame of a later candidate", {{kRaw, noise}, {kResidual, zeros}}, framed(kResidual),
         reference_frame(zeros, 1)},
        {"raw named only when compressed", {{kResidual, noise}, {kRaw, zeros}}, framed(kRaw),
         reference_frame(zeros, 1)},
        // A residual as long as raw never wins plain, but its frame can.
        {"equal plain keeps the earlier", {{kRaw, noise}, {kResidual, Vec(512, 0)}},
         framed(kResidual), reference_frame(Vec(512, 0), 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EncodingCandidate> list;
        for (const auto& [name, bytes] : c.candidates) list.push_back(candidate(name, bytes));
        Chosen got = choose(std::move(list));
        EXPECT_EQ(got.method, c.method);
        EXPECT_EQ(got.payload, c.payload);
    }
}

TEST(ChooseEncoding, FramesBeyondTheReadBackLimitAreLeftOut) {
    // Readers restore at most 128 x max(4 x L, 1024) bytes from an L-byte
    // frame; zeros compress far beyond that, so only the plain form stays.
    EXPECT_EQ(zstd_readback_limit(0), 131072u);
    EXPECT_EQ(zstd_readback_limit(256), 131072u);
    EXPECT_EQ(zstd_readback_limit(1000), 512000u);
    EXPECT_EQ(zstd_readback_limit(std::uint64_t{1} << 62), std::numeric_limits<std::uint64_t>::max());
    const Vec fits(131072, 0), beyond(131073, 0);
    EXPECT_EQ(choose({candidate(kRaw, fits)}).method, framed(kRaw));
    Chosen c = choose({candidate(kRaw, beyond)});
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_EQ(c.payload, beyond);
    // Another candidate's frame still competes.
    std::mt19937_64 rng(11);
    Vec residual(4 << 20, 0);
    for (std::size_t i = 0; i < residual.size(); i += 64) residual[i] = static_cast<std::uint8_t>(rng());
    c = choose({candidate(kRaw, Vec(4 << 20, 0)), candidate(kResidual, residual)});
    EXPECT_EQ(c.method, framed(kResidual));
}

TEST(ChooseEncoding, BorrowedCandidatesChooseAsOwnedOnes) {
    std::mt19937_64 rng(12);
    const Vec noise = random_bytes(rng, 3000), zeros(3000, 0), shorter(noise.begin(), noise.begin() + 2000);
    for (const Vec* raw : {&noise, &zeros}) {
        for (bool later_wins : {false, true}) {
            std::vector<EncodingCandidate> owned, lent;
            owned.push_back(candidate(kRaw, *raw));
            lent.push_back({kRaw, Bytes(), ByteSpan(raw->data(), raw->size())});
            if (later_wins) {
                owned.push_back(candidate(kSparse, shorter));
                lent.push_back(candidate(kSparse, shorter));
            }
            ChosenEncoding a = choose_encoding(std::move(owned), false, false);
            ChosenEncoding b = choose_encoding(std::move(lent), false, false);
            EXPECT_EQ(a.method, b.method);
            EXPECT_EQ(vec(a.bytes()), vec(b.bytes()));
            // A plain borrowed winner is handed back as the caller's bytes.
            EXPECT_EQ(b.borrowed.has_value(), raw == &noise && !later_wins);
        }
    }
}

TEST(ChooseEncoding, TiesKeepTheEarlierAndThePlain) {
    std::mt19937_64 rng(8);
    const Vec a = random_bytes(rng, 700), b = random_bytes(rng, 700);
    Chosen c = choose({candidate(kResidual, a), candidate(kSparse, b)});
    EXPECT_EQ(c.method, plain(kResidual));
    EXPECT_EQ(c.payload, a);
    c = choose({candidate(kSparse, b), candidate(kResidual, a)});
    EXPECT_EQ(c.method, plain(kSparse));
    EXPECT_EQ(c.payload, b);

    // A frame of some length F against incompressible bytes of length F: the
    // plain one keeps its place when earlier, and so does the frame.
    const Vec zeros(5000, 0);
    const Vec frame = reference_frame(zeros, 1);
    const Vec same_length = random_bytes(rng, frame.size());
    c = choose({candidate(kRaw, same_length), candidate(kResidual, zeros)});
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_EQ(c.payload, same_length);
    c = choose({candidate(kResidual, zeros), candidate(kSparse, same_length)});
    EXPECT_EQ(c.method, framed(kResidual));
    EXPECT_EQ(c.payload, frame);
}

TEST(ChooseEncoding, LossyCandidatesOnlyWhenAllowed) {
    std::mt19937_64 rng(9);
    const Vec noise = random_bytes(rng, 1000);
    const Vec small = random_bytes(rng, 40);
    Chosen c = choose({candidate(kRaw, noise), candidate(kQuant, small)}, false);
    EXPECT_EQ(c.method, std::nullopt);
    EXPECT_EQ(c.payload, noise);
    c = choose({candidate(kRaw, noise), candidate(kQuant, small)}, true);
    EXPECT_EQ(c.method, plain(kQuant));
    // Dropped without being looked at: not even its frame.
    c = choose({candidate(kRaw, noise), candidate(kQuant, Vec(4096, 0))}, false);
    EXPECT_EQ(c.method, std::nullopt);
    // Only the quantised candidate is lossy.
    for (PayloadBase base : {kResidual, kSparse}) {
        c = choose({candidate(kRaw, noise), candidate(base, small)}, false);
        EXPECT_EQ(c.method, plain(base));
    }
}

TEST(ChooseEncoding, LevelByPayloadLength) {
    EXPECT_EQ(compression_level(0, false), 1);
    EXPECT_EQ(compression_level(1048575, false), 1);
    EXPECT_EQ(compression_level(1048575, true), 1);
    EXPECT_EQ(compression_level(1048576, false), 5);
    EXPECT_EQ(compression_level(1048576, true), 3);
    EXPECT_EQ(compression_level(std::size_t{1} << 40, true), 3);

    // Text-like bytes whose frames differ between levels 1, 3 and 5, so the
    // chosen frame shows the level it was made at.
    std::mt19937_64 rng(10);
    Vec text(1048576);
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = i > 64 && rng() % 4 != 0 ? text[i - 1 - rng() % 64] : 'a' + rng() % 26;
    const Vec shorter(text.begin(), text.end() - 1);
    struct Case {
        const Vec* payload;
        bool is_f16;
        int level;
    };
    for (const Case& c : {Case{&text, false, 5}, Case{&text, true, 3}, Case{&shorter, false, 1},
                          Case{&shorter, true, 1}}) {
        SCOPED_TRACE(testing::Message() << c.payload->size() << " bytes, f16 " << c.is_f16);
        const Vec want = reference_frame(*c.payload, c.level);
        for (int other : {1, 3, 5})
            if (other != c.level) {
                ASSERT_NE(reference_frame(*c.payload, other), want);
            }
        Chosen got = choose({candidate(kRaw, *c.payload)}, true, c.is_f16);
        EXPECT_EQ(got.method, framed(kRaw));
        EXPECT_EQ(got.payload, want);
    }
}

// One workspace through a run of tensors, large ones before small ones so
// that reused buffers and the reused context hold what earlier ones left:
// every encoder output and every choice as without it.
TEST(ChooseEncoding, KeptWorkspaceChangesNoByte) {
    std::mt19937_64 rng(13);
    auto floats = [&](std::size_t n, float spread) {
        Vec out(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const float f = static_cast<float>(rng() % 2001) * spread;
            std::memcpy(out.data() + 4 * i, &f, 4);
        }
        return out;
    };
    struct Case {
        const char* what;
        std::size_t elems;
        float drift;        // how far each changed element moves
        std::size_t every;  // every how many elements one changes
        bool is_f16;
    };
    const Case cases[] = {
        {"large, dense drift (level 5)", (3 << 20) / 4, 1e-3f, 1, false},
        {"large, sparse edits", (2 << 20) / 4, 0.5f, 997, false},
        {"large, level 3", (1 << 20) / 4, 1e-3f, 2, true},
        {"small, dense", 300, 1e-3f, 1, false},
        {"zeros beyond the read-back limit", (1 << 20) / 4, 0.0f, 1, false},
        {"tiny", 3, 0.25f, 1, false},
        {"large again", (3 << 20) / 4, 1e-2f, 3, false},
    };
    EncodingWorkspace kept;
    for (bool lossy : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << ", lossy " << lossy);
            const Vec origin = c.drift == 0.0f ? Vec(4 * c.elems, 0) : floats(c.elems, 1e-3f);
            Vec dest = origin;
            for (std::size_t i = 0; i < c.elems; i += c.every) {
                float f;
                std::memcpy(&f, dest.data() + 4 * i, 4);
                f += c.drift * static_cast<float>(rng() % 7);
                std::memcpy(dest.data() + 4 * i, &f, 4);
            }
            auto list = [&](EncodingWorkspace* ws) {
                std::vector<EncodingCandidate> out;
                out.push_back({kRaw, Bytes(), ByteSpan(dest.data(), dest.size())});
                auto r = encode_residual_checked(origin, dest, TensorDtype::F32, ws);
                auto q = encode_quantized_rebuilding_finite(origin, r->residual, ws);
                auto s = encode_sparse(origin, dest, TensorDtype::F32, ws);
                out.push_back({kResidual, std::move(r->residual), std::nullopt});
                out.push_back({kQuant, std::move(*q), std::nullopt});
                out.push_back({kSparse, std::move(*s), std::nullopt});
                return out;
            };
            std::vector<EncodingCandidate> fresh = list(nullptr), reused = list(&kept);
            ASSERT_EQ(fresh.size(), reused.size());
            for (std::size_t i = 0; i < fresh.size(); ++i)
                EXPECT_EQ(vec(fresh[i].bytes()), vec(reused[i].bytes())) << "candidate " << i;
            ChosenEncoding want = choose_encoding(std::move(fresh), c.is_f16, lossy);
            ChosenEncoding got = choose_encoding(std::move(reused), c.is_f16, lossy, &kept);
            EXPECT_EQ(got.method, want.method);
            EXPECT_EQ(vec(got.bytes()), vec(want.bytes()));
            kept.give(std::move(got.payload));
        }
    }
}

// The choice made the long way: every candidate's whole frame at the full
// bound, the smallest of all plain forms and frames, ties to the earlier and
// to the plain form.
Chosen whole_frames_choice(const std::vector<std::pair<PayloadBase, Vec>>& list, bool is_f16) {
    Chosen best{std::nullopt, {}};
    std::size_t best_size = std::numeric_limits<std::size_t>::max();
    for (const auto& [base, payload] : list) {
        const Vec frame = reference_frame(payload, compression_level(payload.size(), is_f16));
        if (payload.size() < best_size) {
            best_size = payload.size();
            best = {base == kRaw ? std::nullopt : plain(base), payload};
        }
        if (payload.size() <= zstd_readback_limit(frame.size()) && frame.size() < best_size) {
            best_size = frame.size();
            best = {framed(base), frame};
        }
    }
    return best;
}

// A frame that cannot win is given up where it outgrows the best so far:
// the choice and its bytes stay those of whole frames, also where frames
// differ by a few bytes, tie, or win by a few bytes.
TEST(ChooseEncoding, FramesGivenUpEarlyChooseAsWholeOnes) {
    std::mt19937_64 rng(14);
    // Low bytes random, high bytes from a few values: compresses to about
    // half, so a frame stopped early has stopped well before its end.
    Vec floats(512 << 10);
    for (std::size_t i = 0; i < floats.size(); ++i)
        floats[i] = i % 4 < 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(0x3c + rng() % 3);
    auto changed = [&](Vec v, std::size_t from, std::size_t count) {
        for (std::size_t i = from; i < from + count && i < v.size(); ++i) v[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        return v;
    };
    Vec sparse_like(600 << 10, 0);
    for (std::size_t i = 0; i < sparse_like.size(); i += 97) sparse_like[i] = static_cast<std::uint8_t>(rng());
    const std::vector<std::pair<const char*, Vec>> payloads = {
        {"floats", floats},
        {"the same floats", floats},
        {"last byte changed", changed(floats, floats.size() - 1, 1)},
        {"first bytes changed", changed(floats, 0, 64)},
        {"one block changed", changed(floats, 200 << 10, 4 << 10)},
        {"noise", random_bytes(rng, 512 << 10)},
        {"sparse-like", sparse_like},
        {"shorter floats", Vec(floats.begin(), floats.begin() + (300 << 10))},
    };
    for (const auto& [first_name, first] : payloads) {
        for (const auto& [second_name, second] : payloads) {
            SCOPED_TRACE(testing::Message() << first_name << ", then " << second_name);
            const std::vector<std::pair<PayloadBase, Vec>> list = {{kRaw, first}, {kResidual, second}};
            const Chosen want = whole_frames_choice(list, false);
            std::vector<EncodingCandidate> fresh, reused;
            for (const auto& [base, payload] : list) {
                fresh.push_back(candidate(base, payload));
                reused.push_back(candidate(base, payload));
            }
            const Chosen got = choose(std::move(fresh));
            EXPECT_EQ(got.method, want.method);
            EXPECT_EQ(got.payload, want.payload);
            EncodingWorkspace kept;
            ChosenEncoding with_kept = choose_encoding(std::move(reused), false, true, &kept);
            EXPECT_EQ(with_kept.method, want.method);
            EXPECT_EQ(vec(with_kept.bytes()), want.payload);
        }
    }
    // At level 5, behind a best that is already small: the later frames
    // stop after a few blocks.
    Vec level5(floats);
    level5.insert(level5.end(), floats.begin(), floats.end());
    level5.insert(level5.end(), sparse_like.begin(), sparse_like.end());
    Vec small_changes(level5.size(), 0);
    for (std::size_t i = 0; i < small_changes.size(); i += 97) small_changes[i] = static_cast<std::uint8_t>(rng());
    const std::vector<std::pair<PayloadBase, Vec>> list = {
        {kRaw, level5}, {kResidual, small_changes}, {kSparse, changed(level5, 0, level5.size())}};
    for (bool is_f16 : {false, true}) {
        SCOPED_TRACE(testing::Message() << "f16 " << is_f16);
        const Chosen want = whole_frames_choice(list, is_f16);
        std::vector<EncodingCandidate> c;
        for (const auto& [base, payload] : list) c.push_back(candidate(base, payload));
        const Chosen got = choose(std::move(c), true, is_f16);
        EXPECT_EQ(got.method, framed(kResidual));
        EXPECT_EQ(got.method, want.method);
        EXPECT_EQ(got.payload, want.payload);
    }
}

// ---------------------------------------------------------------------------
// zstd decompression

Vec zstd_frame_of(const Vec& content, int level = 1, bool content_size = true,
                  bool checksum = false) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    Vec out(ZSTD_compressBound(content.size()));
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

// A frame built by hand from runs of one byte, 128 KiB per block: `total`
// bytes of output in 4 bytes per block, whatever size the header declares.
Vec run_frame(std::uint64_t total, std::optional<std::uint64_t> declared,
              std::uint8_t window = 0x38 /* 128 KiB */) {
    Vec f = {0x28, 0xB5, 0x2F, 0xFD};
    f.push_back(declared ? 0xC0 : 0x00);  // 8-byte content size, or none
    f.push_back(window);
    if (declared)
        for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(*declared >> (8 * i)));
    if (total == 0) f.insert(f.end(), {0x01, 0x00, 0x00});  // one empty last raw block
    for (std::uint64_t left = total; left != 0;) {
        const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, 1 << 17));
        left -= size;
        const std::uint32_t header = (left == 0 ? 1u : 0u) | (1u << 1) | (size << 3);
        f.insert(f.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                           static_cast<std::uint8_t>(header >> 16), 0x00});
    }
    return f;
}

// A frame of compressed blocks that hold nothing: each may produce up to
// 128 KiB as far as its header tells, and each produces 0 bytes.
Vec empty_block_frame(std::uint32_t blocks, std::uint64_t declared) {
    Vec f = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x38};
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    for (std::uint32_t b = 0; b < blocks; ++b) {
        const std::uint32_t header = (b + 1 == blocks ? 1u : 0u) | (2u << 1) | (2u << 3);
        f.insert(f.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                           static_cast<std::uint8_t>(header >> 16), 0x00, 0x00});
    }
    return f;
}

Vec without_last(Vec v, std::size_t n) {
    v.resize(v.size() - n);
    return v;
}

Vec concat(std::initializer_list<Vec> parts) {
    Vec out;
    for (const Vec& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const char* zstd_text(ZSTD_ErrorCode code) { return ZSTD_getErrorString(code); }

struct OneShot {
    bool ok;
    Vec bytes;
    std::string error;
};
OneShot one_shot(const Vec& payload, std::size_t capacity) {
    Vec out(capacity);
    ZSTD_DCtx* d = ZSTD_createDCtx();
    const std::size_t r = ZSTD_decompressDCtx(d, out.data(), capacity, payload.data(), payload.size());
    ZSTD_freeDCtx(d);
    if (ZSTD_isError(r)) return {false, {}, ZSTD_getErrorName(r)};
    out.resize(r);
    return {true, out, ""};
}

TEST(ZstdDecompress, CapacityAgainstContent) {
    std::mt19937_64 rng(12);
    Vec text(300000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = 'a' + rng() % 8;
    const Vec small(text.begin(), text.begin() + 1000);
    struct Case {
        const char* what;
        Vec content, frame;
    };
    const Case cases[] = {
        {"empty frame", {}, zstd_frame_of({})},
        {"small", small, zstd_frame_of(small)},
        {"small, no declared size, checksum", small, zstd_frame_of(small, 1, false, true)},
        {"many blocks", text, zstd_frame_of(text, 3)},
        {"many blocks, no declared size", text, zstd_frame_of(text, 3, false)},
        {"two frames", concat({small, text}), concat({zstd_frame_of(small), zstd_frame_of(text)})},
        {"runs past the first buffer, no declared size", Vec(1 << 20, 0), run_frame(1 << 20, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.content.size();
        for (std::size_t capacity : {n, n + 1, n + 4096, SIZE_MAX}) {
            auto r = zstd_decompress(c.frame, capacity);
            ASSERT_TRUE(r) << capacity << ": " << r.error().text();
            EXPECT_EQ(vec(*r), c.content);
            EXPECT_EQ(r->capacity(), r->size());
        }
        if (n == 0) continue;
        for (std::size_t capacity : {n - 1, n / 2, std::size_t{0}}) {
            auto r = zstd_decompress(c.frame, capacity);
            ASSERT_FALSE(r) << capacity;
            EXPECT_EQ(r.error().kind(), ErrorKind::Other);
            EXPECT_EQ(r.error().text(), zstd_text(ZSTD_error_dstSize_tooSmall));
        }
    }
}

TEST(ZstdDecompress, WhatIsNotOneWholeFrame) {
    const Vec frame = zstd_frame_of(Vec(100, 'x'));
    const Vec skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 1, 2, 3};
    struct Case {
        const char* what;
        Vec payload;
        std::optional<Vec> content;
        const char* error;
    };
    const Case cases[] = {
        {"nothing at all", {}, Vec{}, nullptr},
        {"skippable frame alone", skippable, Vec{}, nullptr},
        {"skippable frames around a frame", concat({skippable, frame, skippable}), Vec(100, 'x'),
         nullptr},
        {"three bytes", {1, 2, 3}, std::nullopt, "Src size is incorrect"},
        {"magic alone", {0x28, 0xB5, 0x2F, 0xFD}, std::nullopt, "Src size is incorrect"},
        {"not a frame", Vec(64, 'z'), std::nullopt, nullptr},
        {"frame cut short", Vec(frame.begin(), frame.end() - 1), std::nullopt,
         "Src size is incorrect"},
        {"two trailing bytes", concat({frame, {0, 0}}), std::nullopt, "Src size is incorrect"},
        {"trailing garbage", concat({frame, Vec(16, 'g')}), std::nullopt, "Src size is incorrect"},
        {"frame then magic alone", concat({frame, {0x28, 0xB5, 0x2F, 0xFD}}), std::nullopt,
         "Src size is incorrect"},
        // A compressed block of no bytes: streaming skips it as empty,
        // one-shot decoding calls it corrupt, whether last or not, whether
        // the frame declares its size or not.
        {"empty compressed last block", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x58, 0x05, 0x00, 0x00},
         std::nullopt, "Data corruption detected"},
        {"empty compressed block before a raw one",
         {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x58, 0x04, 0x00, 0x00, 0x19, 0x00, 0x00, 'a', 'b', 'c'},
         std::nullopt, "Data corruption detected"},
        {"empty compressed block, size 0 declared",
         {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x05, 0x00, 0x00}, std::nullopt,
         "Data corruption detected"},
        {"empty compressed block in a second frame",
         concat({frame, {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x58, 0x05, 0x00, 0x00}}), std::nullopt,
         "Data corruption detected"},
        {"empty raw last block", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x58, 0x01, 0x00, 0x00}, Vec{},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OneShot want = one_shot(c.payload, 1 << 20);
        ASSERT_EQ(want.ok, c.content.has_value());
        if (c.error) {
            EXPECT_EQ(want.error, c.error);
        }
        // A capacity nothing could allocate changes nothing either.
        for (std::size_t capacity : {std::size_t{1} << 20, SIZE_MAX}) {
            auto r = zstd_decompress(c.payload, capacity);
            ASSERT_EQ(r.has_value(), c.content.has_value()) << capacity;
            if (r) {
                EXPECT_EQ(vec(*r), *c.content);
            } else {
                EXPECT_EQ(r.error().kind(), ErrorKind::Other);
                if (c.error) {
                    EXPECT_EQ(r.error().text(), c.error);
                }
            }
        }
    }
}

// Success, failure and bytes as one ZSTD_decompressDCtx call into the same
// capacity, over every cut and many corruptions of real frames. Texts may
// differ for damaged frames that can be diagnosed more than one way.
TEST(ZstdDecompress, AgreesWithOneShotOnDamagedFrames) {
    std::mt19937_64 rng(13);
    Vec text(3000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = 'a' + rng() % 6;
    int checked = 0;
    // One context for every payload, as an apply call uses it: nothing of a
    // failed payload may reach the next.
    ZstdDecoder decoder;
    auto agree = [&](const Vec& payload, std::size_t capacity) {
        ++checked;
        const OneShot want = one_shot(payload, capacity);
        auto got = zstd_decompress(payload, capacity);
        ASSERT_EQ(got.has_value(), want.ok) << (got ? "" : got.error().text()) << want.error;
        if (got) {
            ASSERT_EQ(vec(*got), want.bytes);
        }
        auto reused = zstd_decompress(decoder, payload, capacity);
        ASSERT_EQ(reused.has_value(), want.ok);
        if (reused) {
            ASSERT_EQ(vec(*reused), want.bytes);
        }
        // Decoding into exactly the text's size succeeds only where the
        // read-back at that capacity gives the same bytes.
        Vec exact(text.size());
        if (zstd_decompress_exact(decoder, payload, exact)) {
            auto back = zstd_decompress(payload, text.size());
            ASSERT_TRUE(back.has_value());
            ASSERT_EQ(vec(*back), exact);
        }
    };
    for (bool declared : {true, false}) {
        for (bool checksum : {false, true}) {
            const Vec frame = zstd_frame_of(text, 3, declared, checksum);
            for (std::size_t cut = 0; cut <= frame.size(); ++cut)
                agree(Vec(frame.begin(), frame.begin() + cut), 4000);
            for (std::size_t at = 0; at < frame.size(); ++at) {
                Vec damaged = frame;
                damaged[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                for (std::size_t capacity : {text.size() - 1, text.size(), std::size_t{8000}})
                    agree(damaged, capacity);
            }
            agree(concat({frame, frame}), 2 * text.size());
            agree(concat({frame, frame}), 2 * text.size() - 1);
        }
    }
    EXPECT_GT(checked, 1000);
}

TEST(ZstdDecompress, ClaimedSizesCostNothing) {
    const std::size_t gib = std::size_t{1} << 30;
    struct Case {
        const char* what;
        Vec frame;
        std::size_t capacity;
        const char* error;
    };
    const Case cases[] = {
        {"ten bytes claiming 2^60", run_frame(10, std::uint64_t{1} << 60), SIZE_MAX,
         zstd_text(ZSTD_error_corruption_detected)},
        {"1 GiB of runs claiming 2^60", run_frame(gib, std::uint64_t{1} << 60), SIZE_MAX,
         zstd_text(ZSTD_error_corruption_detected)},
        {"1 GiB of runs into 1 MiB", run_frame(gib, gib), 1 << 20,
         zstd_text(ZSTD_error_dstSize_tooSmall)},
        {"1 GiB of runs, undeclared, into 1 MiB", run_frame(gib, {}), 1 << 20,
         zstd_text(ZSTD_error_dstSize_tooSmall)},
        {"declared size beyond capacity", zstd_frame_of(Vec(5000, 1)), 4999,
         zstd_text(ZSTD_error_dstSize_tooSmall)},
        {"empty blocks claiming 1 GiB", empty_block_frame(8192, gib), SIZE_MAX,
         zstd_text(ZSTD_error_corruption_detected)},
        {"1 GiB of runs cut short", without_last(run_frame(gib, gib), 3), SIZE_MAX,
         zstd_text(ZSTD_error_srcSize_wrong)},
        // Declaring less than it holds does not stretch the capacity.
        {"declares nothing, holds 1000", run_frame(1000, 0), 500,
         zstd_text(ZSTD_error_dstSize_tooSmall)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = zstd_decompress(c.frame, c.capacity);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Other);
        EXPECT_EQ(r.error().text(), c.error);
    }
    // The hand-built frames are real: zstd itself decodes small ones.
    EXPECT_EQ(one_shot(run_frame(300000, 300000), 300000).bytes, Vec(300000, 0));
    EXPECT_TRUE(one_shot(empty_block_frame(3, 0), 10).ok);
    EXPECT_EQ(one_shot(run_frame(1000, 0), 500).error, zstd_text(ZSTD_error_dstSize_tooSmall));
    EXPECT_EQ(one_shot(empty_block_frame(3, 10), 10).error,
              zstd_text(ZSTD_error_corruption_detected));
    EXPECT_EQ(vec(*zstd_decompress(run_frame(300000, 300000), SIZE_MAX)), Vec(300000, 0));
}

// A frame as a streaming compressor makes it when the input's size is not
// known in advance: the window stays as asked and no size is declared.
Vec zstd_stream_frame(const Vec& content, int level, int window_log) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    Vec out(ZSTD_compressBound(content.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (ZSTD_compressStream2(c, &o, &none, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

// Frames whose window the streaming decoder refuses (above 128 MiB) read as
// one-shot decompression into the same capacity reads them, windows above
// what zstd accepts at all are refused alike.
TEST(ZstdDecompress, LargeWindows) {
    std::mt19937_64 rng(14);
    Vec text(300000);
    for (auto& c : text) c = static_cast<std::uint8_t>('a' + rng() % 8);
    const Vec five_hundred(500, 'q');
    struct Case {
        const char* what;
        Vec frame;
        Vec content;
    };
    const Case cases[] = {
        {"500 bytes, level 1, window log 28", zstd_stream_frame(five_hundred, 1, 28), five_hundred},
        {"window log 31, the most zstd makes", zstd_stream_frame(text, 3, 31), text},
        {"runs in a 256 MiB window", run_frame(300000, {}, 0x90), Vec(300000, 0)},
        {"runs in a 3.75 GiB window", run_frame(1000, {}, 0xAF), Vec(1000, 0)},
        {"after an ordinary frame", concat({zstd_frame_of(five_hundred), run_frame(200, {}, 0xA8)}),
         concat({five_hundred, Vec(200, 0)})},
        {"declared size", run_frame(300000, 300000, 0x90), Vec(300000, 0)},
    };
    // The compressor keeps the window asked for: 2^28, no size declared.
    ASSERT_EQ(cases[0].frame[4], 0x00);
    ASSERT_EQ(cases[0].frame[5], 0x90);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.content.size();
        for (std::size_t capacity : {n, n + 4096, n - 1, n / 2}) {
            const OneShot want = one_shot(c.frame, capacity);
            auto got = zstd_decompress(c.frame, capacity);
            ASSERT_EQ(got.has_value(), want.ok) << capacity << (got ? "" : got.error().text());
            if (got) {
                EXPECT_EQ(vec(*got), want.bytes);
                EXPECT_EQ(vec(*got), c.content);
            } else {
                EXPECT_EQ(got.error().text(), want.error);
                EXPECT_EQ(got.error().text(), zstd_text(ZSTD_error_dstSize_tooSmall));
            }
        }
        auto unbounded = zstd_decompress(c.frame, SIZE_MAX);
        ASSERT_TRUE(unbounded) << unbounded.error().text();
        EXPECT_EQ(vec(*unbounded), c.content);
    }
    // A window of 4 GiB is beyond any decoder.
    const Vec beyond = run_frame(1000, {}, 0xB0);
    EXPECT_EQ(one_shot(beyond, 2000).error, zstd_text(ZSTD_error_frameParameter_windowTooLarge));
    auto refused = zstd_decompress(beyond, 2000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), zstd_text(ZSTD_error_frameParameter_windowTooLarge));
}

#ifndef _WIN32
// In a child process with little address space to spare, frames that claim
// or produce far more than the limit fail with zstd's error texts; a large
// real output still decodes, since memory follows what the frame produces.
TEST(ZstdDecompress, MemoryFollowsRealOutput) {
    if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves the address space itself";
    const std::size_t mib = std::size_t{1} << 20;
    struct Case {
        const char* what;
        Vec frame;
        std::size_t capacity;
        std::size_t spare_mib;             // address space left to the call
        std::optional<std::size_t> size;  // else the error below
        const char* error;
    };
    const std::vector<Case> cases = {
        {"claims 2^60", run_frame(10, std::uint64_t{1} << 60), SIZE_MAX, 256, std::nullopt,
         zstd_text(ZSTD_error_corruption_detected)},
        {"claims 16 GiB, holds 1 GiB", run_frame(1024 * mib, 16384 * mib), SIZE_MAX, 256,
         std::nullopt, zstd_text(ZSTD_error_corruption_detected)},
        // Blocks that could hold the declared size but hold nothing: the
        // declared size is a hint, not an allocation.
        {"claims 1 GiB, holds nothing", empty_block_frame(8192, 1024 * mib), SIZE_MAX, 256,
         std::nullopt, zstd_text(ZSTD_error_corruption_detected)},
        {"96 MiB, undeclared", run_frame(96 * mib, {}), SIZE_MAX, 256, 96 * mib, nullptr},
        {"96 MiB, declared", run_frame(96 * mib, 96 * mib), SIZE_MAX, 256, 96 * mib, nullptr},
        // Growth stops where the blocks say the output ends, not at twice
        // the first buffer.
        {"72 MiB in 100 MiB", run_frame(72 * mib, {}), SIZE_MAX, 100, 72 * mib, nullptr},
        {"1 GiB, undeclared, capped", run_frame(1024 * mib, {}), 64 * mib, 256, std::nullopt,
         zstd_text(ZSTD_error_dstSize_tooSmall)},
        // A window of 2 GiB is never allocated, only the output.
        {"96 MiB, undeclared, 2 GiB window", run_frame(96 * mib, {}, 0xA8), SIZE_MAX, 256,
         96 * mib, nullptr},
        {"1 GiB, 2 GiB window, capped", run_frame(1024 * mib, {}, 0xA8), 64 * mib, 256,
         std::nullopt, zstd_text(ZSTD_error_dstSize_tooSmall)},
        {"1 GiB, 2 GiB window, beyond the limit", run_frame(1024 * mib, {}, 0xA8), SIZE_MAX, 256,
         std::nullopt, zstd_text(ZSTD_error_memory_allocation)},
        {"1 GiB beyond the limit", run_frame(1024 * mib, {}), SIZE_MAX, 256, std::nullopt,
         zstd_text(ZSTD_error_memory_allocation)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::ifstream statm("/proc/self/statm");
            std::size_t pages = 0;
            statm >> pages;
            const rlim_t limit =
                pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + c.spare_mib * mib;
            rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
            auto r = zstd_decompress(c.frame, c.capacity);
            if (c.size) ::_exit(r && r->size() == *c.size ? 0 : 1);
            ::_exit(!r && r.error().text() == c.error ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
#endif  // address-space limits need fork and setrlimit

}  // namespace
}  // namespace quorvane
