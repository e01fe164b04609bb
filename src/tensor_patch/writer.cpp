// The patch writer. The file is always compact: "TPAT", the header length,
// the header text, the payloads back to back in index order, and the index
// text right after the last one. An add settles the header's length, shifts
// the earlier payloads by what the header grew (or closes up behind a
// replaced one), writes the new payloads in place and the index after them.
// Lengths are settled by digit arithmetic over the payloads' places, never
// by serialising every record, and the index text is kept in memory so only
// the offsets that changed are rendered again.
#include "writer.hpp"

#include <algorithm>

#include "../json.hpp"

namespace quorvane {

namespace {

constexpr std::uint64_t kHeaderTextOffset = 12;  // magic and the length field
constexpr int kMaxSettlePasses = 8;
constexpr std::string_view kOffsetKey = "\"data_offset\":";

constexpr std::uint64_t digits(std::uint64_t v) noexcept {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::string file_head(const std::string& header_text) {
    std::string head;
    head.reserve(kHeaderTextOffset + header_text.size());
    head.append(reinterpret_cast<const char*>(kPatchMagic), sizeof kPatchMagic);
    std::uint64_t h = header_text.size();
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((h >> (8 * i)) & 0xff));
    head += header_text;
    return head;
}

Unexpected<PatchWriteError> blame(std::size_t entry, Error error) {
    return {PatchWriteError{entry, std::move(error)}};
}

}  // namespace

Result<PatchWriter> create_patch_writer(File file, std::string origin_hash,
                                        std::string dest_hash) {
    PatchWriter w;
    w.header_.version = 1;
    w.header_.compression.reset();
    w.header_.origin_hash = std::move(origin_hash);
    w.header_.dest_hash = std::move(dest_hash);
    w.header_.metadata_len = 0;
    w.header_.data_offset = 0;
    const std::string text = serialize_patch_header(w.header_);
    w.header_fixed_ = text.size() - 2;  // both lengths are the one digit 0
    if (auto ok = file.write_all(std::string_view(file_head(text))); !ok)
        return fail(std::move(ok).error());
    w.file_ = std::move(file);
    return w;
}

Result<void, PatchWriteError> write_tensor_patches(PatchWriter& writer,
                                                   std::vector<PatchWriteEntry> entries) {
    if (writer.broken_)
        return blame(0, Error(ErrorKind::Other, "patch file is unusable after a failed write"));
    if (entries.empty()) return {};
    // Counted as if every name were new, and refused before anything is
    // written, so the file stays as it was.
    const std::size_t room = PatchIndex::kMaxEntries - writer.index_.size();
    if (entries.size() > room)
        return blame(room, Error(ErrorKind::Other, "patch index too large"));
    return writer.add(std::move(entries));
}

Status write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                          std::span<const std::uint8_t> payload) {
    std::vector<PatchWriteEntry> one;
    one.push_back({std::move(name), std::move(record), payload});
    auto written = write_tensor_patches(writer, std::move(one));
    if (!written) return fail(std::move(written.error().error));
    return {};
}

std::uint64_t PatchWriter::patch_length() const noexcept {
    if (index_.empty()) return kHeaderTextOffset + header_length(0, 0);
    return header_.data_offset + header_.metadata_len;
}

std::uint64_t PatchWriter::header_length(std::uint64_t metadata_len,
                                         std::uint64_t data_offset) const {
    return header_fixed_ + digits(metadata_len) + digits(data_offset);
}

