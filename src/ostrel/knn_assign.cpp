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

#include "ostrel/knn_assign.h"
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

// The fixed subset of kMaxReferenceRows reference rows used when there are
// more: it depends only on n_ref, so every call with the same reference
// count keeps the same rows.
void subsample_references(const Eigen::MatrixXd& reference_z, const Eigen::Ref<const Eigen::MatrixXd>& values,
                          Eigen::MatrixXd& sub_z, Eigen::MatrixXd& sub_values) {
    const Eigen::Index n_ref = reference_z.rows();
    std::vector<std::int32_t> perm(static_cast<std::size_t>(n_ref));
    std::iota(perm.begin(), perm.end(), 0);
    pelm::Lcg64 rng(static_cast<std::uint64_t>(n_ref) | 1ULL);
    pelm::lcg_shuffle_steps(perm, rng, 0, static_cast<std::size_t>(kMaxReferenceRows));
    sub_z.resize(kMaxReferenceRows, reference_z.cols());
    sub_values.resize(kMaxReferenceRows, values.cols());
    for (Eigen::Index i = 0; i < kMaxReferenceRows; ++i) {
        const Eigen::Index r = perm[static_cast<std::size_t>(i)];
        sub_z.row(i) = reference_z.row(r);
        sub_values.row(i) = values.row(r);
    }
}

// The k nearest reference rows of one synthetic row, nearest first.
struct Neighbours {
    int k = 0;
    double d[kNeighbours] = {1e300, 1e300, 1e300};
    Eigen::Index j[kNeighbours] = {-1, -1, -1};

    // A later row displaces a slot only when strictly nearer, so equal
    // distances keep the lower index first.
    void offer(double dist, Eigen::Index row) {
        if (!(dist < d[k - 1])) return;
        int m = k - 1;
        d[m] = dist;
        j[m] = row;
        while (m > 0 && d[m] < d[m - 1]) {
            std::swap(d[m], d[m - 1]);
            std::swap(j[m], j[m - 1]);
            --m;
        }
    }
};

// Turns row i of the products D = synthetic_z * reference_z^T into squared
// distances (kept in D) and returns the row's nearest neighbours.
Neighbours nearest_in_row(double* row, Eigen::Index n_ref, double a_i, const Eigen::VectorXd& b, int k) {
    Neighbours nb;
    nb.k = k;
    for (Eigen::Index j = 0; j < n_ref; ++j) {
        // -2·p, then + a_i, then + b_j: the rounding of the distance
        // depends on this order.
        double dist = row[j] * -2.0;
        dist += a_i;
        dist += b(j);
        if (dist < 0.0) dist = 0.0;
        row[j] = dist;
        nb.offer(dist, j);
    }
    return nb;
}

// Every column averaged with the same neighbours and weights, in slot order
// (nearest first).
void weighted_values(const Neighbours& nb, const Eigen::Ref<const Eigen::MatrixXd>& values, Eigen::MatrixXd& out,
                     Eigen::Index i) {
    double w[kNeighbours] = {0.0, 0.0, 0.0};
    for (int m = 0; m < nb.k; ++m) {
        if (nb.j[m] >= 0) w[m] = 1.0 / (std::sqrt(nb.d[m]) + 1e-10);
    }
    for (Eigen::Index c = 0; c < values.cols(); ++c) {
        double weighted = 0.0;
        double total = 0.0;
        for (int m = 0; m < nb.k; ++m) {
            if (nb.j[m] < 0) continue;
            weighted += w[m] * values(nb.j[m], c);
            total += w[m];
        }
        out(i, c) = weighted / total;
    }
}

}  // namespace

Eigen::MatrixXd knn_assign_columns(const Eigen::MatrixXd& synthetic_z, const Eigen::MatrixXd& reference_z,
                                   const Eigen::Ref<const Eigen::MatrixXd>& reference_values,
                                   RowMajorMatrixXd& scratch) {
    check_knn_inputs(synthetic_z, reference_z, reference_values);
    const Eigen::Index n_syn = synthetic_z.rows();
    const Eigen::Index n_ref = reference_z.rows();
    if (n_syn == 0) {
        scratch.resize(0, n_ref);
        return Eigen::MatrixXd(0, reference_values.cols());
    }
    if (n_ref > kMaxReferenceRows) {
        Eigen::MatrixXd sub_z;
        Eigen::MatrixXd sub_values;
        subsample_references(reference_z, reference_values, sub_z, sub_values);
        return knn_assign_columns(synthetic_z, sub_z, sub_values, scratch);
    }

    const int k = n_ref < kNeighbours ? static_cast<int>(n_ref) : kNeighbours;
    const Eigen::VectorXd a = pelm::row_squared_norms(synthetic_z);
    const Eigen::VectorXd b = pelm::row_squared_norms(reference_z);
    RowMajorMatrixXd& D = scratch;
    D.resize(n_syn, n_ref);
    D.noalias() = synthetic_z * reference_z.transpose();

    Eigen::MatrixXd out(n_syn, reference_values.cols());
    for (Eigen::Index i = 0; i < n_syn; ++i) {
        weighted_values(nearest_in_row(D.row(i).data(), n_ref, a(i), b, k), reference_values, out, i);
    }
    return out;
}

}  // namespace ostrel
