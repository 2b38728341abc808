#pragma once
// Where a boosting fit's training rows come from. A fit sees its n training
// rows only through a row source: the binner is fitted on all of them, and
// the training block is either all of them (no block sampling) or the rows
// of one block, fetched by their global row numbers whenever the block
// changes. MatrixRows reads a matrix in memory (every in-memory fit);
// GatheredRows asks a caller for the rows of each block and takes bin edges
// fitted elsewhere on all rows (a fit whose rows live on other machines), so
// both fits run the same loop on the same blocks.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "ostrel/training_block.h"
#include "pelm/binner.h"
#include "pelm/matrix_view.h"

namespace ostrel {

class RowSource {
public:
    virtual ~RowSource() = default;

    // n and d of the training rows.
    virtual Eigen::Index rows() const = 0;
    virtual Eigen::Index cols() const = 0;
    // Fits `binner` on every training row (n_bins bins per column, cut by
    // `rule`), or installs edges fitted on them elsewhere.
    virtual void fit_binner(pelm::Binner& binner, std::int32_t n_bins, pelm::BinRule rule,
                            pelm::MissingCells missing = pelm::MissingCells::Refuse,
                            const std::vector<std::uint8_t>& categorical = {}) const = 0;
    // Without block sampling: every training row becomes the block.
    virtual void take_all(TrainingBlock& block) const = 0;
    // Rows idx[0], ..., idx[m - 1] become the block's rows, targets, weights
    // and (for a source with label columns) labels.
    virtual void gather(const std::int32_t* idx, Eigen::Index m, TrainingBlock& block) const = 0;
};

// Rows of a matrix in memory, their targets, optional weights and optional
// label columns (one per class), all referred to, not copied: they must
// outlive the source and every block taken from it.
class MatrixRows final : public RowSource {
public:
    MatrixRows(const pelm::MatrixView& X, const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr,
               const Eigen::MatrixXd* labels = nullptr)
        : X_(X), y_(y), w_(sample_weight), labels_(labels) {}

    Eigen::Index rows() const override { return X_.rows(); }
    Eigen::Index cols() const override { return X_.cols(); }
    void fit_binner(pelm::Binner& binner, std::int32_t n_bins, pelm::BinRule rule,
                    pelm::MissingCells missing = pelm::MissingCells::Refuse,
                    const std::vector<std::uint8_t>& categorical = {}) const override;
    // The block refers to X (not copied); y and the weights are copied.
    void take_all(TrainingBlock& block) const override;
    void gather(const std::int32_t* idx, Eigen::Index m, TrainingBlock& block) const override;

private:
    const pelm::MatrixView& X_;
    const Eigen::VectorXd& y_;
    const Eigen::VectorXd* w_;
    const Eigen::MatrixXd* labels_;
};

// The rows of one block as a caller hands them over, in the order asked.
struct BlockRows {
    Eigen::MatrixXd X;       // m x d
    Eigen::VectorXd y;       // m targets (a multiclass fit: unused)
    Eigen::MatrixXd labels;  // m x K label columns of a multiclass fit, else empty
};

// Rows fetched block by block from a caller: `fetch(rows, out)` fills `out`
// with those global rows, in that order. The bin edges were fitted on all n
// rows elsewhere. Block sampling only: a fit without it would need every
// row at once, which this source refuses (std::invalid_argument).
class GatheredRows final : public RowSource {
public:
    using Fetch = std::function<void(const std::vector<std::int32_t>& rows, BlockRows& out)>;

    // Throws std::invalid_argument for edges the binner could not hold (one
    // list and one flag per column, valid_column_edges) or n < 2.
    GatheredRows(Eigen::Index n, std::vector<std::vector<double>> edges, std::vector<bool> is_binary,
                 std::int32_t n_bins, Fetch fetch);

    Eigen::Index rows() const override { return n_; }
    Eigen::Index cols() const override { return static_cast<Eigen::Index>(edges_.size()); }
    // Installs the given edges; n_bins must be the ones they were fitted with.
    void fit_binner(pelm::Binner& binner, std::int32_t n_bins, pelm::BinRule rule,
                    pelm::MissingCells missing = pelm::MissingCells::Refuse,
                    const std::vector<std::uint8_t>& categorical = {}) const override;
    void take_all(TrainingBlock& block) const override;
    // Checks the shape of what the caller handed over.
    void gather(const std::int32_t* idx, Eigen::Index m, TrainingBlock& block) const override;

private:
    Eigen::Index n_;
    std::vector<std::vector<double>> edges_;
    std::vector<bool> is_binary_;
    std::int32_t n_bins_;
    Fetch fetch_;
};

}  // namespace ostrel
