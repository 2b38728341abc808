// Exact path-dependent Shapley contributions and interactions against a
// brute-force reference: the value of a feature set S is the expected output
// of the trees when the features in S follow the row and every other split
// divides by covers; Shapley values and interaction values are then summed
// over every subset. Fitted estimators of each kind (weighted fits
// included), hand-built trees with repeated features and empty nodes, rows
// on split thresholds and with NaN, thread counts, and models without covers.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/forest_explainer.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "ostrel/tree_shap.h"
#include "pelm/parallel.h"
#include "pelm/pcg64.h"

namespace {

using ostrel::ExplainedOutput;
using ostrel::ForestExplainer;
using ostrel::OstrelBase;
using ostrel::OstrelConfig;
using ostrel::WeakLearner;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ the reference

// Output of one tree for feature set `in` (bit f set: feature f follows the row).
double set_value(const pelm::PartitionTree& tree, std::int32_t index, const Eigen::VectorXd& x, unsigned in) {
    const pelm::TreeNode& node = tree.nodes()[static_cast<std::size_t>(index)];
    // A leaf ends the recursion with its raw value; the learning rate is applied later, in Game.
    if (node.is_leaf) return node.value;
    if (in & (1u << node.feature)) {
        // A value equal to the threshold goes left. With NaN the comparison is false, so the row
        // goes right; writing it as x less than or equal would agree, but negating it would not.
        const bool left = node.threshold >= x[node.feature];
        return set_value(tree, left ? node.left : node.right, x, in);
    }
    // The split feature is outside the set, so both children count, each by its share of the
    // cover. A child with 6 of a parent's 10 enters with 0.6.
    const double parent = tree.covers()[static_cast<std::size_t>(index)];
    double total = 0.0;
    for (const std::int32_t child : {node.left, node.right}) {
        const double cover = tree.covers()[static_cast<std::size_t>(child)];
        // Children without cover are skipped, and an empty parent yields 0 rather than a division
        // by zero. A row can still reach such a child when its feature is in the set.
        if (parent > 0.0 && cover > 0.0) total += cover / parent * set_value(tree, child, x, in);
    }
    return total;
}

// The game of one output: base + sum over trees of learning rate x set value.
struct Game {
    double base;
    // Not owned: the learners must outlive the Game. Each call walks every tree from its root at
    // index 0, so cost grows with the number of trees times the number of subsets asked for.
    const std::vector<WeakLearner>* learners;
    int d;
    double operator()(const Eigen::VectorXd& x, unsigned in) const {
        double v = base;
        for (const WeakLearner& l : *learners) v += l.learning_rate * set_value(l.tree, 0, x, in);
        return v;
    }
};

// Returns 1 for 0, which the weights need for the empty and the full subset. The result is a
// double, so it does not overflow as an integer would.
double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
int popcount(unsigned s) { return __builtin_popcount(s); }

// Shapley values of the game at x, then v(empty) last.
std::vector<double> brute_contributions(const Game& v, const Eigen::VectorXd& x) {
    const int d = v.d;
    std::vector<double> phi(static_cast<std::size_t>(d) + 1, 0.0);
    for (int i = 0; i < d; ++i) {
        // Every subset is a bit mask over d features, and those already holding i are skipped.
        // This doubles with each added feature, so the tests keep d at 3 or 5.
        for (unsigned s = 0; s < (1u << d); ++s) {
            if (s & (1u << i)) continue;
            const int k = popcount(s);
            // The share of feature orderings in which exactly the members of s come before i. For
            // d = 3 the weights are 1/3, 1/6 and 1/3 for sizes 0, 1 and 2; with one, two and one
            // such subsets they add up to 1.
            const double w = factorial(k) * factorial(d - k - 1) / factorial(d);
            phi[static_cast<std::size_t>(i)] += w * (v(x, s | (1u << i)) - v(x, s));
        }
    }
    // With the empty-set value stored last, the whole vector sums to the game's value for the full
    // set, which is the raw prediction.
    phi[static_cast<std::size_t>(d)] = v(x, 0);
    return phi;
}

// Shapley interaction values, (d + 1) x (d + 1) row-major, laid out as the
// explainer lays them out.
std::vector<double> brute_interactions(const Game& v, const Eigen::VectorXd& x) {
    const int d = v.d;
    const int dim = d + 1;
    std::vector<double> out(static_cast<std::size_t>(dim * dim), 0.0);
    const std::vector<double> phi = brute_contributions(v, x);
    for (int i = 0; i < d; ++i) {
        double off_diagonal = 0.0;
        for (int j = 0; j < d; ++j) {
            if (j == i) continue;
            double total = 0.0;
            const unsigned ij = (1u << i) | (1u << j);
            for (unsigned s = 0; s < (1u << d); ++s) {
                if (s & ij) continue;
                const int k = popcount(s);
                // The 2 in the divisor shares each pair's effect between entries (i, j) and (j,
                // i). For d = 3 both possible subsets weigh 1/4, so each entry gets half the
                // averaged effect.
                const double w = factorial(k) * factorial(d - k - 2) / (2.0 * factorial(d - 1));
                // The gain from adding both features less the gains from adding each alone; it is
                // zero where the two act additively.
                total += w * (v(x, s | ij) - v(x, s | (1u << i)) - v(x, s | (1u << j)) + v(x, s));
            }
            out[static_cast<std::size_t>(i * dim + j)] = total;
            off_diagonal += total;
        }
        // The diagonal takes what the pairs leave over, so row i sums back to the contribution of
        // feature i.
        out[static_cast<std::size_t>(i * dim + i)] = phi[static_cast<std::size_t>(i)] - off_diagonal;
    }
    // The last corner holds the empty-set value, and the rest of the last row and column stays
    // zero.
    out[static_cast<std::size_t>(dim * dim - 1)] = phi[static_cast<std::size_t>(d)];
    return out;
}

// ------------------------------------------------------------ fixtures

OstrelConfig small_config() {
    OstrelConfig c;
    c.n_rounds = 12;
    c.max_depth = 4;  // deep enough for features to repeat along a path
    c.n_bins = 16;
    c.min_samples_leaf = 3;
    // Above the 300 rows that four of the fitted cases use, and equal to the 400 rows of the deep
    // regressor.
    c.min_train_samples = 400;
    return c;
}

// Rows to explain: random ones, rows whose values sit exactly on the trees'
// thresholds (they go left), and rows with NaN cells (they go right).
Eigen::MatrixXd rows_to_explain(const std::vector<ExplainedOutput>& outputs, int d, std::uint64_t seed) {
    // A fixed seed makes the rows repeatable. Thresholds of all trees and outputs go into one
    // pool, whatever feature they split, and the cells draw from it.
    pelm::Pcg64 rng(seed);
    std::vector<double> thresholds;
    for (const ExplainedOutput& o : outputs)
        for (const WeakLearner& l : *o.learners)
            for (const pelm::TreeNode& node : l.tree.nodes())
                if (!node.is_leaf) thresholds.push_back(node.threshold);
    const int n = 24;
    Eigen::MatrixXd X(n, d);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < d; ++j) {
            // About a quarter of the cells get a threshold. NaN is possible only in rows 0, 3, 6
            // and so on, so at least 16 of the 24 rows have none; elsewhere a pick of 1 falls
            // through to the uniform draw. The empty check keeps the modulo below from dividing by
            // zero when no tree has a split.
            const std::uint64_t pick = rng.next_u64() % 4;
            if (pick == 0 && !thresholds.empty()) {
                X(i, j) = thresholds[rng.next_u64() % thresholds.size()];
            } else if (pick == 1 && i % 3 == 0) {
                X(i, j) = kNaN;
            } else {
                X(i, j) = rng.uniform(-2.0, 2.0);
            }
        }
    }
    return X;
}

