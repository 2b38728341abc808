/*
 * Multiplies two matrix columns entry by entry into a reused vector, and adds a vector's z-scores
 * onto a running total, so callers can sum over many column pairs.
 */
#include "pelm/column_products.h"

#include "pelm/stats.h"

namespace pelm {

void column_product_into(const Eigen::MatrixXd& Z, Eigen::Index i, Eigen::Index j,
                         Eigen::VectorXd& out) {
    const Eigen::Index n = Z.rows();
    out.resize(n);
    const double* a = Z.col(i).data();
    const double* b = Z.col(j).data();
    for (Eigen::Index r = 0; r < n; ++r) out(r) = a[r] * b[r];
}

void add_zscored(const Eigen::VectorXd& p, Eigen::VectorXd& acc) {
    const MeanSpread ms = population_mean_spread(p);
    for (Eigen::Index r = 0; r < p.size(); ++r) acc(r) += (p(r) - ms.mean) / ms.spread;
}

}  // namespace pelm
