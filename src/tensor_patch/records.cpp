// PatchHeader, TensorPatch and the index: the compact text the writer
// produces and the strict readers that accept it back.
#include "records.hpp"

#include <cstring>
#include <limits>

#include "../json.hpp"

namespace quorvane {

// ---- PatchIndex ---------------------------------------------------------

namespace {

// Wraps NameHash so each name is hashed once on insert; the result is kept in hashes_ and reused
// by rehash and by the probe's quick comparison.
std::size_t name_hash(std::string_view name) noexcept { return NameHash{}(name); }

}  // namespace

// Linear probing from hash & mask: returns the slot that holds this name, or else the first free
// slot on its chain. The loop ends only because the table is never full, and the mask needs a
// non-empty power-of-two table. For example, with 16 slots, hash 0x35 starts at slot 5 and moves
// to 6 if slot 5 holds another name.
std::size_t PatchIndex::slot_of(std::string_view name, std::size_t hash) const noexcept {
    std::size_t mask = slots_.size() - 1;
    std::size_t k = hash & mask;
    for (;;) {
        std::uint32_t s = slots_[k];
        if (s == 0) return k;
        std::size_t pos = s - 1;
        // The stored hash is compared first, so most collisions are rejected without comparing
        // strings.
        if (hashes_[pos] == hash && entries_[pos].first == name) return k;
        k = (k + 1) & mask;
    }
}

// Rebuilds the slots from the stored hashes without rehashing any name. Positions in entries_ do
// not change, so insertion order survives. Names are distinct, so each position only needs the
// first free slot.
void PatchIndex::rehash(std::size_t slots) {
    slots_.assign(slots, 0);
    std::size_t mask = slots - 1;
    for (std::size_t pos = 0; pos < entries_.size(); ++pos) {
        std::size_t k = hashes_[pos] & mask;
        while (slots_[k] != 0) k = (k + 1) & mask;
        slots_[k] = static_cast<std::uint32_t>(pos + 1);
    }
}

// Picks the smallest power of two, at least 16, that is no less than 2n. For example, n = 20 goes
// 16, 32, 64. The table only ever grows here.
void PatchIndex::reserve(std::size_t n) {
    entries_.reserve(n);
    hashes_.reserve(n);
    std::size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
}

TensorPatch& PatchIndex::insert_or_assign(std::string name, TensorPatch record) {
    // Grows before probing so the table stays at most half full after the insert. For example, 8
    // entries in 16 slots: adding a ninth gives 18 > 16, so the table becomes 32 slots. Doubling
    // keeps the size a power of two for the mask.
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    std::size_t hash = name_hash(name);
    std::size_t k = slot_of(name, hash);
    // A known name has its record replaced at its existing position, so iteration order and the
    // other positions are unchanged.
    if (slots_[k] != 0) {
        TensorPatch& slot = entries_[slots_[k] - 1].second;
        slot = std::move(record);
        return slot;
    }
    // Keeps every position + 1 within 32 bits. Callers check the limit first, so reaching this is
    // treated as a broken invariant.
    if (entries_.size() >= kMaxEntries) broken_invariant("patch index too large");
    entries_.emplace_back(std::move(name), std::move(record));
    hashes_.push_back(hash);
    // The new position is size() - 1, so the slot stores size().
    slots_[k] = static_cast<std::uint32_t>(entries_.size());
    return entries_.back().second;
}

const TensorPatch* PatchIndex::find(std::string_view name) const noexcept {
    if (slots_.empty()) return nullptr;
    std::uint32_t s = slots_[slot_of(name, name_hash(name))];
    return s == 0 ? nullptr : &entries_[s - 1].second;
}

TensorPatch* PatchIndex::find(std::string_view name) noexcept {
    // Reuses the const lookup. Casting the constness away is sound because *this is non-const
    // here.
    return const_cast<TensorPatch*>(std::as_const(*this).find(name));
}

// ---- payload methods ----------------------------------------------------

namespace {

constexpr std::string_view kZstdSuffix = "_zstd";

struct BaseName {
    PayloadBase base;
    std::string_view name;
};
constexpr BaseName kBaseNames[] = {
    {PayloadBase::Raw, "raw"},
    {PayloadBase::Residual, "residual"},
    {PayloadBase::QuantRes8, "quant_res8"},
    {PayloadBase::Sparse, "sparse"},
};

}  // namespace

// Strips at most one trailing "_zstd" and looks up the rest among the four bases. For example,
// "sparse_zstd" reads as Sparse with zstd set, and "sparse" reads as Sparse without it.
PayloadMethod payload_method_from_name(std::string_view name) {
    std::string_view base = name;
    const bool suffixed = base.ends_with(kZstdSuffix);
    if (suffixed) base.remove_suffix(kZstdSuffix.size());
    for (const BaseName& b : kBaseNames)
        if (base == b.name) return PayloadMethod{b.base, suffixed, {}};
    // Matched case-sensitively, so "raw_ZSTD" stays stored bytes, while
    // "zstd" alone or "residual_zstd_zstd" are frames passed through.
    return PayloadMethod{PayloadBase::Unknown, name.find("zstd") != std::string_view::npos,
                         std::string(name)};
}

// Unknown methods are written back as their stored text and known ones as base plus suffix, so
// every name read in is written out unchanged.
std::string payload_method_name(const PayloadMethod& method) {
    if (method.base == PayloadBase::Unknown) return method.unknown_name;
    std::string name;
    for (const BaseName& b : kBaseNames)
        if (b.base == method.base) name = b.name;
    if (method.zstd) name += kZstdSuffix;
    return name;
}

// ---- writing ------------------------------------------------------------

namespace {

void write_optional_string(std::string& out, const std::optional<std::string>& s) {
    if (s)
        json_write_string(out, *s);
    else
        out += "null";
}

void write_method(std::string& out, const std::optional<PayloadMethod>& method) {
    if (method)
        json_write_string(out, payload_method_name(*method));
    else
        out += "null";
}

}  // namespace

// Members follow kHeaderFields order. The text's length varies only with the escaped strings, the
// optional compression and the decimal digits of the numbers, which the writer's digit arithmetic
// relies on.
std::string serialize_patch_header(const PatchHeader& header) {
    std::string out;
    out.reserve(128 + header.origin_hash.size() + header.dest_hash.size());
    out += "{\"version\":";
    json_write_u64(out, header.version);
    out += ",\"compression\":";
    write_optional_string(out, header.compression);
    out += ",\"origin_hash\":";
    json_write_string(out, header.origin_hash);
    out += ",\"dest_hash\":";
    json_write_string(out, header.dest_hash);
    out += ",\"metadata_len\":";
    json_write_u64(out, header.metadata_len);
    out += ",\"data_offset\":";
    json_write_u64(out, header.data_offset);
    out += '}';
    return out;
}

// Appends to the caller's buffer so an index is built in one string. The writer finds
// `"data_offset":` in this text and splices new digits after it, so that key and its plain decimal
// number must stay as written.
void serialize_tensor_patch(std::string& out, const TensorPatch& record) {
    out += "{\"dtype\":\"";
    out += dtype_json_name(record.dtype);
    out += "\",\"shape\":[";
    for (std::size_t k = 0; k < record.shape.size(); ++k) {
        if (k != 0) out += ',';
        json_write_u64(out, record.shape[k]);
    }
    out += "],\"data_offset\":";
    json_write_u64(out, record.data_offset);
    out += ",\"data_len\":";
    json_write_u64(out, record.data_len);
    out += record.is_delta ? ",\"is_delta\":true" : ",\"is_delta\":false";
    out += ",\"compression\":";
    write_method(out, record.compression);
    out += '}';
}

// Records are written in insertion order, separated by commas. An empty index gives "{}".
std::string serialize_patch_index(const PatchIndex& index) {
    std::string out;
    out.reserve(2 + index.size() * 128);
    out += '{';
    bool first = true;
    for (const auto& [name, record] : index) {
        if (!first) out += ',';
        first = false;
        json_write_string(out, name);
        out += ':';
        serialize_tensor_patch(out, record);
    }
    out += '}';
    return out;
}

// ---- reading ------------------------------------------------------------

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Order is the array form's element order and the serializer's member order. read_*_field switches
// on these positions.
constexpr std::string_view kHeaderFields[6] = {"version",   "compression",  "origin_hash",
                                               "dest_hash", "metadata_len", "data_offset"};
constexpr std::string_view kRecordFields[6] = {"dtype",    "shape",    "data_offset",
                                               "data_len", "is_delta", "compression"};

// Returns -1 for a key that is not a field; read_field's default case then skips its value.
int field_index(const std::string_view (&fields)[6], std::string_view key) noexcept {
    for (int k = 0; k < 6; ++k)
        if (fields[k] == key) return k;
    return -1;
}

bool fail_duplicate(JsonReader& r, std::string_view field) {
    // Blamed where the record reader stands after the key and any
    // whitespace that follows it.
    r.peek_ws();
    std::string msg = "duplicate field `";
    msg += field;
    msg += '`';
    return r.fail_message(std::move(msg));
}

bool fail_missing(JsonReader& r, std::string_view field) {
    // The object is closed first, so the closing brace is blamed.
    r.end_map();
    std::string msg = "missing field `";
    msg += field;
    msg += '`';
    return r.fail_message(std::move(msg));
}

// n is the number of elements read before the array closed. For example, three elements for a
// header give "invalid length 3, expected struct PatchHeader with 6 elements". The sequence is
// closed first, so the error sits at the closing bracket.
bool fail_length(JsonReader& r, int n, std::string_view record) {
    r.end_seq();
    std::string msg = "invalid length ";
    msg += std::to_string(n);
    msg += ", expected struct ";
    msg += record;
    msg += " with 6 elements";
    return r.fail_message(std::move(msg));
}

// A dtype: one of the thirteen names as a string, or an object holding one
// such name as its only key with null as its value.
bool match_dtype(JsonReader& r, std::string_view name, TensorDtype& out) {
    // On an unknown name, the error lists every name in kDtypeNames order.
    if (auto d = dtype_from_name(name)) {
        out = *d;
        return true;
    }
    std::string msg = "unknown variant `";
    msg += name;
    msg += "`, expected one of ";
    for (std::size_t k = 0; k < kDtypeCount; ++k) {
        if (k != 0) msg += ", ";
        msg += '`';
        msg += kDtypeNames[k];
        msg += '`';
    }
    return r.fail_message(std::move(msg));
}

// Accepts a bare string, or an object with one key whose value is null. After the null only '}' is
// accepted, so a second key fails with ExpectedSomeValue, and end of text fails with
// EofWhileParsingObject.
bool read_dtype(JsonReader& r, TensorDtype& out) {
    int c = r.peek_ws();
    if (c == '"') {
        std::string_view name;
        return r.read_str(name, JsonExpected::VariantIdentifier) && match_dtype(r, name, out);
    }
    if (c == '{') {
        if (!r.enter()) return false;
        std::string_view name;
        if (!r.read_str(name, JsonExpected::VariantIdentifier)) return false;
        if (!match_dtype(r, name, out)) return false;
        if (!r.map_colon()) return false;
        if (!r.read_null(JsonExpected::Unit)) return false;
        c = r.peek_ws();
        if (c == '}') {
            r.bump();
            r.leave();
            return true;
        }
        return r.fail(c < 0 ? JsonErrorCode::EofWhileParsingObject : JsonErrorCode::ExpectedSomeValue);
    }
    // Numbers, arrays, literals and end of text are refused here.
    return r.fail_next(c < 0 ? JsonErrorCode::EofWhileParsingValue : JsonErrorCode::ExpectedSomeValue);
}

// The shape is cleared before filling, so an empty array gives an empty shape. Each dimension may
// use the full u64 range.
bool read_shape(JsonReader& r, std::vector<std::uint64_t>& shape) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(JsonErrorCode::EofWhileParsingValue);
    if (c != '[') return r.fail_invalid_type(JsonExpected::Sequence);
    if (!r.enter()) return false;
    shape.clear();
    bool first = true;
    for (;;) {
        int st = r.seq_next(first);
        if (st < 0) return false;
        if (st == 0) break;
        std::uint64_t v;
        if (!r.read_unsigned(v, kU64Max, JsonExpected::Usize)) return false;
        shape.push_back(v);
    }
    return r.end_seq();
}

