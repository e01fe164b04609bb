// Comparison of two parsed tensor files and the content hash of one.
#include <cstring>
#include <new>
#include <optional>

#include "diff.hpp"
#include "sha256.hpp"

namespace quorvane {

namespace {

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A tensor is unchanged only when applying nothing rebuilds it: the same
// bytes read as the same dtype in the same shape.
bool same_tensor(const SafetensorsFile::Tensor& a, const SafetensorsFile::Tensor& b) {
    return a.dtype == b.dtype && a.shape == b.shape && same_bytes(a.data, b.data);
}

std::string hex_digest(const Sha256Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

Result<std::string> tensor_file_hash(const SafetensorsFile& file) {
    std::optional<Sha256Digest> digest;
    if (std::optional<Sha256> h = Sha256::start()) {
        // The digest of the data in ascending bytewise name order, which is
        // the order the reader gives.
        for (const auto& t : file.tensors()) h->update(t.data);
        digest = h->finish();
    }
    // The system's library fails only for want of memory or of the
    // algorithm itself; either way the call fails, not the process.
    if (!digest) return fail(ErrorKind::Other, "SHA-256 digest failed");
    return hex_digest(*digest);
}

void StreamedContentHash::bytes_read(std::span<const std::uint8_t> chunk) noexcept {
    const std::uint64_t at = seen_;
    seen_ += chunk.size();
    for (std::uint64_t i = at; i < 8 && i < seen_; ++i) prefix_[i] = chunk[i - at];
    if (!digest_ || seen_ <= 8) return;
    const std::uint64_t header_len = load_u64_le(prefix_);
    // Where the data area starts; a length past any file leaves nothing.
    const std::uint64_t data_start = header_len > seen_ ? seen_ : 8 + header_len;
    if (data_start >= seen_) return;
    const std::uint64_t skip = data_start > at ? data_start - at : 0;
    digest_->update(chunk.subspan(static_cast<std::size_t>(skip)));
}

std::optional<std::string> StreamedContentHash::content_hash(
    const SafetensorsFile& file, std::span<const std::uint8_t> buffer) noexcept {
    if (!digest_ || buffer.size() != seen_ || buffer.size() < 8) return std::nullopt;
    const std::uint64_t header_len = load_u64_le(prefix_);
    if (header_len > buffer.size() - 8) return std::nullopt;
    // The tensors in name order must cover the data area exactly, each
    // starting where the one before ends (empty ones hold no bytes).
    const std::uint8_t* next = buffer.data() + 8 + header_len;
    for (const auto& t : file.tensors()) {
        if (t.data.empty()) continue;
        if (t.data.data() != next) return std::nullopt;
        next += t.data.size();
    }
    if (next != buffer.data() + buffer.size()) return std::nullopt;
    std::optional<Sha256Digest> digest = digest_->finish();
    digest_.reset();
    if (!digest) return std::nullopt;
    try {
        return hex_digest(*digest);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::vector<const SafetensorsFile::Tensor*> changed_tensors(const SafetensorsFile& origin,
                                                            const SafetensorsFile& dest) {
    std::vector<const SafetensorsFile::Tensor*> changed;
    for (const auto& d : dest.tensors()) {
        const SafetensorsFile::Tensor* o = origin.find(d.name);
        if (o == nullptr || !same_tensor(*o, d)) changed.push_back(&d);
    }
    return changed;
}

std::vector<std::string> changed_tensor_names(const SafetensorsFile& origin,
                                              const SafetensorsFile& dest) {
    std::vector<std::string> names;
    for (const SafetensorsFile::Tensor* t : changed_tensors(origin, dest)) names.push_back(t->name);
    return names;
}

Result<TensorDiff> compute_diff(const SafetensorsFile& origin, const SafetensorsFile& dest) {
    TensorDiff diff;
    for (const SafetensorsFile::Tensor* d : changed_tensors(origin, dest))
        diff.changes.emplace(d->name, TensorDelta{d->shape, Bytes(d->data), false, d->dtype});
    diff.timestamp = wall_clock_now();
    auto origin_hash = tensor_file_hash(origin);
    if (!origin_hash) return fail(std::move(origin_hash).error());
    auto dest_hash = tensor_file_hash(dest);
    if (!dest_hash) return fail(std::move(dest_hash).error());
    diff.origin_hash = std::move(*origin_hash);
    diff.dest_hash = std::move(*dest_hash);
    return diff;
}

}  // namespace quorvane
