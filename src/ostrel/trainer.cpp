/*
 * Readies a fitted model for boosting and runs the loop that fills it. A caller goes through
 * start() for a new fit or resume() for a continued one, then fit(), which relies on the binner
 * and feature list held in model_. fit() codes the training block into the workspace, picks the
 * strategy that supplies each round's rows and hands it to boost() with the loss. Offsets are
 * checked before any of that work, and an interruption leaves the model marked unfitted.
 */
#include "ostrel/trainer.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "ostrel/all_rows.h"
#include "ostrel/geometry_rows.h"
#include "ostrel/round_trees.h"

namespace ostrel {

void Trainer::start(const RowSource& source) {
    model_.convergence_round = -1;
    model_.rho_trace.clear();
    model_.yw_eff_trace.clear();
    model_.convergence_history.clear();
    model_.n_train = static_cast<std::int32_t>(source.rows());

    const Eigen::Index d = source.cols();
    std::vector<std::int32_t>& features = model_.feature_indices;
    features.resize(static_cast<std::size_t>(d));
    // Features are numbered 0 to d - 1, so 3 columns give 0, 1, 2. resume() takes the length of
    // this list as the fitted column count.
    for (Eigen::Index j = 0; j < d; ++j) features[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
    // The edges come from the whole source, not from one block, so blocks drawn later can be coded
    // by the same binner.
    source.fit_binner(model_.binner, config_.n_bins, options_.bin_rule,
                      options_.missing_values ? pelm::MissingCells::Bin : pelm::MissingCells::Refuse,
                      options_.categorical);
    // The binner's edges are the estimator's from now on.
    model_.own_bin_edges.reset();
}

void Trainer::resume(const RowSource& source) {
    const std::size_t d = model_.feature_indices.size();
    if (source.cols() != static_cast<Eigen::Index>(d)) {
        throw std::invalid_argument("X has " + std::to_string(source.cols()) + " columns, the model was fitted on " +
                                    std::to_string(d));
    }
    // The resumed source may have another number of rows; only its column count must match.
    model_.n_train = static_cast<std::int32_t>(source.rows());
}

LoopEnd Trainer::fit(BoostingLoss& loss, const Ensembles& ens, const RowSource& source, TrainingBlock& block,
                     HeldOutRows* held, bool plain, TrainingScores* train) {
    const RowOffsets* offsets = options_.offsets.get();
    if (offsets != nullptr) check_offsets_apply(*offsets, loss, source, block, held, plain, train);
    // The codes live in the workspace because TrainingBlocks refers to them and recomputes them in
    // place when the block moves.
    ws_.X_binned = model_.binner.transform(block.rows());
    TrainingBlocks blocks(config_, source, block, loss, model_.binner, ws_.X_binned);
    std::unique_ptr<RowStrategy> strategy;
    // Early stopping that drops the rounds after the best keeps that round's state.
    const bool snapshots = held != nullptr && held->truncates();
    if (plain) {
        // The package's engine (sibling subtraction) moves rows by codes.
        const bool column_codes = options_.histograms == pelm::HistogramRule::Subtract;
        strategy = std::make_unique<AllRows>(loss, ens, blocks, column_codes, snapshots,
                                             offsets != nullptr ? &offsets->train : nullptr);
    } else {
        const bool clip = options_.synthetic_targets == SyntheticTargets::Clipped;
        strategy = std::make_unique<GeometryRows>(config_, model_, ws_, loss, ens, blocks, snapshots, clip,
                                                  options_.noise_every, options_.keep_noise_probes);
    }
    try {
        return boost(loss, ens, *strategy, held, train);
    } catch (const FitInterrupted&) {
        // The learners so far are no model of any round count the caller
        // asked for.
        model_.fitted = false;
        // Rethrows the same exception, so the caller still learns of the interruption.
        throw;
    }
}

void Trainer::check_offsets_apply(const RowOffsets& offsets, const BoostingLoss& loss, const RowSource& source,
                                  const TrainingBlock& block, const HeldOutRows* held, bool plain,
                                  TrainingScores* train) {
    // Resampled and synthetic rows have no offsets, and a block holds only
    // some of the rows the offsets are given for.
    if (!plain) throw std::invalid_argument("init_score applies to plain boosting only, not to the geometry path");
    if (block.sampling) {
        throw std::invalid_argument("init_score applies to fits on every training row, not to block sampling "
                                    "(sample_block_n)");
    }
    // With block sampling refused above, source.rows() is the number of rows trained on. Absent
    // held-out rows are passed as -1, which keeps them apart from a held-out set of 0 rows.
    check_row_offsets(offsets, loss.outputs(), source.rows(), held != nullptr ? held->X.rows() : -1,
                      train != nullptr ? train->rows().X.rows() : 0);
}

pelm::TreeParams Trainer::tree_params(std::int32_t round) const { return round_tree_params(config_, round); }

WeakLearner Trainer::prepare_learner() const {
    WeakLearner learner;
    learner.features = model_.feature_indices;
    learner.learning_rate = config_.learning_rate;
    return learner;
}

}  // namespace ostrel