Result<void, PatchWriteError> PatchWriter::add(std::vector<PatchWriteEntry> entries) {
    const std::size_t last = entries.size() - 1;
    const std::uint64_t old_start =
        kHeaderTextOffset + header_length(header_.metadata_len, header_.data_offset);
    const std::uint64_t old_data_offset = header_.data_offset;
    const std::size_t old_count = index_.size();
    const Before before{old_count, index_fixed_, offset_digits_,
                        old_start, header_.metadata_len, old_data_offset};
    // A failed write: the file is no longer what the bookkeeping says, and
    // the entry blamed is the one a single add would have failed at.
    auto failed_write = [&](std::size_t writing, Error error) {
        broken_ = true;
        return blame(first_single_add_failing(before, writing), std::move(error));
    };

    // 1. Put the records in the index, with their lengths in the texts.
    const std::vector<Fresh> fresh = insert_records(entries);

    // 2. Settle the header's length.
    const std::optional<Settled> settled = settle();
    if (!settled) {
        // The payloads would be placed for a header length other than the
        // one written: the texts would overlap them.
        broken_ = true;
        return blame(last, Error(ErrorKind::Other, "patch header length did not settle"));
    }

    // 3. Give every entry its place; earlier payloads move when the area's
    // start moved or a replaced payload changed length ahead of them.
    const std::vector<Move> moves = place_payloads(*settled, fresh);
    const std::size_t keep = settled->start != old_start ? 0 : fresh.front().entry;
    const std::size_t unchanged = render_index(fresh, std::min(keep, old_count));
    header_.metadata_len = settled->metadata_len;
    header_.data_offset = settled->data_offset;
    const std::string header_text = serialize_patch_header(header_);
    if (index_text_.size() != header_.metadata_len ||
        kHeaderTextOffset + header_text.size() != settled->start) {
        broken_ = true;
        broken_invariant("settled lengths disagree with the serialised texts");
    }

    // 4. Write in file order: the moved payloads first (the header grows
    // into the first of them), then the header, the new payloads, the index.
    if (auto ok = shift_payloads(moves); !ok) return failed_write(last, std::move(ok).error());
    if (auto ok = write_head(header_text); !ok) return failed_write(last, std::move(ok).error());
    if (auto ok = write_payloads(fresh); !ok)
        return failed_write(ok.error().entry, std::move(ok.error().error));
    if (auto ok = write_index(old_data_offset, unchanged); !ok)
        return failed_write(last, std::move(ok).error());
    return {};
}

std::vector<PatchWriter::Fresh> PatchWriter::insert_records(std::vector<PatchWriteEntry>& entries) {
    const std::size_t old_count = index_.size();
    std::vector<Fresh> fresh;
    fresh.reserve(entries.size());
    steps_.clear();
    formers_.clear();
    bool replaced = false;
    for (std::size_t b = 0; b < entries.size(); ++b) {
        PatchWriteEntry& e = entries[b];
        e.record.data_offset = 0;
        e.record.data_len = e.payload.size();
        Fresh f{0, b, e.payload, {}, {}};
        serialize_tensor_patch(f.record_text, e.record);
        bool appended = false;
        if (TensorPatch* stored = index_.find(e.name); stored != nullptr) {
            // A replaced record keeps its place in the index; its old
            // payload is no longer referenced and the area closes up.
            replaced = true;
            for (auto it = index_.begin(); &it->second != stored; ++it) ++f.entry;
            auto same = std::find_if(fresh.begin(), fresh.end(),
                                     [&](const Fresh& g) { return g.entry == f.entry; });
            if (same == fresh.end()) {
                const RecordSpan& old = spans_[f.entry];
                formers_.push_back(
                    {f.entry, old.name_len + old.record_len - old.offset_len, stored->data_len});
            }
            *stored = std::move(e.record);
            if (same != fresh.end()) {
                steps_.push_back({f.entry, false, same->name_text.size() + f.record_text.size() - 1,
                                  e.payload.size()});
                same->batch = b;
                same->payload = e.payload;
                same->record_text = std::move(f.record_text);
                continue;
            }
            json_write_string(f.name_text, e.name);
        } else {
            appended = true;
            f.entry = index_.size();
            json_write_string(f.name_text, e.name);
            index_.insert_or_assign(std::move(e.name), std::move(e.record));
        }
        f.name_text.push_back(':');
        steps_.push_back({f.entry, appended,
                          f.name_text.size() + f.record_text.size() - 1, e.payload.size()});
        fresh.push_back(std::move(f));
    }
    std::sort(fresh.begin(), fresh.end(),
              [](const Fresh& a, const Fresh& b) { return a.entry < b.entry; });

    // Text lengths less offset digits; a fresh record stands at offset 0.
    for (const Fresh& f : fresh) {
        if (f.entry < old_count) {
            const RecordSpan& old = spans_[f.entry];
            index_fixed_ -= old.name_len + old.record_len - old.offset_len;
            offset_digits_ -= old.offset_len;
        }
        index_fixed_ += f.name_text.size() + f.record_text.size() - 1;
        offset_digits_ += 1;
    }

    // Payload bytes ahead of each entry, from the first one that changed.
    places_.place_from(replaced ? 0 : old_count, index_.size(), [&](std::size_t i) {
        return (index_.begin() + static_cast<std::ptrdiff_t>(i))->second.data_len;
    });
    return fresh;
}

std::optional<PatchWriter::Settled> PatchWriter::settle() {
    return settle_for(index_.size(), index_fixed_, offset_digits_, places_, header_.metadata_len,
                      header_.data_offset, settle_passes_);
}

