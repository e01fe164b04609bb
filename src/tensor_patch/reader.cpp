// Reading a "TPAT" patch: opening over a file or a buffer, entry lookup with
// the bounded zstd read-back, and rebuilding delta entries from origin bytes.
#include "reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "../checked.hpp"
#include "../compression.hpp"

namespace quorvane {

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "lengths from the patch are held in size_t unchanged");

namespace {

// Half the physical memory: a frame that really decodes to more than that
// would take the machine down with it before the read-back could refuse it.
std::uint64_t readback_memory_bound() {
    static const std::uint64_t bound = [] {
        const std::uint64_t memory = physical_memory_bytes();
        return memory == 0 ? std::uint64_t{1} << 32 : memory / 2;
    }();
    return bound;
}

Error readback_failure(const std::string& method) {
    return Error(ErrorKind::InvalidData,
                 "failed to decompress zstd payload for method " + method);
}

// The capacities C, 2C, ..., 128C are tried in turn and a frame decodes into
// one of them exactly when it decodes into the last, with the same bytes; so
// one call at the last capacity gives the same outcome. zstd_decompress grows
// its output only as the frame produces it, so a frame that merely claims a
// large size costs nothing.
// Memory the decoder cannot have fails the read-back like any other refusal.
Result<Bytes> zstd_read_back(ZstdDecoder& decoder, std::span<const std::uint8_t> payload,
                             const PayloadMethod& method) {
    auto decoded = out_of_memory_as_error(
        [&] { return zstd_decompress(decoder, payload, zstd_readback_capacity(payload.size())); });
    if (decoded) return std::move(*decoded);
    return fail(readback_failure(payload_method_name(method)));
}

struct DeltaDecoder {
    PayloadBase base;
    const char* missing_origin;
    const char* failed;
    // Replaces data by the rebuilt tensor; false when the decoder refuses.
    bool (*apply)(ByteSpan origin, Bytes& data, TensorDtype dtype);
};

template <std::optional<Bytes> (*Decode)(ByteSpan, ByteSpan, TensorDtype)>
bool replace_with(ByteSpan origin, Bytes& data, TensorDtype dtype) {
    auto rebuilt = Decode(origin, data.span(), dtype);
    if (rebuilt) data = std::move(*rebuilt);
    return rebuilt.has_value();
}

std::optional<Bytes> sparse_decoder(ByteSpan origin, ByteSpan payload, TensorDtype) {
    return apply_sparse(origin, payload);
}

const DeltaDecoder kDeltaDecoders[] = {
    {PayloadBase::Sparse, "origin bytes required for sparse payload",
     "failed to apply sparse payload", replace_with<sparse_decoder>},
    {PayloadBase::QuantRes8, "origin bytes required for quantized payload",
     "failed to apply quantized payload", replace_with<apply_quantized>},
    // A residual is as long as its tensor: rebuild it where it lies.
    {PayloadBase::Residual, "origin bytes required for residual payload",
     "failed to apply residual payload",
     [](ByteSpan origin, Bytes& data, TensorDtype dtype) {
         return apply_residual_in_place(origin, data.mutable_span(), dtype);
     }},
};

// Where delta_decoder finds no decoder, the entry passes through as read.
const DeltaDecoder* delta_decoder(const TensorPatch& record) {
    if (!record.is_delta || !record.compression) return nullptr;
    for (const DeltaDecoder& decoder : kDeltaDecoders)
        if (record.compression->base == decoder.base) return &decoder;
    return nullptr;
}

Error length_mismatch(std::string_view name) {
    return Error(ErrorKind::InvalidData, "rebuilt tensor length does not match its dtype and shape (\"" +
                                             std::string(name) + "\")");
}

// Whether a frame can be decoded one-shot into exactly `expected` bytes with
// the read-back's outcome: it must say so itself, and the read-back must be
// allowed that much.
bool one_shot_fits(std::span<const std::uint8_t> frame, std::optional<std::uint64_t> expected) {
    return expected && zstd_declared_size(frame) == expected &&
           *expected <= zstd_readback_capacity(frame.size());
}

}  // namespace

std::optional<std::uint64_t> tensor_byte_length(TensorDtype dtype, std::span<const std::uint64_t> shape) {
    if (std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end()) return 0;
    std::uint64_t need = dtype_size(dtype);
    for (std::uint64_t d : shape) {
        auto product = checked_mul(need, d);
        if (!product) return std::nullopt;
        need = *product;
    }
    return need;
}

std::uint64_t zstd_readback_capacity(std::uint64_t stored_len) {
    return std::min(zstd_readback_limit(stored_len), readback_memory_bound());
}

