/*
 * Turns column groups into numbered sets of still open groups, each with masks over the build's
 * feature lists. The constructor inverts the groups into a column-to-groups table and stores set 0
 * with every group open; each split then derives a child set from its parent's. Columns index
 * vectors directly, so the groups must pass the range check before construction.
 */
#include "pelm/interaction_sets.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace pelm {

void check_interaction_groups(const std::vector<std::vector<std::int32_t>>& groups, std::int64_t columns) {
    for (const std::vector<std::int32_t>& group : groups) {
        for (const std::int32_t f : group) {
            if (f < 0 || f >= columns) {
                throw std::invalid_argument("interaction group column " + std::to_string(f) + " outside 0.." +
                                            std::to_string(columns - 1));
            }
        }
    }
}

InteractionSets::InteractionSets(const std::vector<std::vector<std::int32_t>>& groups,
                                 const std::vector<std::int32_t>& continuous, const std::vector<std::int32_t>& binary,
                                 std::int64_t columns)
    : groups_(groups), continuous_(continuous), binary_(binary) {
    // Without groups no set is stored, which is why the other methods test active() before they
    // index sets_.
    if (!active()) return;
    groups_of_column_.resize(static_cast<std::size_t>(columns));
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        for (const std::int32_t f : groups_[g]) {
            groups_of_column_[static_cast<std::size_t>(f)].push_back(static_cast<std::int32_t>(g));
        }
    }
    add_set(std::vector<std::uint8_t>(groups_.size(), 1));
}

// A column is allowed when at least one open group holds it. With groups {0, 1} and {1, 2}, a
// split on column 0 leaves only the first open, so columns 0 and 1 stay allowed and 2 does not.
void InteractionSets::add_set(std::vector<std::uint8_t> open) {
    std::vector<std::uint8_t> allowed(groups_of_column_.size(), 0);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        if (!open[g]) continue;
        for (const std::int32_t f : groups_[g]) allowed[static_cast<std::size_t>(f)] = 1;
    }
    Set set;
    set.groups = std::move(open);
    for (const std::int32_t f : continuous_) set.continuous.push_back(allowed[static_cast<std::size_t>(f)]);
    for (const std::int32_t f : binary_) set.binary.push_back(allowed[static_cast<std::size_t>(f)]);
    // Growing sets_ moves the stored sets, and a moved vector keeps its heap buffer, so mask
    // pointers handed out earlier stay valid.
    sets_.push_back(std::move(set));
}

std::int32_t InteractionSets::after_split(std::int32_t set, std::int32_t feature) {
    if (!active()) return set;
    // This refers into sets_, so it must not be read after add_set, which may reallocate that
    // vector.
    const std::vector<std::uint8_t>& parent = sets_[static_cast<std::size_t>(set)].groups;
    std::vector<std::uint8_t> open(groups_.size(), 0);
    std::size_t kept = 0;
    std::size_t had = 0;
    for (std::size_t g = 0; g < groups_.size(); ++g) had += parent[g];
    for (const std::int32_t g : groups_of_column_[static_cast<std::size_t>(feature)]) {
        open[static_cast<std::size_t>(g)] = parent[static_cast<std::size_t>(g)];
        kept += parent[static_cast<std::size_t>(g)];
    }
    if (kept == had) return set;  // every open group holds the column
    add_set(std::move(open));
    return static_cast<std::int32_t>(sets_.size() - 1);
}

const std::uint8_t* InteractionSets::continuous_mask(std::int32_t set) const {
    return active() ? sets_[static_cast<std::size_t>(set)].continuous.data() : nullptr;
}

const std::uint8_t* InteractionSets::binary_mask(std::int32_t set) const {
    return active() ? sets_[static_cast<std::size_t>(set)].binary.data() : nullptr;
}

}  // namespace pelm
