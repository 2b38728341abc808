/*
 * Adjusts synthetic targets in place, partition by partition, in two independent ways. The mean
 * correction sums real and synthetic targets per partition and adds the difference of their means.
 * The stump correction groups the training rows by partition, searches every column for the best
 * single split, then adds the chosen leaf value to each synthetic row of that partition. Both
 * check their sizes before the first write, and both leave a synthetic row alone when its
 * partition has nothing to offer.
 */
#include "ostrel/synthetic_corrections.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace ostrel {

namespace {

struct TargetSum {
    double sum = 0.0;
    std::int32_t count = 0;
};

// One split and its two leaf values. A feature of -1 means that no split has been accepted, and
// such a stump must not be applied, since the feature is used as a column index.
struct Stump {
    std::int32_t feature = -1;
    double threshold = 0.0;
    double left_value = 0.0;
    double right_value = 0.0;
};

void require_equal(const char* what, const char* a_name, Eigen::Index a, const char* b_name,
                   Eigen::Index b) {
    if (a != b) {
        throw std::invalid_argument(std::string(what) + ": " + a_name + " has " + std::to_string(a) +
                                    " but " + b_name + " has " + std::to_string(b));
    }
}

// Ascending order in which NaN sorts after every number, so the sort always
// sees a strict weak order.
bool number_less(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Ties on the feature value are broken by the target, so the sorted order, and with it the running
// sums, does not depend on the order in which the rows arrived.
bool pair_less(const std::pair<double, double>& p, const std::pair<double, double>& q) {
    if (number_less(p.first, q.first)) return true;
    if (number_less(q.first, p.first)) return false;
    return number_less(p.second, q.second);
}

// The best one-split stump of `pairs` targets on column f of the partition's
// rows, folded into `best`: both sides keep at least three rows, and a later
// split replaces the best only with a strictly greater score.
void search_column(std::vector<std::pair<double, double>>& pairs, std::int32_t f, double lambda,
                   double& best_score, Stump& best) {
    std::sort(pairs.begin(), pairs.end(), pair_less);
    const std::size_t count = pairs.size();
    double total = 0.0;
    for (const auto& p : pairs) total += p.second;
    double left = 0.0;
    // Here k is the number of rows on the left. With 6 rows it runs from 1 to 3: the first two
    // passes only build the left sum, and k = 3 is the single split scored, with three rows on
    // each side.
    for (std::size_t k = 1; k + 3 <= count; ++k) {
        left += pairs[k - 1].second;
        if (k < 3) continue;
        const double right = total - left;
        const double n_left = static_cast<double>(k);
        const double n_right = static_cast<double>(count - k);
        // The sum of squared targets is the same for every split, so the largest score is the
        // split with the smallest squared error. Targets 1, 1, 1, 3, 3, 3 split in the middle give
        // 9/3 + 81/3 = 30.
        const double score = left * left / n_left + right * right / n_right;
        if (score > best_score) {
            best_score = score;
            best.feature = f;
            // The threshold is the last value on the left, not a midpoint, so applying the stump
            // has to send equal values left.
            best.threshold = pairs[k - 1].first;
            // Lambda enlarges the divisor and pulls the leaf towards zero: a left sum of 6 over 3
            // rows with lambda 1 gives 1.5 instead of 2. It does not enter the score, so it has no
            // influence on which split wins.
            best.left_value = left / (n_left + lambda);
            best.right_value = right / (n_right + lambda);
        }
    }
}

}  // namespace

void partition_mean_correction(Eigen::VectorXd& synthetic_y, const Eigen::VectorXi& synthetic_partitions,
                               const std::vector<std::int32_t>& reduced_indices,
                               const Eigen::VectorXd& reduced_y, const Eigen::VectorXi& partition_ids) {
    const char* what = "partition_mean_correction";
    require_equal(what, "synthetic_y", synthetic_y.size(), "synthetic_partitions", synthetic_partitions.size());
    require_equal(what, "reduced_y", reduced_y.size(), "reduced_indices",
                  static_cast<Eigen::Index>(reduced_indices.size()));
    const Eigen::Index n = partition_ids.size();
    // The indices are used below to look up partitions, so they are checked first. A refused call
    // leaves synthetic_y as it was.
    for (const std::int32_t r : reduced_indices) {
        if (r < 0 || r >= n) {
            throw std::invalid_argument(std::string(what) + ": reduced index " + std::to_string(r) +
                                        " is outside the " + std::to_string(n) + " training rows");
        }
    }

    std::unordered_map<std::int32_t, TargetSum> real;
    // A training row listed twice in reduced_indices counts twice in its partition's mean.
    for (std::size_t i = 0; i < reduced_indices.size(); ++i) {
        TargetSum& s = real[partition_ids(reduced_indices[i])];
        s.sum += reduced_y(static_cast<Eigen::Index>(i));
        s.count += 1;
    }
    std::unordered_map<std::int32_t, TargetSum> synthetic;
    for (Eigen::Index i = 0; i < synthetic_y.size(); ++i) {
        TargetSum& s = synthetic[synthetic_partitions(i)];
        s.sum += synthetic_y(i);
        s.count += 1;
    }
    // Shifts come from the uncorrected sums, so every row of a partition
    // moves by the same amount.
    std::unordered_map<std::int32_t, double> shift;
    for (const auto& [partition, syn] : synthetic) {
        const auto it = real.find(partition);
        // A partition without kept real rows has no mean to aim for, so it gets no entry and its
        // synthetic targets stay unchanged.
        if (it == real.end() || it->second.count <= 0 || syn.count <= 0) continue;
        // Kept targets 4 and 6 have mean 5; synthetic targets 2 and 4 have mean 3, so each
        // synthetic row of the partition moves up by 2.
        shift[partition] = it->second.sum / it->second.count - syn.sum / syn.count;
    }
    for (Eigen::Index i = 0; i < synthetic_y.size(); ++i) {
        const auto it = shift.find(synthetic_partitions(i));
        if (it != shift.end()) synthetic_y(i) += it->second;
    }
}

void residual_stump_correction(Eigen::VectorXd& synthetic_y, const Eigen::MatrixXd& synthetic_z,
                               const Eigen::VectorXi& synthetic_partitions, const Eigen::MatrixXd& X_z,
                               const Eigen::VectorXi& partition_ids, const Eigen::VectorXd& training_y,
                               double lambda) {
    const char* what = "residual_stump_correction";
    require_equal(what, "synthetic_y", synthetic_y.size(), "synthetic_partitions", synthetic_partitions.size());
    require_equal(what, "synthetic_y", synthetic_y.size(), "synthetic_z (rows)", synthetic_z.rows());
    const Eigen::Index n_syn = synthetic_y.size();
    // With no synthetic rows the call ends here, before the training arrays are compared with each
    // other.
    if (n_syn == 0) return;
    require_equal(what, "X_z (rows)", X_z.rows(), "partition_ids", partition_ids.size());
    require_equal(what, "X_z (rows)", X_z.rows(), "training_y", training_y.size());
    require_equal(what, "synthetic_z (columns)", synthetic_z.cols(), "X_z (columns)", X_z.cols());
    const Eigen::Index d_z = X_z.cols();
    if (d_z == 0) return;

    std::unordered_map<std::int32_t, std::vector<Eigen::Index>> members;
    for (Eigen::Index r = 0; r < X_z.rows(); ++r) members[partition_ids(r)].push_back(r);

    std::unordered_map<std::int32_t, Stump> stumps;
    std::vector<std::pair<double, double>> pairs;
    for (const auto& [partition, rows] : members) {
        // Two sides of at least three rows need six rows, so smaller partitions get no stump.
        if (rows.size() < 6) continue;
        // Scores are sums of squares over positive counts and cannot be negative, so -1 lets the
        // first valid split in even when its score is 0. A NaN score fails the comparison and is
        // never taken.
        double best_score = -1.0;
        Stump best;
        for (Eigen::Index f = 0; f < d_z; ++f) {
            // The search sorts the pairs, which loses the row order, so they are rebuilt for each
            // column. The buffer is shared between columns and partitions to save allocations.
            pairs.clear();
            for (const Eigen::Index r : rows) pairs.emplace_back(X_z(r, f), training_y(r));
            search_column(pairs, static_cast<std::int32_t>(f), lambda, best_score, best);
        }
        if (best.feature >= 0) stumps.emplace(partition, best);
    }

    for (Eigen::Index i = 0; i < n_syn; ++i) {
        const auto it = stumps.find(synthetic_partitions(i));
        if (it == stumps.end()) continue;
        const Stump& s = it->second;
        // A NaN coordinate fails the comparison and takes the right leaf.
        synthetic_y(i) += synthetic_z(i, s.feature) <= s.threshold ? s.left_value : s.right_value;
    }
}

}  // namespace ostrel