std::uint64_t TensorPatchFile::bytes_left() const noexcept {
    if (!from_file_) {
        std::uint64_t start = std::min<std::uint64_t>(position_, buffer_.size());
        return buffer_.size() - start;
    }
    return file_size_ > position_ ? file_size_ - position_ : 0;
}

Status TensorPatchFile::seek_to(std::uint64_t offset) {
    if (from_file_) {
        if (auto ok = file_.seek(offset); !ok) return ok;
    }
    position_ = offset;
    return {};
}

Status TensorPatchFile::check_left(std::uint64_t n) {
    std::uint64_t left = bytes_left();
    if (n > left && from_file_) {
        // The file may have grown since its size was last seen.
        auto size = file_.size();
        if (!size) return fail(std::move(size).error());
        file_size_ = *size;
        left = bytes_left();
    }
    if (n > left) {
        if (!from_file_) position_ = buffer_.size();
        return fail(Error::unexpected_eof());
    }
    return {};
}

Status TensorPatchFile::read_exactly_into(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (auto ok = check_left(out.size()); !ok) return ok;
    if (from_file_) {
        if (auto ok = file_.read_exact(out); !ok) return ok;
    } else {
        std::memcpy(out.data(), buffer_.data() + position_, out.size());
    }
    position_ += out.size();
    return {};
}

Status TensorPatchFile::read_exactly_into(Bytes& out, std::uint64_t n, bool bounded) {
    if (n == 0) {
        out.try_resize(0);
        return {};
    }
    // A few fixed bytes need no bound; reading them also serves files whose
    // size says nothing (devices, pipes), which then end as a read ends.
    if (!bounded && from_file_) {
        if (!out.try_resize(static_cast<std::size_t>(n)))
            return fail(Error::out_of_memory());
        if (auto ok = file_.read_exact(out.mutable_span()); !ok) return ok;
        position_ += n;
        return {};
    }
    if (auto ok = check_left(n); !ok) return ok;
    if (!out.try_resize(static_cast<std::size_t>(n)))
        return fail(Error::out_of_memory());
    return read_exactly_into(out.mutable_span());
}

Result<Bytes> TensorPatchFile::read_exactly(std::uint64_t n) {
    Bytes out;
    if (auto ok = read_exactly_into(out, n); !ok) return fail(std::move(ok).error());
    return out;
}

Status TensorPatchFile::open_source() {
    // Magic and header length in one read when both are there; a short
    // source reads them apart, so wrong magic still wins over a short length.
    std::uint8_t lead[12];
    Bytes first;
    const bool whole = bytes_left() >= sizeof lead;
    if (auto ok = read_exactly_into(first, whole ? 12 : 4, false); !ok) return ok;
    std::memcpy(lead, first.data(), first.size());
    if (std::memcmp(lead, kPatchMagic, 4) != 0)
        return fail(ErrorKind::InvalidData, "Invalid patch file format");
    if (!whole) {
        if (auto ok = read_exactly_into(first, 8, false); !ok) return ok;
        std::memcpy(lead + 4, first.data(), 8);
    }
    const std::uint64_t header_len = load_u64_le(lead + 4);

    auto header_text = read_exactly(header_len);
    if (!header_text) return fail(std::move(header_text).error());
    auto header = deserialize_patch_header(header_text->span());
    if (!header) return fail(std::move(header).error());
    header_ = std::move(*header);

    // No index at all: data_offset means nothing then, not even a seek.
    if (header_.metadata_len == 0) return {};

    if (auto ok = seek_to(header_.data_offset); !ok) return ok;
    auto index_text = read_exactly(header_.metadata_len);
    if (!index_text) return fail(std::move(index_text).error());
    auto index = deserialize_patch_index(index_text->span());
    if (!index) return fail(std::move(index).error());
    index_ = std::move(*index);
    return {};
}

Result<TensorPatchFile> open_patch_file(File file) {
    TensorPatchFile patch;
    patch.from_file_ = true;
    patch.file_ = std::move(file);
    auto position = patch.file_.position();
    if (!position) return fail(std::move(position).error());
    auto size = patch.file_.size();
    if (!size) return fail(std::move(size).error());
    patch.position_ = *position;
    patch.file_size_ = *size;
    if (auto ok = out_of_memory_as_error([&] { return patch.open_source(); }); !ok)
        return fail(std::move(ok).error());
    return patch;
}

Result<TensorPatchFile> open_patch_bytes(Bytes buffer) {
    TensorPatchFile patch;
    patch.buffer_ = std::move(buffer);
    if (auto ok = out_of_memory_as_error([&] { return patch.open_source(); }); !ok)
        return fail(std::move(ok).error());
    return patch;
}

std::vector<std::string> TensorPatchFile::patch_names() const {
    std::vector<std::string> names;
    names.reserve(index_.size());
    for (const auto& [name, record] : index_) names.push_back(name);
    return names;
}