struct FittedCase {
    std::string name;
    // The fit runs when this is called, not when the list is built, so a failure falls under the
    // trace that names the case.
    std::function<std::unique_ptr<OstrelBase>()> fit;
};

Eigen::VectorXd labels_of(const Eigen::VectorXd& y, double cut) {
    // A target equal to the cut gets label 0.
    return (y.array() > cut).cast<double>().matrix();
}

std::vector<FittedCase> fitted_cases() {
    // The lambdas below capture nothing and can use d only because it is a const int with a
    // constant initialiser. The first test sets its own d to 5 and must be changed along with this
    // one.
    const int d = 5;
    return {
        {"regressor",
         [] {
             const auto data = test_data::make_data(300, d, 11);
             auto e = std::make_unique<ostrel::OstrelRegressor>(small_config());
             e->fit_boosting(data.X, data.y);
             return std::unique_ptr<OstrelBase>(std::move(e));
         }},
        {"deep regressor",  // trees too large for contribution tables
         [] {
             const auto data = test_data::make_data(400, d, 15);
             OstrelConfig c = small_config();
             // Depth 8 with single-row leaves is what supplies trees for the walked count in the
             // first test; a smaller tree could be tabled and leave that path unchecked.
             c.max_depth = 8;
             c.min_samples_leaf = 1;
             ostrel::FitOptions plain;
             plain.plain = true;
             auto e = std::make_unique<ostrel::OstrelRegressor>(c);
             e->fit_boosting(data.X, data.y, nullptr, plain);
             return std::unique_ptr<OstrelBase>(std::move(e));
         }},
        {"weighted regressor",
         [] {
             const auto data = test_data::make_data(300, d, 12);
             pelm::Pcg64 rng(5);
             Eigen::VectorXd w(300);
             // Rows 0, 7, 14 and so on weigh nothing, and the others draw their weight in row
             // order.
             for (Eigen::Index i = 0; i < w.size(); ++i) w[i] = i % 7 == 0 ? 0.0 : rng.uniform(0.1, 3.0);
             ostrel::FitOptions plain;
             plain.plain = true;
             auto e = std::make_unique<ostrel::OstrelRegressor>(small_config());
             e->fit_boosting(data.X, data.y, &w, plain);
             return std::unique_ptr<OstrelBase>(std::move(e));
         }},
        {"binary classifier",
         [] {
             const auto data = test_data::make_data(300, d, 13);
             auto e = std::make_unique<ostrel::OstrelClassifier>(small_config());
             e->fit_boosting(data.X, labels_of(data.y, 0.3));
             return std::unique_ptr<OstrelBase>(std::move(e));
         }},
        {"multiclass classifier",
         [] {
             const auto data = test_data::make_data(300, d, 14);
             Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(300, 3);
             for (Eigen::Index i = 0; i < 300; ++i) Y(i, data.y[i] < -0.5 ? 0 : data.y[i] < 0.8 ? 1 : 2) = 1.0;
             auto e = std::make_unique<ostrel::OstrelMulticlassClassifier>(small_config());
             e->fit(data.X, Y, Eigen::VectorXd::Ones(3));
             return std::unique_ptr<OstrelBase>(std::move(e));
         }},
    };
}

