#pragma once
// Absolute error on raw scores (the regressor's loss "absolute_error"). No
// hessians.

#include "ostrel/single_output_loss.h"

#include <cstdint>

namespace ostrel {

// The rank (0-based, NaNs ordered last) of the median the absolute error
// starts from among n values: n / 2, the upper median for even n.
inline std::int64_t median_rank(std::int64_t n) { return n / 2; }

class AbsoluteErrorLoss final : public SingleOutputLoss {
public:
    using SingleOutputLoss::SingleOutputLoss;

    // The upper median (the element of rank n/2, NaNs ordered last), or
    // with sample weights the weighted median: the smallest value whose
    // cumulative weight exceeds half the total.
    double initial_prediction(const Eigen::VectorXd& y, const Eigen::VectorXd* sample_weight = nullptr) const override;
    // The signs of y - F: 1, -1 or 0; NaN stays NaN.
    Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override;
    // Mean absolute error.
    double loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                const Eigen::VectorXd* sample_weight = nullptr) const override;
};

}  // namespace ostrel
