#include "distributed/initial_scores.h"

#include "ostrel/class_priors.h"
#include "ostrel/multinomial_loss.h"

namespace ostrel::distributed {

Eigen::VectorXd initial_scores(ShardLoss loss, const std::vector<double>& target_sums, std::int64_t n, double median) {
    const Eigen::Index K = static_cast<Eigen::Index>(target_sums.size());
    if (loss == ShardLoss::Softmax) {
        Eigen::VectorXd shares(K);
        for (Eigen::Index k = 0; k < K; ++k) shares[k] = target_sums[static_cast<std::size_t>(k)] / static_cast<double>(n);
        return centred_log_priors_of_shares(shares);
    }
    Eigen::VectorXd out(K);
    for (Eigen::Index k = 0; k < K; ++k) {
        const double share = target_sums[static_cast<std::size_t>(k)] / static_cast<double>(n);
        switch (loss) {
            case ShardLoss::SquaredError: out[k] = share; break;
            case ShardLoss::AbsoluteError: out[k] = median; break;
            case ShardLoss::Logistic:
                out[k] = class_prior_logit(share, K == 1 ? NanShare::Upper : NanShare::Lower);
                break;
            case ShardLoss::Softmax: break;  // above
        }
    }
    return out;
}

double newton_scale(ShardLoss loss, std::int64_t outputs) {
    return loss == ShardLoss::Softmax ? softmax_newton_scale(outputs) : 1.0;
}

}  // namespace ostrel::distributed
