#pragma once
// Where a data-parallel fit's scores start, from what the workers' rows add
// up to: the targets' exact sums and, for the absolute error, one order
// statistic of the target. The rules are the engine losses' own.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "distributed/shard_rows.h"

namespace ostrel::distributed {

// Every output's starting score from the correctly rounded sums of its
// targets over n rows (and `median`, the statistic of ostrel::median_rank
// in absolute_error_loss.h, for the absolute error): the mean (squared error), the median (absolute error),
// the clamped prior logit of the class share (the binary classifier's rule
// for one output, the class priors' for several one-vs-rest), the centred
// log class shares (softmax).
Eigen::VectorXd initial_scores(ShardLoss loss, const std::vector<double>& target_sums, std::int64_t n, double median);

// The factor of the fit's Newton leaves: the softmax loss's (K - 1) / K
// (MultinomialLoss::newton_scale), 1 for the others.
double newton_scale(ShardLoss loss, std::int64_t outputs);

}  // namespace ostrel::distributed
