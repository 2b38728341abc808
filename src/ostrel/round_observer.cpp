/*
 * Validates the training rows an observer supplies and sets them up for scoring, pairing running
 * scores with a loss bound to their targets. The observer is held by reference, so it must outlive
 * the TrainingScores built on it.
 */
#include "ostrel/round_observer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ostrel/fit_checks.h"

namespace ostrel {

// y_ is declared before loss_ and so is filled before make_loss receives it. Empty weights are
// passed on as a null pointer.
TrainingScores::TrainingScores(RoundObserver& observer, const MakeLoss& make_loss)
    : observer_(observer),
      y_(observer.Y.cols() > 0 ? Eigen::VectorXd(observer.Y.col(0)) : Eigen::VectorXd()),
      rows_(observer.X, StoppingRule{}, observer.w.size() > 0 ? &observer.w : nullptr),
      loss_(make_loss(observer.Y, y_)) {}

void check_observer_rows(const RoundObserver& observer, Eigen::Index d, Eigen::Index K, bool missing_ok) {
    const Eigen::Index m = observer.X.rows();
    // Without rows there is no curve to record, so Y and w are not looked at.
    if (m == 0) return;
    check_held_out(d, observer.X, StoppingRule{}, missing_ok);
    if (observer.Y.rows() != m || observer.Y.cols() != K) {
        throw std::invalid_argument("the training-score targets must be " + std::to_string(m) + " x " +
                                    std::to_string(K) + ", got " + std::to_string(observer.Y.rows()) + " x " +
                                    std::to_string(observer.Y.cols()));
    }
    check_held_out_targets(observer.Y, m, "training-score targets", "rows");
    if (observer.w.size() > 0) check_sample_weight(observer.w, m, "training-score weights", "training-score rows");
}

}  // namespace ostrel
