/*
 * Keeps the block's scores current at two speeds. The index lists kept_ and others_ split the
 * block rows between them: add_on_kept gives the first group each new tree at once from its leaf
 * ids, while update runs the second group through the learners past applied_. Because applied_ is
 * one count per output for all of others_, update has to run before follow_set changes the split,
 * or rows moving between the groups would miss trees or take them twice.
 */
#include "ostrel/block_scores.h"

#include <algorithm>
#include <utility>

#include "ostrel/forest_scorer.h"
#include "pelm/parallel.h"

namespace ostrel {

void BlockScores::reset(Columns F, const Lists& lists) {
    F_ = std::move(F);
    applied_.assign(lists.size(), 0);
    for (std::size_t k = 0; k < lists.size(); ++k) applied_[k] = lists[k]->size();
    const Eigen::Index m = F_.empty() ? 0 : F_.front().size();
    follow_set(nullptr, m);
}

void BlockScores::follow_set(const std::vector<std::int32_t>* kept, Eigen::Index block_rows) {
    kept_.clear();
    kept_set_row_.clear();
    others_.clear();
    // Inverts kept, block row to set row. With kept = {4, 1} and 5 block rows, set_row becomes
    // {-1, 1, -1, -1, 0}, which gives kept_ = {1, 4}, kept_set_row_ = {1, 0} and others_ = {0, 2,
    // 3}.
    std::vector<std::int32_t> set_row(static_cast<std::size_t>(block_rows), -1);
    if (kept != nullptr) {
        for (std::size_t s = 0; s < kept->size(); ++s) set_row[static_cast<std::size_t>((*kept)[s])] = static_cast<std::int32_t>(s);
    }
    // Kept rows in block-row order, so that threads adding trees to them
    // write to separate stretches of the scores.
    for (Eigen::Index r = 0; r < block_rows; ++r) {
        const std::int32_t s = set_row[static_cast<std::size_t>(r)];
        if (s >= 0) {
            kept_.push_back(static_cast<std::int32_t>(r));
            kept_set_row_.push_back(s);
        } else {
            others_.push_back(static_cast<std::int32_t>(r));
        }
    }
}

void BlockScores::add_on_kept(std::size_t k, const Eigen::VectorXi& leaf_of_set_row, const std::vector<double>& values,
                              double learning_rate) {
    double* f = F_[k].data();
    const int* leaf = leaf_of_set_row.data();
    const double* value = values.data();
    pelm::parallel_ranges(static_cast<std::int64_t>(kept_.size()), pelm::kParallelElements, [&](std::int64_t b, std::int64_t e) {
        for (std::int64_t j = b; j < e; ++j) {
            f[kept_[static_cast<std::size_t>(j)]] +=
                learning_rate * value[leaf[kept_set_row_[static_cast<std::size_t>(j)]]];
        }
    });
}

Columns& BlockScores::update(const Lists& lists, const pelm::MatrixView& block_rows) {
    const std::size_t K = lists.size();
    std::vector<ForestScorer> scorers(K);
    bool any = false;
    for (std::size_t k = 0; k < K; ++k) {
        const std::vector<WeakLearner>& list = *lists[k];
        for (std::size_t t = applied_[k]; t < list.size(); ++t) scorers[k].add(list[t].tree, list[t].learning_rate);
        // Advanced even when others_ is empty and nothing gets scored below: kept rows took these
        // trees in add_on_kept, and a later split must not add them again.
        applied_[k] = list.size();
        any = any || scorers[k].size() > 0;
    }
    if (!any || others_.empty()) return F_;
    std::vector<double*> columns(K);
    for (std::size_t k = 0; k < K; ++k) columns[k] = F_[k].data();
    ForestScorer::accumulate_in_blocks(scorers, block_rows, static_cast<Eigen::Index>(others_.size()), others_.data(),
                                       columns);
    return F_;
}

}  // namespace ostrel
