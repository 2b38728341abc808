#include "ostrel/all_rows.h"

#include <utility>

namespace ostrel {

Eigen::VectorXd AllRows::initial_scores() {
    return loss_.initial_scores(blocks_.targets(), blocks_.weights(), nullptr, nullptr);
}

void AllRows::start_scores(const Eigen::VectorXd& base) { F_ = constant_columns(base, blocks_.size()); }

void AllRows::resume_scores() { F_ = ensemble_scores(ens_, blocks_.rows()); }

RoundRows AllRows::rows() {
    return RoundRows{blocks_.rows(), blocks_.codes(), blocks_.targets(), blocks_.weights(), F_, nullptr};
}

LoopEnd AllRows::finish(bool truncated) {
    LoopEnd end;
    end.F_t = truncated ? ensemble_scores(ens_, blocks_.rows()) : std::move(F_);
    return end;
}

}  // namespace ostrel
