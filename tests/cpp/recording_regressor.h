#pragma once
// A regressor whose squared-error loss records every gradient request of its
// fits (targets, scores and the pseudo-residuals handed back), and can
// poison the first request on exactly `poison_rows` rows with a NaN in its
// first entry.

#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "ostrel/regressor.h"
#include "ostrel/squared_error_loss.h"

namespace testing_support {

class RecordingRegressor : public ostrel::OstrelRegressor {
public:
    using OstrelRegressor::OstrelRegressor;
    struct Call {
        Eigen::VectorXd y;
        Eigen::VectorXd F;
        Eigen::VectorXd g;
    };
    mutable std::vector<Call> calls;
    mutable Eigen::Index poison_rows = -1;

protected:
    std::unique_ptr<ostrel::SingleOutputLoss> make_loss(const Eigen::VectorXd* y_val) const override {
        return std::make_unique<Recording>(*this, y_val);
    }

private:
    struct Recording : ostrel::SquaredErrorLoss {
        Recording(const RecordingRegressor& owner, const Eigen::VectorXd* y_val)
            : SquaredErrorLoss(y_val), owner(owner) {}
        Eigen::VectorXd gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const override {
            Eigen::VectorXd g = SquaredErrorLoss::gradients(y, F);
            if (owner.poison_rows >= 0 && y.size() == owner.poison_rows) {
                g[0] = std::numeric_limits<double>::quiet_NaN();
                owner.poison_rows = -1;
            }
            owner.calls.push_back({y, F, g});
            return g;
        }
        // The loop asks for its gradients into its round vectors.
        void gradients_into(const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& out) const override {
            out = gradients(y, F);
        }
        const RecordingRegressor& owner;
    };
};

}  // namespace testing_support
