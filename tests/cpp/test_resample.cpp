// Geometry resampling: the configuration of a new geometry model, the kept
// and synthetic row counts, and do_resample end to end on generated data.

#include <gtest/gtest.h>

#include "regression_data.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/geometry_model_config.h"
#include "ostrel/regressor.h"
#include "ostrel/resample_sizes.h"
#include "ostrel/synthetic_corrections.h"
#include "pelm/orthant_stratified.h"
#include "pelm/pcg64.h"
#include "pelm/pelm.h"
#include "pelm/selective_target.h"

namespace {

using ostrel::OstrelConfig;
using ostrel::OstrelRegressor;
using Slot = std::shared_ptr<pelm::PELM>;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using test_data::Data;
using test_data::make_data;

// With auto_noise off the noise modulation is 1.0, so row counts follow from the ratios alone and
// can be written down as constants in the tests.
OstrelConfig quiet_config() {
    OstrelConfig c;
    c.auto_noise = false;
    return c;
}

// Copies the rows in the order of idx, which is what lets the results be compared with a resampled
// matrix row by row. The indices must lie within M.
Eigen::MatrixXd rows_of(const Eigen::MatrixXd& M, const std::vector<std::int32_t>& idx) {
    Eigen::MatrixXd out(static_cast<Eigen::Index>(idx.size()), M.cols());
    for (std::size_t k = 0; k < idx.size(); ++k) out.row(static_cast<Eigen::Index>(k)) = M.row(idx[k]);
    return out;
}

TEST(GeometryModelConfig, FieldsFromTheEstimatorSettings) {
    OstrelConfig c;
    pelm::PELMConfig p = ostrel::geometry_model_config(c, 7);
    EXPECT_EQ(p.max_leaves, 50);
    EXPECT_EQ(p.min_samples_leaf, 20);
    EXPECT_EQ(p.max_depth, 10);
    EXPECT_EQ(p.n_bins, 16);
    EXPECT_EQ(p.n_threads, 4);
    // The seed is the configured one plus the second argument: the default 42 and 7 give 49.
    // Models made in different rounds thus draw different random numbers.
    EXPECT_EQ(p.random_state, 49);
    EXPECT_EQ(p.y_weight, 0.2f);
    // Tuning is on for the default settings and off once the partition count and leaf size are
    // given below.
    EXPECT_TRUE(p.auto_tune);
    EXPECT_EQ(p.bandwidth, "auto");
    EXPECT_EQ(p.split_strategy, pelm::BestSplit);
    EXPECT_EQ(p.partitioner, pelm::Partitioner::Pairwise);
    EXPECT_EQ(p.generation_strategy, pelm::Epanechnikov);

    c.pelm_n_partitions = 12;
    c.pelm_min_samples_leaf = 3;
    c.blend_cross_term = true;
    c.y_weight = 0.1;
    // The largest 32-bit seed plus a round of 1 does not fit. The sum has to wrap to the smallest
    // value, which needs unsigned or wider arithmetic because signed overflow is undefined.
    c.random_state = std::numeric_limits<std::int32_t>::max();
    p = ostrel::geometry_model_config(c, 1);
    EXPECT_EQ(p.max_leaves, 12);
    EXPECT_EQ(p.min_samples_leaf, 3);
    EXPECT_FALSE(p.auto_tune);
    EXPECT_TRUE(p.blend_cross_term);
    EXPECT_EQ(p.y_weight, 0.1f);  // single precision, not the double 0.1
    // As a double, 0.1f is about 0.1000000015. Code that multiplies by the weight in double
    // precision gets a different product from the two values.
    EXPECT_NE(static_cast<double>(p.y_weight), 0.1);
    EXPECT_EQ(p.random_state, std::numeric_limits<std::int32_t>::min());  // the seed wraps

    // A plain cast of a double beyond the float range is undefined in C++, so the infinities are a
    // rule of this function. 3.4e38 is still below the largest float, about 3.403e38, and stays
    // finite.
    EXPECT_EQ(ostrel::single_precision_weight(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ostrel::single_precision_weight(-1e300), -std::numeric_limits<float>::infinity());
    EXPECT_EQ(ostrel::single_precision_weight(3.4e38), 3.4e38f);
}

TEST(GeometryModelConfig, OptionTexts) {
    // A positive bandwidth is written with six decimals, so 1234.5678901 loses its last digit.
    // Zero, negative values and NaN select "auto"; NaN compares false with everything, so the test
    // for a usable value has to be one that NaN fails.
    for (const auto& [value, text] : {std::tuple{0.25, "0.250000"}, std::tuple{0.5, "0.500000"},
                                      std::tuple{1234.5678901, "1234.567890"}, std::tuple{-1.0, "auto"},
                                      std::tuple{0.0, "auto"}, std::tuple{kNaN, "auto"}}) {
        EXPECT_EQ(ostrel::bandwidth_text(value), text) << value;
    }
    // The number 1e300 has 301 digits before the point, and the point and six decimals add 7. The
    // text must not be cut to a short fixed buffer.
    EXPECT_EQ(ostrel::bandwidth_text(1e300).size(), 301u + 7u);

    using P = pelm::Partitioner;
    // Names match by exact case and unknown ones fall back to Pairwise without an error. So "Dorn"
    // does not select what "dorn" does, and a misspelt name goes unnoticed.
    for (const auto& [name, code] :
         {std::tuple{"dorn", P::Dorn}, std::tuple{"fastpelm", P::RowSum}, std::tuple{"fastdorn", P::RowSum},
          std::tuple{"pyramid_dorn", P::Pyramid}, std::tuple{"pelm", P::Pairwise}, std::tuple{"PELM", P::Pairwise},
          std::tuple{"Dorn", P::Pairwise}, std::tuple{"", P::Pairwise}}) {
        EXPECT_EQ(ostrel::partitioner_code(name), code) << name;
    }
    using G = pelm::GenerationStrategy;
    // Both the snake_case and the CamelCase spelling are accepted, but no other case: "LAPLACE"
    // falls back to Epanechnikov, just as the unknown "gaussian" does.
    for (const auto& [name, code] :
         {std::tuple{"simplex_mixup", G::SimplexMixup}, std::tuple{"SimplexMixup", G::SimplexMixup},
          std::tuple{"laplace", G::Laplace}, std::tuple{"Laplace", G::Laplace},
          std::tuple{"multivariate_kde", G::MultivariateKDE}, std::tuple{"MultivariateKDE", G::MultivariateKDE},
          std::tuple{"bootstrap", G::BootstrapNoise}, std::tuple{"BootstrapNoise", G::BootstrapNoise},
          std::tuple{"copula", G::UnivariateCopula}, std::tuple{"UnivariateCopula", G::UnivariateCopula},
          std::tuple{"auto", G::Auto}, std::tuple{"Auto", G::Auto}, std::tuple{"epanechnikov", G::Epanechnikov},
          std::tuple{"Epanechnikov", G::Epanechnikov}, std::tuple{"gaussian", G::Epanechnikov},
          std::tuple{"LAPLACE", G::Epanechnikov}}) {
        EXPECT_EQ(ostrel::generation_strategy_code(name), code) << name;
    }
}

TEST(ResampleSizes, KeptCount) {
    // Fractions are dropped toward zero, so -2.7 becomes -2 and not -3. NaN becomes 0 and values
    // out of range stop at the integer limits, cases that a plain cast leaves undefined.
    EXPECT_EQ(ostrel::truncate_to_int(-2.7), -2);
    EXPECT_EQ(ostrel::truncate_to_int(2.99), 2);
    EXPECT_EQ(ostrel::truncate_to_int(kNaN), 0);
    EXPECT_EQ(ostrel::truncate_to_int(1e300), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(ostrel::truncate_to_int(-1e300), std::numeric_limits<std::int32_t>::min());

    OstrelConfig c = quiet_config();
    // (reduce_ratio, auto_noise, nm, n, n_keep)
    for (const auto& [ratio, noise, nm, n, keep] :
         {std::tuple{0.7, false, 0.3, 200, 140}, std::tuple{0.7, false, 0.3, 15, 10},
          std::tuple{0.7, false, 1.0, 5, 10}, std::tuple{1.0, false, 1.0, 200, 200},
          std::tuple{1.5, false, 1.0, 200, 200}, std::tuple{0.7, true, 1.0, 200, 140},
          std::tuple{0.7, true, 0.0, 200, 200}, std::tuple{0.7, true, 0.5, 200, 170},
          std::tuple{-3.0, false, 1.0, 200, 10}, std::tuple{kNaN, false, 1.0, 200, 200}}) {
        c.reduce_ratio = ratio;
        c.auto_noise = noise;
        // With auto_noise the fraction moves from the ratio toward 1 as nm falls: 1 - 0.5 * (1 -
        // 0.7) = 0.85 keeps 170 of 200 rows, and nm = 0 keeps them all. Without it nm has no
        // effect, as the 0.3 in the first cases shows.
        const double f = ostrel::kept_fraction(c, nm);
        // The product is truncated before the floor of 10 applies: 0.7 * 15 = 10.5 gives 10. The
        // floor is not capped here, so five rows yield 10 and the caller has to limit the count to
        // n. A NaN ratio keeps all rows.
        EXPECT_EQ(ostrel::kept_count(c, f, Eigen::VectorXd::LinSpaced(n, 1, n)), keep)
            << ratio << " " << noise << " " << nm << " " << n;
    }
}

TEST(ResampleSizes, HeavyTailAdjustment) {
    OstrelConfig c = quiet_config();
    c.adaptive_reduce_ratio = true;
    // Eighteen ones and two values of magnitude 100: with ranks counted from 0, rank 18 is the
    // first of the large ones.
    Eigen::VectorXd heavy = Eigen::VectorXd::Ones(20);
    heavy[3] = -100.0;  // |y| counts: rank 18 of 20 is 100, the median 1
    heavy[11] = 100.0;
    // The tail ratio is 100, so the uncapped boost would be (100 - 1.5) / 20 = 4.925. Capped, the
    // fraction is 0.7 + 0.15 = 0.85, and 0.85 * 20 = 17.
    EXPECT_EQ(ostrel::kept_count(c, 0.7, heavy), 17);  // boost capped at 0.15
    EXPECT_EQ(ostrel::kept_count(c, 0.9, heavy), 20);  // 1.05 > 1 keeps all rows
    // Light tail (p90 / median below 1.5): no boost and no floor before the
    // final max(10, .).
    EXPECT_EQ(ostrel::kept_count(c, 0.7, Eigen::VectorXd::Ones(20)), 14);
    // Here 0.3 * 20 = 6 and the final floor lifts the count to 10.
    EXPECT_EQ(ostrel::kept_count(c, 0.3, Eigen::VectorXd::Ones(20)), 10);
    // p90 / median = 3: boost (3 - 1.5) / 20 = 0.075.
    Eigen::VectorXd mid = Eigen::VectorXd::Ones(100);
    for (int i = 80; i < 100; ++i) mid[i] = 3.0;
    // The fraction becomes 0.775, and 77.5 rows are truncated to 77.
    EXPECT_EQ(ostrel::kept_count(c, 0.7, mid), 77);
    // NaN targets keep a strict order in the selection.
    mid[5] = kNaN;
    // A NaN compares false with every number, which breaks the ordering that standard selection
    // algorithms require. Just a lower bound is asserted, as the rank given to the NaN is not
    // fixed by this test.
    EXPECT_GE(ostrel::kept_count(c, 0.7, mid), 10);
    // Ten rows or fewer: no adjustment.
    EXPECT_EQ(ostrel::kept_count(c, 0.7, heavy.head(10)), 10);
    c.adaptive_reduce_ratio = false;
    // The same heavy targets without the adjustment: 0.7 * 20 = 14, against 17 above.
    EXPECT_EQ(ostrel::kept_count(c, 0.7, heavy), 14);
}

// With a ratio of 0 the automatic rule fills the kept rows up to a total of 5n, limited by
// min_train_samples: 1000 - 140 = 860 for 200 rows, but 5000 - 1400 = 3600 for 2000. From
// min_train_samples rows up it adds none.
TEST(ResampleSizes, ExpansionCount) {
    OstrelConfig c;
    // (auto_expand, expand_ratio, min_train_samples, n, n_red, nm, n_exp)
    for (const auto& [autoexp, ratio, mts, n, n_red, nm, expected] :
         {std::tuple{true, 0.0, 5000, 200, 140, 1.0, 860}, std::tuple{true, 0.0, 5000, 2000, 1400, 1.0, 3600},
          std::tuple{true, 0.0, 5000, 300, 210, 1.0, 1290}, std::tuple{true, 0.0, 5000, 200, 140, 0.05, 86},
          std::tuple{true, 0.0, 5000, 200, 140, 0.5, 430}, std::tuple{true, 0.0, 5000, 5000, 3500, 1.0, 0},
          std::tuple{true, 0.0, 200, 200, 140, 1.0, 0}, std::tuple{true, 0.0, 5000, 6000, 4200, 1.0, 0},
          std::tuple{true, 0.5, 5000, 200, 140, 1.0, 100}, std::tuple{true, 0.5, 5000, 200, 140, 0.0, 10},
          std::tuple{false, 0.0, 5000, 200, 140, 1.0, 0}, std::tuple{false, 0.25, 5000, 6000, 4200, 1.0, 1500},
          std::tuple{true, -1.0, 5000, 200, 140, 1.0, 0}}) {
        c.auto_expand = autoexp;
        c.expand_ratio = ratio;
        c.min_train_samples = mts;
        // A positive ratio counts from n and ignores the kept rows: 0.5 * 200 = 100. The noise
        // modulation scales either count but not below a tenth, so 860 becomes 430 at nm = 0.5 and
        // 86 at nm = 0.05. With auto_expand off, a ratio still applies above min_train_samples:
        // 0.25 * 6000 = 1500.
        EXPECT_EQ(ostrel::expansion_count(c, n, n_red, nm), expected)
            << autoexp << " " << ratio << " " << mts << " " << n << " " << n_red << " " << nm;
    }
}

TEST(DoResample, FirstFitLayoutAndSizes) {
    OstrelRegressor est(quiet_config());
    for (const auto& [n, n_keep, total] : {std::tuple{200, 140, 1000}, std::tuple{2000, 1400, 5000}}) {
        const Data d = make_data(n, 4, 1);
        // An empty slot asks do_resample to fit a new geometry model and store it there. Passing
        // the same slot again later refits that model.
        Slot slot;
        const auto R = est.do_resample(d.X, d.y, 3, slot);
        ASSERT_TRUE(slot && slot->fitted);
        // The default seed 42 plus the round 3.
        EXPECT_EQ(slot->config.random_state, 45);
        EXPECT_EQ(R.noise_modulation, 1.0);
        // Fatal on a mismatch, because the block and element comparisons below index with these
        // sizes.
        ASSERT_EQ(static_cast<int>(R.reduced_indices.size()), n_keep);
        // The expansion is asked for total - n_keep rows; its budget rounding
        // may fall short by less than one row per partition.
        const Eigen::MatrixXd planned = slot->expand(total - n_keep, true);
        // Asking the fitted model again for the same count must reproduce its synthetic rows
        // exactly. This replay is how the test learns what do_resample should have appended.
        EXPECT_EQ(R.n_synthetic, planned.rows());
        // The default of at most 50 leaves bounds the shortfall: losing less than one row in each
        // partition costs fewer than 50 rows.
        EXPECT_GT(R.n_synthetic, total - n_keep - 50);
        ASSERT_EQ(R.X.rows(), n_keep + R.n_synthetic);
        ASSERT_EQ(R.y.size(), R.X.rows());
        EXPECT_EQ(R.X.bottomRows(R.n_synthetic), planned);
        // Kept rows come first, unchanged and in the order of reduced_indices, with the synthetic
        // rows after them. Targets follow the same layout.
        EXPECT_EQ(R.X.topRows(n_keep), rows_of(d.X, R.reduced_indices));
        for (int k = 0; k < n_keep; ++k) EXPECT_EQ(R.y[k], d.y[R.reduced_indices[static_cast<std::size_t>(k)]]);
        // Synthetic targets: nearest kept rows in whitened coordinates.
        const Eigen::MatrixXd X_syn = R.X.bottomRows(R.n_synthetic);
        // Queries and reference rows must both be in the model's whitened coordinates, since
        // distances between raw and whitened rows mean nothing. The candidates are the kept rows,
        // so dropped rows do not influence a synthetic target.
        const Eigen::VectorXd knn = est.knn_assign_y(slot->to_z(X_syn), rows_of(slot->X_z, R.reduced_indices),
                                                     R.y.head(n_keep));
        EXPECT_EQ(R.y.tail(R.n_synthetic), knn);
    }
    // Both fits used a fresh slot. The traces grow on refits, where there is an earlier geometry
    // to compare the new targets with.
    EXPECT_TRUE(est.rho_trace().empty());
    EXPECT_TRUE(est.yw_eff_trace().empty());
}

TEST(DoResample, NoSyntheticRowsFromMinTrainSamplesUp) {
    const Data d = make_data(200, 3, 2);
    // The limit is inclusive: 200 rows with a minimum of 200 already get no synthetic rows.
    for (const int mts : {200, 150}) {
        OstrelConfig c = quiet_config();
        c.min_train_samples = mts;
        OstrelRegressor est(c);
        Slot slot;
        const auto R = est.do_resample(d.X, d.y, 0, slot);
        EXPECT_EQ(R.n_synthetic, 0);
        // Reduction still takes place, 0.7 * 200 = 140, even though nothing is added afterwards.
        EXPECT_EQ(R.X.rows(), 140);
        EXPECT_EQ(R.X, rows_of(d.X, R.reduced_indices));
    }
    // Fewer than ten rows: the floor of 10 is capped at n, every row stays.
    OstrelRegressor est(quiet_config());
    Slot slot;
    const auto R = est.do_resample(d.X.topRows(6), d.y.head(6), 0, slot);
    EXPECT_EQ(R.reduced_indices.size(), 6u);
}

TEST(DoResample, ConstantTargetsCountAsNoise) {
    const Data d = make_data(200, 3, 3);
    const Eigen::VectorXd y = Eigen::VectorXd::Constant(200, 2.5);
    // The default configuration and not quiet_config, because the modulation has to be measured
    // from the targets here.
    OstrelRegressor est{OstrelConfig{}};
    Slot slot;
    const auto R = est.do_resample(d.X, y, 0, slot);
    EXPECT_EQ(R.noise_modulation, 0.0);
    // Pure noise asks for every row (the budgets may fall a few short) and a
    // tenth of the planned synthetic rows.
    EXPECT_EQ(R.reduced_indices, slot->reduce_indices(200, std::nullopt, "variance", true));
    EXPECT_GT(R.reduced_indices.size(), 190u);
    // The planned total is 5 * 200 = 1000. If all 200 rows are kept, 800 are missing and a tenth
    // of that, 80, is asked for; the integer division drops any remainder.
    const std::int32_t n_exp = (1000 - static_cast<std::int32_t>(R.reduced_indices.size())) / 10;
    EXPECT_EQ(R.X.bottomRows(R.n_synthetic), slot->expand(n_exp, true));
    // Averaging equal neighbour targets with weights may round in the last digits, hence a
    // tolerance and not equality.
    for (Eigen::Index i = 0; i < R.y.size(); ++i) EXPECT_NEAR(R.y[i], 2.5, 1e-12);
    // A refit on constant targets appends nothing to the traces.
    const pelm::PELM* first = slot.get();
    est.do_resample(d.X, y, 20, slot);
    EXPECT_EQ(slot.get(), first);  // refitted in place, not replaced
    EXPECT_TRUE(est.rho_trace().empty());
    EXPECT_TRUE(est.yw_eff_trace().empty());
}

TEST(DoResample, ReductionMethods) {
    const Data d = make_data(300, 3, 4);
    OstrelConfig c = quiet_config();
    // With round 2 this gives the seed 7 expected below, and 0.7 * 300 gives the 210 rows.
    c.random_state = 5;
    c.reduce_method = "orthant_stratified";
    OstrelRegressor direct(c);
    Slot slot;
    const auto R = direct.do_resample(d.X, d.y, 2, slot);
    // The snake_case name calls the sampler directly with the whitened rows, the targets, the
    // count and the seed, so the result can be reproduced without the model's own driver.
    EXPECT_EQ(R.reduced_indices, pelm::orthant_stratified(slot->X_z, d.y, 210, 7));

    // The CamelCase name goes through the model's reduction driver.
    c.reduce_method = "OrthantStratified";
    OstrelRegressor through_model(c);
    Slot slot2;
    const auto R2 = through_model.do_resample(d.X, d.y, 2, slot2);
    // The driver is called again after the resampling and must return the same indices, so for a
    // fitted model its choice may not depend on how often it has run.
    EXPECT_EQ(R2.reduced_indices, slot2->reduce_indices(210, std::nullopt, "OrthantStratified", true));

    c.reduce_method = "";
    OstrelRegressor empty_name(c);
    Slot slot3;
    const auto R3 = empty_name.do_resample(d.X, d.y, 2, slot3);
    EXPECT_EQ(R3.reduced_indices, slot3->reduce_indices(210, std::nullopt, "variance", true));

    c.reduce_method = "bogus";
    OstrelRegressor unknown(c);
    Slot slot4;
    // The message is compared as well as the type, since do_resample throws the same exception
    // type for other bad input.
    try {
        unknown.do_resample(d.X, d.y, 0, slot4);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown reduction method: bogus");
    }
    EXPECT_TRUE(slot4 && slot4->fitted);  // the model was fitted before the reduction failed
}

TEST(DoResample, AdaptiveWeightAndSelectiveTarget) {
    const Data d = make_data(300, 3, 5);
    OstrelConfig c = quiet_config();
    c.selective_target = true;
    OstrelRegressor est(c);
    Slot slot;
    est.do_resample(d.X, d.y, 0, slot);
    // A copy is needed: the refit below stores a new geometry target in the model, while the
    // correlation is defined against the old one.
    const Eigen::VectorXd g = slot->geometry_target;
    Eigen::VectorXd r = d.y;
    // The new targets keep part of the old signal and add a term in one feature, so they should
    // correlate with the old geometry without matching it.
    for (int i = 0; i < 300; ++i) r[i] = 0.3 * d.y[i] - std::cos(d.X(i, 1));
    est.do_resample(d.X, r, 20, slot);

    // Plain loops in row order, because the traces are compared for exact equality. A vectorized
    // sum adds in another order and could differ in the last bits.
    double mean = 0.0;
    for (int i = 0; i < 300; ++i) mean += r[i];
    mean /= 300.0;
    double ss = 0.0, cross = 0.0;
    for (int i = 0; i < 300; ++i) ss += (r[i] - mean) * (r[i] - mean);
    for (int i = 0; i < 300; ++i) cross += (r[i] - mean) * g[i];
    // The spread divides by n = 300 but the covariance by n - 1 = 299. For a geometry target of
    // unit spread the quotient can come out slightly above 1, which is why the trace is capped at
    // 1.
    const double rho = cross / (std::sqrt(ss / 300.0) * 299.0);
    ASSERT_EQ(est.rho_trace().size(), 1u);
    EXPECT_EQ(est.rho_trace()[0], std::min(std::abs(rho), 1.0));
    ASSERT_EQ(est.yw_eff_trace().size(), 1u);
    // The effective weight is the configured default 0.2 scaled by the correlation: at a
    // correlation of 0.5 it would be 0.1. Targets unrelated to the geometry thus hardly steer the
    // refit.
    EXPECT_EQ(est.yw_eff_trace()[0], est.rho_trace()[0] * 0.2);
    // The refit computes its selective target from the new residuals, in the model's whitened
    // coordinates.
    EXPECT_EQ(slot->geometry_target, pelm::compute_selective_target(slot->X_z, r, -1));

    // Without the adaptive weight the traces stay empty.
    c.adaptive_y_weight = false;
    OstrelRegressor fixed(c);
    Slot slot2;
    fixed.do_resample(d.X, d.y, 0, slot2);
    fixed.do_resample(d.X, r, 20, slot2);
    EXPECT_TRUE(fixed.rho_trace().empty());
}

// The coupled target reaches the model's refit: a model fitted alike and
// refitted by hand with the expected target ends with the same partitions.
TEST(DoResample, CouplingBlendsTheGeometryTargetIntoTheRefit) {
    const Data d = make_data(400, 3, 6);
    Eigen::VectorXd r(400);
    for (int i = 0; i < 400; ++i) r[i] = std::sin(3.0 * d.X(i, 2)) + 0.5 * d.X(i, 0);
    double mean = 0.0;
    for (int i = 0; i < 400; ++i) mean += r[i];
    mean /= 400.0;
    double ss = 0.0;
    for (int i = 0; i < 400; ++i) ss += (r[i] - mean) * (r[i] - mean);
    // The population spread, divided by n, used below to bring the geometry target to the scale of
    // r.
    const double sigma = std::sqrt(ss / 400.0);

    std::vector<Eigen::VectorXi> ids;
    for (const double coupling : {0.0, 1.0}) {
        OstrelConfig c = quiet_config();
        // A large target weight makes the partitions respond to the target, without which the two
        // couplings could end in the same tree.
        c.y_weight = 0.9;
        // The adaptive rule would scale 0.9 by a correlation, and the hand refit with 0.9 would no
        // longer correspond.
        c.adaptive_y_weight = false;
        c.y_geom_coupling = coupling;
        OstrelRegressor est(c);
        Slot slot;
        est.do_resample(d.X, d.y, 0, slot);
        Slot manual;
        // A second first fit with the same data and round produces a twin of the model in slot. It
        // has to happen before the refit of slot, and the twin itself is left at its first fit
        // until the blended target has been built from it.
        est.do_resample(d.X, d.y, 0, manual);
        est.do_resample(d.X, r, 20, slot);

        Eigen::VectorXd expected = r;
        if (coupling == 1.0) {
            // Full coupling replaces the standardized residual by the geometry target and maps it
            // back to the scale of r: with g = 0.5, sigma = 2 and mean = 1 the target is 2. The
            // term with factor 0.0 keeps the form of the general blend, (c g + (1 - c) z) sigma +
            // mean.
            for (int i = 0; i < 400; ++i) expected[i] = (1.0 * manual->geometry_target[i] + 0.0 * ((r[i] - mean) / sigma)) * sigma + mean;
        }
        manual->refit(expected, 0.9);
        EXPECT_EQ(slot->partition_ids, manual->partition_ids) << coupling;
        ids.push_back(slot->partition_ids);
    }
    // Without this the comparisons above could pass even if the coupling had no effect at all.
    EXPECT_NE(ids[0], ids[1]);  // the two targets do partition differently
}

TEST(DoResample, CorrectionsOfSyntheticTargets) {
    const Data d = make_data(200, 3, 7);
    Eigen::VectorXd r(200);
    for (int i = 0; i < 200; ++i) r[i] = d.y[i] - 0.5 * d.X(i, 0);

    // Recomputes the nearest-neighbour targets from a finished result. This works because the
    // corrections change the synthetic targets alone, so the head of R.y still holds the kept
    // targets the search started from.
    auto uncorrected = [](OstrelRegressor& est, const Slot& slot, const OstrelRegressor::ResampleResult& R) {
        const Eigen::Index n_red = static_cast<Eigen::Index>(R.reduced_indices.size());
        return est.knn_assign_y(slot->to_z(R.X.bottomRows(R.n_synthetic)), rows_of(slot->X_z, R.reduced_indices),
                                R.y.head(n_red));
    };

    // Mean correction on the fitting call; the stump correction never runs there.
    OstrelConfig c = quiet_config();
    c.syn_partition_correct = true;
    c.residual_correct_lambda = 1.0;
    OstrelRegressor est(c);
    Slot slot;
    auto R = est.do_resample(d.X, d.y, 0, slot);
    ASSERT_GT(R.n_synthetic, 0);
    Eigen::VectorXd expected = uncorrected(est, slot, R);
    // Synthetic rows have no stored partition, so the model assigns them; the original rows use
    // the ids it recorded when fitting.
    const Eigen::VectorXi p_syn = slot->apply(R.X.bottomRows(R.n_synthetic));
    const Eigen::Index n_red = static_cast<Eigen::Index>(R.reduced_indices.size());
    ostrel::partition_mean_correction(expected, p_syn, R.reduced_indices, R.y.head(n_red), slot->partition_ids);
    EXPECT_EQ(R.y.tail(R.n_synthetic), expected);

    // On a refit: mean correction, then the stump correction on the targets
    // handed to the resampling.
    R = est.do_resample(d.X, r, 20, slot);
    // The refit changed partitions, kept rows and synthetic rows, so everything derived from them
    // is computed again below.
    ASSERT_GT(R.n_synthetic, 0);
    expected = uncorrected(est, slot, R);
    const Eigen::MatrixXd X_syn = R.X.bottomRows(R.n_synthetic);
    const Eigen::VectorXi p2 = slot->apply(X_syn);
    ostrel::partition_mean_correction(expected, p2, R.reduced_indices,
                                      R.y.head(static_cast<Eigen::Index>(R.reduced_indices.size())),
                                      slot->partition_ids);
    // Applied after the mean correction, on targets it has already changed; the other order would
    // give different values. It takes all 200 original rows with r, whereas the mean correction
    // uses the kept rows. The last argument is the configured lambda.
    ostrel::residual_stump_correction(expected, slot->to_z(X_syn), p2, slot->X_z, slot->partition_ids, r, 1.0);
    EXPECT_EQ(R.y.tail(R.n_synthetic), expected);

    // Neither correction: plain nearest-neighbour targets, also on a refit.
    OstrelRegressor plain(quiet_config());
    Slot slot2;
    plain.do_resample(d.X, d.y, 0, slot2);
    R = plain.do_resample(d.X, r, 20, slot2);
    EXPECT_EQ(R.y.tail(R.n_synthetic), uncorrected(plain, slot2, R));
}

TEST(DoResample, BadInputAndTinySets) {
    const Data d = make_data(40, 2, 8);
    OstrelRegressor est(quiet_config());
    Slot slot;
    // Targets shorter than the rows are refused before a model can be fitted on them, and the same
    // slot is then used for a valid first fit.
    EXPECT_THROW(est.do_resample(d.X, d.y.head(30), 0, slot), std::invalid_argument);
    est.do_resample(d.X, d.y, 0, slot);
    // A refit on rows other than the model's.
    EXPECT_THROW(est.do_resample(d.X.topRows(20), d.y.head(20), 20, slot), std::invalid_argument);
    // One row cannot fit a model.
    Slot one;
    EXPECT_THROW(est.do_resample(d.X.topRows(1), d.y.head(1), 0, one), std::invalid_argument);
    // Fewer rows than the floor of 10, so the count is capped at n and nothing is dropped.
    for (const int n : {2, 3}) {
        Slot tiny;
        const auto R = est.do_resample(d.X.topRows(n), d.y.head(n), 0, tiny);
        EXPECT_EQ(static_cast<int>(R.reduced_indices.size()), n);
        // Two points in two columns have a singular covariance, so whitening them could divide by
        // zero. Finite output shows that the degenerate direction is handled.
        EXPECT_TRUE(R.X.allFinite());
        EXPECT_TRUE(R.y.allFinite());
        // Reversing the targets gives the refit something new to learn on the same rows. It passes
        // if nothing is thrown.
        est.do_resample(d.X.topRows(n), d.y.head(n).reverse(), 20, tiny);
    }
}

}  // namespace
