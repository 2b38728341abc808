#pragma once
// Path-dependent Shapley values of a shallow tree by table. A leaf's share of
// the game depends on the row only through which of the features on its
// path the row follows at every split (a bit per distinct feature), so for
// each leaf and each such pattern the contributions to the leaf's features
// are worked out once, by the path algorithm of tree_shap_path.h. A row then
// reads one table entry per leaf. Trees whose tables would grow past a
// budget are left to the walk of ShapTree.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/tree_shap_path.h"

namespace ostrel {

class LeafPatterns {
public:
    // Table entries a tree may take (doubles).
    static constexpr std::size_t kBudget = 8192;

    // The tables of the tree `nodes` (root first), or none (usable() false)
    // when they would take more than kBudget entries.
    explicit LeafPatterns(const std::vector<ShapNode>& nodes);
    LeafPatterns() = default;  // no tables

    bool usable() const { return !leaves_.empty(); }

    // phi[f] += contribution of feature f for the row whose feature f sits
    // at row[f * stride].
    void add_contributions(const double* row, std::ptrdiff_t stride, double* phi) const {
        for (const Leaf& leaf : leaves_) {
            std::uint32_t pattern = leaf.all;
            for (std::int32_t s = leaf.first_step; s < leaf.first_step + leaf.n_steps; ++s) {
                const Step& step = steps_[static_cast<std::size_t>(s)];
                const double x = row[static_cast<std::ptrdiff_t>(step.feature) * stride];
                const bool left = step.categorical ? pelm::goes_left(step.categories, step.missing_left, x)
                                                   : pelm::goes_left(step.threshold, step.missing_left, x);
                if (left != step.left) pattern &= ~step.bit;
            }
            const double* entry = table_.data() + leaf.first_entry + static_cast<std::size_t>(pattern) * leaf.n_features;
            const std::int32_t* features = features_.data() + leaf.first_feature;
            for (std::int32_t k = 0; k < leaf.n_features; ++k) phi[features[k]] += entry[k];
        }
    }

private:
    // A split on the way to a leaf: the way the path goes and the bit of its
    // feature among the leaf's features.
    struct Step {
        double threshold;
        std::int32_t feature;
        bool left;
        bool missing_left;
        std::uint32_t bit;
        bool categorical;
        pelm::CategorySet categories;
    };
    struct Leaf {
        std::int32_t first_step;
        std::int32_t n_steps;
        std::int32_t first_feature;
        std::int32_t n_features;
        std::size_t first_entry;  // n_features entries per pattern, 2^n_features patterns
        std::uint32_t all;        // every feature's bit
    };
    struct Builder;

    std::vector<Step> steps_;
    std::vector<std::int32_t> features_;
    std::vector<double> table_;
    std::vector<Leaf> leaves_;
};

}  // namespace ostrel