Result<PatchEntry> TensorPatchFile::get_patch_entry(std::string_view name) {
    return out_of_memory_as_error([&] {
        Bytes scratch;
        ZstdDecoder decoder;
        return lookup(name, scratch, decoder);
    });
}

Result<PatchEntry> TensorPatchFile::lookup(std::string_view name, Bytes& scratch, ZstdDecoder& decoder) {
    const TensorPatch* found = index_.find(name);
    if (found == nullptr) return fail(ErrorKind::NotFound, "Patch not found");
    PatchEntry entry{*found, Bytes()};

    if (auto ok = seek_to(entry.record.data_offset); !ok) return fail(std::move(ok).error());
    const auto& method = entry.record.compression;
    if (method && method->zstd) {
        // The frame is only decoded from, so it can go into memory that an
        // earlier lookup of the same call already paid for.
        if (auto ok = read_exactly_into(scratch, entry.record.data_len); !ok)
            return fail(std::move(ok).error());
        auto decoded = zstd_read_back(decoder, scratch.span(), *method);
        if (!decoded) return fail(std::move(decoded).error());
        entry.data = std::move(*decoded);
    } else {
        if (auto ok = read_exactly_into(entry.data, entry.record.data_len); !ok)
            return fail(std::move(ok).error());
    }
    return entry;
}

Result<std::vector<std::pair<std::string, PatchEntry>>> TensorPatchFile::read_all_entries() {
    return out_of_memory_as_error([&] { return read_all(); });
}

Result<std::vector<std::pair<std::string, PatchEntry>>> TensorPatchFile::read_all() {
    // std::string orders by unsigned bytes, a prefix before its extensions.
    std::vector<std::string> names = patch_names();
    std::sort(names.begin(), names.end());

    std::vector<std::pair<std::string, PatchEntry>> entries;
    entries.reserve(names.size());
    Bytes scratch;
    ZstdDecoder decoder;
    for (auto& name : names) {
        auto entry = lookup(name, scratch, decoder);
        if (!entry) return fail(std::move(entry).error());
        entries.emplace_back(std::move(name), std::move(*entry));
    }
    return entries;
}

Result<PatchEntry> TensorPatchFile::reconstruct_patch_entry(
    std::string_view name, std::optional<std::span<const std::uint8_t>> origin) {
    return out_of_memory_as_error([&] { return reconstruct(name, origin); });
}

Result<PatchEntry> TensorPatchFile::reconstruct(
    std::string_view name, std::optional<std::span<const std::uint8_t>> origin) {
    Bytes scratch;
    ZstdDecoder decoder;
    auto entry = lookup(name, scratch, decoder);
    if (!entry) return entry;
    // Raw and unknown methods come back as the lookup gave them.
    const DeltaDecoder* d = delta_decoder(entry->record);
    if (d == nullptr) return entry;
    if (!origin) return fail(ErrorKind::InvalidInput, d->missing_origin);
    if (!d->apply(*origin, entry->data, entry->record.dtype)) return fail(ErrorKind::InvalidData, d->failed);
    return entry;
}

Result<RebuiltEntry> TensorPatchFile::rebuild_entry(std::string_view name,
                                                    std::optional<std::span<std::uint8_t>> origin,
                                                    TensorSink& sink, RebuildScratch& scratch) {
    return out_of_memory_as_error([&] { return rebuild(name, origin, sink, scratch); });
}

Status TensorPatchFile::read_payload(const TensorPatch& record, std::optional<std::uint64_t> expected,
                                     RebuildScratch& scratch) {
    if (auto ok = seek_to(record.data_offset); !ok) return ok;
    const auto& method = record.compression;
    if (!method || !method->zstd) return read_exactly_into(scratch.payload, record.data_len);
    if (auto ok = read_exactly_into(scratch.frame, record.data_len); !ok) return ok;
    const ByteSpan frame = scratch.frame.span();
    if (one_shot_fits(frame, expected) && scratch.payload.try_resize(static_cast<std::size_t>(*expected)) &&
        zstd_decompress_exact(scratch.zstd, frame, scratch.payload.mutable_span()))
        return {};
    // Anything else takes the bounded read-back, whose verdict stands.
    auto decoded = zstd_read_back(scratch.zstd, frame, *method);
    if (!decoded) return fail(std::move(decoded).error());
    // The kept buffer stays when it can hold the result: giving it up for a
    // small payload would have the next large one fault in new pages.
    if (decoded->size() <= scratch.payload.capacity()) {
        scratch.payload.try_resize(decoded->size());
        if (!decoded->empty()) std::memcpy(scratch.payload.data(), decoded->data(), decoded->size());
    } else {
        scratch.payload = std::move(*decoded);
    }
    return {};
}

