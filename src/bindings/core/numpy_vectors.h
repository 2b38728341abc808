#pragma once
// Arrays between NumPy and the data-parallel fit's native pieces: C-ordered
// input arrays of a fixed type (converted when they are not), and vectors
// handed to NumPy without a copy.

#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "distributed/level_histograms.h"

namespace ostrel_bindings {

template <typename T>
using CArray = pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>;

// A NumPy array owning the vector's storage.
template <typename T>
pybind11::array_t<T> to_numpy(std::vector<T>&& v) {
    auto* owned = new std::vector<T>(std::move(v));
    pybind11::capsule free_when_done(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return pybind11::array_t<T>(static_cast<pybind11::ssize_t>(owned->size()), owned->data(), free_when_done);
}

// A level's split cells as a dict of arrays: counts, and the sums' exact
// term lists (sum_offsets, sum_terms).
inline pybind11::dict split_cells_dict(ostrel::distributed::LevelHistograms& h) {
    pybind11::dict out;
    out["counts"] = to_numpy(std::move(h.counts));
    out["sum_offsets"] = to_numpy(std::move(h.sum_offsets));
    out["sum_terms"] = to_numpy(std::move(h.sum_terms));
    return out;
}

}  // namespace ostrel_bindings