std::optional<PatchWriter::Settled> PatchWriter::settle_for(
    std::uint64_t n, std::uint64_t index_fixed, std::uint64_t offset_digits,
    const PayloadPlaces& places, std::uint64_t metadata_len, std::uint64_t data_offset,
    int& settle_passes) const {
    // The header's length depends on the digits of metadata_len and
    // data_offset, which depend on where the payloads lie, which depends on
    // the header's length:
    //
    //   remembered = 0, passes = 0
    //   loop:
    //     if passes == 8: leave
    //     metadata_len = length of the index with the offsets as they stand
    //     start = 12 + length of the header
    //     offsets = placement of every payload for this start
    //     metadata_len = length of the index with those offsets
    //     data_offset = end of the payload area
    //     if length of the header == remembered: leave
    //     remembered = length of the header
    const std::uint64_t fixed = 2 + (n - 1) + index_fixed;
    std::uint64_t index_length = fixed + offset_digits;
    Settled s;
    s.metadata_len = metadata_len;
    s.data_offset = data_offset;
    std::uint64_t remembered = 0;
    int passes = 0;
    while (passes < kMaxSettlePasses) {
        ++passes;
        s.metadata_len = index_length;
        s.start = kHeaderTextOffset + header_length(s.metadata_len, s.data_offset);
        index_length = fixed + places.offset_digit_sum(s.start);
        s.metadata_len = index_length;
        s.data_offset = s.start + places.area_length();
        const std::uint64_t h = header_length(s.metadata_len, s.data_offset);
        if (h == remembered) {
            settle_passes = passes;
            return s;
        }
        remembered = h;
    }
    settle_passes = passes;
    return std::nullopt;
}

std::size_t PatchWriter::first_single_add_failing(const Before& before, std::size_t writing) const {
    // A batch leaves the file its single adds would have, writing it in
    // another order, so a write refused for the file's length (a size
    // limit, a full disk) stops where the first single add whose file
    // outgrows that length would have failed. The lengths of those files
    // follow from the bookkeeping alone, replayed entry by entry from the
    // state before the batch. Any other failure stays with the entry being
    // written.
    const auto reached = file_.size();
    if (!reached) return writing;
    std::vector<std::uint64_t> lengths(before.count);
    for (std::size_t i = 0; i < before.count; ++i)
        lengths[i] = (index_.begin() + static_cast<std::ptrdiff_t>(i))->second.data_len;
    std::vector<std::uint64_t> text_fixed(index_.size(), 0);  // set for the entries replaced
    for (const Former& f : formers_) {
        lengths[f.entry] = f.data_len;
        text_fixed[f.entry] = f.text_fixed;
    }
    PayloadPlaces places;
    places.place_from(0, lengths.size(), [&](std::size_t i) { return lengths[i]; });
    std::uint64_t index_fixed = before.index_fixed;
    std::uint64_t offset_digits = before.offset_digits;
    Settled at{before.start, before.metadata_len, before.data_offset};
    for (std::size_t b = 0; b < steps_.size(); ++b) {
        const Step& step = steps_[b];
        if (step.appended) {
            lengths.push_back(step.data_len);
        } else {
            index_fixed -= text_fixed[step.entry];
            offset_digits -= digits(at.start + places.before(step.entry));
            lengths[step.entry] = step.data_len;
        }
        index_fixed += step.text_fixed;
        offset_digits += 1;  // the record as inserted, at offset 0
        text_fixed[step.entry] = step.text_fixed;
        places.place_from(step.entry, lengths.size(), [&](std::size_t i) { return lengths[i]; });
        int passes = 0;
        const std::optional<Settled> settled = settle_for(lengths.size(), index_fixed, offset_digits,
                                                          places, at.metadata_len, at.data_offset, passes);
        if (!settled || settled->data_offset + settled->metadata_len > *reached) return b;
        at = *settled;
        offset_digits = places.offset_digit_sum(at.start);
    }
    return writing;
}

std::vector<PatchWriter::Move> PatchWriter::place_payloads(const Settled& settled,
                                                           const std::vector<Fresh>& fresh) {
    std::vector<Move> moves;
    auto next_fresh = fresh.begin();
    std::size_t i = 0;
    for (auto& [name, record] : index_) {
        const std::uint64_t to = settled.start + places_.before(i);
        const bool is_fresh = next_fresh != fresh.end() && next_fresh->entry == i;
        if (is_fresh) {
            ++next_fresh;
        } else if (record.data_len > 0 && record.data_offset != to) {
            // Neighbours that move by the same distance move as one block.
            if (!moves.empty() && moves.back().from + moves.back().length == record.data_offset &&
                moves.back().to + moves.back().length == to)
                moves.back().length += record.data_len;
            else
                moves.push_back({record.data_offset, to, record.data_len});
        }
        record.data_offset = to;
        ++i;
    }
    offset_digits_ = places_.offset_digit_sum(settled.start);
    return moves;
}

