#pragma once
// A small regression fixture shared by the resampling and boosting-loop
// tests: uniform features on [-2, 2) and an interaction-plus-sine target with
// a little noise, all drawn from one seeded PCG64.

#include <cmath>
#include <cstdint>

#include <Eigen/Core>

#include "pelm/pcg64.h"

namespace test_data {

struct Data {
    Eigen::MatrixXd X;
    Eigen::VectorXd y;
};

inline Data make_data(int n, int d, std::uint64_t seed) {
    pelm::Pcg64 rng(seed);
    Data data{Eigen::MatrixXd(n, d), Eigen::VectorXd(n)};
    for (int j = 0; j < d; ++j)
        for (int i = 0; i < n; ++i) data.X(i, j) = rng.uniform(-2.0, 2.0);
    for (int i = 0; i < n; ++i)
        data.y[i] = data.X(i, 0) * data.X(i, 1) + std::sin(data.X(i, 2 % d)) + 0.05 * rng.uniform();
    return data;
}

}  // namespace test_data
