/*
 * Turns query sizes into running row offsets, so that query q spans two neighbouring offsets and
 * the last offset is the row count check_rows compares against.
 */
#include "ostrel/query_groups.h"

#include <stdexcept>
#include <string>

namespace ostrel {

QueryGroups::QueryGroups(const std::vector<std::int64_t>& sizes) : offsets_(sizes.size() + 1, 0) {
    for (std::size_t q = 0; q < sizes.size(); ++q) {
        if (sizes[q] < 1) {
            throw std::invalid_argument("query " + std::to_string(q) + " has " + std::to_string(sizes[q]) +
                                        " rows; every query needs at least one");
        }
        // Sizes 3, 1, 2 give offsets 0, 3, 4, 6; an empty list leaves the single 0, hence zero
        // rows.
        offsets_[q + 1] = offsets_[q] + static_cast<Eigen::Index>(sizes[q]);
    }
}

void QueryGroups::check_rows(Eigen::Index rows, const char* what) const {
    if (rows != n_rows()) {
        throw std::invalid_argument(std::string(what) + " has " + std::to_string(rows) + " rows, the queries " +
                                    std::to_string(n_rows()));
    }
}

}  // namespace ostrel
