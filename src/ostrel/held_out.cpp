/*
 * Checks held-out rows and their targets, turns their raw scores into one weighted mean loss per
 * round, and tracks which learner count gave the best one. The first loss recorded belongs to the
 * base score alone, so a loss's position in the list equals its learner count, and both the
 * tracker and the fit's record rely on that offset. Bad input throws before any scoring, while a
 * NaN loss simply counts as no improvement after the first. The remaining code rebuilds a training
 * block from its pass and index, and copies a geometry model so that GeometryRows can refit its
 * own in place without changing the snapshot.
 */
#include "ostrel/held_out.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>

#include "ostrel/config.h"
#include "ostrel/row_source.h"
#include "ostrel/training_block.h"
#include "pelm/parallel.h"
#include "pelm/pelm.h"

namespace ostrel {

namespace {

// log(1 + exp(x)) without overflow for large x and without losing small
// values for very negative x.
double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// std::to_string prints six fixed decimals, so a tol of -1e-9 would read as -0.000000 in the error
// message; a stream keeps the exponent.
std::string number_text(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

}  // namespace

bool LossTracker::record(double loss) {
    losses_.push_back(loss);
    // The first loss has nothing to beat, so it becomes the best whatever its value, and the 0.0
    // that best_ starts with is never compared.
    if (losses_.size() == 1) {
        best_ = loss;
        best_count_ = 0;
        since_best_ = 0;
        return true;
    }
    // The comparison is with the best loss, not the previous one, so small gains add up. With tol
    // 0.01, losses 1.0, 0.995, 0.985 give gains of 0.005 (refused) and then 0.015 (accepted,
    // best_count_ 2).
    if (best_ - loss > rule_.tol) {
        best_ = loss;
        best_count_ = static_cast<std::int32_t>(losses_.size() - 1);
        since_best_ = 0;
        return true;
    }
    ++since_best_;
    return false;
}

void check_stopping_rule(const StoppingRule& rule) {
    if (rule.n_iter_no_change < 0) {
        throw std::invalid_argument("n_iter_no_change must be >= 0, got " + std::to_string(rule.n_iter_no_change));
    }
    // The negated comparison also refuses NaN, which a plain tol < 0 test would let through;
    // isfinite then refuses infinity.
    if (!(rule.tol >= 0.0) || !std::isfinite(rule.tol)) {
        throw std::invalid_argument("tol must be a finite number >= 0, got " + number_text(rule.tol));
    }
}

void check_held_out(Eigen::Index train_cols, const Eigen::MatrixXd& X_val, const StoppingRule& rule, bool missing_ok) {
    check_stopping_rule(rule);
    if (X_val.rows() < 1) throw std::invalid_argument("X_val has no rows");
    if (X_val.cols() != train_cols) {
        throw std::invalid_argument("X_val has " + std::to_string(X_val.cols()) + " columns but X has " +
                                    std::to_string(train_cols));
    }
    for (Eigen::Index j = 0; j < X_val.cols(); ++j) {
        for (Eigen::Index i = 0; i < X_val.rows(); ++i) {
            // With missing_ok a NaN passes as a missing value, but infinity is still refused. The
            // scan runs column by column, so the cell named is the first one in that order.
            if (!std::isfinite(X_val(i, j)) && !(missing_ok && std::isnan(X_val(i, j)))) {
                throw std::invalid_argument(std::string(missing_ok ? "X_val contains infinity" : "X_val contains NaN or infinity") + " at row " + std::to_string(i) +
                                            ", column " + std::to_string(j));
            }
        }
    }
}

void check_held_out_targets(const Eigen::Ref<const Eigen::MatrixXd>& targets, Eigen::Index rows,
                            const char* name, const char* unit) {
    if (targets.rows() != rows) {
        throw std::invalid_argument(std::string(name) + " has " + std::to_string(targets.rows()) + " " + unit +
                                    " but X_val has " + std::to_string(rows) + " rows");
    }
    for (Eigen::Index j = 0; j < targets.cols(); ++j) {
        for (Eigen::Index i = 0; i < targets.rows(); ++i) {
            if (!std::isfinite(targets(i, j))) {
                throw std::invalid_argument(std::string(name) + " contains NaN or infinity at row " +
                                            std::to_string(i));
            }
        }
    }
}

// The weights must sum to more than zero, and there must be at least one row, for the quotient to
// be defined.
double squared_error_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, const Eigen::VectorXd* w) {
    double sum = 0.0;
    if (w == nullptr) {
        for (Eigen::Index i = 0; i < F.size(); ++i) {
            const double r = y[i] - F[i];
            sum += r * r;
        }
        return sum / static_cast<double>(F.size());
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        const double r = y[i] - F[i];
        sum += (*w)[i] * (r * r);
        total += (*w)[i];
    }
    return sum / total;
}

double absolute_error_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, const Eigen::VectorXd* w) {
    double sum = 0.0;
    if (w == nullptr) {
        for (Eigen::Index i = 0; i < F.size(); ++i) sum += std::abs(y[i] - F[i]);
        return sum / static_cast<double>(F.size());
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        sum += (*w)[i] * std::abs(y[i] - F[i]);
        total += (*w)[i];
    }
    return sum / total;
}