std::size_t PatchWriter::render_index(const std::vector<Fresh>& fresh, std::size_t keep) {
    // Entries ahead of `keep` keep their text; the rest is rendered again in
    // one pass, earlier records from their old text with the new offset.
    const std::size_t cut =
        keep == 0 ? 0 : spans_[keep - 1].pos + spans_[keep - 1].name_len + spans_[keep - 1].record_len;
    std::string out;
    if (keep == spans_.size()) {
        index_text_.resize(cut);  // drops the closing brace
        out = std::move(index_text_);
    } else {
        out.reserve(index_text_.size() + index_text_.size() / 8 + 64 * fresh.size());
        out.append(index_text_, 0, cut);
    }
    const std::size_t n = index_.size();
    spans_.resize(n);
    auto next_fresh = std::lower_bound(fresh.begin(), fresh.end(), keep,
                                       [](const Fresh& f, std::size_t e) { return f.entry < e; });
    for (std::size_t i = keep; i < n; ++i) {
        out.push_back(i == 0 ? '{' : ',');
        const std::uint64_t offset = (index_.begin() + static_cast<std::ptrdiff_t>(i))->second.data_offset;
        RecordSpan& span = spans_[i];
        const std::size_t pos = out.size();
        std::string_view name_text, head, tail;
        if (next_fresh != fresh.end() && next_fresh->entry == i) {
            const std::string_view record = next_fresh->record_text;
            const std::size_t at = record.find(kOffsetKey) + kOffsetKey.size();
            name_text = next_fresh->name_text;
            head = record.substr(0, at);
            tail = record.substr(at + 1);  // past the "0" it was written with
            ++next_fresh;
        } else {
            const std::string_view old = std::string_view(index_text_).substr(span.pos);
            name_text = old.substr(0, span.name_len);
            head = old.substr(span.name_len, span.offset_at);
            tail = old.substr(span.name_len + span.offset_at + span.offset_len,
                              span.record_len - span.offset_at - span.offset_len);
        }
        out += name_text;
        out += head;
        const std::size_t digits_at = out.size();
        json_write_u64(out, offset);
        const std::size_t offset_len = out.size() - digits_at;
        out += tail;
        span = {pos, name_text.size(), head.size() + offset_len + tail.size(), head.size(),
                offset_len};
    }
    out.push_back('}');
    index_text_ = std::move(out);
    return cut;
}

Status PatchWriter::shift_payloads(const std::vector<Move>& moves) {
    // Blocks keep their order in the file, so every block moving up is
    // copied before the one below it, and every block moving down before
    // the one above it: none overwrites bytes another has yet to read.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it)
        if (it->to > it->from)
            if (auto ok = copy_within(it->from, it->to, it->length); !ok) return ok;
    for (const Move& m : moves)
        if (m.to < m.from)
            if (auto ok = copy_within(m.from, m.to, m.length); !ok) return ok;
    return {};
}

Status PatchWriter::copy_within(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    if (auto ok = file_.copy_range(from, to, length); !ok) return ok;
    bytes_moved_ += length;
    return {};
}

Status PatchWriter::write_head(const std::string& header_text) {
    if (auto ok = file_.seek(0); !ok) return ok;
    return file_.write_all(std::string_view(file_head(header_text)));
}

Result<void, PatchWriteError> PatchWriter::write_payloads(const std::vector<Fresh>& fresh) {
    for (const Fresh& f : fresh) {
        if (f.payload.empty()) continue;
        const std::uint64_t at =
            (index_.begin() + static_cast<std::ptrdiff_t>(f.entry))->second.data_offset;
        if (auto ok = file_.seek(at); !ok) return blame(f.batch, std::move(ok).error());
        if (auto ok = file_.write_all(f.payload); !ok) return blame(f.batch, std::move(ok).error());
    }
    return {};
}

Status PatchWriter::write_index(std::uint64_t old_data_offset, std::size_t unchanged) {
    // An index that stayed in place keeps its unchanged leading bytes.
    const std::size_t from = header_.data_offset == old_data_offset ? unchanged : 0;
    if (auto ok = file_.seek(header_.data_offset + from); !ok) return ok;
    return file_.write_all(std::string_view(index_text_).substr(from));
}

}  // namespace quorvane
