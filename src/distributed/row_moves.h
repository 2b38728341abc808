#pragma once
// How one level's decisions move a worker's rows (LevelDecisions): a split
// sends a row to a child of the next level, a leaf adds its value, shrunk,
// to the row's score, or (Newton leaves, whose values wait for the whole
// tree) the row remembers the leaf. Used row by row, both by the pass that
// only moves rows and by the histogram pass that moves each row first.

#include <cstddef>
#include <cstdint>

#include "distributed/level_tree.h"

namespace ostrel::distributed {

class RowMover {
public:
    // codes: row-major, d columns; leaf[i] and F[i]: row i's waiting leaf
    // and score.
    RowMover(const LevelDecisions& decisions, const std::uint8_t* codes, std::size_t d, std::int32_t* leaf,
             double* F, double learning_rate)
        : dec_(decisions), codes_(codes), d_(d), leaf_(leaf), F_(F), learning_rate_(learning_rate) {}

    // The node of the next level row i, of node v >= 0, goes to; -1 when
    // it reaches a leaf.
    std::int32_t operator()(std::size_t i, std::int32_t v) const {
        const std::size_t u = static_cast<std::size_t>(v);
        const std::int32_t left = dec_.left[u];
        if (left >= 0) {
            const std::uint8_t code = codes_[i * d_ + static_cast<std::size_t>(dec_.feature[u])];
            return left + (code > dec_.bin[u] ? 1 : 0);
        }
        if (dec_.leaf[u] >= 0) {
            leaf_[i] = dec_.leaf[u];
        } else {
            F_[i] += learning_rate_ * dec_.value[u];
        }
        return -1;
    }

private:
    const LevelDecisions& dec_;
    const std::uint8_t* codes_;
    std::size_t d_;
    std::int32_t* leaf_;
    double* F_;
    double learning_rate_;
};

}  // namespace ostrel::distributed
