/*
 * Stores exact sums as one values array cut into cells by offsets, and combines such tables
 * without rounding. merge and minus rebuild each cell with add_partial, which leaves the ascending
 * partials that rounded relies on.
 */
#include "distributed/exact_table.h"

#include "distributed/exact_sum.h"

namespace ostrel::distributed {

void ExactTable::append_cell(const std::vector<double>& partials) {
    if (offsets_.empty()) offsets_.push_back(0);
    values_.insert(values_.end(), partials.begin(), partials.end());
    offsets_.push_back(static_cast<std::int64_t>(values_.size()));
}

// Output cells are renumbered from zero: first = 4 and count = 2 read cells 4 and 5 of each part
// into cells 0 and 1.
ExactTable ExactTable::merge(const std::vector<TermList>& parts, std::size_t first, std::size_t count) {
    ExactTable out;
    out.offsets_.reserve(count + 1);
    out.offsets_.push_back(0);
    std::vector<double> p;
    for (std::size_t c = first; c < first + count; ++c) {
        p.clear();
        for (const TermList& part : parts) {
            for (std::int64_t t = part.offsets[c]; t < part.offsets[c + 1]; ++t) add_partial(p, part.values[t]);
        }
        out.append_cell(p);
    }
    return out;
}

ExactTable ExactTable::minus(const ExactTable& other) const {
    ExactTable out;
    out.offsets_.reserve(offsets_.size());
    out.offsets_.push_back(0);
    std::vector<double> p;
    for (std::size_t c = 0; c < size(); ++c) {
        p.assign(values_.begin() + offsets_[c], values_.begin() + offsets_[c + 1]);
        // Subtraction adds negated terms, so equal sums cancel to exactly zero. The other table
        // needs at least as many cells.
        for (std::int64_t t = other.offsets_[c]; t < other.offsets_[c + 1]; ++t) add_partial(p, -other.values_[t]);
        out.append_cell(p);
    }
    return out;
}

double ExactTable::rounded(std::size_t c) const {
    return round_partials(values_.data() + offsets_[c], static_cast<std::size_t>(offsets_[c + 1] - offsets_[c]));
}

double ExactTable::rounded_sum(std::size_t first, std::size_t last) const {
    std::vector<double> p;
    // Partials of different cells may overlap, so they are added afresh; last is exclusive.
    for (std::int64_t t = offsets_[first]; t < offsets_[last]; ++t) add_partial(p, values_[t]);
    return round_partials(p.data(), p.size());
}

}  // namespace ostrel::distributed
