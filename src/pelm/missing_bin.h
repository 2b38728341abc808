#pragma once
// Columns with missing cells. A column whose training rows had a missing
// (NaN) cell keeps one histogram slot for them: its edge list ends in a NaN
// after its value edges, and its missing cells take the code right after its
// value codes. Every reader of an edge list that cares about values goes
// through these helpers, so the marker never reaches a threshold.

#include <cmath>
#include <cstddef>
#include <vector>

namespace pelm {

// Whether the column of edge list `e` has a missing bin.
inline bool has_missing_bin(const std::vector<double>& e) { return !e.empty() && std::isnan(e.back()); }

// Edges that bound values: all of them but the missing marker.
inline std::size_t value_edge_count(const std::vector<double>& e) {
    return e.size() - (has_missing_bin(e) ? 1 : 0);
}

// The code of a missing cell: after a two-valued column's codes 0 and 1, or
// after the k codes of a column of k + 1 value edges.
inline std::size_t missing_code(const std::vector<double>& e) {
    const std::size_t v = value_edge_count(e);
    return v <= 2 ? 2 : v - 1;
}

// The value edges of `e` alone.
inline std::vector<double> value_edges(const std::vector<double>& e) {
    return std::vector<double>(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(value_edge_count(e)));
}

}  // namespace pelm
