#pragma once
// Quantile binning of a float64 feature matrix into one-byte codes. Columns
// with at most two distinct values are flagged as binary and coded 0/1 against
// their midpoint; all other columns get quantile edges taken from the full
// column (ties included), collapsed where quantiles coincide.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "pelm/bin_codes.h"
#include "pelm/matrix_view.h"

namespace pelm {

// Edges of a column with 3 .. n_bins distinct values. Quantile: order
// statistics at evenly spaced ranks, so tied quantiles collapse and the
// largest value shares the last bin with the one below it. Distinct: one bin
// per distinct value (the edges are the values, closed by the next double
// above the largest), so a split can fall between any two of them. Columns
// of more values take quantile edges either way.
enum class BinRule { Quantile, Distinct };

// What a fit does with a missing (NaN) cell: refuse the matrix, or keep a bin
// for the missing cells of each column that has some (missing_bin.h). Such a
// column's values take at most kMaxBins - 1 bins, so the missing code fits a
// byte.
enum class MissingCells { Refuse, Bin };

class Binner {
public:
    std::int32_t n_bins = 32;
    // Per column, ascending. Binary columns: {min, max}. Continuous columns:
    // k + 1 strictly increasing values bounding k bins.
    std::vector<std::vector<double>> edges;
    std::vector<bool> is_binary;
    bool fitted = false;

    // Fits every column's edges and returns the binary-column mask.
    // Throws std::invalid_argument for n_bins < 2 or > 256, an empty matrix or
    // a NaN cell that `missing` refuses; nothing is changed then. With
    // MissingCells::Bin a column's edges are those of its non-missing cells
    // (a column of missing cells only: {0, 0}, one value), followed by the
    // missing marker when it has a missing cell.
    //
    // `categorical` (empty, or one flag per column): a flagged column holds
    // level codes 0 .. kMaxCategoryLevels - 1 and gets one bin per level
    // (category_set.h); std::invalid_argument names a cell that is no level
    // code.
    std::vector<bool> fit(const MatrixView& X, std::int32_t n_bins, BinRule rule = BinRule::Quantile,
                          MissingCells missing = MissingCells::Refuse,
                          const std::vector<std::uint8_t>& categorical = {});

    // Codes of every cell; X must have the fitted column count. A NaN codes
    // to its column's missing bin when it has one, else as the largest value.
    BinCodes transform(const MatrixView& X) const;

    // Raw value between bin `bin` and bin `bin + 1` of a column: the midpoint of
    // the two edges around it.
    double get_threshold(std::int32_t feature, std::int32_t bin) const;
};

// How many quantiles a column of `distinct` distinct values (exact
// equality; counting may stop past bins) is cut at: 0 for a column of at
// most two values (binary: coded 0/1 against its midpoint), else the smaller
// of its distinct values and the bins.
std::int64_t quantile_count(std::size_t distinct, std::int32_t bins);
// Ranks of the z + 1 evenly spaced order statistics of n values: the
// quantile edges of a column of n values with at least z distinct ones
// (z = n_bins when it has more) are its order statistics at these ranks.
std::vector<Eigen::Index> quantile_ranks(std::int64_t z, Eigen::Index n);
// A column's quantile edges from its order statistics at quantile_ranks:
// coinciding ones (within 1e-15) collapse into one edge; when a single edge
// is left, the smallest and the largest statistic are the edges.
std::vector<double> quantile_edges(const std::vector<double>& order_stats);

// Whether `edges` can be one column's edges in a binner of n_bins bins: a
// binary column's {min, max} (ascending numbers), a continuous column's 2 ..
// n_bins + 1 strictly increasing numbers; with `missing_bin` allowed (the
// format of missing values and levels), either of them followed by the
// missing marker (at most kMaxBins - 1 value bins then), and a categorical
// column's {-inf, 1, 2, ..., L} for up to kMaxCategoryLevels levels. Every way of installing a binner (a model file, a model assembled
// from a distributed fit) checks this.
bool valid_column_edges(const std::vector<double>& edges, bool is_binary, std::int32_t n_bins,
                        bool missing_bin = false);

}  // namespace pelm
