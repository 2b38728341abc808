/*
 * Forces soft targets back into the range of probabilities, in place, one value or one row across
 * classes at a time.
 */
#include "ostrel/soft_targets.h"

#include <algorithm>

namespace ostrel {

void clip_to_unit(Eigen::VectorXd& t, Eigen::Index from) {
    for (Eigen::Index r = from; r < t.size(); ++r) t[r] = std::clamp(t[r], 0.0, 1.0);
}

void clip_to_simplex(Columns& T, Eigen::Index from) {
    if (T.empty()) return;
    const Eigen::Index n = T.front().size();
    const double uniform = 1.0 / static_cast<double>(T.size());
    for (Eigen::Index r = from; r < n; ++r) {
        double sum = 0.0;
        for (Eigen::VectorXd& t : T) {
            t[r] = std::max(t[r], 0.0);
            sum += t[r];
        }
        // The sum must be complete before dividing: (-0.5, 1, 3) becomes (0, 1, 3), then (0, 0.25,
        // 0.75).
        for (Eigen::VectorXd& t : T) t[r] = sum > 0.0 ? t[r] / sum : uniform;
    }
}

}  // namespace ostrel