// A nullable string, as read_nullable_string reads one, given its reading
// straight from the text.
bool read_method(JsonReader& r, std::optional<PayloadMethod>& out) {
    if (r.peek_ws() == 'n') {
        if (!r.read_null(JsonExpected::String)) return false;
        out.reset();
        return true;
    }
    std::string_view name;
    if (!r.read_str(name, JsonExpected::String)) return false;
    // Every string maps to some method, so no compression name is refused.
    out = payload_method_from_name(name);
    return true;
}

bool read_header_field(JsonReader& r, int field, PatchHeader& h) {
    switch (field) {
    case 0: {
        std::uint64_t v;
        // Bounded at 255 so the cast to u8 cannot truncate.
        if (!r.read_unsigned(v, 255, JsonExpected::U8)) return false;
        h.version = static_cast<std::uint8_t>(v);
        return true;
    }
    case 1: return r.read_nullable_string(h.compression, JsonExpected::String);
    case 2: return r.read_string(h.origin_hash, JsonExpected::String);
    case 3: return r.read_string(h.dest_hash, JsonExpected::String);
    case 4: return r.read_unsigned(h.metadata_len, kU64Max, JsonExpected::U64);
    case 5: return r.read_unsigned(h.data_offset, kU64Max, JsonExpected::U64);
    // Reached for -1, an unknown object key, whose value is skipped.
    default: return r.skip_value();
    }
}

