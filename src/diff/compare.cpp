// Comparison of two parsed tensor files and the content hash of one.
#include <cstring>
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
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = kHex[(*digest)[i] >> 4];
        out[2 * i + 1] = kHex[(*digest)[i] & 15];
    }
    return out;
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
