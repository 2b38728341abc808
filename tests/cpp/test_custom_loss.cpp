// A loss given by its derivatives (custom_loss.h): restating squared error
// gives the built-in fit to rounding, its start is the loss's best constant,
// and derivatives of the wrong length or not finite are refused.

#include <cmath>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ostrel/custom_loss.h"
#include "ostrel/fit_options.h"
#include "ostrel/regressor.h"
#include "regression_data.h"

namespace {

using ostrel::FitOptions;
using ostrel::Objective;
using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;

// Only the round count and the 16 bins are set; all other fields keep their defaults, including
// d_geom_threshold, so a test that needs another path must set it on the returned copy.
OstrelConfig config(int rounds) {
    OstrelConfig c;
    c.n_rounds = rounds;
    c.n_bins = 16;
    return c;
}

// The options share ownership of the callable through a pointer to const, so a lambda passed as a
// temporary lives as long as any copy of the options.
FitOptions with_objective(Objective objective) {
    FitOptions options;
    options.objective = std::make_shared<const Objective>(std::move(objective));
    return options;
}

TEST(CustomLoss, SquaredErrorRestatedIsTheBuiltInFitOnThePlainPath) {
    const test_data::Data d = test_data::make_data(300, 3, 8);
    OstrelConfig plain = config(30);
    // The data has 3 features, below this threshold, so the built-in fit takes the plain path too
    // and the two fits are comparable.
    plain.d_geom_threshold = 100;
    OstrelRegressor built_in(plain);
    built_in.fit_boosting(d.X, d.y);
    // Geometry path asked for (d_geom_threshold 0): a custom loss keeps to the plain one.
    OstrelRegressor custom(config(30));
    custom.fit_boosting(d.X, d.y, nullptr,
                        with_objective([](const Eigen::VectorXd& y, const Eigen::VectorXd& F, Eigen::VectorXd& g,
                                          Eigen::VectorXd& h) {
                            // These are the first and second derivatives in F of (F - y)^2 / 2;
                            // the unit second derivative makes a Newton step on a constant land on
                            // the mean residual.
                            g = F - y;
                            h = Eigen::VectorXd::Ones(y.size());
                        }));
    // A null model shows that no geometry was fitted.
    EXPECT_FALSE(custom.fitted_model().model);
    EXPECT_NEAR(custom.fitted_model().base_prediction, built_in.fitted_model().base_prediction, 1e-14);
    // The largest gap over all rows is checked, with a looser bound than for the base because
    // rounding can build up over 30 rounds.
    EXPECT_LT((custom.predict(d.X) - built_in.predict(d.X)).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(CustomLoss, StartsAtTheBestConstant) {
    // Poisson: the best constant is log(mean y).
    const Eigen::VectorXd y = (Eigen::VectorXd(5) << 0.0, 1.0, 4.0, 2.5, 0.5).finished();
    const ostrel::CustomLoss loss(std::make_shared<const Objective>([](const Eigen::VectorXd& t,
                                                                       const Eigen::VectorXd& F,
                                                                       Eigen::VectorXd& g, Eigen::VectorXd& h) {
                                      // h is filled first because g reads it. The gradients sum to
                                      // zero when exp(F) equals the mean target.
                                      h = F.array().exp();
                                      g = h - t;
                                  }),
                                  nullptr);
    // The targets sum to 8 over 5 rows, hence 1.6. A single Newton step from 0 would give 3 / 5 =
    // 0.6, not log(1.6) = 0.47, so the tolerance demands a converged start.
    EXPECT_NEAR(loss.initial_prediction(y), std::log(1.6), 1e-14);
    // With nullptr as its second argument the loss has derivatives but no value to report, and it
    // answers NaN rather than throwing.
    EXPECT_TRUE(std::isnan(loss.loss(y, Eigen::VectorXd::Zero(5))));
}

TEST(CustomLoss, RefusesDerivativesOfTheWrongLengthOrNotFinite) {
    const test_data::Data d = test_data::make_data(100, 3, 9);
    OstrelRegressor short_one(config(5));
    EXPECT_THROW(short_one.fit_boosting(d.X, d.y, nullptr,
                                        with_objective([](const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                                          Eigen::VectorXd& g, Eigen::VectorXd& h) {
                                            g = F - y;
                                            // Assigning to an Eigen vector resizes it, so the
                                            // callback really hands back 3 entries for 100 rows; g
                                            // is well formed, leaving h as the only cause for
                                            // refusal.
                                            h = Eigen::VectorXd::Ones(3);
                                        })),
                 std::invalid_argument);
    OstrelRegressor nan_one(config(5));
    EXPECT_THROW(nan_one.fit_boosting(d.X, d.y, nullptr,
                                      with_objective([](const Eigen::VectorXd& y, const Eigen::VectorXd& F,
                                                        Eigen::VectorXd& g, Eigen::VectorXd& h) {
                                          g = F - y;
                                          // The length is right here, so only a check of the
                                          // values can raise the exception.
                                          h = Eigen::VectorXd::Constant(y.size(), std::nan(""));
                                      })),
                 std::invalid_argument);
}

}  // namespace
