#pragma once
// Matrix arguments of the estimator methods. EngineMatrix: copied once,
// straight from the caller's array into an engine matrix that the call owns.
// EngineMatrixView (the training rows of a fit): a Fortran-ordered float64
// array is read in place, anything else is copied like an EngineMatrix. The
// view holds a reference to the array, and the argument lives until the call
// returns, so the array outlives the fit although the fit runs without the
// interpreter lock. Both are accepted and documented exactly like
// Eigen::Ref<const Eigen::MatrixXd>, whose conversion would first copy a
// C-ordered array into a temporary of its own and so hold X twice.

#include <utility>

#include "pelm/matrix_view.h"

#include <Eigen/Core>
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

namespace ostrel_bindings {

struct EngineMatrix {
    Eigen::MatrixXd value;
};

struct EngineMatrixView {
    Eigen::MatrixXd owned;  // the copy, unless the array is read in place
    pybind11::object array;  // the array read in place, else None
    pelm::MatrixStorage storage;

    pelm::MatrixView view() const { return storage.view(); }

    // Loads like type_caster<Eigen::MatrixXd> (false where it fails).
    bool load(pybind11::handle src, bool convert);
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

template <>
struct type_caster<ostrel_bindings::EngineMatrixView> {
    PYBIND11_TYPE_CASTER(ostrel_bindings::EngineMatrixView, type_caster<Eigen::Ref<const Eigen::MatrixXd>>::name);

    bool load(handle src, bool convert) { return value.load(src, convert); }
};

}  // namespace detail
}  // namespace pybind11

namespace ostrel_bindings {

inline bool EngineMatrixView::load(pybind11::handle src, bool convert) {
    namespace py = pybind11;
    using FortranDoubles = py::array_t<double, py::array::f_style>;
    // A 2-D native float64 array whose columns are contiguous, one after the
    // other: exactly the layout of an engine matrix.
    if (py::isinstance<FortranDoubles>(src)) {
        const auto a = py::reinterpret_borrow<py::array>(src);
        if (a.ndim() == 2 && a.dtype().byteorder() != '>') {
            array = py::reinterpret_borrow<py::object>(src);
            owned = Eigen::MatrixXd();
            storage.data = static_cast<const double*>(a.data());
            storage.rows = static_cast<Eigen::Index>(a.shape(0));
            storage.cols = static_cast<Eigen::Index>(a.shape(1));
            storage.outer_stride = storage.rows;
            return true;
        }
    }
    py::detail::type_caster<Eigen::MatrixXd> matrix;
    if (!matrix.load(src, convert)) return false;
    owned = std::move(static_cast<Eigen::MatrixXd&>(matrix));
    array = py::none();
    storage = pelm::MatrixStorage(owned);
    return true;
}

}  // namespace ostrel_bindings
