// Save and load of fitted estimators of 1000 trees: milliseconds per call
// (best of several repetitions) and the size of the model bytes. The plain
// model holds only trees and binning; the geometry model adds the geometry
// model's rows, codes and partition tree.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "persist/persistence.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run(const char* label, int n, int d, bool geometry) {
    pelm::Pcg64 rng(static_cast<std::uint64_t>(n) * 17 + static_cast<std::uint64_t>(d));
    pelm::NormalSource normals;
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = normals.next(rng);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) y(i) = X(i, 0) * X(i, 1) + std::sin(X(i, 2 % d)) + 0.1 * normals.next(rng);

    ostrel::OstrelConfig c;  // 1000 rounds of depth-3 trees, 64 bins
    if (!geometry) c.d_geom_threshold = d;
    ostrel::OstrelRegressor model(c);
    auto t0 = std::chrono::steady_clock::now();
    model.fit_boosting(X, y);
    const double fit_ms = ms_since(t0);

    constexpr int kRepeats = 7;
    double save_ms = 1e300;
    double load_ms = 1e300;
    std::vector<std::uint8_t> blob;
    for (int k = 0; k < kRepeats; ++k) {
        t0 = std::chrono::steady_clock::now();
        blob = ostrel::persist::save(model);
        save_ms = std::min(save_ms, ms_since(t0));
        t0 = std::chrono::steady_clock::now();
        const ostrel::OstrelRegressor loaded = ostrel::persist::load_regressor(blob.data(), blob.size());
        load_ms = std::min(load_ms, ms_since(t0));
        if (loaded.learners().size() != model.learners().size()) std::printf("lost learners!\n");
    }
    std::printf("%-9s n=%5d d=%3d trees=%zu  fit %8.1f ms  save %6.2f ms  load %6.2f ms  size %8.1f KiB"
                "  (%.0f bytes per tree)\n",
                label, n, d, model.learners().size(), fit_ms, save_ms, load_ms, blob.size() / 1024.0,
                static_cast<double>(blob.size()) / static_cast<double>(model.learners().size()));
    std::fflush(stdout);
}

}  // namespace

int main() {
    run("plain", 5000, 10, false);
    run("plain", 5000, 100, false);
    run("geometry", 2000, 10, true);
    return 0;
}
