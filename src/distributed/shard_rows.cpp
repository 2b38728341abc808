/*
 * Keeps the scores and tree positions of one shard's rows in step with a boosting fit. start_round
 * takes pseudo-residuals from the current scores and puts the rows at the root; after that, each
 * level's decisions go in exactly once, through apply or through histograms with move_first. In a
 * Newton fit, leaf_hessian_terms has to run before add_leaf_values, which forgets the waiting
 * leaves, and both before the next start_round, whose gradients need the finished scores. Held-out
 * rows follow the same routes but feed only held_out_loss_terms.
 */
#include "distributed/shard_rows.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "distributed/exact_sum.h"
#include "distributed/row_moves.h"
#include "ostrel/absolute_error_loss.h"
#include "ostrel/held_out.h"
#include "ostrel/logistic_loss.h"
#include "ostrel/squared_error_loss.h"

namespace ostrel::distributed {

namespace {

// The softmax case gives a null pointer, so loss_ may be used only where softmax_ is unset or
// there is a single output.
std::unique_ptr<SingleOutputLoss> make_loss(const ShardSettings& s) {
    switch (s.loss) {
        case ShardLoss::SquaredError: return std::make_unique<SquaredErrorLoss>();
        case ShardLoss::AbsoluteError: return std::make_unique<AbsoluteErrorLoss>();
        case ShardLoss::Logistic: return std::make_unique<LogisticLoss>(s.pos_weight);
        case ShardLoss::Softmax: return nullptr;  // across the outputs: MultinomialLoss
    }
    // Reached when the enum holds a number outside its four names, for example after a cast from
    // an integer.
    throw std::invalid_argument("unknown loss of a data-parallel fit");
}

// Keeps the column order, so that entry k of the targets matches entry k of the scores, gradients
// and nodes.
Columns columns_of(const Eigen::MatrixXd& m) {
    Columns out;
    for (Eigen::Index k = 0; k < m.cols(); ++k) out.emplace_back(m.col(k));
    return out;
}

// Moves the rows of every node by its level's decisions (RowMover).
void route(const pelm::BinCodes& codes, std::vector<std::int32_t>& node, std::vector<std::int32_t>& leaf,
           Eigen::VectorXd& F, const LevelDecisions& dec, double learning_rate) {
    const RowMover move(dec, codes.data(), static_cast<std::size_t>(codes.cols()), leaf.data(), F.data(),
                        learning_rate);
    for (std::size_t i = 0; i < node.size(); ++i) {
        // A finished row must be skipped: RowMover uses the node as an unsigned index, so -1 would
        // read far outside the decisions.
        if (node[i] >= 0) node[i] = move(i, node[i]);
    }
}

// With learning rate 0.1 and a value of 2.0 for node 3, every row waiting in node 3 gains 0.2.
void add_waiting(std::vector<std::int32_t>& leaf, Eigen::VectorXd& F, const std::vector<double>& values,
                 double learning_rate) {
    for (std::size_t i = 0; i < leaf.size(); ++i) {
        if (leaf[i] < 0) continue;
        F[static_cast<Eigen::Index>(i)] += learning_rate * values[static_cast<std::size_t>(leaf[i])];
        // Clearing the leaf keeps a second call from adding the value again, and keeps this row
        // out of the next tree's hessian sums.
        leaf[i] = -1;
    }
}

}  // namespace

// Members are initialised in the order the class declares them: codes_ takes over the argument
// first, and max_code_ is then measured on the member, as the argument has been moved from.
ShardRows::ShardRows(pelm::BinCodes codes, const Eigen::MatrixXd& targets, const Eigen::VectorXd& bases,
                     const ShardSettings& settings)
    : codes_(std::move(codes)),
      max_code_(largest_code(Eigen::Map<const pelm::BinCodes>(codes_.data(), codes_.rows(), codes_.cols()))),
      targets_(settings.loss == ShardLoss::Softmax ? targets : Eigen::MatrixXd()),  // what MultinomialLoss reads
      unit_weights_(Eigen::VectorXd::Ones(targets.cols())),
      y_(columns_of(targets)),
      bases_(bases),
      settings_(settings),
      loss_(make_loss(settings)) {
    const Eigen::Index n = codes_.rows();
    if (targets.rows() != n || targets.cols() != bases.size() || bases.size() < 1) {
        throw std::invalid_argument("a shard needs one target row per code row and one base score per output");
    }
    const bool classes = settings.loss == ShardLoss::Logistic || settings.loss == ShardLoss::Softmax;
    if (!classes && bases.size() != 1) throw std::invalid_argument("a regression shard has one output");
    if (settings.loss == ShardLoss::Softmax) {
        if (bases.size() < 2) throw std::invalid_argument("a softmax shard has one output per class");
        // Built from the members, which stay with the shard, and only once the shapes have been
        // checked.
        softmax_ = std::make_unique<MultinomialLoss>(targets_, unit_weights_, nullptr);
    }
    for (Eigen::Index k = 0; k < bases.size(); ++k) F_.push_back(Eigen::VectorXd::Constant(n, bases[k]));
    g_.resize(F_.size());
    h_.resize(F_.size());
    range_.resize(F_.size());
    // Node 0 is the root; a leaf of -1 means that the row waits for no value.
    node_.assign(F_.size(), std::vector<std::int32_t>(static_cast<std::size_t>(n), 0));
    leaf_.assign(F_.size(), std::vector<std::int32_t>(static_cast<std::size_t>(n), -1));
    held_node_.resize(F_.size());
    held_leaf_.resize(F_.size());
    held_F_.assign(F_.size(), Eigen::VectorXd());
    // No held-out rows yet, but the full column counts, so routing and loss terms work as empty
    // loops if hold_out is never called.
    held_y_.resize(0, bases.size());
    held_codes_.resize(0, codes_.cols());
}

// Replaces any earlier held-out rows and restarts their scores. Their codes are only compared with
// split bins, never used as cell indexes, so max_code_ does not cover them.
void ShardRows::hold_out(pelm::BinCodes codes, const Eigen::MatrixXd& targets) {
    if (codes.cols() != codes_.cols() || targets.rows() != codes.rows() || targets.cols() != bases_.size()) {
        throw std::invalid_argument("held-out rows need the training rows' columns and outputs");
    }
    held_codes_ = std::move(codes);
    held_y_ = targets;
    const Eigen::Index n = held_codes_.rows();
    for (std::size_t k = 0; k < F_.size(); ++k) {
        held_F_[k] = Eigen::VectorXd::Constant(n, bases_[static_cast<Eigen::Index>(k)]);
        // The rows sit out any decisions applied before the next start_round, which puts them at
        // the root.
        held_node_[k].assign(static_cast<std::size_t>(n), -1);
        held_leaf_[k].assign(static_cast<std::size_t>(n), -1);
    }
}

void ShardRows::gradients_and_hessians() {
    if (softmax_) {
        // Every output's pseudo-residuals read all the row's scores.
        softmax_->round_gradients(y_, F_, g_, settings_.newton ? &h_ : nullptr);
        return;
    }
    for (std::size_t k = 0; k < F_.size(); ++k) {
        g_[k] = loss_->gradients(y_[k], F_[k]);
        if (settings_.newton) h_[k] = loss_->hessians(y_[k], F_[k]);
    }
}

std::vector<bool> ShardRows::start_round() {
    gradients_and_hessians();
    std::vector<bool> bad(F_.size(), false);
    for (std::size_t k = 0; k < F_.size(); ++k) {
        // Measured once and reused by every level's histograms, so g_ must not change afterwards
        // without a new range.
        range_[k] = range_of_values(g_[k]);
        bad[k] = !range_[k].g.finite;
        std::fill(node_[k].begin(), node_[k].end(), 0);
        std::fill(held_node_[k].begin(), held_node_[k].end(), 0);
    }
    return bad;
}

void ShardRows::zero_output(std::size_t k) {
    g_[k].setZero();
    if (settings_.newton) h_[k].setZero();  // its leaves' values are 0
    // The old range may be marked not finite, which would send the zeros down the slower term-list
    // path.
    range_[k] = range_of_values(g_[k]);
}

// Node numbers are rewritten in place for the next level, so applying the same decisions twice
// would look rows up under the wrong nodes.
void ShardRows::apply(std::size_t k, const LevelDecisions& decisions) {
    route(codes_, node_[k], leaf_[k], F_[k], decisions, settings_.learning_rate);
    route(held_codes_, held_node_[k], held_leaf_[k], held_F_[k], decisions, settings_.learning_rate);
}

void ShardRows::leaf_hessian_terms(std::size_t k, std::int32_t n_nodes, std::vector<std::int64_t>& offsets,
                                   std::vector<double>& terms) const {
    if (!settings_.newton) throw std::logic_error("leaf hessians are for Newton leaves");
    // A negative count becomes zero cells instead of wrapping to a huge size; any waiting row is
    // then refused below.
    const std::size_t cells = static_cast<std::size_t>(std::max(n_nodes, 0));
    ExactCells hessians(cells);
    const std::vector<std::int32_t>& leaf = leaf_[k];
    for (std::size_t i = 0; i < leaf.size(); ++i) {
        if (leaf[i] < 0) continue;
        if (static_cast<std::size_t>(leaf[i]) >= cells) {
            throw std::invalid_argument("row " + std::to_string(i) + " waits in node " + std::to_string(leaf[i]) +
                                        " of a tree of " + std::to_string(cells) + " nodes");
        }
        hessians.add(static_cast<std::size_t>(leaf[i]), h_[k][static_cast<Eigen::Index>(i)]);
    }
    hessians.export_terms(offsets, terms);
}

// Both row sets are checked before either is changed, so a throw leaves all scores as they were.
// With 3 values, a row waiting in node 3 is refused.
void ShardRows::add_leaf_values(std::size_t k, const std::vector<double>& values) {
    const auto check = [&](const std::vector<std::int32_t>& leaf) {
        for (const std::int32_t l : leaf) {
            if (l >= 0 && static_cast<std::size_t>(l) >= values.size()) {
                throw std::invalid_argument("a row waits in node " + std::to_string(l) + ", but " +
                                            std::to_string(values.size()) + " leaf values came");
            }
        }
    };
    check(leaf_[k]);
    check(held_leaf_[k]);
    add_waiting(leaf_[k], F_[k], values, settings_.learning_rate);
    add_waiting(held_leaf_[k], held_F_[k], values, settings_.learning_rate);
}

LevelHistograms ShardRows::histograms(std::size_t k, const std::vector<std::int32_t>& computed,
                                      std::int32_t n_computed, std::int32_t slots, const LevelDecisions* move_first) {
    // Checked before any row moves, so a refused call changes nothing.
    if (max_code_ >= slots) {
        // With 16 slots, a code of 16 in column k would land in bin 0 of column k + 1, corrupting
        // its sums.
        throw std::invalid_argument("bin code " + std::to_string(max_code_) + " out of range of " +
                                    std::to_string(slots) + " slots");
    }
    LevelHistograms out;
    const Eigen::Map<const pelm::BinCodes> codes(codes_.data(), codes_.rows(), codes_.cols());
    if (move_first == nullptr) {
        split_cell_sums(codes, node_[k].data(), g_[k].data(), computed.data(), n_computed, slots, range_[k], out);
        return out;
    }
    // The histogram pass moves training rows only, so held-out rows need a pass of their own.
    route(held_codes_, held_node_[k], held_leaf_[k], held_F_[k], *move_first, settings_.learning_rate);
    // Moving a row may change its score in the middle of the pass, but the sums read g_, fixed
    // since the round began.
    const RowMover move(*move_first, codes_.data(), static_cast<std::size_t>(codes_.cols()), leaf_[k].data(),
                        F_[k].data(), settings_.learning_rate);
    moved_split_cell_sums(codes, node_[k].data(), move, g_[k].data(), computed.data(), n_computed, slots, range_[k],
                          out);
    return out;
}

void ShardRows::held_out_loss_terms(std::vector<std::int64_t>& offsets, std::vector<double>& terms) const {
    // Every row's term is the engine's mean loss of that row alone, exact
    // for unit-weight rows; the terms are added exactly.
    ExactCells sum(1);
    const Eigen::Index K = held_y_.cols();
    Eigen::VectorXd y1(1), F1(1);
    Eigen::MatrixXd Y1(1, K), FK(1, K);
    const Eigen::VectorXd class_weights = Eigen::VectorXd::Ones(K);
    for (Eigen::Index i = 0; i < held_y_.rows(); ++i) {
        // A softmax shard has at least two outputs, so loss_ is set here. Several outputs are
        // scored by softmax_loss, even when one-vs-rest logistic losses trained them.
        if (K == 1) {
            y1[0] = held_y_(i, 0);
            F1[0] = held_F_[0][i];
            sum.add(0, loss_->loss(y1, F1));
            continue;
        }
        for (Eigen::Index k = 0; k < K; ++k) {
            Y1(0, k) = held_y_(i, k);
            FK(0, k) = held_F_[static_cast<std::size_t>(k)][i];
        }
        sum.add(0, softmax_loss(Y1, FK, class_weights));
    }
    sum.export_terms(offsets, terms);
}

}  // namespace ostrel::distributed
