// Targets (and any other per-row values, such as sample weights) of synthetic
// rows by inverse-distance weighting of their three nearest reference rows in
// whitened space.

#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/ostrel_base.h"
#include "pelm/lcg64.h"
#include "pelm/sq_distances.h"

namespace ostrel {

namespace {

constexpr Eigen::Index kMaxReferenceRows = 5000;
constexpr int kNeighbours = 3;

void check_knn_inputs(const Eigen::MatrixXd& synthetic_z, const Eigen::MatrixXd& reference_z,
                      const Eigen::Ref<const Eigen::MatrixXd>& reference_values) {
    if (reference_values.rows() != reference_z.rows()) {
        throw std::invalid_argument("knn_assign_y: reference_z has " + std::to_string(reference_z.rows()) +
                                    " rows but reference_y has " + std::to_string(reference_values.rows()) +
                                    " entries");
    }
    if (synthetic_z.rows() == 0) return;
    if (synthetic_z.cols() != reference_z.cols()) {
        throw std::invalid_argument("knn_assign_y: synthetic_z has " + std::to_string(synthetic_z.cols()) +
                                    " columns but reference_z has " + std::to_string(reference_z.cols()));
    }
    if (reference_z.rows() == 0) {
        throw std::invalid_argument("knn_assign_y needs at least one reference row, got 0 for " +
                                    std::to_string(synthetic_z.rows()) + " synthetic rows");
    }
}

}  // namespace

Eigen::VectorXd OstrelBase::knn_assign_y(const Eigen::MatrixXd& synthetic_z,
                                         const Eigen::MatrixXd& reference_z,
                                         const Eigen::VectorXd& reference_y, RowMajorMatrixXd* scratch) const {
    RowMajorMatrixXd local;
    return knn_assign_columns(synthetic_z, reference_z, reference_y, scratch != nullptr ? *scratch : local).col(0);
}

Eigen::MatrixXd OstrelBase::knn_assign_columns(const Eigen::MatrixXd& synthetic_z,
                                               const Eigen::MatrixXd& reference_z,
                                               const Eigen::Ref<const Eigen::MatrixXd>& reference_values,
                                               RowMajorMatrixXd& scratch) const {
    check_knn_inputs(synthetic_z, reference_z, reference_values);
    const Eigen::Index n_syn = synthetic_z.rows();
    const Eigen::Index n_ref = reference_z.rows();
    const Eigen::Index n_cols = reference_values.cols();
    if (n_syn == 0) {
        scratch.resize(0, n_ref);
        return Eigen::MatrixXd(0, n_cols);
    }

    if (n_ref > kMaxReferenceRows) {
        // The subset depends only on n_ref, so every call with the same
        // reference count keeps the same rows.
        std::vector<std::int32_t> perm(static_cast<std::size_t>(n_ref));
        std::iota(perm.begin(), perm.end(), 0);
        pelm::Lcg64 rng(static_cast<std::uint64_t>(n_ref) | 1ULL);
        pelm::lcg_shuffle_steps(perm, rng, 0, static_cast<std::size_t>(kMaxReferenceRows));
        Eigen::MatrixXd sub_z(kMaxReferenceRows, reference_z.cols());
        Eigen::MatrixXd sub_values(kMaxReferenceRows, n_cols);
        for (Eigen::Index i = 0; i < kMaxReferenceRows; ++i) {
            const Eigen::Index r = perm[static_cast<std::size_t>(i)];
            sub_z.row(i) = reference_z.row(r);
            sub_values.row(i) = reference_values.row(r);
        }
        return knn_assign_columns(synthetic_z, sub_z, sub_values, scratch);
    }

    const int k = n_ref < kNeighbours ? static_cast<int>(n_ref) : kNeighbours;
    const Eigen::VectorXd a = pelm::row_squared_norms(synthetic_z);
    const Eigen::VectorXd b = pelm::row_squared_norms(reference_z);

    RowMajorMatrixXd& D = scratch;
    D.resize(n_syn, n_ref);
    D.noalias() = synthetic_z * reference_z.transpose();

    Eigen::MatrixXd out(n_syn, n_cols);
    for (Eigen::Index i = 0; i < n_syn; ++i) {
        double* row = D.row(i).data();
        const double ai = a(i);
        double slot_d[kNeighbours] = {1e300, 1e300, 1e300};
        Eigen::Index slot_j[kNeighbours] = {-1, -1, -1};
        for (Eigen::Index j = 0; j < n_ref; ++j) {
            // -2·p, then + a_i, then + b_j: the rounding of the distance
            // depends on this order.
            double dist = row[j] * -2.0;
            dist += ai;
            dist += b(j);
            if (dist < 0.0) dist = 0.0;
            row[j] = dist;
            // A later row displaces a slot only when strictly nearer, so
            // equal distances keep the lower index first.
            if (dist < slot_d[k - 1]) {
                int m = k - 1;
                slot_d[m] = dist;
                slot_j[m] = j;
                while (m > 0 && slot_d[m] < slot_d[m - 1]) {
                    std::swap(slot_d[m], slot_d[m - 1]);
                    std::swap(slot_j[m], slot_j[m - 1]);
                    --m;
                }
            }
        }
        // Every column is averaged with the same neighbours and weights, in
        // slot order (nearest first).
        double w[kNeighbours] = {0.0, 0.0, 0.0};
        for (int m = 0; m < k; ++m) {
            if (slot_j[m] >= 0) w[m] = 1.0 / (std::sqrt(slot_d[m]) + 1e-10);
        }
        for (Eigen::Index c = 0; c < n_cols; ++c) {
            double weighted = 0.0;
            double total = 0.0;
            for (int m = 0; m < k; ++m) {
                if (slot_j[m] < 0) continue;
                weighted += w[m] * reference_values(slot_j[m], c);
                total += w[m];
            }
            out(i, c) = weighted / total;
        }
    }
    return out;
}

}  // namespace ostrel
