// Geometry model timings with the default resampling configuration (50
// partitions, at least 20 rows each, depth 10, 16 bins, 4 threads,
// Epanechnikov): fit, refit against a new label, reduce_indices at 70 % and
// expand by n rows, with each step's share of the total.

#include <chrono>
#include <cmath>
#include <cstdio>

#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run(int n, int d) {
    pelm::Pcg64 rng(static_cast<std::uint64_t>(n) * 31 + static_cast<std::uint64_t>(d));
    pelm::NormalSource normals;
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = normals.next(rng);
    Eigen::VectorXd y(n), r(n);
    for (int i = 0; i < n; ++i) {
        y(i) = X(i, 0) * X(i, 1) + std::sin(X(i, 2 % d)) + 0.1 * normals.next(rng);
        r(i) = 0.5 * y(i) + normals.next(rng);
    }
    pelm::PELMConfig c;  // defaults: 50 leaves, 20 per leaf, depth 10, 16 bins, 4 threads
    c.y_weight = 0.2f;
    pelm::PELM model(c);

    auto t0 = std::chrono::steady_clock::now();
    model.fit(X, y);
    const double fit_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    model.refit(r, 0.2);
    const double refit_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    const auto kept = model.reduce_indices(static_cast<int>(0.7 * n), std::nullopt, "variance", true);
    const double reduce_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    const Eigen::MatrixXd E = model.expand(n, true);
    const double expand_ms = ms_since(t0);
    const double total = fit_ms + refit_ms + reduce_ms + expand_ms;
    std::printf(
        "n=%6d d=%3d  fit %8.1f ms (%4.1f%%)  refit %8.1f ms (%4.1f%%)  reduce %7.1f ms (%4.1f%%)"
        "  expand %7.1f ms (%4.1f%%)  [kept %zu, drawn %ld]\n",
        n, d, fit_ms, 100 * fit_ms / total, refit_ms, 100 * refit_ms / total, reduce_ms,
        100 * reduce_ms / total, expand_ms, 100 * expand_ms / total, kept.size(),
        static_cast<long>(E.rows()));
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (int n : {5000, 50000})
        for (int d : {10, 60}) run(n, d);
    return 0;
}
