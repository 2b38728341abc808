#pragma once
// Histograms of one tree node: per continuous feature, the totals of the
// node's rows for each one-byte code. Every slot receives its rows' additions
// in the node's row order, whichever kernel, feature block or thread fills it,
// so the sums never depend on how the work is divided.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pelm/bin_codes.h"

namespace pelm {

// Slots per feature block: every one-byte code has its own slot, so no code
// can land outside its feature's block.
inline constexpr int kHistSlots = kMaxBins;

// Totals of one slot of unit rows: sums of y and y², and the rows. Sum and
// square sit side by side, so one two-lane addition updates both.
struct HistBin {
    double sum;
    double sq;
    std::int64_t count;
};

// Totals of one slot of weighted rows: sums of w·y and w·y², the weight, the
// rows, and the rows of positive weight.
struct WeightedHistBin {
    double sum;
    double sq;
    double weight;
    std::int32_t count;
    std::int32_t positive;
};

// A node's rows, in increasing order, and the targets (and weights, or null
// for unit rows) of all rows: row r's target is y[r].
struct NodeRows {
    const std::int32_t* rows = nullptr;
    std::size_t count = 0;
    const double* y = nullptr;
    const double* w = nullptr;
};

// Adds the node's rows to the slots of features [k_begin, k_end): the slot of
// code b of feature k is hist[k * kHistSlots + b], and column k of `codes`
// holds feature k's codes. Slots are added to, not cleared. Unit rows use
// HistBin (node.w is ignored), weighted rows WeightedHistBin. With `total`,
// every row of the node is also added to *total, in row order (the node's
// totals, at no extra pass over its rows).
void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, HistBin* hist, HistBin* total = nullptr);
void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, WeightedHistBin* hist, WeightedHistBin* total = nullptr);

// The plain forms of the same sums: one feature at a time, one field at a
// time. The kernels above must agree with them bit for bit.
void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, HistBin* hist, HistBin* total = nullptr);
void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, WeightedHistBin* hist,
                                     WeightedHistBin* total = nullptr);

}  // namespace pelm
