#pragma once
// The rows of a ranking fit grouped into queries: query q holds the
// contiguous rows begin(q) .. end(q) - 1, the queries one after another in
// row order. A query is what a ranking loss and a ranking metric compare
// rows within; rows of different queries are never compared.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

class QueryGroups {
public:
    // One size per query, each >= 1. Throws std::invalid_argument naming the
    // first query of size < 1.
    explicit QueryGroups(const std::vector<std::int64_t>& sizes);

    Eigen::Index n_queries() const { return static_cast<Eigen::Index>(offsets_.size()) - 1; }
    Eigen::Index n_rows() const { return offsets_.back(); }
    Eigen::Index begin(Eigen::Index q) const { return offsets_[static_cast<std::size_t>(q)]; }
    Eigen::Index end(Eigen::Index q) const { return offsets_[static_cast<std::size_t>(q) + 1]; }
    Eigen::Index size(Eigen::Index q) const { return end(q) - begin(q); }

    // Throws std::invalid_argument naming `what` unless it has n_rows() entries.
    void check_rows(Eigen::Index rows, const char* what) const;

private:
    std::vector<Eigen::Index> offsets_;
};

}  // namespace ostrel