bool read_record_field(JsonReader& r, int field, TensorPatch& t) {
    switch (field) {
    case 0: return read_dtype(r, t.dtype);
    case 1: return read_shape(r, t.shape);
    case 2: return r.read_unsigned(t.data_offset, kU64Max, JsonExpected::U64);
    case 3: return r.read_unsigned(t.data_len, kU64Max, JsonExpected::U64);
    case 4: return r.read_bool(t.is_delta, JsonExpected::Boolean);
    case 5: return read_method(r, t.compression);
    default: return r.skip_value();
    }
}

// One record in either form. Field 1 of the header and field 5 of a
// TensorPatch (both `compression`) are the only optional ones.
template <class Record, class ReadField>
bool read_record(JsonReader& r, Record& rec, const std::string_view (&fields)[6], int optional_field,
                 JsonExpected expected, std::string_view struct_name, ReadField read_field) {
    // Two forms: an array of exactly six values in field order, or an object keyed by field names
    // in any order.
    int c = r.peek_ws();
    if (c == '[') {
        if (!r.enter()) return false;
        bool first = true;
        // In the array form, the optional field must still be present in its position.
        for (int k = 0; k < 6; ++k) {
            int st = r.seq_next(first);
            if (st < 0) return false;
            if (st == 0) return fail_length(r, k, struct_name);
            if (!read_field(r, k, rec)) return false;
        }
        return r.end_seq();
    }
    if (c == '{') {
        if (!r.enter()) return false;
        // One bit per field position, which detects both duplicates and missing fields.
        unsigned seen = 0;
        bool first = true;
        for (;;) {
            std::string_view key;
            int st = r.map_next_key(first, key);
            if (st < 0) return false;
            if (st == 0) break;
            // Unknown keys are not tracked, so they may repeat and are simply skipped.
            int f = field_index(fields, key);
            if (f >= 0) {
                // Checked before the value is read, so the error points at the repeated key.
                if (seen & (1u << f)) return fail_duplicate(r, fields[f]);
                seen |= 1u << f;
            }
            if (!r.map_colon()) return false;
            if (!read_field(r, f, rec)) return false;
        }
        // An absent optional field keeps the record's default. For example, a header object
        // without "dest_hash" fails with "missing field `dest_hash`".
        for (int k = 0; k < 6; ++k)
            if (k != optional_field && !(seen & (1u << k))) return fail_missing(r, fields[k]);
        return r.end_map();
    }
    if (c < 0) return r.fail_next(JsonErrorCode::EofWhileParsingValue);
    return r.fail_invalid_type(expected);
}