// Raw scores of any estimator, one column per output.
Eigen::MatrixXd raw_scores(const OstrelBase& e, const Eigen::MatrixXd& X) {
    // The multiclass estimator has its own call with a column per class. For the others the single
    // vector of scores becomes a one-column matrix, so callers can index by row and output in both
    // cases.
    if (const auto* multi = dynamic_cast<const ostrel::OstrelMulticlassClassifier*>(&e)) {
        return multi->predict_raw_multi(X);
    }
    return e.predict_raw(X);
}

// The tolerance is absolute for values up to 1 and relative above: at 1e-12 a value of 50 may be
// off by 5e-11. The caller must pass a pointer to at least want.size() entries. A failed ASSERT
// leaves only this helper, so the calling test goes on.
void expect_near_all(const double* got, const std::vector<double>& want, double tol, const std::string& where) {
    for (std::size_t f = 0; f < want.size(); ++f) {
        ASSERT_NEAR(got[f], want[f], tol * std::max(1.0, std::abs(want[f]))) << where << ", entry " << f;
    }
}

// ------------------------------------------------------------ tests

TEST(TreeShap, FittedModelsMatchTheEnumeratedGame) {
    int tabled = 0;
    int walked = 0;
    for (const FittedCase& c : fitted_cases()) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<OstrelBase> e = c.fit();
        // Each output refers to its learners by pointer, so the estimator is kept alive for the
        // whole loop body.
        const std::vector<ExplainedOutput> outputs = ostrel::explained_outputs(*e);
        const int d = 5;
        const Eigen::MatrixXd X = rows_to_explain(outputs, d, 21);
        for (const ExplainedOutput& o : outputs) {
            // Each tree is turned into a ShapTree just to ask which way it would take, and the
            // conditional picks the counter to raise. The two checks at the end then prove that
            // neither way went unused.
            for (const WeakLearner& l : *o.learners) (ostrel::ShapTree(l.tree, 1.0).tabled() ? tabled : walked) += 1;
        }
        const ForestExplainer explainer(*e);
        const std::vector<double> phi = explainer.contributions(X);
        const std::vector<double> inter = explainer.interactions(X);
        const Eigen::MatrixXd raw = raw_scores(*e, X);
        const Eigen::Index K = explainer.n_outputs();
        ASSERT_EQ(K, static_cast<Eigen::Index>(outputs.size()));
        ASSERT_EQ(raw.cols(), K);
        for (Eigen::Index i = 0; i < X.rows(); ++i) {
            const Eigen::VectorXd x = X.row(i).transpose();
            for (Eigen::Index k = 0; k < K; ++k) {
                const Game game{outputs[static_cast<std::size_t>(k)].base, outputs[static_cast<std::size_t>(k)].learners, d};
                const std::string where = "row " + std::to_string(i) + ", output " + std::to_string(k);
                // Results are laid out by row, then output, then entry. With d = 5 and K = 3, row
                // 2 and output 1 start at (2 * 3 + 1) * 6 = 42 here and at 7 * 36 = 252 among the
                // interactions.
                const double* row_phi = phi.data() + (i * K + k) * (d + 1);
                expect_near_all(row_phi, brute_contributions(game, x), 1e-12, where);
                expect_near_all(inter.data() + (i * K + k) * (d + 1) * (d + 1), brute_interactions(game, x), 1e-12,
                                where);
                double sum = 0.0;
                for (int f = 0; f <= d; ++f) sum += row_phi[f];
                // Independent of the enumeration: the contributions and the expected value must
                // add up to what the estimator itself predicts. The tolerance is wider than above,
                // since the two sums are formed along different routes.
                EXPECT_NEAR(sum, raw(i, k), 1e-9 * std::max(1.0, std::abs(raw(i, k)))) << where;
            }
        }
    }
    // Both ways to the contributions were checked.
    EXPECT_GT(tabled, 0);
    EXPECT_GT(walked, 0);
}

