#pragma once
// Matrix arguments of the estimator methods: copied once, straight from the
// caller's array into an engine matrix that the call owns (the engine then
// works on it without the interpreter lock, so it must never read the
// caller's buffer). Accepted and documented exactly like
// Eigen::Ref<const Eigen::MatrixXd>, whose conversion would first copy a
// C-ordered array into a temporary of its own and so hold X twice.

#include <utility>

#include <Eigen/Core>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace ostrel_bindings {

struct EngineMatrix {
    Eigen::MatrixXd value;
};

}  // namespace ostrel_bindings

namespace pybind11 {
namespace detail {

template <>
struct type_caster<ostrel_bindings::EngineMatrix> {
    PYBIND11_TYPE_CASTER(ostrel_bindings::EngineMatrix, type_caster<Eigen::Ref<const Eigen::MatrixXd>>::name);

    bool load(handle src, bool convert) {
        type_caster<Eigen::MatrixXd> matrix;
        if (!matrix.load(src, convert)) return false;
        value.value = std::move(static_cast<Eigen::MatrixXd&>(matrix));
        return true;
    }
};

}  // namespace detail
}  // namespace pybind11
