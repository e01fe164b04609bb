// Where the payloads of a compact patch lie, and how many digits their
// offsets take in the index text: the bookkeeping that lets the writer
// settle the header's length by arithmetic, without rendering the index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// Payloads back to back in index order from the start of the payload area:
// entry i lies at start + before(i), after the payload bytes ahead of it.
class PayloadPlaces {
public:
    std::size_t size() const noexcept { return before_.size(); }
    std::uint64_t before(std::size_t i) const noexcept { return before_[i]; }
    // The payload bytes of every entry.
    std::uint64_t area_length() const noexcept { return area_len_; }

    // Now n entries, entry i length_of(i) bytes long: the ones from `from`
    // on are placed again, the ones ahead keep their places. `from` is at
    // most the former size and n.
    template <class LengthOf>
    void place_from(std::size_t from, std::size_t n, LengthOf length_of) {
        std::uint64_t running = from < before_.size() ? before_[from] : area_len_;
        before_.resize(n);
        for (std::size_t i = from; i < n; ++i) {
            before_[i] = running;
            running += length_of(i);
        }
        area_len_ = running;
    }

    // The decimal digits of start + before(i), summed over every entry.
    std::uint64_t offset_digit_sum(std::uint64_t start) const {
        // Offsets grow along the index, so the entries with at least d
        // digits are a suffix of it, found by binary search for each d.
        const std::size_t n = before_.size();
        std::uint64_t sum = n;
        std::uint64_t power = 10;
        for (int d = 1; d < 20; ++d) {
            const std::size_t from =
                start >= power
                    ? 0
                    : static_cast<std::size_t>(
                          std::lower_bound(before_.begin(), before_.end(), power - start) -
                          before_.begin());
            if (from == n) break;
            sum += n - from;
            if (d < 19) power *= 10;
        }
        return sum;
    }

private:
    std::vector<std::uint64_t> before_;
    std::uint64_t area_len_ = 0;
};

}  // namespace quorvane
