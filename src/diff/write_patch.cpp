// Writing a patch from two parsed tensor files: every changed or new tensor
// gets the smallest of its candidate payloads, in ascending name order so
// equal inputs give byte-identical patches.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compression.hpp"
#include "diff.hpp"
#include "tensor_patch/writer.hpp"

namespace quorvane {

namespace {

// Payload bytes held back for one batch at most, unless the index is larger
// (then a batch as large as the index keeps its rewrites in proportion).
constexpr std::uint64_t kHeldCap = std::uint64_t{64} << 20;
// A record's text less its name: dtype, shape and numbers.
constexpr std::uint64_t kRecordTextGuess = 96;

// A step's failure: kind Other, the step named in front of what failed.
Unexpected<Error> step_failed(std::string prefix, const Error& inner) {
    return fail(ErrorKind::Other, std::move(prefix) + inner.text());
}

// The candidates for one tensor, in the order choose_encoding breaks ties.
// A residual is offered only when it rebuilds the destination bit for bit
// (float subtraction can lose the low bits of values far from the origin's),
// and quantised only when every residual value is finite, since an infinite
// or NaN residual quantises into NaN values in the rebuilt tensor, and every
// rebuilt value is finite too, since quantising can round a value near the
// largest float past it. Origin
// bytes of another dtype mean nothing read as the destination's, so such a
// tensor is stored whole; a reshape alone keeps its deltas.
std::vector<EncodingCandidate> candidates_for(const SafetensorsFile::Tensor& dest,
                                              const SafetensorsFile::Tensor* origin,
                                              bool allow_lossy, EncodingWorkspace& kept) {
    std::vector<EncodingCandidate> out;
    out.push_back({PayloadBase::Raw, Bytes(), dest.data});
    if (origin == nullptr || origin->dtype != dest.dtype) return out;
    std::optional<CheckedResidual> r = encode_residual_checked(origin->data, dest.data, dest.dtype, &kept);
    if (!r) return out;
    std::optional<Bytes> quantized;
    if (allow_lossy && dest.dtype == TensorDtype::F32 && r->finite)
        quantized = encode_quantized_rebuilding_finite(origin->data, *r, &kept);
    if (r->exact) out.push_back({PayloadBase::Residual, std::move(r->residual), std::nullopt});
    kept.give(std::move(r->residual));
    r.reset();
    if (quantized) out.push_back({PayloadBase::QuantRes8, std::move(*quantized), std::nullopt});
    if (auto sparse = encode_sparse(origin->data, dest.data, dest.dtype, &kept))
        out.push_back({PayloadBase::Sparse, std::move(*sparse), std::nullopt});
    return out;
}

}  // namespace

Result<TensorDiff> diff_and_write_patch(const SafetensorsFile& origin,
                                        const SafetensorsFile& dest,
                                        const std::string& out_path, bool allow_lossy,
                                        DiffCopies copies, std::span<const FileId> inputs,
                                        PatchWriteStats* stats, const KnownHashes& known) {
    const std::vector<const SafetensorsFile::Tensor*> changed = changed_tensors(origin, dest);
    auto hashed_origin = known.origin ? Result<std::string>(*known.origin) : tensor_file_hash(origin);
    if (!hashed_origin) return step_failed("failed to hash tensor data: ", hashed_origin.error());
    auto hashed_dest = known.dest ? Result<std::string>(*known.dest) : tensor_file_hash(dest);
    if (!hashed_dest) return step_failed("failed to hash tensor data: ", hashed_dest.error());
    std::string origin_hash = std::move(*hashed_origin);
    std::string dest_hash = std::move(*hashed_dest);

    TensorDiff diff;
    diff.timestamp = wall_clock_now();
    for (const SafetensorsFile::Tensor* d : changed)
        diff.changes.emplace(d->name, TensorDelta{d->shape,
                                                  copies == DiffCopies::Full ? Bytes(d->data) : Bytes(),
                                                  false, d->dtype});
    diff.origin_hash = origin_hash;
    diff.dest_hash = dest_hash;

    // Both inputs were read whole, but writing over one would still destroy
    // the caller's file.
    auto file = File::create_truncate_except(out_path, inputs);
    if (!file) return step_failed("failed to create patch file: ", file.error());
    auto writer = create_patch_writer(std::move(*file), std::move(origin_hash),
                                      std::move(dest_hash));
    if (!writer) return step_failed("failed to create TensorPatchFile: ", writer.error());

    // Chosen payloads are handed to the writer in batches: every add
    // rewrites the whole index behind the payloads, so small entries wait
    // until they add up to as much as the patch already holds (or the cap),
    // and the index is rewritten a logarithmic number of times. The file is
    // the same as with one add per entry.
    struct Held {
        std::string name;
        TensorPatch record;
        ChosenEncoding chosen;
    };
    std::vector<Held> held;
    // One zstd context and the candidate and frame buffers, for every tensor.
    EncodingWorkspace kept;
    std::uint64_t held_bytes = 0, payload_bytes = 0;
    std::size_t batches = 0;
    auto flush = [&]() -> Status {
        std::vector<PatchWriteEntry> batch;
        batch.reserve(held.size());
        for (Held& h : held) batch.push_back({h.name, std::move(h.record), h.chosen.bytes()});
        auto written = write_tensor_patches(*writer, std::move(batch));
        ++batches;
        if (!written)
            return step_failed("failed to write patch for " + held[written.error().entry].name + ": ",
                        written.error().error);
        for (Held& h : held) kept.give(std::move(h.chosen.payload));
        held.clear();
        held_bytes = 0;
        return {};
    };
    for (const SafetensorsFile::Tensor* d : changed) {
        const std::string& name = d->name;
        ChosenEncoding chosen =
            choose_encoding(candidates_for(*d, origin.find(name), allow_lossy, kept),
                            d->dtype == TensorDtype::F16, allow_lossy, &kept);
        TensorPatch record;
        record.dtype = d->dtype;
        record.shape = d->shape;
        record.data_offset = 0;
        record.data_len = chosen.bytes().size();
        record.is_delta = true;
        record.compression = std::move(chosen.method);
        // About what the entry adds to the file: its payload and its record.
        held_bytes += record.data_len + name.size() + kRecordTextGuess;
        payload_bytes += record.data_len;
        held.push_back({name, std::move(record), std::move(chosen)});
        const std::uint64_t due = std::min(
            writer->patch_length(), std::max(kHeldCap, writer->header().metadata_len));
        if (held_bytes >= due)
            if (auto ok = flush(); !ok) return fail(std::move(ok).error());
    }
    if (!held.empty())
        if (auto ok = flush(); !ok) return fail(std::move(ok).error());
    if (stats != nullptr) *stats = {payload_bytes, writer->bytes_moved(), batches};
    return diff;
}

}  // namespace quorvane
