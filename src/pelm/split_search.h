#pragma once
// Split-search kernels of the partition tree: the histogram search over binned
// continuous features and the sign test over binary features. Both report the
// reduction of the sum of squared errors of the split they pick; ties keep the
// earlier candidate.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"
#include "pelm/category_set.h"
#include "pelm/gradient_histogram.h"
#include "pelm/matrix_view.h"
#include "pelm/node_histogram.h"
#include "pelm/tree_params.h"

namespace pelm {

struct SplitCandidate {
    bool found = false;
    std::int32_t feature = -1;
    double threshold = 0.0;
    bool is_binary = false;
    double gain = -1.0;
    std::int32_t bin = -1;
    // Where a missing cell of the feature goes (see pick_continuous_split).
    bool missing_left = false;
    // A split of a categorical column: the levels that go left (threshold
    // and bin unused, bin -1).
    bool categorical = false;
    CategorySet categories;
};

// What narrows a node's candidates beyond the leaf minimum. `directions`:
// one entry per column of X (-1, 0 or +1; null for none); a candidate on a
// column of direction +1 whose left side's (weighted) mean target exceeds
// the right side's is not valid, nor one on a column of direction -1 whose
// left mean is below the right one. `allowed`: one entry per position of
// the searched feature list (null: all); a feature of entry 0 offers no
// candidate. An invalid candidate is not drawn by the random strategy and
// skipped by the best one; without limits the draws and results are those
// of the search without them.
struct SplitLimits {
    const std::int8_t* directions = nullptr;
    const std::uint8_t* allowed = nullptr;
};

// Reusable histogram storage for one build: c features x kHistStride slots.
struct SplitScratch {
    std::vector<HistBin> hist;
    std::vector<WeightedHistBin> weighted_hist;
};


// Reduction of the squared error when L of N rows go left. S, Q: sum and sum
// of squares over the node; SL, QL over the left rows. 0 unless 0 < L < N.
double split_gain(double S, double Q, std::int64_t N, double SL, double QL, std::int64_t L);

// The same reduction for weighted rows: S, Q sums of w·y and w·y², W the
// weight; P and PL count the rows of positive weight in the node and on the
// left. 0 unless both sides hold a row of positive weight. With unit weights
// it equals split_gain exactly.
double weighted_split_gain(double S, double Q, double W, std::int64_t P, double SL, double QL, double WL,
                           std::int64_t PL);

// The same reduction from the sums alone: SL²/WL + SR²/WR − S²/W, where W
// and WL are the row counts (or weights) of the node and of its left side
// and SR = S − SL. The sums of squares cancel out of the formula above, so
// histograms without them (GradBin) still give every candidate's gain; the
// rounding differs from split_gain's. The caller checks that both sides hold
// rows (of positive weight).
double split_gain_of_sums(double S, double W, double SL, double WL);

// Histogram search over the continuous features. Column k of `codes` holds the
// codes of features[k]; edges[k] are the edges that produced those codes
// (k + 1 entries bound k bins; two distinct entries are a two-valued column
// with codes 0 and 1; two equal entries, a constant column, offer no split).
// The reported threshold routes a row left (threshold >= x) exactly when its
// code is on the left side of the counted split. Row indices must be valid
// rows of `codes` and `y`; the caller guarantees it. With `weights` (one
// non-negative weight per row of y, or null for unit rows) the histograms
// carry weighted sums and the gain is the weighted one; the leaf minimum
// still counts rows.
// `limits` narrow the candidates (SplitLimits).
SplitCandidate continuous_split_search(const std::vector<std::int32_t>& rows, const BinCodes& codes,
                                       const std::vector<std::int32_t>& features,
                                       const Eigen::VectorXd& y,
                                       const std::vector<std::vector<double>>& edges,
                                       std::int32_t min_samples_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch,
                                       const double* weights = nullptr,
                                       const SplitLimits& limits = {});

// The same search over a node's rows given as a range (see NodeRows).
SplitCandidate continuous_split_search(const NodeRows& node, const BinCodes& codes,
                                       const std::vector<std::int32_t>& features,
                                       const std::vector<std::vector<double>>& edges,
                                       std::int32_t min_samples_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch,
                                       const SplitLimits& limits = {});

// The same search in two steps, for callers that fill several nodes'
// histograms on the engine's threads: fill_node_histograms zeroes and fills
// the slots of features [k_begin, k_end) (slot b of feature k at
// hist[k * kHistStride + b]) and, with `total`, sets *total to the node's
// totals; pick_continuous_split then makes the search's choice from the
// filled histograms of all features and the totals of a node of `rows` rows.
// Filling a node in any feature blocks and picking gives exactly what
// continuous_split_search gives.
void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, HistBin* hist, HistBin* total = nullptr);
void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, WeightedHistBin* hist,
                          WeightedHistBin* total = nullptr);
