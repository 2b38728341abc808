/*
 * Keeps sums of doubles as partials that lose nothing to rounding, and rounds only when a result
 * is wanted. Every addition goes through add_to_partials, on a cell's fixed slots in ExactCells or
 * on a growing vector in add_partial. Terms leave a table through export_terms, and
 * merge_and_round adds such lists up again cell by cell before round_partials turns each into one
 * double.
 */
#include "distributed/exact_sum.h"

#include <cmath>
#include <utility>

namespace ostrel::distributed {

std::size_t add_to_partials(double* p, std::size_t n, double x) {
    std::size_t kept = 0;
    for (std::size_t j = 0; j < n; ++j) {
        double y = p[j];
        // The larger magnitude must come first, or lo would not be the exact rounding error.
        // Adding 2^53 to {1} gives hi = 2^53 and lo = 1, so both survive.
        if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
        const double hi = x + y;
        const double lo = y - (hi - x);
        // kept never passes j, so this overwrites only entries already read.
        if (lo != 0.0) p[kept++] = lo;
        x = hi;
    }
    p[kept++] = x;
    return kept;
}

double round_partials(const double* p, std::size_t n) {
    if (n == 0) return 0.0;
    double hi = p[--n];
    double lo = 0.0;
    while (n > 0) {
        const double x = hi;
        const double y = p[--n];
        hi = x + y;
        const double yr = hi - x;
        lo = y - yr;
        if (lo != 0.0) break;
    }
    // Half-way cases: the terms below decide the direction of rounding.
    if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
        // For 1 + 2^-53 + 2^-80 the loop stops at hi = 1, a tie rounded to even. The remaining
        // term has the sign of lo, so hi moves up to 1 + 2^-52.
        const double y = lo * 2.0;
        const double x = hi + y;
        const double yr = x - hi;
        if (y == yr) hi = x;
    }
    return hi;
}

void add_partial(std::vector<double>& p, double x) {
    p.push_back(0.0);  // room for one more
    p.resize(add_to_partials(p.data(), p.size() - 1, x));
}

ExactCells::ExactCells(std::size_t cells) : inline_(cells * (kInline + 1), 0.0), count_(cells, 0) {}

void ExactCells::add(std::size_t cell, double x) {
    double* p = inline_.data() + cell * (kInline + 1);
    std::size_t n = add_to_partials(p, count_[cell], x);
    // The seventh partial fills the spare slot, so the cell empties itself for the next add.
    if (n > kInline) {
        for (std::size_t j = 0; j < n; ++j) spilled_.emplace_back(cell, p[j]);
        n = 0;
    }
    count_[cell] = static_cast<std::uint8_t>(n);
}

void ExactCells::export_terms(std::vector<std::int64_t>& offsets, std::vector<double>& values) const {
    const std::size_t cells = count_.size();
    std::vector<std::int64_t> extra(cells, 0);
    for (const auto& s : spilled_) ++extra[s.first];
    offsets.assign(cells + 1, 0);
    for (std::size_t c = 0; c < cells; ++c) offsets[c + 1] = offsets[c] + count_[c] + extra[c];
    values.assign(static_cast<std::size_t>(offsets[cells]), 0.0);
    std::vector<std::int64_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t c = 0; c < cells; ++c) {
        const double* p = inline_.data() + c * (kInline + 1);
        for (std::size_t j = 0; j < count_[c]; ++j) values[static_cast<std::size_t>(cursor[c]++)] = p[j];
    }
    // Spilled terms follow the inline ones, so a cell's list may be out of order and must be
    // re-added before rounding.
    for (const auto& s : spilled_) values[static_cast<std::size_t>(cursor[s.first]++)] = s.second;
}

std::vector<double> merge_and_round(const std::vector<const std::int64_t*>& offsets,
                                    const std::vector<const double*>& values, std::size_t cells) {
    std::vector<double> out(cells, 0.0);
    std::vector<double> p;
    for (std::size_t c = 0; c < cells; ++c) {
        p.clear();
        for (std::size_t k = 0; k < offsets.size(); ++k) {
            for (std::int64_t t = offsets[k][c]; t < offsets[k][c + 1]; ++t) add_partial(p, values[k][t]);
        }
        out[c] = round_partials(p.data(), p.size());
    }
    return out;
}

}  // namespace ostrel::distributed
