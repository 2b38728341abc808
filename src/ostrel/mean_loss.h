#pragma once
// The mean of a per-row loss over targets y at scores F, the held-out loss
// of the regression losses. With weights w (one per row) each row's loss is
// multiplied by its weight and the sum divided by the total weight; unit
// weights give exactly the unweighted mean.

#include <Eigen/Core>

namespace ostrel {

template <typename RowLoss>
double mean_loss(const Eigen::VectorXd& y, const Eigen::VectorXd& F, const Eigen::VectorXd* w,
                 const RowLoss& row_loss) {
    double sum = 0.0;
    if (w == nullptr) {
        for (Eigen::Index i = 0; i < F.size(); ++i) sum += row_loss(y[i], F[i]);
        return sum / static_cast<double>(F.size());
    }
    double total = 0.0;
    for (Eigen::Index i = 0; i < F.size(); ++i) {
        sum += (*w)[i] * row_loss(y[i], F[i]);
        total += (*w)[i];
    }
    return sum / total;
}

}  // namespace ostrel
