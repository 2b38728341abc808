// Timing of the pairwise geometry target and the noise modulation estimate.
// Prints the best of a few repetitions in milliseconds.

#include <Eigen/Dense>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "ostrel/noise_estimate.h"
#include "pelm/partition_targets.h"

namespace {

// Values are drawn column by column from a generator seeded here, so equal arguments give an equal
// matrix within one build.
Eigen::MatrixXd normal_matrix(Eigen::Index n, Eigen::Index d, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    Eigen::MatrixXd X(n, d);
    for (Eigen::Index j = 0; j < d; ++j)
        for (Eigen::Index i = 0; i < n; ++i) X(i, j) = normal(rng);
    return X;
}

template <typename F>
double best_ms(int reps, F&& f) {
    // A start value above any real duration lets the first repetition replace it. With reps at
    // zero or below, this value would be returned unchanged.
    double best = 1e300;
    for (int r = 0; r < reps; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    // Volatile accesses count as observable behaviour, so the compiler can't drop the stores that
    // consume each timed result.
    volatile double sink = 0.0;
    for (Eigen::Index n : {5000, 20000}) {
        const Eigen::MatrixXd Z = normal_matrix(n, 50, 1);
        // The input is built once outside the timed callable, so only the target computation and
        // the read of its first entry are measured.
        const double ms = best_ms(3, [&] { sink = sink + pelm::compute_pairwise_target(Z)(0); });
        std::printf("compute_pairwise_target   n=%6ld d=50: %9.2f ms\n", static_cast<long>(n), ms);
    }
    for (Eigen::Index n : {5000, 20000}) {
        const Eigen::MatrixXd X = normal_matrix(n, 10, 2);
        // Seed 3 gives noise drawn separately from the features of seed 2. Assigning to a VectorXd
        // evaluates the expression while the temporary noise matrix still exists; an auto variable
        // would keep references to it after its destruction.
        Eigen::VectorXd y = X.col(0).array().sin() + 0.5 * normal_matrix(n, 1, 3).col(0).array();
        const double ms =
            best_ms(3, [&] { sink = sink + ostrel::estimate_noise_modulation(X, y, 10, 42); });
        std::printf("estimate_noise_modulation n=%6ld d=10: %9.2f ms\n", static_cast<long>(n), ms);
    }
    return 0;
}
