#pragma once
// What the ranking loss and the ranking metrics share: the gain of a graded
// relevance label, the discount of a rank position cut at k, the ideal DCG
// of a query, and a query's rows ordered by score in runs of tied rows.
//
// Ties. Rows with the same score form a run (with `labels_split_ties`, the
// same score and the same label). A run shares the mean discount of the
// positions it covers: the expected discount of its rows over every order of
// the tie. So nothing computed from runs depends on the order of a query's
// rows. With `labels_split_ties` the rows of equal score are ordered by
// label ascending (the worst order of the tie) before the runs are cut.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

// 2^label - 1.
double label_gain(double label);

// 1 / log2(position + 2) for a position (from 0) below k, 0 from k on.
double rank_discount(Eigen::Index position, int k);

// A rank entry: a row's score and label, sorted side by side.
struct RankEntry {
    double score;
    double label;
    Eigen::Index row;
};

// A run of tied rows of one query in ranked order.
struct TiedRun {
    Eigen::Index start;  // position of its first row
    Eigen::Index size;
    double score;
    double label;        // the label of its rows (with labels_split_ties) or of its first row
    double discount;     // mean rank_discount over its positions
};

// What ranking one query needs besides its rows, kept by a task from query
// to query so that a query of a few rows allocates nothing.
struct RankScratch {
    std::vector<RankEntry> entries;
    std::vector<double> labels;
    // The ranked row numbers and the runs of the last ranked_runs call.
    std::vector<Eigen::Index> order;
    std::vector<TiedRun> runs;
};

// The DCG@k of the query's labels in their best order; 0 when no row is
// relevant (every label 0).
double ideal_dcg(const double* labels, Eigen::Index n, int k, RankScratch& scratch);

// The rows 0 .. n - 1 of one query (scores F, labels y) by score descending;
// rows of equal score by label ascending with labels_split_ties. Fills
// scratch.order with the ranked row numbers and scratch.runs with the runs
// in ranked order.
void ranked_runs(const double* F, const double* y, Eigen::Index n, int k, bool labels_split_ties,
                 RankScratch& scratch);

}  // namespace ostrel
