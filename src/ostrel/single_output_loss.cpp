/*
 * Adapts losses written for one target vector to an interface that passes one column per output.
 * Each call unwraps column 0, applies the concrete loss's rule and wraps the result again where
 * columns are expected.
 */
#include "ostrel/single_output_loss.h"

#include <stdexcept>

#include "ostrel/training_block.h"

namespace ostrel {

Eigen::VectorXd SingleOutputLoss::hessians(const Eigen::VectorXd& /*y*/, const Eigen::VectorXd& /*F*/) const {
    throw std::logic_error("this estimator's loss has no hessians");
}

Eigen::VectorXd SingleOutputLoss::targets(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
    Eigen::VectorXd t(g.size());
    for (Eigen::Index i = 0; i < g.size(); ++i) t[i] = g[i] + F[i];
    return t;
}

Columns SingleOutputLoss::block_targets(const TrainingBlock& block) const { return {block.y}; }

Eigen::VectorXd SingleOutputLoss::initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                                 const Eigen::VectorXd* w_set) {
    double start = 0.0;
    // Weights summing to 0, such as a set whose kept rows all weigh 0, fall back to the training
    // rows; the negated test also catches a NaN sum.
    if (T == nullptr || (w_set != nullptr && !(w_set->sum() > 0.0))) {
        start = initial_prediction(Y_t[0], w_t);
    } else {
        start = initial_prediction((*T)[0], w_set);
    }
    return Eigen::VectorXd::Constant(1, start);
}

void SingleOutputLoss::training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                          Eigen::VectorXd& signal) {
    // The single gradient vector is handed over as `signal` alone. targets_from_gradients reads
    // G[0], so it needs a filled G, not this emptied one.
    G.clear();
    signal = gradients(Y_t[0], F_t[0]);
}

Columns SingleOutputLoss::targets_from_gradients(const Columns& G, const Columns& F) const {
    return {targets(G[0], F[0])};
}

void SingleOutputLoss::round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) {
    // Written into the caller's vectors, not copied: a round's vectors are
    // n long.
    G.resize(1);
    gradients_into(T[0], F[0], G[0]);
    // A null H skips the hessians, so a loss without them never reaches the throwing default.
    if (H != nullptr) {
        H->resize(1);
        hessians_into(T[0], F[0], (*H)[0]);
    }
}

double SingleOutputLoss::held_out_loss(const Columns& F, const Eigen::VectorXd* w) const {
    // Requires a loss constructed with held-out targets, as y_val_ is dereferenced directly.
    return loss(*y_val_, F[0], w);
}

}  // namespace ostrel
