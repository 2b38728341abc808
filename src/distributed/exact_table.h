#pragma once
// A table of exact sums kept unrounded: every cell holds the non-overlapping
// partials (exact_sum.h) whose exact total is the cell's sum. Workers' term
// lists merge into one, a child's table is its parent's minus its sibling's
// exactly, and a cell (or a run of cells) is rounded once, when read.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::distributed {

// One worker's term lists of a table: cell c owns values[offsets[c] ..
// offsets[c + 1] - 1].
struct TermList {
    const std::int64_t* offsets = nullptr;
    const double* values = nullptr;
};

class ExactTable {
public:
    ExactTable() = default;

    // The cells [first, first + count) of the exact sum of the parts.
    static ExactTable merge(const std::vector<TermList>& parts, std::size_t first, std::size_t count);
    // This table minus `other` (of as many cells), cell by cell, exactly.
    ExactTable minus(const ExactTable& other) const;

    std::size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    // The correctly rounded sum of cell c.
    double rounded(std::size_t c) const;
    // The correctly rounded exact sum of the cells [first, last).
    double rounded_sum(std::size_t first, std::size_t last) const;

private:
    void append_cell(const std::vector<double>& partials);

    std::vector<std::int64_t> offsets_;
    std::vector<double> values_;
};

}  // namespace ostrel::distributed
