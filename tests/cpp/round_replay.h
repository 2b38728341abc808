#pragma once
// A naive replay of boosting rounds, for checking the trees a fit stored:
// from a set's rows, targets T (n x K), scores F (n x K) and row weights, a
// round recomputes every output's pseudo-residuals and hessians from the
// scores at the start of the round, grows each output's tree as the loop
// does (the estimator's bin edges, a random split per feature, seed
// K x round + random_state + output), and expects the stored tree to have
// the same splits and the leaf values of the leaf rule: the grown tree's
// own means, or each leaf's Newton step summed naively leaf by leaf. Then
// the scores move by the stored trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "ostrel/fit_options.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/ostrel_base.h"
#include "pelm/tree_grower.h"
#include "pelm/pelm.h"

namespace replay {

// The pseudo-residuals G and hessians H (n x K) of targets T at scores F.
using GradientsFn =
    std::function<void(const Eigen::MatrixXd& T, const Eigen::MatrixXd& F, Eigen::MatrixXd& G, Eigen::MatrixXd& H)>;

struct Set {
    Eigen::MatrixXd X;
    Eigen::MatrixXd T;
    Eigen::MatrixXd F;
    Eigen::VectorXd w;  // empty: unweighted
    pelm::BinCodes codes;
    const Eigen::VectorXd* weights() const { return w.size() > 0 ? &w : nullptr; }
};

// How the round's leaves are expected to be set.
struct Rule {
    ostrel::LeafRule leaf_rule = ostrel::LeafRule::Gradient;
    double min_hessian = 1e-3;
    double newton_scale = 1.0;
};

// Synthetic-row targets of every column of T from the kept rows' (T's first
// rows), as the resampled set carries them: the inverse-distance-weighted
// values of the nearest kept rows in the geometry's whitened space.
inline void assign_synthetic(const ostrel::OstrelBase& probe, const pelm::PELM& geometry,
                             const ostrel::OstrelBase::ResampleResult& R, Eigen::MatrixXd& T) {
    const Eigen::Index kept = static_cast<Eigen::Index>(R.reduced_indices.size());
    const Eigen::MatrixXd Z_syn = geometry.to_z(R.X.bottomRows(R.n_synthetic));
    Eigen::MatrixXd Z_red(kept, geometry.X_z.cols());
    for (Eigen::Index r = 0; r < kept; ++r) Z_red.row(r) = geometry.X_z.row(R.reduced_indices[r]);
    for (Eigen::Index k = 0; k < T.cols(); ++k) {
        T.col(k).tail(R.n_synthetic) = probe.knn_assign_y(Z_syn, Z_red, Eigen::VectorXd(T.col(k).head(kept)));
    }
}

inline double logistic(double F) { return 1.0 / (std::exp(-F) + 1.0); }

// A small fit for replays: 16 bins, learning rate 0.5 and a small synthetic
// expansion on the geometry path.
inline ostrel::OstrelConfig replay_config(int rounds, int seed) {
    ostrel::OstrelConfig c;
    c.n_rounds = rounds;
    c.n_bins = 16;
    c.learning_rate = 0.5;
    c.random_state = seed;
    c.min_train_samples = 400;
    return c;
}

// The learner lists of a multiclass estimator, one per class.
inline std::vector<const std::vector<ostrel::WeakLearner>*> class_lists(const ostrel::OstrelMulticlassClassifier& est) {
    std::vector<const std::vector<ostrel::WeakLearner>*> lists;
    for (const auto& list : est.class_learners()) lists.push_back(&list);
    return lists;
}

// Leaf l: scale * Σ w g / max(Σ w h, min_hessian) over the rows of leaf l,
// each leaf summed in a loop of its own; 0 where not finite.
inline std::vector<double> naive_newton(const Eigen::VectorXi& leaf, std::int32_t n_leaves, const Eigen::VectorXd& g,
                                        const Eigen::VectorXd& h, const Eigen::VectorXd* w, const Rule& rule) {
    std::vector<double> values(static_cast<std::size_t>(n_leaves));
    for (std::int32_t l = 0; l < n_leaves; ++l) {
        double sg = 0.0;
        double sh = 0.0;
        for (Eigen::Index r = 0; r < leaf.size(); ++r) {
            if (leaf[r] != l) continue;
            const double wr = w ? (*w)[r] : 1.0;
            sg += w ? wr * g[r] : g[r];
            sh += w ? wr * h[r] : h[r];
        }
        const double v = rule.newton_scale * (sg / std::max(sh, rule.min_hessian));
        values[static_cast<std::size_t>(l)] = std::isfinite(v) ? v : 0.0;
    }
    return values;
}

// Replays round `round` of every output (lists[k] holds output k's stored
// learners) and moves set.F by the stored trees.
inline void expect_round(const ostrel::OstrelBase& est, const std::vector<const std::vector<ostrel::WeakLearner>*>& lists,
                         std::int32_t round, Set& set, const GradientsFn& gradients, const Rule& rule) {
    const Eigen::Index K = set.T.cols();
    Eigen::MatrixXd G(set.T.rows(), K);
    Eigen::MatrixXd H(set.T.rows(), K);
    gradients(set.T, set.F, G, H);
    const ostrel::OstrelConfig& c = est.config();
    for (Eigen::Index k = 0; k < K; ++k) {
        pelm::TreeParams params;
        params.max_depth = c.max_depth;
        params.max_leaves = 2 << c.max_depth;
        params.min_samples_leaf = c.min_samples_leaf;
        params.n_bins = c.n_bins;
        params.split_strategy = pelm::RandomPerFeature;
        params.random_state = static_cast<std::int32_t>(K) * round + c.random_state + static_cast<std::int32_t>(k);
        const Eigen::VectorXd g = G.col(k);
        const pelm::GrownTree result =
            pelm::TreeGrower(params).grow(set.X, set.codes, est.feature_indices(), {}, g, est.bin_edges(), set.weights());
        const pelm::PartitionTree& grown = result.tree;
        const Eigen::VectorXi& leaf = result.leaf_of_row;
        const std::vector<double> expected = rule.leaf_rule == ostrel::LeafRule::Newton
                                                 ? naive_newton(leaf, grown.n_leaves(), g, H.col(k), set.weights(), rule)
                                                 : grown.leaf_values();

        const pelm::PartitionTree& stored = (*lists[static_cast<std::size_t>(k)])[static_cast<std::size_t>(round)].tree;
        ASSERT_EQ(stored.nodes().size(), grown.nodes().size()) << "output " << k << " round " << round;
        for (std::size_t t = 0; t < stored.nodes().size(); ++t) {
            EXPECT_EQ(stored.nodes()[t].feature, grown.nodes()[t].feature);
            EXPECT_EQ(stored.nodes()[t].threshold, grown.nodes()[t].threshold);
        }
        EXPECT_EQ(stored.leaf_values(), expected) << "output " << k << " round " << round;
        const std::vector<double> values = stored.leaf_values();
        for (Eigen::Index r = 0; r < set.F.rows(); ++r) set.F(r, k) += c.learning_rate * values[leaf[r]];
    }
}

// The binary classifier's loss: g = t - s(F), h = s(F)(1 - s(F)), both
// times pos_weight where t > 0.5.
inline GradientsFn logistic_gradients(double pos_weight) {
    return [pos_weight](const Eigen::MatrixXd& T, const Eigen::MatrixXd& F, Eigen::MatrixXd& G, Eigen::MatrixXd& H) {
        for (Eigen::Index k = 0; k < T.cols(); ++k) {
            for (Eigen::Index r = 0; r < T.rows(); ++r) {
                const double p = logistic(F(r, k));
                const double c = T(r, k) > 0.5 ? pos_weight : 1.0;
                G(r, k) = (T(r, k) - p) * c;
                H(r, k) = p * (1.0 - p) * c;
            }
        }
    };
}

// One-vs-rest: the logistic loss of every class, class k's weight on its own
// rows.
inline GradientsFn one_vs_rest_gradients(const Eigen::VectorXd& class_weights) {
    return [class_weights](const Eigen::MatrixXd& T, const Eigen::MatrixXd& F, Eigen::MatrixXd& G,
                           Eigen::MatrixXd& H) {
        for (Eigen::Index k = 0; k < T.cols(); ++k) {
            Eigen::MatrixXd g(T.rows(), 1), h(T.rows(), 1);
            logistic_gradients(class_weights[k])(T.col(k), F.col(k), g, h);
            G.col(k) = g;
            H.col(k) = h;
        }
    };
}

// Softmax of every row of F, shifted by the row's largest score.
inline Eigen::MatrixXd softmax(const Eigen::MatrixXd& F) {
    Eigen::MatrixXd P(F.rows(), F.cols());
    for (Eigen::Index r = 0; r < F.rows(); ++r) {
        const double top = F.row(r).maxCoeff();
        double sum = 0.0;
        for (Eigen::Index k = 0; k < F.cols(); ++k) sum += (P(r, k) = std::exp(F(r, k) - top));
        for (Eigen::Index k = 0; k < F.cols(); ++k) P(r, k) /= sum;
    }
    return P;
}

// Softmax cross-entropy: g_k = c (t_k - p_k), h_k = c p_k (1 - p_k) with
// p = softmax(F) and c the weight of the class with the largest target.
inline GradientsFn softmax_gradients(const Eigen::VectorXd& class_weights) {
    return [class_weights](const Eigen::MatrixXd& T, const Eigen::MatrixXd& F, Eigen::MatrixXd& G,
                           Eigen::MatrixXd& H) {
        const Eigen::MatrixXd P = softmax(F);
        for (Eigen::Index r = 0; r < T.rows(); ++r) {
            Eigen::Index label = 0;
            T.row(r).maxCoeff(&label);
            const double c = class_weights[label];
            for (Eigen::Index k = 0; k < T.cols(); ++k) {
                G(r, k) = c * (T(r, k) - P(r, k));
                H(r, k) = c * (P(r, k) * (1.0 - P(r, k)));
            }
        }
    };
}

}  // namespace replay
