// The patch writer. Payloads are laid back to back in the order they are
// added, right after the header; the index text follows the last one, after
// some free room. When the header grows into the first payloads, only those
// move, to the end of the payload area, and the bytes they leave beyond the
// reach of any header take later payloads that fit. Lengths are settled
// arithmetically from digit counts and the index text of earlier entries is
// kept, so an add costs about the bytes of its own payload and record, not a
// re-serialisation or a rewrite of every record.
#include "writer.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quorvane {

namespace {

constexpr std::uint64_t kHeaderTextOffset = 12;  // magic and the length field
constexpr int kMaxSettlePasses = 8;
constexpr std::uint64_t kMaxU64Digits = 20;
// Free room left in front of a moved index, as a fraction of its length:
// at most this share of the index is ever dead bytes in the file.
constexpr std::uint64_t kRoomDivisor = 16;

constexpr std::uint64_t digits(std::uint64_t v) noexcept {
    std::uint64_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

std::string record_text(const TensorPatch& record) {
    std::string out;
    serialize_tensor_patch(out, record);
    return out;
}

// The entry's `"name":` exactly as the index serialiser writes it, taken
// from a one-entry index so the escaping can never disagree with it.
std::string name_text(const std::string& name, const TensorPatch& record,
                      const std::string& text_of_record) {
    PatchIndex one;
    one.insert_or_assign(name, record);
    std::string full = serialize_patch_index(one);
    const std::size_t tail = text_of_record.size() + 1;
    if (full.size() < tail + 2 ||
        full.compare(full.size() - tail, text_of_record.size(), text_of_record) != 0)
        throw std::logic_error("index serialiser disagrees with the record serialiser");
    return full.substr(1, full.size() - 1 - tail);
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

}  // namespace

IoResult<PatchWriter> create_patch_writer(File file, std::string origin_hash,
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
    w.stable_start_ = kHeaderTextOffset + w.header_fixed_ + 2 * kMaxU64Digits;
    if (auto ok = file.write_all(std::string_view(file_head(text))); !ok)
        return io_fail(std::move(ok).error());
    w.file_ = std::move(file);
    return w;
}

IoStatus write_tensor_patch(PatchWriter& writer, std::string name, TensorPatch record,
                            std::span<const std::uint8_t> payload) {
    if (writer.broken_)
        return io_fail(ErrorKind::Other, "patch file is unusable after a failed write");
    return writer.add(std::move(name), std::move(record), payload);
}

std::uint64_t PatchWriter::header_length(std::uint64_t metadata_len,
                                         std::uint64_t data_offset) const {
    return header_fixed_ + digits(metadata_len) + digits(data_offset);
}

PatchWriter::Layout PatchWriter::place(std::uint64_t start, std::uint64_t length) const {
    Layout l;
    l.start = start;
    if (index_.size() == 1) {
        // A lone entry sits directly after the header, the index after it.
        l.new_offset = start;
        l.end = start + length;
        l.tail = l.end;
        return l;
    }
    l.moved_base = std::max(tail_, start);
    std::uint64_t cursor = l.moved_base;
    while (l.moved < movable_.size() && movable_[l.moved].offset < start) {
        const Region& r = movable_[l.moved];
        l.moved_digit_change += static_cast<std::int64_t>(digits(cursor)) -
                                static_cast<std::int64_t>(digits(r.offset));
        cursor += r.length;
        ++l.moved;
    }
    if (length > 0 && hole_end_ - hole_begin_ >= length) {
        l.in_hole = true;
        l.new_offset = hole_begin_;
    } else {
        l.new_offset = cursor;
        cursor += length;
    }
    l.tail = cursor;
    // The index stays where it is while the payloads fit in front of it;
    // once it has to move, it leaves room of a sixteenth of its length
    // behind the last payload. It is then rewritten whole only when a
    // payload does not fit, so the index bytes rewritten stay within about
    // sixteen times the payload bytes added, however many entries there are.
    l.end = cursor <= header_.data_offset ? header_.data_offset
                                          : cursor + header_.metadata_len / kRoomDivisor;
    return l;
}

IoStatus PatchWriter::add(std::string name, TensorPatch record,
                          std::span<const std::uint8_t> payload) {
    const std::uint64_t length = payload.size();
    record.data_offset = 0;
    record.data_len = length;
    const std::string text0 = record_text(record);
    const std::uint64_t record_fixed = text0.size() - 1;

    std::size_t entry = 0;
    bool replacing = false;
    std::string new_name_text;
    if (TensorPatch* stored = index_.find(name); stored != nullptr) {
        replacing = true;
        for (auto it = index_.begin(); &it->second != stored; ++it) ++entry;
        const std::uint64_t old_digits = digits(stored->data_offset);
        entries_fixed_ -= records_[entry].len - old_digits;
        offset_digits_ -= old_digits;
        // The old payload is no longer referenced; it must not be moved.
        std::erase_if(movable_, [entry](const Region& r) { return r.entry == entry; });
        *stored = record;
    } else {
        entry = index_.size();
        new_name_text = name_text(name, record, text0);
        entries_fixed_ += new_name_text.size();
        index_.insert_or_assign(std::move(name), record);
    }
    entries_fixed_ += record_fixed;

    const std::uint64_t n = index_.size();
    const std::uint64_t old_area_end = header_.data_offset;
    auto index_length = [&](const Layout& l) {
        return 2 + (n - 1) + entries_fixed_ +
               static_cast<std::uint64_t>(static_cast<std::int64_t>(offset_digits_) +
                                          l.moved_digit_change) +
               digits(l.new_offset);
    };

    // Settling: the header's length depends on the digits of metadata_len and
    // data_offset, which depend on where the payloads lie, which depends on
    // the header's length.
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
    //
    // Lengths are digit arithmetic, never serialisation.
    std::uint64_t metadata_len = header_.metadata_len;
    std::uint64_t data_offset = header_.data_offset;
    std::uint64_t current_index_length = index_length(Layout{});  // new record at offset 0
    std::uint64_t remembered = 0;
    int passes = 0;
    bool settled = false;
    Layout layout;
    while (passes < kMaxSettlePasses) {
        ++passes;
        metadata_len = current_index_length;
        const std::uint64_t start =
            kHeaderTextOffset + header_length(metadata_len, data_offset);
        layout = place(start, length);
        current_index_length = index_length(layout);
        metadata_len = current_index_length;
        data_offset = layout.end;
        const std::uint64_t h = header_length(metadata_len, data_offset);
        if (h == remembered) {
            settled = true;
            break;
        }
        remembered = h;
    }
    settle_passes_ = passes;
    if (!settled) {
        // The payloads were placed for a header length other than the one
        // that would be written: writing would overlap them.
        broken_ = true;
        return io_fail(ErrorKind::Other, "patch header length did not settle");
    }

    const std::size_t old_index_size = index_text_.size();
    header_.metadata_len = metadata_len;
    header_.data_offset = data_offset;
    tail_ = layout.tail;

    std::vector<Region> moved_from(movable_.begin(),
                                   movable_.begin() + static_cast<std::ptrdiff_t>(layout.moved));
    movable_.erase(movable_.begin(), movable_.begin() + static_cast<std::ptrdiff_t>(layout.moved));
    std::vector<Region> moved_to;
    moved_to.reserve(moved_from.size());
    std::vector<std::pair<std::size_t, std::string>> changed;
    std::uint64_t cursor = layout.moved_base;
    for (const Region& r : moved_from) {
        Region to{cursor, r.length, r.entry};
        cursor += r.length;
        TensorPatch& rec = (index_.begin() + static_cast<std::ptrdiff_t>(r.entry))->second;
        offset_digits_ += digits(to.offset);
        offset_digits_ -= digits(rec.data_offset);
        rec.data_offset = to.offset;
        changed.emplace_back(r.entry, record_text(rec));
        // Still below the stable start only while the payload area is tiny.
        if (to.offset < stable_start_) movable_.push_back(to);
        moved_to.push_back(to);
    }

    TensorPatch& added = (index_.begin() + static_cast<std::ptrdiff_t>(entry))->second;
    added.data_offset = layout.new_offset;
    offset_digits_ += digits(layout.new_offset);
    if (layout.in_hole) {
        hole_begin_ += length;
    } else if (layout.new_offset < stable_start_) {
        // Appended after everything else, so movable_ stays in file order.
        movable_.push_back({layout.new_offset, length, entry});
    }
    if (!moved_from.empty()) {
        const std::uint64_t freed_begin = std::max(stable_start_, moved_from.front().offset);
        const std::uint64_t freed_end = moved_from.back().offset + moved_from.back().length;
        if (freed_end > freed_begin && freed_end - freed_begin > hole_end_ - hole_begin_) {
            hole_begin_ = freed_begin;
            hole_end_ = freed_end;
        }
    }

    std::string final_text = record_text(added);
    const bool none_moved = changed.empty();
    if (replacing) {
        changed.emplace_back(entry, std::move(final_text));
        rewrite_records(changed);
    } else {
        rewrite_records(changed);
        if (index_text_.empty())
            index_text_.push_back('{');
        else
            index_text_.back() = ',';
        index_text_ += new_name_text;
        records_.push_back({index_text_.size(), final_text.size()});
        index_text_ += final_text;
        index_text_.push_back('}');
    }

    const std::string header_text = serialize_patch_header(header_);
    if (index_text_.size() != header_.metadata_len ||
        kHeaderTextOffset + header_text.size() != layout.start) {
        broken_ = true;
        throw std::logic_error("settled lengths disagree with the serialised texts");
    }

    // With the index in place and no earlier record changed, the file
    // already holds the index text up to its closing brace.
    const bool only_appended = !replacing && none_moved && old_index_size > 0 &&
                               header_.data_offset == old_area_end;
    IoStatus written = write_file(layout, header_text, payload, moved_from, moved_to,
                                  only_appended ? old_index_size - 1 : 0);
    if (!written) broken_ = true;
    return written;
}

void PatchWriter::rewrite_records(std::vector<std::pair<std::size_t, std::string>>& changed) {
    if (changed.empty()) return;
    std::sort(changed.begin(), changed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // One pass over the text: copy the unchanged stretches, put each new
    // record in, and shift the places of the records after it.
    std::string out;
    out.reserve(index_text_.size() + 64 * changed.size());
    std::size_t copied = 0;
    std::size_t next = 0;
    std::ptrdiff_t shift = 0;
    for (std::size_t j = 0; j < records_.size(); ++j) {
        RecordSpan& span = records_[j];
        if (next < changed.size() && changed[next].first == j) {
            out.append(index_text_, copied, span.pos - copied);
            copied = span.pos + span.len;
            span.pos = out.size();
            span.len = changed[next].second.size();
            out += changed[next].second;
            shift = static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(copied);
            ++next;
        } else {
            span.pos = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.pos) + shift);
        }
    }
    out.append(index_text_, copied, std::string::npos);
    index_text_ = std::move(out);
}

IoStatus PatchWriter::copy_within(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
    // The file layer copies in the kernel where it can; the ranges never overlap.
    return file_.copy_range(from, to, length);
}

IoStatus PatchWriter::write_file(const Layout& layout, const std::string& header_text,
                                 std::span<const std::uint8_t> payload,
                                 const std::vector<Region>& moved_from,
                                 const std::vector<Region>& moved_to, std::size_t index_from) {
    // Moved payloads first: their old bytes are where the header now goes.
    // Sources lie below the old end of the payload area, destinations at or
    // after it, so no copy reads what another wrote.
    for (std::size_t i = 0; i < moved_from.size(); ++i)
        if (moved_from[i].length > 0)
            if (auto ok = copy_within(moved_from[i].offset, moved_to[i].offset,
                                      moved_from[i].length);
                !ok)
                return ok;

    if (auto ok = file_.seek(0); !ok) return ok;
    if (auto ok = file_.write_all(std::string_view(file_head(header_text))); !ok) return ok;

    const std::uint64_t index_at = header_.data_offset + index_from;
    bool positioned = false;
    if (!payload.empty()) {
        if (auto ok = file_.seek(layout.new_offset); !ok) return ok;
        if (auto ok = file_.write_all(payload); !ok) return ok;
        positioned = layout.new_offset + payload.size() == index_at;
    }
    if (!positioned)
        if (auto ok = file_.seek(index_at); !ok) return ok;
    return file_.write_all(std::string_view(index_text_).substr(index_from));
}

}  // namespace quorvane