bool read_header(JsonReader& r, PatchHeader& h) {
    return read_record(r, h, kHeaderFields, 1, JsonExpected::StructPatchHeader, "PatchHeader",
                       read_header_field);
}

bool read_tensor_patch(JsonReader& r, TensorPatch& t) {
    return read_record(r, t, kRecordFields, 5, JsonExpected::StructTensorPatch, "TensorPatch",
                       read_record_field);
}

// Duplicate names are not refused: a later record replaces the earlier one and keeps the earlier
// position.
bool read_index(JsonReader& r, PatchIndex& index) {
    int c = r.peek_ws();
    if (c < 0) return r.fail_next(JsonErrorCode::EofWhileParsingValue);
    if (c != '{') return r.fail_invalid_type(JsonExpected::Map);
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        std::string_view key;
        int st = r.map_next_key(first, key);
        if (st < 0) return false;
        if (st == 0) break;
        // The key is copied into an owned string before the value is read.
        std::string name(key);
        if (!r.map_colon()) return false;
        TensorPatch record;
        if (!read_tensor_patch(r, record)) return false;
        // Only a new name is refused once the index is full. Replacing an existing one is allowed,
        // so insert_or_assign's own limit is never reached from here.
        if (index.size() >= PatchIndex::kMaxEntries && index.find(name) == nullptr)
            return r.fail_message("patch index too large");
        index.insert_or_assign(std::move(name), std::move(record));
    }
    return r.end_map();
}

}  // namespace

Result<PatchHeader> deserialize_patch_header(std::span<const std::uint8_t> text) {
    JsonReader r(text);
    PatchHeader header;
    // Both the record and finish must succeed; any failure returns the reader's stored error.
    if (!read_header(r, header) || !r.finish()) return fail(r.take_error());
    return header;
}

Result<PatchIndex> deserialize_patch_index(std::span<const std::uint8_t> text) {
    JsonReader r(text);
    PatchIndex index;
    // A compact record takes a little over 100 bytes; the guess only saves
    // regrowth.
    index.reserve(text.size() / 128);
    if (!read_index(r, index) || !r.finish()) return fail(r.take_error());
    return index;
}

}  // namespace quorvane
