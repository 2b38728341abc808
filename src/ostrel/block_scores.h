#pragma once
// Raw scores of the training block's rows while the trees are fitted on a
// resampled set. The set's first rows are copies of block rows (its kept
// rows), so a tree's leaf ids on the set give those block rows' predictions
// as the tree is built. The block's other rows are scored only when the
// scores are read (a refit, the end of the fit), from the learners added
// since, in blocks of rows on the engine threads. Every row still receives
// its additions one learner at a time in fitting order, as learning rate x
// leaf value, so the scores are exactly those of adding each tree's
// predictions to every row after its round.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ostrel/boosting_loss.h"
#include "ostrel/fitted_model.h"
#include "pelm/matrix_view.h"

namespace ostrel {

class BlockScores {
public:
    using Lists = std::vector<std::vector<WeakLearner>*>;

    // Scores of every block row (one column per output) that already hold
    // every learner of `lists`. Until follow_set, no row is a kept row.
    void reset(Columns F, const Lists& lists);

    // The set's first kept->size() rows are copies of block rows kept[0],
    // kept[1], ... (null: none of the set's rows is a block row). Call when
    // every row is up to date (after update()).
    void follow_set(const std::vector<std::int32_t>* kept, Eigen::Index block_rows);

    // Output k's newest tree, given by its leaf values and the leaf id of
    // every set row: the kept rows take it now.
    void add_on_kept(std::size_t k, const Eigen::VectorXi& leaf_of_set_row, const std::vector<double>& values,
                     double learning_rate);

    // Brings every row up to date with every learner of `lists` (scoring the
    // other rows of `block_rows`) and returns the scores.
    Columns& update(const Lists& lists, const pelm::MatrixView& block_rows);

    // The scores as they stand: kept rows up to date, other rows as of the
    // last update().
    const Columns& scores() const { return F_; }

private:
    Columns F_;
    std::vector<std::size_t> applied_;  // per output: learners the other rows hold
    std::vector<std::int32_t> kept_;          // kept block rows, increasing
    std::vector<std::int32_t> kept_set_row_;  // the set row of each
    std::vector<std::int32_t> others_;   // the other block rows, increasing
};

}  // namespace ostrel
