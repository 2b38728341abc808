/*
 * Computes the gradients, hessians and start scores with which a K-class model is boosted as K
 * separate logistic outputs, one column of targets and scores per class. training_gradients works
 * from the true labels and also reduces each row to one length across the classes.
 * targets_from_gradients turns gradients back into soft targets, clip_soft_targets bounds them,
 * and round_gradients takes such targets with the current scores. Labels and class weights are
 * held by reference, so the caller's matrices must outlive the object.
 */
#include "ostrel/one_vs_rest_loss.h"

#include <cmath>

#include "ostrel/class_priors.h"
#include "ostrel/held_out.h"
#include "ostrel/logistic_loss.h"
#include "ostrel/soft_targets.h"
#include "pelm/parallel.h"

namespace ostrel {

Columns OneVsRestLoss::block_targets(const TrainingBlock& block) const { return block_label_columns(Y_, block); }

Eigen::VectorXd OneVsRestLoss::initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t, const Columns* /*T*/,
                                              const Eigen::VectorXd* /*w_set*/) {
    return class_prior_logits(as_matrix(Y_t), w_t);
}

void OneVsRestLoss::training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                       Eigen::VectorXd& signal) {
    // With label 1, score 0 and class weight 2 the gradient is (1 - 0.5) * 2 = 1; with label 0 it
    // stays -0.5, whatever the weight.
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
    // The length is taken after weighting, so rows of heavily weighted classes give a larger
    // signal: gradients 0.3 and -0.4 give 0.5.
    signal.resize(m);
    for (Eigen::Index r = 0; r < m; ++r) {
        double sq = 0.0;
        for (std::size_t k = 0; k < G.size(); ++k) sq += G[k][r] * G[k][r];
        signal[r] = std::sqrt(sq);
    }
}

// Undoes the subtraction of sigmoid(F) but not the class weight, so a target can leave [0, 1]: a
// weighted gradient of 1 at score 0 gives 1.5.
Columns OneVsRestLoss::targets_from_gradients(const Columns& G, const Columns& F) const {
    Columns T = G;
    for (std::size_t k = 0; k < T.size(); ++k) {
        for (Eigen::Index r = 0; r < T[k].size(); ++r) T[k][r] += sigmoid(F[k][r]);
    }
    return T;
}

void OneVsRestLoss::clip_soft_targets(Columns& T, Eigen::Index from) const {
    for (Eigen::VectorXd& t : T) clip_to_unit(t, from);
}

void OneVsRestLoss::round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) {
    const Eigen::Index K = Y_.cols();
    // Both outer vectors get their size before the parallel loop, so each task resizes and writes
    // its own column only.
    G.resize(static_cast<std::size_t>(K));
    if (H != nullptr) H->resize(static_cast<std::size_t>(K));
    pelm::parallel_for(K, [&](std::int64_t k) {
        const std::size_t c = static_cast<std::size_t>(k);
        const double w = class_weights_[k];
        const bool weighted = !(w == 1.0);
        const Eigen::Index n = T[c].size();
        Eigen::VectorXd& g = G[c];
        g.resize(n);
        for (Eigen::Index r = 0; r < n; ++r) {
            const double t = T[c][r];
            g[r] = t - sigmoid(F[c][r]);
            if (weighted && t > 0.5) g[r] *= w;
        }
        // A null H means the caller wants gradients only.
        if (H == nullptr) return;
        Eigen::VectorXd& h = (*H)[c];
        h.resize(n);
        for (Eigen::Index r = 0; r < n; ++r) h[r] = weighted_logistic_hessian(F[c][r], T[c][r], w);
    });
}

// Dereferences Y_val_, so it may be called only when held-out labels were given.
double OneVsRestLoss::held_out_loss(const Columns& F, const Eigen::VectorXd* w) const {
    return softmax_loss(*Y_val_, as_matrix(F), class_weights_, w);
}

}  // namespace ostrel
