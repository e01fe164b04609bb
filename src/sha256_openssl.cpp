// SHA-256 through OpenSSL's EVP interface.
#include <openssl/evp.h>

#include <new>

#include "sha256.hpp"

namespace quorvane {

namespace {

// The algorithm, fetched once: an implicit fetch on every start would look
// the provider up again each time.
const EVP_MD* sha256_md() noexcept {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    // The static is initialised once per process, so a failed fetch leaves nullptr and every later
    // start returns nothing.
    static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
#else
    return EVP_sha256();
#endif
}

}  // namespace

// Each digest owns one context; freeing a null context is a no-op, so a State whose context never
// got created still destructs cleanly.
struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    bool failed = false;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

std::optional<Sha256> Sha256::start() noexcept {
    const EVP_MD* md = sha256_md();
    if (md == nullptr) return std::nullopt;
    // Nothrow allocation keeps start noexcept; on any later early return, s frees the context it
    // already holds.
    std::unique_ptr<State> s(new (std::nothrow) State);
    if (!s) return std::nullopt;
    s->ctx = EVP_MD_CTX_new();
    if (s->ctx == nullptr || EVP_DigestInit_ex(s->ctx, md, nullptr) != 1) return std::nullopt;
    return Sha256(std::move(s));
}

void Sha256::update(std::span<const std::uint8_t> bytes) noexcept {
    // A failure is sticky: later bytes are skipped and finish reports nothing.
    if (state_->failed || bytes.empty()) return;
    if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) state_->failed = true;
}

std::optional<Sha256Digest> Sha256::finish() noexcept {
    Sha256Digest out;
    unsigned int len = 0;
    // A written length other than 32 bytes counts as failure.
    if (state_->failed || EVP_DigestFinal_ex(state_->ctx, out.data(), &len) != 1 ||
        len != out.size())
        return std::nullopt;
    return out;
}

}  // namespace quorvane
