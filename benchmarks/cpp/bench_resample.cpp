// Geometry resampling timings with the default configuration: the first call
// of do_resample, the mean refit call on changing pseudo-residual-like targets,
// its main steps measured alone on the same model (model refit with new
// targets, noise estimate, reduction, expansion, nearest-neighbour targets),
// and a whole fit without refits (initial resampling plus tree rounds).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ostrel/noise_estimate.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <typename F>
double best_ms(int repeats, F&& f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, ms_since(t0));
    }
    return best;
}

void run(int n, int d) {
    pelm::Pcg64 rng(static_cast<std::uint64_t>(n) * 17 + static_cast<std::uint64_t>(d));
    Eigen::MatrixXd X(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = rng.uniform(-2.0, 2.0);
    Eigen::VectorXd y(n), r(n);
    for (int i = 0; i < n; ++i) {
        y(i) = X(i, 0) * X(i, 1) + std::sin(X(i, 2 % d)) + 0.1 * rng.uniform();
        r(i) = 0.3 * std::sin(3.0 * X(i, 1)) + 0.2 * (rng.uniform() - 0.5);
    }
    ostrel::OstrelConfig c;
    ostrel::OstrelRegressor est(c);
    std::shared_ptr<pelm::PELM> slot;
    const int repeats = 5;

    const double first_ms = best_ms(1, [&] { est.do_resample(X, y, 0, slot); });
    // Every refit sees new residuals, as in the boosting loop, so the model
    // re-partitions and re-prepares its generators: mean over the calls.
    auto residuals = [&](int k) {
        Eigen::VectorXd out(n);
        for (int i = 0; i < n; ++i) out(i) = r(i) + 0.1 * std::sin(0.7 * k * X(i, k % d));
        return out;
    };
    Eigen::Index rows = 0;
    auto t_calls = Clock::now();
    for (int k = 1; k <= repeats; ++k) rows = est.do_resample(X, residuals(k), 20 * k, slot).X.rows();
    const double refit_call_ms = ms_since(t_calls) / repeats;
    pelm::PELM& model = *slot;
    auto t_refits = Clock::now();
    for (int k = 1; k <= repeats; ++k) model.refit(residuals(k + repeats), 0.05);
    const double model_refit_ms = ms_since(t_refits) / repeats;
    const double noise_ms = best_ms(repeats, [&] { ostrel::estimate_noise_modulation(model.X_z, r, 10, 62); });
    const double reduce_ms = best_ms(repeats, [&] {
        model.reduce_indices(static_cast<std::int32_t>(0.8 * n), std::nullopt, "variance", true);
    });
    const std::int32_t n_exp = n < 5000 ? 5000 - static_cast<std::int32_t>(0.8 * n) : 0;
    double expand_ms = 0.0;
    double knn_ms = 0.0;
    if (n_exp > 0) {
        Eigen::MatrixXd E;
        expand_ms = best_ms(repeats, [&] { E = model.expand(n_exp, true); });
        const Eigen::MatrixXd Zr = model.X_z.topRows(static_cast<Eigen::Index>(0.8 * n));
        const Eigen::VectorXd yr = r.head(Zr.rows());
        knn_ms = best_ms(repeats, [&] { est.knn_assign_y(model.to_z(E), Zr, yr); });
    }

    ostrel::OstrelConfig no_refit = c;
    no_refit.refit_interval = 0;
    ostrel::OstrelRegressor trees(no_refit);
    const double trees_ms = best_ms(1, [&] { trees.fit_boosting(X, y); });

    std::printf(
        "n=%6d d=%3d  first %7.1f ms  refit call %6.1f ms [%ld rows]: model refit %6.1f  noise %6.1f  "
        "reduce %6.1f  expand %6.1f  knn %6.1f   | fit without refits %7.1f ms\n",
        n, d, first_ms, refit_call_ms, static_cast<long>(rows), model_refit_ms, noise_ms, reduce_ms,
        expand_ms, knn_ms, trees_ms);
    std::fflush(stdout);
}

}  // namespace

int main() {
    for (int d : {10, 50})
        for (int n : {1000, 5000, 20000}) run(n, d);
    return 0;
}
