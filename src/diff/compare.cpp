// Comparison of two parsed tensor files and the content hash of one.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "diff.hpp"

namespace quorvane {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A tensor is unchanged only when applying nothing rebuilds it: the same
// bytes read as the same dtype in the same shape.
bool same_tensor(const SafetensorsFile::Tensor& a, const SafetensorsFile::Tensor& b) {
    return a.dtype == b.dtype && a.shape == b.shape && same_bytes(a.data, b.data);
}

// Tensors of a file in ascending bytewise name order. std::string compares
// as unsigned bytes (char_traits<char>::compare is memcmp), a prefix first.
std::vector<const SafetensorsFile::Tensor*> sorted_tensors(const SafetensorsFile& file) {
    std::vector<const SafetensorsFile::Tensor*> out;
    out.reserve(file.tensors().size());
    for (const auto& t : file.tensors()) out.push_back(&t);
    std::sort(out.begin(), out.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    return out;
}

}  // namespace

std::string tensor_file_hash(const SafetensorsFile& file) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest could not be started");
    for (const auto* t : sorted_tensors(file))
        if (!t->data.empty() && EVP_DigestUpdate(ctx.get(), t->data.data(), t->data.size()) != 1)
            throw std::runtime_error("SHA-256 digest update failed");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
        throw std::runtime_error("SHA-256 digest could not be finished");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(64, '0');
    for (unsigned i = 0; i < 32; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    return out;
}

std::vector<std::string> changed_tensor_names(const SafetensorsFile& origin,
                                              const SafetensorsFile& dest) {
    std::vector<std::string> names;
    for (const auto* d : sorted_tensors(dest)) {
        const SafetensorsFile::Tensor* o = origin.find(d->name);
        if (o == nullptr || !same_tensor(*o, *d)) names.push_back(d->name);
    }
    return names;
}

TensorDiff compute_diff(const SafetensorsFile& origin, const SafetensorsFile& dest) {
    TensorDiff diff;
    for (auto& name : changed_tensor_names(origin, dest)) {
        const SafetensorsFile::Tensor* d = dest.find(name);
        if (d == nullptr) throw std::logic_error("listed tensor not found in its own file");
        diff.changes.emplace(std::move(name), TensorDelta{d->shape, Bytes(d->data), false, d->dtype});
    }
    diff.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now());
    diff.origin_hash = tensor_file_hash(origin);
    diff.dest_hash = tensor_file_hash(dest);
    return diff;
}

}  // namespace quorvane