// A hand-built tree: feature 0 at the root and again below, feature 2 on
// one side, and a leaf no training row reached (cover 0).
pelm::PartitionTree hand_tree() {
    pelm::PartitionTree::Parts parts;
    // Siblings sit next to each other, so only the left index is given and the right one follows
    // from it.
    auto split = [](std::int32_t f, double t, std::int32_t left) {
        pelm::TreeNode n;
        n.feature = f;
        n.threshold = t;
        n.left = left;
        n.right = left + 1;
        return n;
    };
    auto leaf = [](std::int32_t id, double v) {
        pelm::TreeNode n;
        n.is_leaf = true;
        n.leaf_id = id;
        n.value = v;
        return n;
    };
    // Node 0 sends a row to 1 or 2, node 1 to leaves 3 or 4, and node 2 to leaves 5 or 6. Indices
    // are positions in this list, so inserting a node means renumbering the children.
    parts.nodes = {split(0, 0.5, 1), split(2, -1.0, 3), split(0, 1.5, 5), leaf(0, 3.0),
                   leaf(1, -2.0),    leaf(2, 7.0),      leaf(3, 11.0)};
    // Same order as the nodes, and each split's cover is the sum of its children: 10 = 6 + 4, 6 =
    // 0 + 6 and 4 = 2.5 + 1.5. Node 3 is the empty leaf.
    parts.covers = {10.0, 6.0, 4.0, 0.0, 6.0, 2.5, 1.5};
    parts.n_features = 3;
    parts.n_leaves = 4;
    return pelm::PartitionTree(std::move(parts));
}

TEST(TreeShap, HandBuiltTreeWithRepeatedFeatureAndEmptyLeaf) {
    // The same tree twice with rates 0.5 and 0.25, so the output is the base plus 0.75 times one
    // tree's value and each learner's own rate has to be applied.
    std::vector<WeakLearner> learners{{hand_tree(), {}, 0.5}, {hand_tree(), {}, 0.25}};
    const std::vector<ExplainedOutput> outputs{{1.5, &learners}};
    const ForestExplainer explainer(outputs, 3);
    Eigen::MatrixXd X(6, 3);
    // The first row ends in the empty leaf with value 3, giving 1.5 + 0.75 * 3 = 3.75 although
    // that leaf adds nothing to the expected value. The third row goes right at 0.5 and, sitting
    // on 1.5, left to the leaf with 7.
    X << 0.5, 0.0, -1.0,  // on both thresholds: left, left
        2.0, 9.0, 0.0,   //
        1.5, kNaN, kNaN,  //
        kNaN, 1.0, -3.0,  //
        0.0, 0.0, 0.0,   //
        1.0, -1.0, 5.0;
    const std::vector<double> phi = explainer.contributions(X);
    const std::vector<double> inter = explainer.interactions(X);
    const Game game{1.5, &learners, 3};
    // The expected value by hand: per tree 0.6 * (-2) + 0.4 * (2.5 * 7 + 1.5 * 11) / 4 = 2.2.
    EXPECT_NEAR(explainer.expected_values()[0], 1.5 + 0.75 * 2.2, 1e-14);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const Eigen::VectorXd x = X.row(i).transpose();
        const std::string where = "row " + std::to_string(i);
        // One output and three features give 4 entries per row here and 4 * 4 = 16 for the
        // interactions.
        expect_near_all(phi.data() + i * 4, brute_contributions(game, x), 1e-13, where);
        expect_near_all(inter.data() + i * 16, brute_interactions(game, x), 1e-13, where);
        // The unused feature 1 takes nothing.
        EXPECT_EQ(phi[static_cast<std::size_t>(i * 4 + 1)], 0.0) << where;
        // The walk gives what the tables give.
        for (const bool tables : {true, false}) {
            const ostrel::ShapTree tree(hand_tree(), 0.5, tables);
            // Makes sure the flag took effect; otherwise both passes could run the same code and
            // their agreement would mean nothing.
            ASSERT_EQ(tree.tabled(), tables);
            // Starts at zero because add_contributions adds to what is there. It has one slot per
            // feature and none for the expected value.
            std::vector<double> one(3, 0.0);
            std::vector<ostrel::PathElement> scratch(ostrel::ShapTree::scratch_size(tree.depth()));
            // The matrix is stored by column, so a row is read from its first cell with a step of
            // outerStride. Here that is 6, and feature 1 of row 2 lies at offset 2 + 6 = 8.
            tree.add_contributions(X.data() + i, X.outerStride(), one.data(), scratch.data());
            const std::vector<WeakLearner> alone{{hand_tree(), {}, 0.5}};
            std::vector<double> want = brute_contributions(Game{0.0, &alone, 3}, x);
            // Drops the empty-set value, which a single tree does not report, so that both vectors
            // have three entries.
            want.pop_back();
            expect_near_all(one.data(), want, 1e-13, where + (tables ? ", tables" : ", walk"));
        }
    }
}

