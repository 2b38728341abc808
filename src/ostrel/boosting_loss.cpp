#include "ostrel/boosting_loss.h"

#include <cmath>

#include "ostrel/classifier.h"
#include "ostrel/held_out.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/ostrel_base.h"
#include "ostrel/training_block.h"

namespace ostrel {

namespace {

Eigen::MatrixXd as_matrix(const Columns& columns) {
    const Eigen::Index rows = columns.empty() ? 0 : columns.front().size();
    Eigen::MatrixXd out(rows, static_cast<Eigen::Index>(columns.size()));
    for (std::size_t k = 0; k < columns.size(); ++k) out.col(static_cast<Eigen::Index>(k)) = columns[k];
    return out;
}

}  // namespace

// ------------------------------------------------------------ single output

Columns SingleOutputLoss::block_targets(const TrainingBlock& block) const { return {block.y}; }

Eigen::VectorXd SingleOutputLoss::initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* T,
                                                 const Eigen::VectorXd* w_set) {
    double start = 0.0;
    if (T == nullptr || (w_set != nullptr && !(w_set->sum() > 0.0))) {
        start = est_.initial_prediction(Y_t[0], w_t);
    } else {
        start = est_.initial_prediction((*T)[0], w_set);
    }
    return Eigen::VectorXd::Constant(1, start);
}

void SingleOutputLoss::training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                          Eigen::VectorXd& signal) {
    G.clear();
    signal = est_.compute_gradients(Y_t[0], F_t[0]);
}

Columns SingleOutputLoss::targets_from_gradients(const Columns& G, const Columns& F) const {
    return {est_.targets_from_gradients(G[0], F[0])};
}

Eigen::VectorXd SingleOutputLoss::round_gradients(Eigen::Index /*k*/, const Columns& T, const Columns& F) {
    return est_.compute_gradients(T[0], F[0]);
}

double SingleOutputLoss::held_out_loss(const Columns& F, const Eigen::VectorXd* w) const {
    return est_.validation_loss(*y_val_, F[0], w);
}

// ------------------------------------------------------------- one vs rest

Columns OneVsRestLoss::block_targets(const TrainingBlock& block) const {
    const Eigen::Index K = Y_.cols();
    Columns out(static_cast<std::size_t>(K));
    if (!block.sampling) {
        for (Eigen::Index k = 0; k < K; ++k) out[static_cast<std::size_t>(k)] = Y_.col(k);
        return out;
    }
    const Eigen::Index start = static_cast<Eigen::Index>(block.block) * block.block_n;
    for (Eigen::Index k = 0; k < K; ++k) {
        Eigen::VectorXd& col = out[static_cast<std::size_t>(k)];
        col.resize(block.block_n);
        for (Eigen::Index r = 0; r < block.block_n; ++r) {
            col[r] = Y_(block.order[static_cast<std::size_t>(start + r)], k);
        }
    }
    return out;
}

Eigen::VectorXd OneVsRestLoss::initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* /*T*/,
                                              const Eigen::VectorXd* /*w_set*/) {
    return class_prior_logits(as_matrix(Y_t), w_t);
}

void OneVsRestLoss::training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                       Eigen::VectorXd& signal) {
    const Eigen::Index K = Y_.cols();
    const Eigen::Index m = Y_t.empty() ? 0 : Y_t.front().size();
    G.resize(static_cast<std::size_t>(K));
    for (Eigen::Index k = 0; k < K; ++k) {
        const std::size_t c = static_cast<std::size_t>(k);
        const double w = class_weights_[k];
        const bool weighted = !(w == 1.0);
        G[c].resize(m);
        for (Eigen::Index r = 0; r < m; ++r) {
            G[c][r] = Y_t[c][r] - sigmoid(F_t[c][r]);
            if (weighted && Y_t[c][r] > 0.5) G[c][r] *= w;
        }
    }
    signal.resize(m);
    for (Eigen::Index r = 0; r < m; ++r) {
        double sq = 0.0;
        for (std::size_t k = 0; k < G.size(); ++k) sq += G[k][r] * G[k][r];
        signal[r] = std::sqrt(sq);
    }
}

Columns OneVsRestLoss::targets_from_gradients(const Columns& G, const Columns& F) const {
    Columns T = G;
    for (std::size_t k = 0; k < T.size(); ++k) {
        for (Eigen::Index r = 0; r < T[k].size(); ++r) T[k][r] += sigmoid(F[k][r]);
    }
    return T;
}

Eigen::VectorXd OneVsRestLoss::round_gradients(Eigen::Index k, const Columns& T, const Columns& F) {
    const std::size_t c = static_cast<std::size_t>(k);
    const double w = class_weights_[k];
    const bool weighted = !(w == 1.0);
    const Eigen::Index n = T[c].size();
    Eigen::VectorXd g(n);
    for (Eigen::Index r = 0; r < n; ++r) {
        const double t = T[c][r];
        g[r] = t - sigmoid(F[c][r]);
        if (weighted && t > 0.5) g[r] *= w;
    }
    return g;
}

double OneVsRestLoss::held_out_loss(const Columns& F, const Eigen::VectorXd* w) const {
    return softmax_loss(*Y_val_, as_matrix(F), class_weights_, w);
}

}  // namespace ostrel
