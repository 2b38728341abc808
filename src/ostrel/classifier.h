#pragma once
// Binary classification with the logistic loss on log-odds raw scores
// (logistic_loss.h); labels are 0.0 / 1.0 and a row counts as positive when
// its target exceeds 0.5. `pos_class_weight` scales the pseudo-residuals
// (and the hessians of Newton leaves) of positive rows.

#include <memory>

#include <Eigen/Core>

#include "ostrel/config.h"
#include "ostrel/logistic_loss.h"
#include "ostrel/ostrel_base.h"

namespace ostrel {

class OstrelClassifier : public OstrelBase {
public:
    explicit OstrelClassifier(OstrelConfig config);

    // Label 1 where sigma(F) >= 0.5.
    Eigen::VectorXi predict(const Eigen::MatrixXd& X) const;
    // Rows [1 - p, p] with p = sigma(F).
    Eigen::MatrixXd predict_proba(const Eigen::MatrixXd& X) const;

protected:
    std::unique_ptr<SingleOutputLoss> make_loss(const Eigen::VectorXd* y_val) const override;
};

}  // namespace ostrel