Result<RebuiltIn> TensorPatchFile::read_plain(std::string_view name, const TensorPatch& record,
                                              std::optional<std::span<std::uint8_t>> origin,
                                              std::optional<std::uint64_t> expected, TensorSink& sink,
                                              RebuildScratch& scratch) {
    const bool zstd = record.compression && record.compression->zstd;
    if (!expected || (!zstd && record.data_len != *expected)) {
        // No tensor of the record's dtype and shape can come of it; the
        // lookup's errors still come first.
        if (auto ok = read_payload(record, std::nullopt, scratch); !ok) return fail(std::move(ok).error());
        return fail(length_mismatch(name));
    }

    // The origin's bytes take a result of their own length; any other
    // length gets one block of the sink, taken once.
    const auto n = static_cast<std::size_t>(*expected);
    const bool over_origin = origin && origin->size() == n;
    std::uint8_t* block = nullptr;
    auto target = [&]() -> std::uint8_t* {
        if (over_origin) return origin->data();
        if (block == nullptr) block = sink.allocate(n);
        return block;
    };
    const RebuiltIn in = over_origin ? RebuiltIn::Origin : RebuiltIn::Sink;

    if (auto ok = seek_to(record.data_offset); !ok) return fail(std::move(ok).error());
    if (!zstd) {
        if (auto ok = check_left(n); !ok) return fail(std::move(ok).error());
        std::uint8_t* out = target();
        if (out == nullptr) return fail(Error::out_of_memory());
        if (auto ok = read_exactly_into(std::span<std::uint8_t>(out, n)); !ok) return fail(std::move(ok).error());
        return in;
    }
    if (auto ok = read_exactly_into(scratch.frame, record.data_len); !ok) return fail(std::move(ok).error());
    const ByteSpan frame = scratch.frame.span();
    if (one_shot_fits(frame, expected))
        if (std::uint8_t* out = target();
            out != nullptr && zstd_decompress_exact(scratch.zstd, frame, std::span<std::uint8_t>(out, n)))
            return in;
    auto decoded = zstd_read_back(scratch.zstd, frame, *record.compression);
    if (!decoded) return fail(std::move(decoded).error());
    if (decoded->size() != n) return fail(length_mismatch(name));
    std::uint8_t* out = target();
    if (out == nullptr) return fail(Error::out_of_memory());
    if (n != 0) std::memcpy(out, decoded->data(), n);
    return in;
}

Result<RebuiltEntry> TensorPatchFile::rebuild(std::string_view name,
                                              std::optional<std::span<std::uint8_t>> origin,
                                              TensorSink& sink, RebuildScratch& scratch) {
    const TensorPatch* found = index_.find(name);
    if (found == nullptr) return fail(ErrorKind::NotFound, "Patch not found");
    const TensorPatch& record = *found;
    const std::optional<std::uint64_t> expected = tensor_byte_length(record.dtype, record.shape);

    const DeltaDecoder* decoder = delta_decoder(record);
    if (decoder == nullptr) {
        auto in = read_plain(name, record, origin, expected, sink, scratch);
        if (!in) return fail(std::move(in).error());
        return RebuiltEntry{record, *in};
    }

    // The payload's own length, where the tensor decides it.
    std::optional<std::uint64_t> payload_len;
    if (origin && decoder->base == PayloadBase::Residual) payload_len = origin->size();
    if (origin && decoder->base == PayloadBase::QuantRes8 && origin->size() % 4 == 0)
        payload_len = origin->size() / 4 + 4;
    if (auto ok = read_payload(record, payload_len, scratch); !ok) return fail(std::move(ok).error());
    if (!origin) return fail(ErrorKind::InvalidInput, decoder->missing_origin);

    const ByteSpan payload = scratch.payload.span();
    RebuiltIn in = RebuiltIn::Origin;
    bool applied = false;
    switch (decoder->base) {
        case PayloadBase::Residual:
            applied = apply_residual_over_origin(*origin, payload, record.dtype);
            break;
        case PayloadBase::Sparse: applied = apply_sparse_in_place(*origin, payload); break;
        default: {
            // The dequantised values are written apart from the origin, in
            // one call over the whole tensor, as apply_quantized does.
            in = RebuiltIn::Sink;
            std::uint8_t* block = sink.allocate(origin->size());
            applied = block != nullptr &&
                      apply_quantized_into(*origin, payload, record.dtype,
                                           std::span<std::uint8_t>(block, origin->size()));
            break;
        }
    }
    if (!applied) return fail(ErrorKind::InvalidData, decoder->failed);
    if (expected != origin->size()) return fail(length_mismatch(name));
    return RebuiltEntry{record, in};
}

}  // namespace quorvane
