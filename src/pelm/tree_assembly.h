#pragma once
// The nodes of a tree being grown, in creation order, with the importances of
// their splits. The in-memory grower's trees and those grown level by level
// from a data-parallel fit's histograms are assembled alike.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "pelm/partition_tree.h"
#include "pelm/split_search.h"

namespace pelm {

// The nodes of the tree being grown, with the importances of their splits.
class TreeAssembly {
public:
    // `missing_directions`: record where each split sends missing values
    // (else every split sends them right, as a NaN fails "x <= threshold").
    TreeAssembly(Eigen::Index d, std::size_t room, bool missing_directions = false)
        : importances_(static_cast<std::size_t>(d), 0.0), missing_directions_(missing_directions) {
        nodes_.reserve(room);
        nodes_.emplace_back();
    }

    // Records the split of `node` and appends its two children; returns the
    // left child's index (the right one follows it).
    std::int32_t split(std::int32_t node, const SplitCandidate& best) {
        const std::int32_t left = static_cast<std::int32_t>(nodes_.size());
        TreeNode& tn = nodes_[static_cast<std::size_t>(node)];
        tn.feature = best.feature;
        tn.threshold = best.threshold;
        tn.is_binary = best.is_binary;
        tn.missing_left = missing_directions_ && best.missing_left;
        if (best.categorical) {
            tn.category_set = static_cast<std::int32_t>(category_sets_.size());
            category_sets_.push_back(best.categories);
        }
        tn.left = left;
        tn.right = left + 1;
        nodes_.emplace_back();
        nodes_.emplace_back();
        importances_[static_cast<std::size_t>(best.feature)] += best.gain;
        total_gain_ += best.gain;
        return left;
    }

    void leaf(std::int32_t node, std::int32_t leaf_id) {
        TreeNode& tn = nodes_[static_cast<std::size_t>(node)];
        tn.is_leaf = true;
        tn.leaf_id = leaf_id;
    }

    std::vector<TreeNode>& nodes() { return nodes_; }
    std::vector<CategorySet>& category_sets() { return category_sets_; }
    const std::vector<TreeNode>& nodes() const { return nodes_; }

    // Importances normalised to sum 1 (left as they are without any gain).
    std::vector<double> importances() {
        if (total_gain_ > 0.0) {
            for (double& v : importances_) v /= total_gain_;
        }
        return std::move(importances_);
    }

private:
    std::vector<TreeNode> nodes_;
    std::vector<double> importances_;
    double total_gain_ = 0.0;
    bool missing_directions_ = false;
    std::vector<CategorySet> category_sets_;
};

}  // namespace pelm