SplitCandidate pick_continuous_split(const HistBin* hist, const HistBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed,
                                     const SplitLimits& limits = {});
SplitCandidate pick_continuous_split(const WeightedHistBin* hist, const WeightedHistBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed,
                                     const SplitLimits& limits = {});

// The same two steps on histograms without sums of squares, whose gains are
// split_gain_of_sums (sibling_split_search.h).
void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, GradBin* hist, GradBin* total = nullptr);
void fill_node_histograms(const NodeRows& node, const BinCodes& codes, const std::vector<std::vector<double>>& edges,
                          std::size_t k_begin, std::size_t k_end, WeightedGradBin* hist,
                          WeightedGradBin* total = nullptr);
SplitCandidate pick_continuous_split(const GradBin* hist, const GradBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed,
                                     const SplitLimits& limits = {});
SplitCandidate pick_continuous_split(const WeightedGradBin* hist, const WeightedGradBin& total, std::size_t rows,
                                     const std::vector<std::int32_t>& features,
                                     const std::vector<std::vector<double>>& edges, std::int32_t min_samples_leaf,
                                     SplitStrategy strategy, std::uint64_t seed,
                                     const SplitLimits& limits = {});

// The best split's search over the features [k_begin, k_end) alone. Taking
// the first of these results, block by block in feature order, that gains
// strictly more than the best so far gives exactly what the best strategy's
// pick_continuous_split gives over all features.
SplitCandidate pick_best_split_of_features(const GradBin* hist, const GradBin& total, std::size_t rows,
                                           const std::vector<std::int32_t>& features,
                                           const std::vector<std::vector<double>>& edges,
                                           std::int32_t min_samples_leaf, const SplitLimits& limits,
                                           std::size_t k_begin, std::size_t k_end);
SplitCandidate pick_best_split_of_features(const WeightedGradBin* hist, const WeightedGradBin& total,
                                           std::size_t rows, const std::vector<std::int32_t>& features,
                                           const std::vector<std::vector<double>>& edges,
                                           std::int32_t min_samples_leaf, const SplitLimits& limits,
                                           std::size_t k_begin, std::size_t k_end);

// Slots of a feature's block that its codes can reach (and a fill zeroes):
// one per bin of `edges`.
std::size_t histogram_slots(const std::vector<double>& edges);

// Sign test over binary features: rows with X(row, c) <= 0 go left. No
// minimum-leaf test, so a non-empty feature list finds a candidate unless
// `limits` (as for the continuous search) refuse every feature.
SplitCandidate binary_split_search(const std::vector<std::int32_t>& rows, const MatrixView& X,
                                   const std::vector<std::int32_t>& features,
                                   const Eigen::VectorXd& y, const double* weights = nullptr,
                                   const SplitLimits& limits = {});
SplitCandidate binary_split_search(const NodeRows& node, const MatrixView& X,
                                   const std::vector<std::int32_t>& features,
                                   const SplitLimits& limits = {});

}  // namespace pelm
