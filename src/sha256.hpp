// SHA-256 from the platform's own library: OpenSSL's EVP on Linux, the
// system's CNG on Windows. One realisation file per platform; nothing here
// names either.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quorvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental digest. Nothing throws: the algorithm is looked up once per
// process, so starting a digest can only fail when the system's library does
// (out of memory, or no SHA-256 at all), and that is reported as a value.
class Sha256 {
public:
    // A started digest, or nothing when the system's library cannot start one.
    static std::optional<Sha256> start() noexcept;

    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // Feeds bytes of any length; a failure of the library is kept for finish.
    void update(std::span<const std::uint8_t> bytes) noexcept;

    // The digest of everything fed, or nothing when the library failed on the
    // way. Ends the digest: feed nothing after it.
    std::optional<Sha256Digest> finish() noexcept;

    struct State;

private:
    explicit Sha256(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> state_;
};

// The digest of one byte string.
inline std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> bytes) noexcept {
    std::optional<Sha256> h = Sha256::start();
    if (!h) return std::nullopt;
    h->update(bytes);
    return h->finish();
}

}  // namespace quorvane
