#pragma once
// True when every entry of a dense matrix or vector is finite (no NaN, no
// infinity). Used where non-finite values are replaced or a result discarded.

#include <cmath>

#include <Eigen/Core>

namespace ostrel {

template <typename Derived>
bool all_finite(const Eigen::DenseBase<Derived>& m) {
    for (Eigen::Index j = 0; j < m.cols(); ++j)
        for (Eigen::Index i = 0; i < m.rows(); ++i)
            if (!std::isfinite(m(i, j))) return false;
    return true;
}

}  // namespace ostrel
