#include "ostrel/all_rows.h"

#include <algorithm>
#include <utility>

#include "ostrel/row_offsets.h"
#include "pelm/parallel.h"

namespace ostrel {

AllRows::AllRows(BoostingLoss& loss, const Ensembles& ens, TrainingBlocks& blocks, bool column_codes,
                 bool snapshots, const Columns* offsets)
    : loss_(loss), ens_(ens), blocks_(blocks), by_columns_(column_codes), snapshots_(snapshots), offsets_(offsets) {
    // The plain path's rows never change during the fit.
    if (by_columns_) column_codes_ = pelm::column_codes(blocks_.codes());
}

Eigen::VectorXd AllRows::initial_scores() {
    if (offsets_ != nullptr) return offset_initial_scores(loss_, blocks_.targets(), blocks_.weights(), *offsets_);
    return loss_.initial_scores(blocks_.targets(), blocks_.weights(), nullptr, nullptr);
}

void AllRows::start_scores(const Eigen::VectorXd& base) {
    F_ = constant_columns(base, blocks_.size());
    add_offsets(F_, offsets_);
}

void AllRows::resume_scores() { F_ = ensemble_scores(ens_, blocks_.rows(), offsets_); }

RoundRows AllRows::rows() {
    return RoundRows{blocks_.rows(), blocks_.codes(), blocks_.targets(), blocks_.weights(), F_, nullptr,
                     by_columns_ ? &column_codes_ : nullptr};
}

// A round adds lr * value to each row's score, tree after tree from the
// base score, exactly as scoring the kept trees does: the scores at the best
// round are the kept learners' scores, bit for bit.
void AllRows::keep_as_best() {
    if (!snapshots_) return;
    best_F_.resize(F_.size());
    for (std::size_t k = 0; k < F_.size(); ++k) {
        const Eigen::VectorXd& from = F_[k];
        Eigen::VectorXd& to = best_F_[k];
        to.resize(from.size());
        pelm::parallel_ranges(from.size(), pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
            std::copy(from.data() + b, from.data() + e, to.data() + b);
        });
    }
}

LoopEnd AllRows::finish(bool truncated) {
    LoopEnd end;
    if (!truncated) {
        end.F_t = std::move(F_);
    } else if (snapshots_) {
        end.F_t = std::move(best_F_);
    } else {
        end.F_t = ensemble_scores(ens_, blocks_.rows(), offsets_);
    }
    return end;
}

}  // namespace ostrel
