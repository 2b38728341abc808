// Whole fits on the synthetic regression, for profiling and timing:
// y = x0 * x1 + sin x2 + 0.5 * x3^2 + 0.1 * noise, x uniform on [-2, 2]^d.
//
//   bench_fit [n] [d] [mode] [rounds] [threads]
//
// mode "geometry" (default): the default configuration (geometry path).
// mode "plain": the plain path (d_geom_threshold = d), 64 bins, depth 3.
// mode "norefit": the default configuration with the initial resampling only.
// mode "noise": the noise estimate alone on whitened-like rows, repeated.
// mode "predict": a default fit with `rounds` rounds, then prediction of n rows.
// mode "multiclass": a default multiclass fit, 10 classes cut at quantiles of y
// (the speed benchmark's case at n = 5000).
// rounds defaults to the configuration's (1000); threads to all cores.
// Prints the wall time, the process CPU time and the checksum of the result
// (which must not depend on the thread count).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ostrel/multiclass_classifier.h"
#include "ostrel/noise_estimate.h"
#include "ostrel/regressor.h"
#include "pelm/parallel.h"
#include "pelm/pcg64.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void synthetic(int n, int d, Eigen::MatrixXd& X, Eigen::VectorXd& y) {
    pelm::Pcg64 rng(12345);
    pelm::NormalSource normal;
    X.resize(n, d);
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) X(i, j) = rng.uniform(-2.0, 2.0);
    y.resize(n);
    for (int i = 0; i < n; ++i) {
        const double x3 = X(i, 3 % d);
        y(i) = X(i, 0) * X(i, 1 % d) + std::sin(X(i, 2 % d)) + 0.5 * x3 * x3 + 0.1 * normal.next(rng);
    }
}

double checksum(const Eigen::VectorXd& v) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < v.size(); ++i) s += v(i) * static_cast<double>((i % 7) + 1);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int d = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string mode = argc > 3 ? argv[3] : "geometry";
    const int rounds = argc > 4 ? std::atoi(argv[4]) : -1;
    if (argc > 5) pelm::set_num_threads(std::atoi(argv[5]));

    Eigen::MatrixXd X;
    Eigen::VectorXd y;
    synthetic(n, d, X, y);

    ostrel::OstrelConfig cfg;
    if (rounds >= 0) cfg.n_rounds = rounds;
    if (mode == "plain") cfg.d_geom_threshold = d;
    if (mode == "norefit") cfg.refit_interval = 0;

    const auto t0 = Clock::now();
    const double c0 = cpu_seconds();
    double sum = 0.0;
    double predict_s = 0.0;
    if (mode == "noise") {
        const int repeats = rounds > 0 ? rounds : 10;
        for (int r = 0; r < repeats; ++r) sum += ostrel::estimate_noise_modulation(X, y, 10, 42 + r);
    } else if (mode == "multiclass") {
        const int K = 10;
        std::vector<double> sorted(y.data(), y.data() + n);
        std::sort(sorted.begin(), sorted.end());
        Eigen::MatrixXd Y = Eigen::MatrixXd::Zero(n, K);
        for (int i = 0; i < n; ++i) {
            int k = 0;
            while (k + 1 < K && y(i) > sorted[static_cast<std::size_t>((k + 1) * n / K)]) ++k;
            Y(i, k) = 1.0;
        }
        ostrel::OstrelMulticlassClassifier est(cfg);
        est.fit(X, Y, Eigen::VectorXd::Ones(K));
        const Eigen::MatrixXd raw = est.predict_raw_multi(X);
        for (int k = 0; k < K; ++k) sum += checksum(raw.col(k)) * (k + 1);
    } else {
        ostrel::OstrelRegressor est(cfg);
        est.fit_boosting(X, y);
        if (mode == "predict") {
            const auto p0 = Clock::now();
            sum = checksum(est.predict(X));
            predict_s = std::chrono::duration<double>(Clock::now() - p0).count();
        } else {
            sum = checksum(est.train_predictions().size() ? est.train_predictions() : est.predict(X));
        }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("mode=%s n=%d d=%d threads=%d  wall %.3f s  cpu %.3f s", mode.c_str(), n, d,
                pelm::get_num_threads(), wall, cpu_seconds() - c0);
    if (mode == "predict") std::printf("  predict %.4f s", predict_s);
    std::printf("  checksum %.17g\n", sum);
    return 0;
}
