// Safetensors reader: length prefix, JSON header, then the checks that the
// tensors tile the data area. Tensor data are views into the caller's buffer.
#include "safetensors.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "checked.hpp"
#include "debug_string.hpp"
#include "json.hpp"

namespace quorvane {

namespace {

// Longer headers are refused as HeaderTooLarge; the bound also keeps 8 + n far from uint64
// overflow in the checks below.
constexpr std::uint64_t kMaxHeaderLen = 100'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::string_view error_name(SafetensorsErrorCode code) noexcept {
    switch (code) {
    case SafetensorsErrorCode::HeaderTooSmall: return "HeaderTooSmall";
    case SafetensorsErrorCode::HeaderTooLarge: return "HeaderTooLarge";
    case SafetensorsErrorCode::InvalidHeaderLength: return "InvalidHeaderLength";
    case SafetensorsErrorCode::InvalidHeader: return "InvalidHeader";
    case SafetensorsErrorCode::InvalidHeaderStart: return "InvalidHeaderStart";
    case SafetensorsErrorCode::InvalidHeaderDeserialization: return "InvalidHeaderDeserialization";
    case SafetensorsErrorCode::ValidationOverflow: return "ValidationOverflow";
    case SafetensorsErrorCode::TensorInvalidInfo: return "TensorInvalidInfo";
    case SafetensorsErrorCode::MetadataIncompleteBuffer: return "MetadataIncompleteBuffer";
    case SafetensorsErrorCode::InvalidOffset: return "InvalidOffset";
    case SafetensorsErrorCode::TensorNotFound: return "TensorNotFound";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

// The tensor name is filled only for the codes whose text() shows it.
Unexpected<SafetensorsError> st_fail(SafetensorsErrorCode code, std::string tensor = {}) {
    return {SafetensorsError{code, std::move(tensor)}};
}

// One tensor as the header states it, before validation.
struct RawTensor {
    std::string name;
    TensorDtype dtype = TensorDtype::U8;
    std::vector<std::uint64_t> shape;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// The header's JSON: which error it was does not matter to callers, only
// that the text is refused, so these return false and leave the detail in
// the reader.
class HeaderParser {
public:
    explicit HeaderParser(std::span<const std::uint8_t> text) : r_(text) {}

    // Tensor entries are collected in header order with duplicates kept; last_of_each settles them
    // later. Only a second "__metadata__" key is refused here.
    bool parse(std::vector<RawTensor>& tensors,
               std::vector<std::pair<std::string, std::string>>& metadata) {
        if (r_.peek_ws() != '{') return r_.fail_invalid_type(JsonExpected::Map);
        if (!r_.enter()) return false;
        bool first = true;
        bool metadata_seen = false;
        for (;;) {
            std::string_view key;
            // map_next_key returns a negative value on a JSON error, 0 at the closing brace and a
            // positive value with key set.
            int st = r_.map_next_key(first, key);
            if (st < 0) return false;
            if (st == 0) break;
            if (key == "__metadata__") {
                if (metadata_seen) return r_.fail_message("duplicate field `__metadata__`");
                metadata_seen = true;
                if (!r_.map_colon() || !read_metadata(metadata)) return false;
                continue;
            }
            RawTensor t;
            t.name.assign(key.data(), key.size());
            if (!r_.map_colon() || !read_info(t)) return false;
            tensors.push_back(std::move(t));
        }
        // finish is called after the closing brace, so text after the top-level object is refused
        // too.
        return r_.end_map() && r_.finish();
    }

private:
    // A null "__metadata__" leaves out empty; otherwise every value must be a JSON string.
    bool read_metadata(std::vector<std::pair<std::string, std::string>>& out) {
        int c = r_.peek_ws();
        if (c == 'n') return r_.read_null(JsonExpected::Map);
        if (c != '{') return r_.fail_invalid_type(JsonExpected::Map);
        if (!r_.enter()) return false;
        bool first = true;
        for (;;) {
            std::string_view key;
            int st = r_.map_next_key(first, key);
            if (st < 0) return false;
            if (st == 0) break;
            std::string k(key);
            std::string v;
            if (!r_.map_colon() || !r_.read_string(v, JsonExpected::String)) return false;
            out.emplace_back(std::move(k), std::move(v));
        }
        return r_.end_map();
    }

    // Accepts either "F32" or the map form {"F32": null}; any name that dtype_from_name does not
    // know is refused.
    bool read_dtype(TensorDtype& out) {
        int c = r_.peek_ws();
        std::string_view name;
        if (c == '"') {
            if (!r_.read_str(name, JsonExpected::VariantIdentifier)) return false;
            return match_dtype(name, out);
        }
        if (c != '{') return r_.fail_invalid_type(JsonExpected::VariantIdentifier);
        // {"F32": null}: exactly one key, a dtype name, with null.
        if (!r_.enter()) return false;
        bool first = true;
        // The map must have a first key, and that key is the dtype name.
        if (r_.map_next_key(first, name) != 1) return r_.fail_message("expected a dtype");
        if (!match_dtype(name, out)) return false;
        if (!r_.map_colon() || !r_.read_null(JsonExpected::Unit)) return false;
        std::string_view extra;
        // A second key after the null value makes the map more than one dtype.
        int st = r_.map_next_key(first, extra);
        if (st < 0) return false;
        if (st > 0) return r_.fail_message("expected one dtype");
        return r_.end_map();
    }

    bool match_dtype(std::string_view name, TensorDtype& out) {
        auto d = dtype_from_name(name);
        if (!d) return r_.fail_message("unknown dtype");
        out = *d;
        return true;
    }

    bool read_u64_array(std::vector<std::uint64_t>& out) {
        if (r_.peek_ws() != '[') return r_.fail_invalid_type(JsonExpected::Sequence);
        if (!r_.enter()) return false;
        bool first = true;
        for (;;) {
            int st = r_.seq_next(first);
            if (st < 0) return false;
            if (st == 0) break;
            std::uint64_t v;
            if (!r_.read_unsigned(v, kU64Max, JsonExpected::Usize)) return false;
            out.push_back(v);
        }
        return r_.end_seq();
    }

    bool read_offsets(RawTensor& t) {
        std::vector<std::uint64_t> offsets;
        offsets.reserve(2);
        if (!read_u64_array(offsets)) return false;
        // Exactly [begin, end]; one value or three are both refused.
        if (offsets.size() != 2) return r_.fail_message("data_offsets needs two values");
        t.begin = offsets[0];
        t.end = offsets[1];
        return true;
    }

    // Field -1 is an unknown key, whose value is parsed and thrown away.
    bool read_field(int field, RawTensor& t) {
        switch (field) {
        case 0: return read_dtype(t.dtype);
        case 1: return read_u64_array(t.shape);
        case 2: return read_offsets(t);
        default: return r_.skip_value_strict();
        }
    }

    // {"dtype": ..., "shape": [...], "data_offsets": [b, e]} with any other
    // keys ignored, or the array of those three values.
    bool read_info(RawTensor& t) {
        int c = r_.peek_ws();
        if (c == '[') {
            if (!r_.enter()) return false;
            bool first = true;
            for (int k = 0; k < 3; ++k) {
                if (r_.seq_next(first) != 1) return r_.fail_message("three values expected");
                if (!read_field(k, t)) return false;
            }
            if (r_.seq_next(first) != 0) return r_.fail_message("three values expected");
            return r_.end_seq();
        }
        if (c != '{') return r_.fail_invalid_type(JsonExpected::Map);
        if (!r_.enter()) return false;
        bool first = true;
        unsigned seen = 0;
        for (;;) {
            std::string_view key;
            int st = r_.map_next_key(first, key);
            if (st < 0) return false;
            if (st == 0) break;
            // Maps the three known keys to bits 0, 1 and 2; any other key is -1 and gets skipped.
            int f = key == "dtype" ? 0 : key == "shape" ? 1 : key == "data_offsets" ? 2 : -1;
            if (f >= 0) {
                // Each known field may appear only once per tensor.
                if (seen & (1u << f)) return r_.fail_message("duplicate field");
                seen |= 1u << f;
            }
            if (!r_.map_colon() || !read_field(f, t)) return false;
        }
        // 7 is all three bits, so a tensor with no shape, for example, is refused here.
        if (seen != 7) return r_.fail_message("missing field");
        return r_.end_map();
    }

    JsonReader r_;
};

// Keeps the last of each run of equal keys, given indices sorted by
// (key, position): a later member replaces an earlier one. The survivors
// come in ascending bytewise key order: string_view compares as unsigned
// bytes, a prefix first.
template <class KeyOf>
std::vector<std::uint32_t> last_of_each(std::size_t n, KeyOf key_of) {
    std::vector<std::uint32_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(k);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        int c = key_of(a).compare(key_of(b));
        // Ties are broken by original position, so within a run of equal keys the last in the
        // header comes last.
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<std::uint32_t> keep;
    keep.reserve(n);
    // Keys a(0), b(1), a(2) sort to 0, 2, 1; the indices kept are 2 (the last "a") and 1.
    for (std::size_t k = 0; k < n; ++k)
        if (k + 1 == n || key_of(order[k]) != key_of(order[k + 1])) keep.push_back(order[k]);
    return keep;
}

}  // namespace

// Only the two per-tensor codes add a parenthesised name.
std::string SafetensorsError::text() const {
    std::string out(error_name(code));
    if (code == SafetensorsErrorCode::InvalidOffset || code == SafetensorsErrorCode::TensorNotFound) {
        out += '(';
        append_debug_string(out, tensor);
        out += ')';
    }
    return out;
}

Result<SafetensorsFile, SafetensorsError> SafetensorsFile::parse(std::span<const std::uint8_t> buffer) {
    return parse_prefix(buffer, buffer.size(), true);
}

std::uint64_t SafetensorsFile::header_extent(std::span<const std::uint8_t> first, std::uint64_t file_size) {
    // first holds min(file_size, 8) bytes, so fewer than 8 means a short file, and parse_header
    // will then refuse it as HeaderTooSmall.
    if (first.size() < 8) return first.size();
    const std::uint64_t n = load_u64_le(first.data());
    // A length that will be refused needs only the prefix, which is enough for parse_prefix to
    // report HeaderTooLarge or InvalidHeaderLength.
    if (n > kMaxHeaderLen || 8 + n > file_size) return 8;
    return 8 + n;
}

Result<SafetensorsFile, SafetensorsError> SafetensorsFile::parse_header(std::span<const std::uint8_t> head,
                                                                        std::uint64_t file_size) {
    return parse_prefix(head, file_size, false);
}

Result<SafetensorsFile, SafetensorsError> SafetensorsFile::parse_prefix(std::span<const std::uint8_t> buffer,
                                                                        std::uint64_t file_size, bool with_data) {
    // The file size is checked before the buffer so that a short file yields HeaderTooSmall rather
    // than a broken invariant.
    if (file_size < 8) return st_fail(SafetensorsErrorCode::HeaderTooSmall);
    // The caller must hand over at least the prefix; parse_header relies on header_extent for
    // this.
    if (buffer.size() < 8) broken_invariant("safetensors: the length prefix is not at hand");
    const std::uint64_t n = load_u64_le(buffer.data());
    if (n > kMaxHeaderLen) return st_fail(SafetensorsErrorCode::HeaderTooLarge);
    if (8 + n > file_size) return st_fail(SafetensorsErrorCode::InvalidHeaderLength);
    if (8 + n > buffer.size()) broken_invariant("safetensors: the header is not at hand");
    auto header = buffer.subspan(8, static_cast<std::size_t>(n));
    // Cannot underflow: the check above ensured 8 + n <= file_size.
    const std::uint64_t data_size = file_size - 8 - n;
    // UTF-8 is checked before the first byte, so bad encoding wins over a wrong start.
    if (!utf8_valid(header)) return st_fail(SafetensorsErrorCode::InvalidHeader);
    if (header.empty() || header[0] != '{') return st_fail(SafetensorsErrorCode::InvalidHeaderStart);

    std::vector<RawTensor> raw;
    std::vector<std::pair<std::string, std::string>> raw_metadata;
    if (!HeaderParser(header).parse(raw, raw_metadata))
        return st_fail(SafetensorsErrorCode::InvalidHeaderDeserialization);

    // Survivors come in name order, so tensors_ is sorted by name.
    SafetensorsFile file;
    // Survivors come in name order, the last duplicate winning; their positions in tensors_ are
    // also the indices in names.
    auto names = last_of_each(raw.size(), [&](std::uint32_t k) -> std::string_view { return raw[k].name; });
    file.tensors_.reserve(names.size());
    for (std::uint32_t k : names) {
        RawTensor& t = raw[k];
        // data stays empty and offset 0 until the ranges pass every check.
        file.tensors_.push_back(Tensor{std::move(t.name), t.dtype, std::move(t.shape), {}, 0});
    }
    auto meta = last_of_each(raw_metadata.size(),
                             [&](std::uint32_t k) -> std::string_view { return raw_metadata[k].first; });
    file.metadata_.reserve(meta.size());
    // Metadata duplicates are settled the same way: last value wins, and keys come out sorted.
    for (std::uint32_t k : meta) file.metadata_.push_back(std::move(raw_metadata[k]));

    // Ranges by (begin, end); they must tile the data area from 0.
    struct Range {
        std::uint64_t begin, end;
        std::uint32_t tensor;
    };
    std::vector<Range> ranges;
    ranges.reserve(names.size());
    // Range k refers to tensors_[k], since tensors_ was built in the same order as names.
    for (std::size_t k = 0; k < names.size(); ++k)
        ranges.push_back({raw[names[k]].begin, raw[names[k]].end, static_cast<std::uint32_t>(k)});
    // Ordering by end as well puts empty tensors first at a shared begin: [8,8] comes before
    // [8,16].
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::uint64_t running = 0;
    for (const Range& rg : ranges) {
        const Tensor& t = file.tensors_[rg.tensor];
        // Ranges [0,8], [8,24] pass; [0,8], [16,24] fail on the second because it leaves a gap at
        // 8.
        if (rg.begin != running || rg.end < rg.begin)
            return st_fail(SafetensorsErrorCode::InvalidOffset, t.name);
        // A shape with no dimensions gives count 1, a single element; a zero dimension gives 0
        // bytes.
        std::optional<std::uint64_t> count = 1;
        for (std::uint64_t d : t.shape)
            if (!(count = checked_mul(*count, d)))
                return st_fail(SafetensorsErrorCode::ValidationOverflow);
        const auto bytes = checked_mul(*count, dtype_size(t.dtype));
        if (!bytes) return st_fail(SafetensorsErrorCode::ValidationOverflow);
        // With element size s, shape [2,3] needs exactly 6 * s bytes between begin and end.
        if (rg.end - rg.begin != *bytes) return st_fail(SafetensorsErrorCode::TensorInvalidInfo);
        running = rg.end;
    }
    // The ranges must cover the whole data area: trailing bytes after the last tensor are refused
    // too.
    if (data_size != running) return st_fail(SafetensorsErrorCode::MetadataIncompleteBuffer);
    for (const Range& rg : ranges) {
        Tensor& t = file.tensors_[rg.tensor];
        // offset counts from the start of the file: prefix, header, then the tensor's place in the
        // data area.
        t.offset = 8 + n + rg.begin;
        // Without data only offsets are set, so parse_header needs no more than the header bytes.
        if (with_data)
            t.data = buffer.subspan(static_cast<std::size_t>(t.offset), static_cast<std::size_t>(rg.end - rg.begin));
    }
    return file;
}

const SafetensorsFile::Tensor* SafetensorsFile::find(std::string_view name) const noexcept {
    // Binary search, correct only because tensors_ is sorted by name.
    auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                               [](const Tensor& t, std::string_view n) { return t.name < n; });
    if (it == tensors_.end() || it->name != name) return nullptr;
    return &*it;
}

Result<TensorView, SafetensorsError> SafetensorsFile::tensor(std::string_view name) const {
    const Tensor* t = find(name);
    // The missing name is carried in the error for text() to show.
    if (t == nullptr) return st_fail(SafetensorsErrorCode::TensorNotFound, std::string(name));
    return TensorView{t->dtype, t->shape, t->data};
}

}  // namespace quorvane
