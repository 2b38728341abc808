#pragma once
// Histograms without sums of squares: per slot only the sum of the targets
// and the rows (and, for weighted rows, the weight and the rows of positive
// weight). A split's gain needs no sums of squares (they cancel, see
// split_gain_of_sums), so a slot is half the size of a HistBin and a row
// updates it with one two-lane addition. These bins also subtract: the
// histograms of a node's larger child are its parent's minus its smaller
// child's (sibling_split_search.h).
//
// Every slot receives its rows' additions in the node's row order, whichever
// feature block or thread fills it, so the sums never depend on how the work
// is divided.

#include <cstddef>
#include <cstdint>

#include "pelm/bin_codes.h"
#include "pelm/node_histogram.h"

namespace pelm {

// Totals of one slot of unit rows: the sum of y and the rows, counted in a
// double (exact: a node holds fewer than 2^53 rows). One 16-byte pair.
struct alignas(16) GradBin {
    double sum;
    double count;
};

// Totals of one slot of weighted rows: the sums of w·y and of w, the rows and
// the rows of positive weight.
struct WeightedGradBin {
    double sum;
    double weight;
    std::int32_t count;
    std::int32_t positive;
};

// Adds the node's rows to the slots of features [k_begin, k_end) (slot b of
// feature k at hist[k * kHistStride + b]; column k of `codes` holds feature
// k's codes). Slots are added to, not cleared. With `total`, every row is
// also added to *total, in row order.
void accumulate_gradient_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                    std::size_t k_end, GradBin* hist, GradBin* total = nullptr);
void accumulate_gradient_histograms(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                    std::size_t k_end, WeightedGradBin* hist, WeightedGradBin* total = nullptr);

// The plain forms of the same sums, one feature and one field at a time: the
// kernels above must agree with them bit for bit.
void accumulate_gradient_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                              std::size_t k_end, GradBin* hist, GradBin* total = nullptr);
void accumulate_gradient_histograms_reference(const NodeRows& node, const BinCodes& codes, std::size_t k_begin,
                                              std::size_t k_end, WeightedGradBin* hist,
                                              WeightedGradBin* total = nullptr);

// out[i] = parent[i] - child[i] for the first `slots` slots: the histogram
// of the sibling of `child`. Counts subtract exactly; sums round once each.
void subtract_histograms(const GradBin* parent, const GradBin* child, GradBin* out, std::size_t slots);
void subtract_histograms(const WeightedGradBin* parent, const WeightedGradBin* child, WeightedGradBin* out,
                         std::size_t slots);

// out[i] += part[i] for the first `slots` slots: a row chunk's partial
// histogram added to the node's.
void add_histograms(GradBin* out, const GradBin* part, std::size_t slots);
void add_histograms(WeightedGradBin* out, const WeightedGradBin* part, std::size_t slots);

}  // namespace pelm
