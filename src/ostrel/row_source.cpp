/*
 * Fills a boosting fit's training block and binner from one of two places: a matrix in memory, or
 * a callback that delivers requested rows. The in-memory source can supply all rows or a chosen
 * block; the callback source supplies blocks only and installs ready-made bin edges instead of
 * fitting them.
 */
#include "ostrel/row_source.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace ostrel {

void MatrixRows::fit_binner(pelm::Binner& binner, std::int32_t n_bins, pelm::BinRule rule,
                            pelm::MissingCells missing, const std::vector<std::uint8_t>& categorical) const {
    binner.fit(X_, n_bins, rule, missing, categorical);
}

void MatrixRows::take_all(TrainingBlock& block) const {
    block.all_rows = pelm::MatrixStorage(X_);
    block.y = y_;
    // Without weights block.w keeps whatever it held, so `weighted` decides whether it may be
    // read.
    block.weighted = w_ != nullptr;
    if (block.weighted) block.w = *w_;
}

// Unused weights and labels are resized to 0, so a reused block carries none over from its
// previous rows. The entries of idx must be valid row numbers; they are not checked.
void MatrixRows::gather(const std::int32_t* idx, Eigen::Index m, TrainingBlock& block) const {
    block.X.resize(m, X_.cols());
    block.y.resize(m);
    block.weighted = w_ != nullptr;
    block.w.resize(block.weighted ? m : 0);
    block.labels.resize(labels_ != nullptr ? m : 0, labels_ != nullptr ? labels_->cols() : 0);
    for (Eigen::Index k = 0; k < m; ++k) {
        const Eigen::Index row = idx[k];
        block.X.row(k) = X_.row(row);
        block.y[k] = y_[row];
        if (block.weighted) block.w[k] = (*w_)[row];
        if (labels_ != nullptr) block.labels.row(k) = labels_->row(row);
    }
}

// The checks read the members, since the parameters have been moved from by then. The flag count
// is compared before the loop indexes is_binary_ by column.
GatheredRows::GatheredRows(Eigen::Index n, std::vector<std::vector<double>> edges, std::vector<bool> is_binary,
                           std::int32_t n_bins, Fetch fetch)
    : n_(n), edges_(std::move(edges)), is_binary_(std::move(is_binary)), n_bins_(n_bins), fetch_(std::move(fetch)) {
    if (n_ < 2) throw std::invalid_argument("a fit needs at least 2 rows, got " + std::to_string(n_));
    if (edges_.empty() || is_binary_.size() != edges_.size()) {
        throw std::invalid_argument("the rows' bin edges need one edge list and one binary flag per column");
    }
    for (std::size_t j = 0; j < edges_.size(); ++j) {
        if (!pelm::valid_column_edges(edges_[j], is_binary_[j], n_bins_)) {
            throw std::invalid_argument("column " + std::to_string(j) + " has a bad edge list for " +
                                        std::to_string(n_bins_) + " bins");
        }
    }
}

// The edges are already cut, so the rule, missing-cell and categorical arguments have no effect;
// only the bin count is compared. Edges are copied, leaving the source able to serve another
// binner.
void GatheredRows::fit_binner(pelm::Binner& binner, std::int32_t n_bins, pelm::BinRule /*rule*/,
                              pelm::MissingCells /*missing*/, const std::vector<std::uint8_t>& /*categorical*/) const {
    if (n_bins != n_bins_) {
        throw std::invalid_argument("the bin edges were fitted with n_bins = " + std::to_string(n_bins_) +
                                    ", the fit asks for " + std::to_string(n_bins));
    }
    binner.n_bins = n_bins_;
    binner.edges = edges_;
    binner.is_binary = is_binary_;
    binner.fitted = true;
}

void GatheredRows::take_all(TrainingBlock& /*block*/) const {
    throw std::invalid_argument("a fit on gathered blocks needs block sampling: 0 < sample_block_n < " +
                                std::to_string(n_) + " (the rows)");
}

void GatheredRows::gather(const std::int32_t* idx, Eigen::Index m, TrainingBlock& block) const {
    const std::vector<std::int32_t> wanted(idx, idx + m);
    BlockRows got;
    fetch_(wanted, got);
    const bool labelled = got.labels.size() > 0;
    // Labels, when present, replace y in the row count: for m = 500 and 3 classes, 500 x 3 labels
    // pass even with an empty y.
    if (got.X.rows() != m || got.X.cols() != cols() || (labelled ? got.labels.rows() : got.y.size()) != m) {
        throw std::invalid_argument("the rows of a block came back as " + std::to_string(got.X.rows()) + " x " +
                                    std::to_string(got.X.cols()) + ", expected " + std::to_string(m) + " x " +
                                    std::to_string(cols()) + " with one target each");
    }
    block.X = std::move(got.X);
    // Column 0 is copied out before the labels are moved away on the next line; swapping the two
    // would read a moved-from matrix.
    block.y = labelled ? Eigen::VectorXd(got.labels.col(0)) : std::move(got.y);
    block.labels = std::move(got.labels);
    block.weighted = false;
    block.w.resize(0);
}

}  // namespace ostrel
