#pragma once
// The loss of a boosting fit over K outputs: one raw score per row and
// output, one list of trees per output. The boosting loop (boosting_loop.cpp)
// asks it for the initial scores, the pseudo-residuals of the training rows
// (n x K) and the signal the geometry resampling follows, the targets of
// resampled rows from their pseudo-residuals, the pseudo-residuals (and,
// for Newton leaves, the hessians) a round's trees are fitted to, and the
// loss of held-out rows. A loss may set a grown tree's leaf values itself
// (leaf_values), and may keep its fits off the geometry path (resamples).
//
// One loss per class and file: SquaredErrorLoss, AbsoluteErrorLoss,
// QuantileLoss, HuberLoss and the log-link PoissonLoss, GammaLoss and
// TweedieLoss for the regressor and LogisticLoss for the binary classifier
// (all single-output losses, single_output_loss.h), OneVsRestLoss
// (one_vs_rest_loss.h) and MultinomialLoss (multinomial_loss.h) for the
// multiclass classifier.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

struct TrainingBlock;

// One vector per output, each with one entry per row.
using Columns = std::vector<Eigen::VectorXd>;

// The rows of one output's grown tree, as a loss's own leaf rule reads them:
// the leaf of every row (0 .. n_leaves - 1), the rows' targets t and scores F
// at the start of the round, the pseudo-residuals g the tree grew on, the
// rows' weights (or null) and the fit's min_hessian.
struct LeafRows {
    const Eigen::VectorXi& leaf_of_row;
    std::int32_t n_leaves;
    const Eigen::VectorXd& t;
    const Eigen::VectorXd& F;
    const Eigen::VectorXd& g;
    const Eigen::VectorXd* w;
    double min_hessian;
};

class BoostingLoss {
public:
    virtual ~BoostingLoss() = default;

    // K.
    virtual Eigen::Index outputs() const = 0;
    // Targets of the training block's rows, one column per output. The
    // block's own target vector (block.y) is the signal of the first
    // resampling.
    virtual Columns block_targets(const TrainingBlock& block) const = 0;
    // Initial raw score of every output: from the training rows' targets Y_t
    // (weights w_t), or, when the loss starts from the first resampled set,
    // from that set's targets T (weights w_set). T is null on the plain path.
    virtual Eigen::VectorXd initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                           const Eigen::VectorXd* w_set) = 0;
    // Pseudo-residuals G of the training rows at scores F_t, and the signal
    // the resampling follows (one value per row). A loss whose signal is its
    // own single output (signal_is_output) leaves G empty.
    virtual void training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                    Eigen::VectorXd& signal) = 0;
    // True when the resampling signal is the single output itself (its
    // targets at the first resampling, its pseudo-residuals later): resampled
    // rows then take the values the resampling gave them, synthetic-target
    // corrections included. Otherwise every output is carried to the
    // resampled rows on its own (kept rows copied, synthetic rows
    // interpolated from their neighbours).
    virtual bool signal_is_output() const = 0;
    // Targets of resampled rows whose pseudo-residuals are G at scores F.
    virtual Columns targets_from_gradients(const Columns& G, const Columns& F) const = 0;
    // Brings the targets T of the rows from `from` on (a set's synthetic
    // rows) into the loss's domain, where it has one (soft_targets.h: the
    // classifiers' probabilities); the other losses leave them.
    virtual void clip_soft_targets(Columns& /*T*/, Eigen::Index /*from*/) const {}
    // Pseudo-residuals G of every output of rows with targets T at scores F:
    // what the outputs' trees of the round are fitted to. All are computed
    // from the scores at the start of the round, before any tree of the
    // round changes F. With H (not null), also every output's hessians, in
    // the same weighting as G: the denominators of Newton leaves.
    virtual void round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) = 0;
    // Whether round_gradients can give hessians (Newton leaves need them).
    virtual bool has_hessians() const { return true; }
    // The factor of a Newton leaf (newton_leaves.h): 1, or less for a loss
    // whose outputs are not independent.
    virtual double newton_scale() const { return 1.0; }
    // Mean loss of the held-out rows at scores F, weighted by w (or null).
    virtual double held_out_loss(const Columns& F, const Eigen::VectorXd* w) const = 0;
    // The leaf values of a tree grown on `rows` by the loss's own rule, or
    // nothing when the loss has none: the fit's leaf rule then sets them (the
    // tree's mean pseudo-residuals, or Newton steps).
    virtual std::vector<double> leaf_values(const LeafRows& /*rows*/) const { return {}; }
    // Whether fits of this loss may take the geometry path; a loss that says
    // no is boosted on the training rows themselves whatever the
    // configuration says.
    virtual bool resamples() const { return true; }
};

// Columns as an n x K matrix.
Eigen::MatrixXd as_matrix(const Columns& columns);

// The label columns of the training block's rows: Y's columns without block
// sampling, its rows of the current block otherwise.
Columns block_label_columns(const Eigen::MatrixXd& Y, const TrainingBlock& block);

}  // namespace ostrel
