#pragma once
// The rows one worker holds for a whole data-parallel fit, every chunk of
// it in one place: their bin codes (coded once), targets and raw scores per
// output, the node of every row in its output's tree, and the round's
// pseudo-residuals. Held-out rows ride along: routed by the same decisions,
// scored like the training rows, never histogrammed. Per tree level the
// driver makes one call: the previous level's decisions move the rows (a
// row reaching a leaf adds its value, shrunk, to its score), then the
// nodes the driver asks for are histogrammed (split_cells.h).
//
// With Newton leaves the leaf values wait for the whole tree: a row reaching
// a leaf only remembers it, the driver asks every worker for its leaves'
// exact sums of hessians (the leaves' sums of pseudo-residuals it has from
// the histograms), and the values it picks then reach the scores.
//
// The pseudo-residuals, hessians and held-out losses are the engine's
// losses' own (SquaredErrorLoss, AbsoluteErrorLoss, LogisticLoss,
// MultinomialLoss; softmax_loss for several classes).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "distributed/level_histograms.h"
#include "distributed/level_tree.h"
#include "distributed/split_cells.h"
#include "ostrel/boosting_loss.h"
#include "ostrel/multinomial_loss.h"
#include "ostrel/single_output_loss.h"
#include "pelm/bin_codes.h"

namespace ostrel::distributed {

// The loss of the fit: squared or absolute error (one output), the logistic
// loss (one output, binary; or one per class, one-vs-rest), the softmax
// cross-entropy across the classes.
enum class ShardLoss : std::int32_t { SquaredError = 0, AbsoluteError = 1, Logistic = 2, Softmax = 3 };

struct ShardSettings {
    ShardLoss loss = ShardLoss::SquaredError;
    double pos_weight = 1.0;  // the binary classifier's weight of positive rows
    double learning_rate = 0.1;
    bool newton = false;      // Newton leaves: hessians, and leaf values after the tree
};

class ShardRows {
public:
    // codes: n x d; targets: n x K (the value, or class indicators); every
    // output's scores start at bases[k].
    ShardRows(pelm::BinCodes codes, const Eigen::MatrixXd& targets, const Eigen::VectorXd& bases,
              const ShardSettings& settings);

    // Adds held-out rows (codes and targets as above), scored from the bases
    // and every tree applied since.
    void hold_out(pelm::BinCodes codes, const Eigen::MatrixXd& targets);

    std::int64_t rows() const { return codes_.rows(); }
    std::int64_t held_rows() const { return held_codes_.rows(); }
    std::size_t outputs() const { return F_.size(); }

    // Starts a round: every output's pseudo-residuals at the current scores,
    // every row at its tree's root. Per output, whether one is not finite.
    std::vector<bool> start_round();
    // Output k's pseudo-residuals are all zero this round (a fit zeroes an
    // output's when any row's, on any worker, is not finite).
    void zero_output(std::size_t k);
    // Moves output k's training and held-out rows by their level's decisions.
    void apply(std::size_t k, const LevelDecisions& decisions);
    // The exact sums of the hessians of the rows waiting in every leaf of
    // output k's tree of n_nodes nodes (Newton leaves), as term lists by
    // node index.
    void leaf_hessian_terms(std::size_t k, std::int32_t n_nodes, std::vector<std::int64_t>& offsets,
                            std::vector<double>& terms) const;
    // Adds output k's leaf values (by tree node index), times the learning
    // rate, to the scores of the rows waiting in those leaves.
    void add_leaf_values(std::size_t k, const std::vector<double>& values);
    // Output k's histograms of the level's nodes v with computed[v] >= 0;
    // with `move_first`, the previous level's decisions, the rows are moved
    // by them first (as apply does), in the same pass over the rows.
    // Throws std::invalid_argument, before moving any row, when some code
    // is at or above slots.
    LevelHistograms histograms(std::size_t k, const std::vector<std::int32_t>& computed, std::int32_t n_computed,
                               std::int32_t slots, const LevelDecisions* move_first = nullptr);
    // The exact terms of the held-out rows' summed loss at their scores (one
    // cell): the loss of the fit is that sum over the held-out rows of every
    // worker divided by their number.
    void held_out_loss_terms(std::vector<std::int64_t>& offsets, std::vector<double>& terms) const;

private:
    void gradients_and_hessians();

    pelm::BinCodes codes_;
    std::int32_t max_code_ = -1;  // the largest code of the training rows
    Eigen::MatrixXd targets_;  // the softmax loss's label rows (empty for the others)
    Eigen::VectorXd unit_weights_;
    Columns y_, F_, g_, h_;
    std::vector<std::vector<std::int32_t>> node_, leaf_;  // leaf_: tree node of a waiting row, or -1
    std::vector<SplitRange> range_;
    pelm::BinCodes held_codes_;
    Eigen::MatrixXd held_y_;
    Columns held_F_;
    std::vector<std::vector<std::int32_t>> held_node_, held_leaf_;
    Eigen::VectorXd bases_;
    ShardSettings settings_;
    std::unique_ptr<SingleOutputLoss> loss_;      // one output's loss, applied to each output
    std::unique_ptr<MultinomialLoss> softmax_;    // the softmax loss, across the outputs
};

}  // namespace ostrel::distributed
