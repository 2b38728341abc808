#pragma once
// Interaction constraints of a tree build: groups of columns that may appear
// together on a path from the root. A node may split on a column that shares
// a group with every column split on above it: the root on any grouped
// column, and each split keeps for the nodes below it only the groups that
// hold its column. A column in no group never splits.
//
// The groups a node still has are one of the build's sets; both children of
// a split share theirs. Each set knows which positions of the build's
// continuous and binary feature lists its nodes may split on.

#include <cstdint>
#include <vector>

namespace pelm {

class InteractionSets {
public:
    // The set of the root: every group.
    static constexpr std::int32_t kRoot = 0;

    // `groups` holds column indices of X (checked by the caller); without
    // groups nothing is constrained. `continuous` and `binary` are the
    // build's feature lists, `columns` the column count of X.
    InteractionSets(const std::vector<std::vector<std::int32_t>>& groups, const std::vector<std::int32_t>& continuous,
                    const std::vector<std::int32_t>& binary, std::int64_t columns);

    bool active() const { return !groups_.empty(); }

    // The set below a split on column `feature` of a node of set `set`.
    std::int32_t after_split(std::int32_t set, std::int32_t feature);

    // Per position of the continuous (binary) feature list: 1 when a node of
    // `set` may split on that feature. Null when nothing is constrained. The
    // masks stay valid while the build adds sets.
    const std::uint8_t* continuous_mask(std::int32_t set) const;
    const std::uint8_t* binary_mask(std::int32_t set) const;

private:
    struct Set {
        std::vector<std::uint8_t> groups;  // per group: still open
        std::vector<std::uint8_t> continuous;
        std::vector<std::uint8_t> binary;
    };

    void add_set(std::vector<std::uint8_t> open);

    std::vector<std::vector<std::int32_t>> groups_;
    std::vector<std::vector<std::int32_t>> groups_of_column_;
    const std::vector<std::int32_t>& continuous_;
    const std::vector<std::int32_t>& binary_;
    std::vector<Set> sets_;
};

// Throws std::invalid_argument unless every group holds column indices in
// 0 .. columns - 1.
void check_interaction_groups(const std::vector<std::vector<std::int32_t>>& groups, std::int64_t columns);

}  // namespace pelm
