#pragma once
// Where a classifier's raw scores start: the (weighted) share of the rows in
// each class and its clamped log-odds. The binary classifier's start, the
// one-vs-rest class priors and the softmax loss's centred log priors all read
// these, so every clamp of a share is the same rule.

#include <Eigen/Core>

namespace ostrel {

// Σ w y / Σ w when weights are given and sum to more than 0, the plain mean
// Σ y / n otherwise. Also the squared-error loss's start.
double weighted_mean(const Eigen::Ref<const Eigen::VectorXd>& y, const Eigen::VectorXd* sample_weight = nullptr);

// Where a NaN share lands when it is clamped. Both are kept: the binary
// classifier's start has always taken the upper clamp (a NaN label makes the
// mean NaN), the class priors of the multiclass classifier the lower one.
enum class NanShare { Upper, Lower };

// A share clamped to [1e-7, 0.9999999]; NaN goes to the clamp `nan` names.
double clamp_class_share(double p, NanShare nan = NanShare::Lower);
// ln(p / (1 - p)) of the clamped share.
double class_prior_logit(double p, NanShare nan = NanShare::Lower);

// Each class's share of the rows of one-hot labels Y (n x K): weighted_mean
// of every column.
Eigen::VectorXd class_shares(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight = nullptr);
// class_prior_logit of every class's share (NaN to the lower clamp).
Eigen::VectorXd class_prior_logits(const Eigen::MatrixXd& Y, const Eigen::VectorXd* sample_weight = nullptr);

}  // namespace ostrel
