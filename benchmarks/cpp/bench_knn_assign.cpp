// Target assignment and synthetic corrections at resampling sizes: n real
// rows of which 70 % are kept, synthetic rows up to 5000 in total, plus the
// 5000-row reference cap. Prints the best of a few repetitions in ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "ostrel/config.h"
#include "ostrel/regressor.h"
#include "ostrel/synthetic_corrections.h"
#include "pelm/pcg64.h"

namespace {

constexpr int kRepeats = 5;
constexpr int kPartitions = 50;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Eigen::MatrixXd normal_rows(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normals;
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = normals.next(rng);
    return X;
}

Eigen::VectorXi partitions(int n, int salt) {
    Eigen::VectorXi ids(n);
    for (int i = 0; i < n; ++i) ids(i) = static_cast<int>((static_cast<long long>(i) * 7919 + salt) % kPartitions);
    return ids;
}

void run(int n_ref, int n_syn, int d) {
    const ostrel::OstrelRegressor est{ostrel::OstrelConfig{}};
    const Eigen::MatrixXd R = normal_rows(n_ref, d, 1);
    const Eigen::MatrixXd S = normal_rows(n_syn, d, 2);
    const Eigen::VectorXd y = normal_rows(n_ref, 1, 3).col(0);

    // Corrections on a training set of n_ref rows, all of them kept.
    const Eigen::VectorXi train_ids = partitions(n_ref, 0);
    const Eigen::VectorXi syn_ids = partitions(n_syn, 3);
    std::vector<std::int32_t> kept(static_cast<std::size_t>(n_ref));
    for (int i = 0; i < n_ref; ++i) kept[static_cast<std::size_t>(i)] = i;

    double knn_ms = 1e300, mean_ms = 1e300, stump_ms = 1e300, checksum = 0.0;
    for (int rep = 0; rep < kRepeats; ++rep) {
        auto t0 = std::chrono::steady_clock::now();
        Eigen::VectorXd syn_y = est.knn_assign_y(S, R, y);
        knn_ms = std::min(knn_ms, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        ostrel::partition_mean_correction(syn_y, syn_ids, kept, y, train_ids);
        mean_ms = std::min(mean_ms, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        ostrel::residual_stump_correction(syn_y, S, syn_ids, R, train_ids, y, 1.0);
        stump_ms = std::min(stump_ms, ms_since(t0));
        checksum += syn_y(n_syn - 1);
    }
    std::printf("n_ref=%6d n_syn=%5d d=%3d: knn %8.2f ms  mean-corr %6.2f ms  stump-corr %8.2f ms  [%.6g]\n",
                n_ref, n_syn, d, knn_ms, mean_ms, stump_ms, checksum);
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (int d : {10, 60}) {
        run(140, 860, d);
        run(1400, 3600, d);
        run(20000, 3600, d);  // capped at 5000 reference rows
    }
    return 0;
}
