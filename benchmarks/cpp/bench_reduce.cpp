// Reduction driver with the default (variance-ordered) method on 20 000 rows of
// 20 columns in 50 partitions, at keep ratios 0.5 and 0.7, on 1 and 4 threads.
// Prints the median and the fastest of several runs in milliseconds.

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "pelm/pcg64.h"
#include "pelm/reduction.h"

namespace {

struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXi ids;
};

// A mixture of 50 Gaussian blobs with uneven weights; each row's partition is
// its nearest blob centre, which gives partitions of a few dozen to several
// hundred rows, like a partition tree's leaves.
Data make_data(Eigen::Index n, Eigen::Index d, std::int32_t parts, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    pelm::NormalSource normal;
    Eigen::MatrixXd centres(parts, d);
    for (Eigen::Index p = 0; p < parts; ++p)
        for (Eigen::Index j = 0; j < d; ++j) centres(p, j) = 3.0 * normal.next(rng);
    std::vector<double> cumulative(static_cast<std::size_t>(parts));
    double total = 0.0;
    for (std::int32_t p = 0; p < parts; ++p) cumulative[static_cast<std::size_t>(p)] = total += 0.2 + rng.uniform();

    Data data{Eigen::MatrixXd(n, d), Eigen::VectorXi(n)};
    for (Eigen::Index i = 0; i < n; ++i) {
        const double u = rng.uniform() * total;
        const auto blob = std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin();
        for (Eigen::Index j = 0; j < d; ++j) data.X(i, j) = centres(blob, j) + normal.next(rng);
        Eigen::Index nearest = 0;
        (centres.rowwise() - data.X.row(i)).rowwise().squaredNorm().minCoeff(&nearest);
        data.ids(i) = static_cast<std::int32_t>(nearest);
    }
    return data;
}

double run_ms(const Data& data, std::int32_t target, std::int32_t threads, std::size_t& kept) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<std::int32_t> rows =
        pelm::reduce(data.X, data.ids, target, pelm::VarianceOrdered, true, std::nullopt, 42, threads);
    const auto t1 = std::chrono::steady_clock::now();
    kept = rows.size();
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

}  // namespace

int main() {
    const Eigen::Index n = 20000, d = 20;
    const std::int32_t parts = 50, reps = 7;
    const Data data = make_data(n, d, parts, 2024);

    std::vector<int> sizes(parts, 0);
    for (Eigen::Index i = 0; i < n; ++i) ++sizes[static_cast<std::size_t>(data.ids(i))];
    std::printf("reduce, VarianceOrdered, n=%ld d=%ld partitions=%d (sizes %d..%d), %d runs\n",
                static_cast<long>(n), static_cast<long>(d), parts,
                *std::min_element(sizes.begin(), sizes.end()), *std::max_element(sizes.begin(), sizes.end()),
                reps);
    for (double ratio : {0.5, 0.7}) {
        const std::int32_t target = static_cast<std::int32_t>(ratio * static_cast<double>(n));
        for (std::int32_t threads : {1, 4}) {
            std::size_t kept = 0;
            run_ms(data, target, threads, kept);  // warm-up (builds the pool)
            std::vector<double> ms;
            for (std::int32_t r = 0; r < reps; ++r) ms.push_back(run_ms(data, target, threads, kept));
            std::sort(ms.begin(), ms.end());
            std::printf("  keep=%.1f threads=%d: median %.2f ms, min %.2f ms (%zu rows kept)\n", ratio,
                        threads, ms[ms.size() / 2], ms.front(), kept);
        }
    }
    return 0;
}