TEST(TreeShap, ResultsDoNotDependOnTheThreadCount) {
    struct RestoreThreads {
        ~RestoreThreads() { pelm::set_num_threads(0); }
    } restore;
    const auto data = test_data::make_data(500, 6, 31);
    OstrelConfig c = small_config();
    c.n_rounds = 30;
    ostrel::OstrelRegressor e(c);
    e.fit_boosting(data.X, data.y);
    // Fitted and built once, before the loop, so only the explaining runs under the changing
    // thread count.
    const ForestExplainer explainer(e);
    std::vector<std::vector<double>> phi, inter;
    for (const int threads : {1, 2, 4}) {
        pelm::set_num_threads(threads);
        phi.push_back(explainer.contributions(data.X));
        inter.push_back(explainer.interactions(data.X.topRows(200)));
    }
    for (std::size_t t = 1; t < phi.size(); ++t) {
        ASSERT_EQ(phi[t].size(), phi[0].size());
        // A byte comparison is stricter than ==, as it also tells 0.0 from -0.0. The size check
        // before it keeps the read within both buffers.
        EXPECT_EQ(std::memcmp(phi[t].data(), phi[0].data(), phi[0].size() * sizeof(double)), 0) << "contributions";
        EXPECT_EQ(std::memcmp(inter[t].data(), inter[0].data(), inter[0].size() * sizeof(double)), 0)
            << "interactions";
    }
}

TEST(TreeShap, RefusesTreesWithoutCoversAndRowsOfAnotherWidth) {
    pelm::PartitionTree::Parts parts = hand_tree().parts();
    parts.covers.clear();
    std::vector<WeakLearner> bare{{pelm::PartitionTree(std::move(parts)), {}, 0.1}};
    // Written out rather than with EXPECT_THROW because the message is checked as well as the
    // type. FAIL is reached only when the constructor returns normally.
    try {
        ForestExplainer({{0.0, &bare}}, 3);
        FAIL() << "a tree without covers was explained";
    } catch (const std::invalid_argument& err) {
        EXPECT_NE(std::string(err.what()).find("refit it to explain it"), std::string::npos) << err.what();
    }
    std::vector<WeakLearner> learners{{hand_tree(), {}, 0.1}};
    const ForestExplainer explainer({{0.0, &learners}}, 3);
    // One matrix is a column too wide and the other a column too narrow, so both directions of the
    // width check are covered.
    EXPECT_THROW(explainer.contributions(Eigen::MatrixXd::Zero(2, 4)), std::invalid_argument);
    EXPECT_THROW(explainer.interactions(Eigen::MatrixXd::Zero(2, 2)), std::invalid_argument);
    // An estimator that was never fitted is refused with a runtime_error, which is not related to
    // the invalid_argument expected for bad input above.
    EXPECT_THROW(ForestExplainer(ostrel::OstrelRegressor(small_config())), std::runtime_error);
}

}  // namespace
