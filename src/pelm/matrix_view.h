#pragma once
// A read-only view of a column-major float64 matrix: an Eigen::MatrixXd, or
// rows the caller owns elsewhere (a NumPy array the binding does not copy).
// Columns may lie further apart than the row count: column j starts at
// data() + j * outerStride().

#include <Eigen/Core>

namespace pelm {

using MatrixView = Eigen::Ref<const Eigen::MatrixXd>;

// Where a viewed matrix lies, to view it again later (a MatrixView can be
// neither stored empty nor reassigned). The matrix must outlive it.
struct MatrixStorage {
    const double* data = nullptr;
    Eigen::Index rows = 0;
    Eigen::Index cols = 0;
    Eigen::Index outer_stride = 0;

    MatrixStorage() = default;
    explicit MatrixStorage(const MatrixView& m)
        : data(m.data()), rows(m.rows()), cols(m.cols()), outer_stride(m.outerStride()) {}
    MatrixView view() const {
        return Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>>(data, rows, cols,
                                                                        Eigen::OuterStride<>(outer_stride));
    }
};

}  // namespace pelm