double logistic_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, double pos_weight,
                     const Eigen::VectorXd* sample_weight) {
    const bool weighted = !(pos_weight == 1.0);
    // The rows' terms on the engine's threads, summed here in row order.
    Eigen::VectorXd term(F.size());
    pelm::parallel_ranges(F.size(), pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        // -y log s(F) - (1 - y) log(1 - s(F)) = softplus(F) - y F
        for (std::int64_t i = b; i < e; ++i) term[i] = softplus(F[i]) - y[i] * F[i];
    });
    // Floating-point sums depend on their order, so adding the terms serially keeps the loss
    // identical for every thread count.
    double sum = 0.0;
    double total = 0.0;
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        // The class weight enters the sum and the total alike. With pos_weight 3, a positive row
        // of loss 0.2 and a negative one of loss 0.6 give (0.6 + 0.6) / 4 = 0.3.
        double w = weighted && y[i] > 0.5 ? pos_weight : 1.0;
        if (sample_weight != nullptr) w *= (*sample_weight)[i];
        sum += w * term[i];
        total += w;
    }
    return sum / total;
}

double softmax_loss(const Eigen::MatrixXd& Y, const Eigen::MatrixXd& F, const Eigen::VectorXd& class_weights,
                    const Eigen::VectorXd* w) {
    const Eigen::Index K = F.cols();
    double sum = 0.0;
    double total = 0.0;
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        // log of the softmax normaliser, shifted by the row's largest logit
        // as predict_proba shifts it.
        double top = F(i, 0);
        // After the shift the largest exponent is 0, so for finite logits norm lies between 1 and
        // K. Logits 1000 and 1000 give norm 2 and lse 1000.693, where exp(1000) would overflow.
        for (Eigen::Index k = 1; k < K; ++k) top = std::max(top, F(i, k));
        double norm = 0.0;
        for (Eigen::Index k = 0; k < K; ++k) norm += std::exp(F(i, k) - top);
        const double lse = top + std::log(norm);
        for (Eigen::Index k = 0; k < K; ++k) {
            // Each unit of label mass weighs its class's weight (and the
            // row's sample weight).
            double mass = Y(i, k) * class_weights[k];
            if (w != nullptr) mass *= (*w)[i];
            // Skipping empty mass also keeps zero times an infinite difference from turning the
            // sum into NaN.
            if (mass == 0.0) continue;
            sum += mass * (lse - F(i, k));
            total += mass;
        }
    }
    return sum / total;
}

FitRecord fit_record(const HeldOutRows* held, std::size_t kept) {
    FitRecord record;
    record.best_iteration = static_cast<std::int32_t>(kept);
    if (held == nullptr) {
        record.n_iter = record.best_iteration;
        return record;
    }
    record.validation_loss = held->tracker.losses();
    // The base score's entry is not a round: 11 losses mean 10 rounds run, even if only 7 learners
    // are kept. The tracker must hold at least that first loss.
    record.n_iter = static_cast<std::int32_t>(record.validation_loss.size()) - 1;
    return record;
}

TrainingBlock training_block_at(const RowSource& source, const OstrelConfig& config, std::int32_t epoch,
                                std::int32_t index) {
    TrainingBlock block = block_pass(source, config);
    if (!block.sampling) {
        source.take_all(block);
        return block;
    }
    // Pass 0 keeps the order block_pass set up. Later passes shuffle in place from the identity
    // with a seed derived from random_state and the pass number, so any pass can be rebuilt
    // without replaying those before it.
    if (epoch > 0) {
        std::iota(block.order.begin(), block.order.end(), 0);
        block_shuffle(block.order, seed_plus(config.random_state, epoch));
    }
    block.epoch = epoch;
    block.block = index;
    // The block starts at its index times the block size within the order: index 3 with 100 rows
    // per block starts at position 300. The order must be final by now.
    load_block_rows(block, source, index * block.block_n);
    return block;
}

TrainingBlock training_block_at(const pelm::MatrixView& X, const Eigen::VectorXd& y, const OstrelConfig& config,
                                std::int32_t epoch, std::int32_t index, const Eigen::VectorXd* sample_weight) {
    return training_block_at(MatrixRows(X, y, sample_weight), config, epoch, index);
}

std::shared_ptr<pelm::PELM> copy_geometry_model(const pelm::PELM& model) {
    return std::make_shared<pelm::PELM>(model);
}

}  // namespace ostrel
