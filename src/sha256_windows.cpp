// SHA-256 through the system's CNG (bcrypt.dll).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <new>

#include "sha256.hpp"

namespace quorvane {

namespace {

// The provider and the size of a hash object, looked up once and kept for the
// process's life: opening a provider is the costly and the fallible step.
struct Provider {
    BCRYPT_ALG_HANDLE alg = nullptr;
    ULONG object_size = 0;
};

Provider open_provider() noexcept {
    Provider p;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&p.alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return Provider{};
    ULONG got = 0;
    if (!BCRYPT_SUCCESS(BCryptGetProperty(p.alg, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&p.object_size),
                                          sizeof p.object_size, &got, 0)) ||
        got != sizeof p.object_size) {
        BCryptCloseAlgorithmProvider(p.alg, 0);
        return Provider{};
    }
    return p;
}

const Provider& provider() noexcept {
    static const Provider p = open_provider();
    return p;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::unique_ptr<UCHAR[]> object;
    bool failed = false;
    ~State() {
        if (hash != nullptr) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::start() noexcept {
    const Provider& p = provider();
    if (p.alg == nullptr) return std::nullopt;
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s) return std::nullopt;
    // The hash object's memory is ours, as every Windows version accepts.
    s->object.reset(new (std::nothrow) UCHAR[p.object_size == 0 ? 1 : p.object_size]);
    if (!s->object) return std::nullopt;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(p.alg, &s->hash, s->object.get(), p.object_size,
                                         nullptr, 0, 0))) {
        s->hash = nullptr;
        return std::nullopt;
    }
    return Sha256(std::move(s));
}

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
    // A length is a ULONG (32 bits): feed larger spans in pieces.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (!bytes.empty() && !state_->failed) {
        const std::size_t n = std::min(bytes.size(), kPiece);
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                           static_cast<ULONG>(n), 0)))
            state_->failed = true;
        bytes = bytes.subspan(n);
    }
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
    Sha256Digest out;
    if (state_->failed ||
        !BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, out.data(), out.size(), 0)))
        return std::nullopt;
    return out;
}

}  // namespace quorvane
