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
// Slots from one feature's first slot to the next one's: every code's slot,
// then padding that starts each feature four cache lines further along the
// cache's sets, so that the low codes of twenty features (all a 16-bin column
// uses) do not compete for the same few sets.
inline constexpr int kHistStride = kHistSlots + 8;

// Totals of one slot of unit rows: sums of y and y², and the rows, counted in
// a double (exact: a node holds fewer than 2^53 rows). The four lanes form
// one 32-byte vector, so a row updates a slot with one four-lane addition
// where the processor has one (each lane rounds as a scalar addition does);
// the last lane only pads and stays 0.
struct alignas(32) HistBin {
    double sum;
    double sq;
    double count;
    double unused;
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
// code b of feature k is hist[k * kHistStride + b], and column k of `codes`
// holds feature k's codes. Slots are added to, not cleared. Unit rows use
// HistBin (node.w is ignored), weighted rows WeightedHistBin. With `total`,
// every row of the node is also added to *total, in row order (the node's
// totals, at no extra pass over its rows).
void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, HistBin* hist, HistBin* total = nullptr);
void accumulate_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                           std::size_t k_end, WeightedHistBin* hist, WeightedHistBin* total = nullptr);

// The kernels that fill unit-row histograms: the portable one (SSE2, part of
// every x86-64) and, where the processor has AVX, one four-lane addition per
// slot. accumulate_histograms uses the fastest one available; all give the
// same bits.
enum class HistogramKernel { Portable, Avx };
bool histogram_kernel_available(HistogramKernel kernel);
// The kernel accumulate_histograms uses for unit rows.
HistogramKernel default_histogram_kernel();
// accumulate_histograms for unit rows with a chosen kernel, which must be
// available.
void accumulate_histograms_with(HistogramKernel kernel, const NodeRows& node, const BinCodes& codes,
                                std::size_t k_begin, std::size_t k_end, HistBin* hist, HistBin* total = nullptr);

// The plain forms of the same sums: one feature at a time, one field at a
// time. The kernels above must agree with them bit for bit.
void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, HistBin* hist, HistBin* total = nullptr);
void accumulate_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                     std::size_t k_end, WeightedHistBin* hist,
                                     WeightedHistBin* total = nullptr);

}  // namespace pelm
