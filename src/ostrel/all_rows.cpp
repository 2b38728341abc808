#include "ostrel/all_rows.h"

#include <utility>

namespace ostrel {

AllRows::AllRows(BoostingLoss& loss, const Ensembles& ens, TrainingBlocks& blocks, bool column_codes)
    : loss_(loss), ens_(ens), blocks_(blocks), by_columns_(column_codes) {
    // The plain path's rows never change during the fit.
    if (by_columns_) column_codes_ = pelm::column_codes(blocks_.codes());
}

Eigen::VectorXd AllRows::initial_scores() {
    return loss_.initial_scores(blocks_.targets(), blocks_.weights(), nullptr, nullptr);
}

void AllRows::start_scores(const Eigen::VectorXd& base) { F_ = constant_columns(base, blocks_.size()); }

RoundRows AllRows::rows() {
    return RoundRows{blocks_.rows(), blocks_.codes(), blocks_.targets(), blocks_.weights(), F_, nullptr,
                     by_columns_ ? &column_codes_ : nullptr};
}

LoopEnd AllRows::finish(bool truncated) {
    LoopEnd end;
    end.F_t = truncated ? ensemble_scores(ens_, blocks_.rows()) : std::move(F_);
    return end;
}

}  // namespace ostrel
