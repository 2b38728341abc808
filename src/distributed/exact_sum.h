#pragma once
// Exactly rounded sums of float64 values, independent of the order of the
// additions. A sum is carried as a short list of non-overlapping partials
// whose exact total is the exact sum of everything added; rounding that
// total once gives the correctly rounded sum. Partials of several lists
// (rows spread over workers and chunks) merge by adding them one by one, so
// any spreading of the values yields the same rounded result.
//
// Values must be finite and their partial sums must not overflow.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::distributed {

// Adds x to the partials p[0 .. n - 1] (ascending magnitude, non-overlapping)
// and returns their new count; p must have room for n + 1 entries.
std::size_t add_to_partials(double* p, std::size_t n, double x);

// Adds x to a growing list of partials.
void add_partial(std::vector<double>& p, double x);

// The correctly rounded value of the exact sum of the partials (ascending
// magnitude, non-overlapping): round half to even on the exact total.
double round_partials(const double* p, std::size_t n);

// A table of exact sums, one per cell, with a few partials kept in place per
// cell; a cell that runs out of room moves its partials to an overflow list,
// which only adds terms to that cell's exact sum.
class ExactCells {
public:
    static constexpr std::size_t kInline = 6;

    explicit ExactCells(std::size_t cells);
    void add(std::size_t cell, double x);

    std::size_t size() const { return count_.size(); }
    // Every cell's terms as a compressed list: cell c owns
    // values[offsets[c] .. offsets[c + 1] - 1].
    void export_terms(std::vector<std::int64_t>& offsets, std::vector<double>& values) const;

private:
    std::vector<double> inline_;      // kInline + 1 slots per cell (room for the add)
    std::vector<std::uint8_t> count_;
    std::vector<std::pair<std::size_t, double>> spilled_;
};

// Merges term lists of equal cell count (one per chunk) and rounds every
// cell once.
std::vector<double> merge_and_round(const std::vector<const std::int64_t*>& offsets,
                                    const std::vector<const double*>& values, std::size_t cells);

}  // namespace ostrel::distributed
