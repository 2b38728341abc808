/*
 * Divides each output's target sum by n and passes the means through the loss's own rule; the
 * absolute error instead repeats the median for every output, and only the logistic case leaves
 * the switch for the closing loop.
 */
#include "distributed/initial_scores.h"

#include "ostrel/class_priors.h"
#include "ostrel/multinomial_loss.h"

namespace ostrel::distributed {

Eigen::VectorXd initial_scores(ShardLoss loss, const std::vector<double>& target_sums, std::int64_t n, double median) {
    const Eigen::Index K = static_cast<Eigen::Index>(target_sums.size());
    Eigen::VectorXd shares(K);  // the mean target of every output
    // With targets of 0 and 1, a sum of 30 over 40 rows gives 0.75.
    for (Eigen::Index k = 0; k < K; ++k) shares[k] = target_sums[static_cast<std::size_t>(k)] / static_cast<double>(n);
    switch (loss) {
        case ShardLoss::SquaredError: return shares;
        case ShardLoss::AbsoluteError: return Eigen::VectorXd::Constant(K, median);
        case ShardLoss::Softmax: return centred_log_priors_of_shares(shares);
        case ShardLoss::Logistic: break;
    }
    Eigen::VectorXd out(K);
    for (Eigen::Index k = 0; k < K; ++k) out[k] = class_prior_logit(shares[k], K == 1 ? NanShare::Upper : NanShare::Lower);
    return out;
}

double newton_scale(ShardLoss loss, std::int64_t outputs) {
    return loss == ShardLoss::Softmax ? softmax_newton_scale(outputs) : 1.0;
}

}  // namespace ostrel::distributed
