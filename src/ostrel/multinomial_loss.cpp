/*
 * Computes the softmax probabilities, gradients, hessians and starting logits for boosting K
 * outputs together. training_gradients takes the residuals of the training rows,
 * targets_from_gradients turns residuals into targets at given scores, and round_gradients turns
 * targets into the weighted gradients of a round. All three get p from softmax_row, so what one
 * subtracts another adds back consistently. Labels and class weights are held by reference or
 * pointer and must outlive the loss.
 */
#include "ostrel/multinomial_loss.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ostrel/held_out.h"
#include "ostrel/class_priors.h"
#include "ostrel/soft_targets.h"
#include "pelm/parallel.h"

namespace ostrel {

namespace {

// p = softmax of row r's scores across the outputs, shifted by the row's
// largest score (as predict_proba_multi computes it).
void softmax_row(const Columns& F, Eigen::Index r, std::vector<double>& p) {
    // At least one output is required, since F[0] is read. After the shift the largest exponent is
    // 0, so for finite scores exp cannot overflow and the sum is at least 1: scores (1000, 1000)
    // give (0.5, 0.5).
    const std::size_t K = F.size();
    p.resize(K);
    double top = F[0][r];
    for (std::size_t k = 1; k < K; ++k) top = std::max(top, F[k][r]);
    double sum = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        p[k] = std::exp(F[k][r] - top);
        sum += p[k];
    }
    for (std::size_t k = 0; k < K; ++k) p[k] /= sum;
}

Columns sized_like(const Columns& F) {
    Columns out(F.size());
    // The entries are left uninitialised, so callers must write each one.
    for (std::size_t k = 0; k < F.size(); ++k) out[k].resize(F[k].size());
    return out;
}

}  // namespace

Eigen::VectorXd centred_log_priors(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight) {
    return centred_log_priors_of_shares(class_shares(Y, sample_weight));
}

Eigen::VectorXd centred_log_priors_of_shares(const Eigen::VectorXd& shares) {
    const Eigen::Index K = shares.size();
    Eigen::VectorXd logits(K);
    double mean = 0.0;
    for (Eigen::Index k = 0; k < K; ++k) {
        logits[k] = std::log(clamp_class_share(shares[k]));
        mean += logits[k];
    }
    mean /= static_cast<double>(K);
    // A shift common to all logits leaves the softmax unchanged. Shares (0.8, 0.2) have logs
    // (-0.223, -1.609) with mean -0.916, giving (0.693, -0.693), whose softmax is (0.8, 0.2)
    // again.
    for (Eigen::Index k = 0; k < K; ++k) logits[k] -= mean;
    return logits;
}

MultinomialLoss::MultinomialLoss(const Eigen::MatrixXd& Y, const Eigen::VectorXd& class_weights,
                                 const Eigen::MatrixXd* Y_val)
    : Y_(Y), class_weights_(class_weights), Y_val_(Y_val), weighted_(false) {
    for (Eigen::Index k = 0; k < class_weights.size(); ++k) weighted_ = weighted_ || !(class_weights[k] == 1.0);
}

double MultinomialLoss::row_weight(const Columns& T, Eigen::Index r) const {
    if (!weighted_) return 1.0;
    std::size_t label = 0;
    for (std::size_t k = 1; k < T.size(); ++k) {
        // The strict comparison keeps the lower index: targets (0.4, 0.4, 0.2) pick class 0.
        if (T[k][r] > T[label][r]) label = k;
    }
    return class_weights_[static_cast<Eigen::Index>(label)];
}

Columns MultinomialLoss::block_targets(const TrainingBlock& block) const { return block_label_columns(Y_, block); }

Eigen::VectorXd MultinomialLoss::initial_scores(const Columns& Y_t, const Eigen::VectorXd* w_t,
                                                const Columns* /*T*/, const Eigen::VectorXd* /*w_set*/) {
    return centred_log_priors(as_matrix(Y_t), w_t);
}

void MultinomialLoss::training_gradients(const Columns& Y_t, const Columns& F_t, Columns& G,
                                         Eigen::VectorXd& signal) {
    G = sized_like(F_t);
    const Eigen::Index m = F_t.empty() ? 0 : F_t.front().size();
    signal.resize(m);
    std::vector<double> p;
    for (Eigen::Index r = 0; r < m; ++r) {
        softmax_row(F_t, r, p);
        const double c = row_weight(Y_t, r);
        double sq = 0.0;
        for (std::size_t k = 0; k < G.size(); ++k) {
            // G stays unweighted because round_gradients applies c later; only the signal carries
            // it here. With y = (1, 0), p = (0.75, 0.25) and c = 2, G is (0.25, -0.25) and the
            // signal sqrt(0.5), about 0.707.
            G[k][r] = Y_t[k][r] - p[k];
            const double weighted = c * G[k][r];
            sq += weighted * weighted;
        }
        signal[r] = std::sqrt(sq);
    }
}

Columns MultinomialLoss::targets_from_gradients(const Columns& G, const Columns& F) const {
    Columns T = sized_like(F);
    const Eigen::Index n = F.empty() ? 0 : F.front().size();
    std::vector<double> p;
    for (Eigen::Index r = 0; r < n; ++r) {
        softmax_row(F, r, p);
        // The result can leave [0, 1]: G = (0.25, -0.25) at p = (0.9, 0.1) gives (1.15, -0.15),
        // hence the separate clip_soft_targets.
        for (std::size_t k = 0; k < T.size(); ++k) T[k][r] = G[k][r] + p[k];
    }
    return T;
}

void MultinomialLoss::clip_soft_targets(Columns& T, Eigen::Index from) const { clip_to_simplex(T, from); }

void MultinomialLoss::round_gradients(const Columns& T, const Columns& F, Columns& G, Columns* H) {
    G = sized_like(F);
    if (H != nullptr) *H = sized_like(F);
    const Eigen::Index n = F.empty() ? 0 : F.front().size();
    // Rows are independent: each run of rows writes only its own entries.
    pelm::parallel_ranges(n, pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        // The scratch vector is declared inside the lambda so that concurrent runs do not share
        // it.
        std::vector<double> p;
        for (Eigen::Index r = b; r < e; ++r) {
            softmax_row(F, r, p);
            const double c = row_weight(T, r);
            for (std::size_t k = 0; k < G.size(); ++k) {
                G[k][r] = c * (T[k][r] - p[k]);
                if (H != nullptr) (*H)[k][r] = c * (p[k] * (1.0 - p[k]));
            }
        }
    });
}

double softmax_newton_scale(Eigen::Index outputs) {
    // Three outputs give 2/3. A single output gives 0, which fits a softmax that is 1 whatever the
    // score.
    const double K = static_cast<double>(outputs);
    return (K - 1.0) / K;
}

double MultinomialLoss::newton_scale() const { return softmax_newton_scale(Y_.cols()); }

double MultinomialLoss::held_out_loss(const Columns& F, const Eigen::VectorXd* w) const {
    // Needs a loss that was built with a non-null Y_val.
    return softmax_loss(*Y_val_, as_matrix(F), class_weights_, w);
}

}  // namespace ostrel
