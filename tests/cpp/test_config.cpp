/*
 * Pins down the configuration object of the boosting estimators: its default values, its text
 * form, its copy behaviour and the check on its name settings. The first three tests use the
 * object alone. The last passes configurations to check_config_names, which returns quietly for
 * known names and otherwise throws a message that these tests compare word for word. Changing a
 * default, the text format or a list of valid names therefore means changing the expectations here
 * too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "ostrel/config.h"
#include "ostrel/config_choices.h"

namespace {

TEST(OstrelConfig, DefaultsIncludingSentinels) {
    // C++ accepts a const object without an initializer only if its type initializes itself, so
    // these values come from the type alone.
    const ostrel::OstrelConfig c;
    EXPECT_EQ(c.n_rounds, 1000);
    EXPECT_EQ(c.learning_rate, 0.2);
    EXPECT_EQ(c.max_depth, 3);
    EXPECT_EQ(c.min_samples_leaf, 5);
    EXPECT_EQ(c.reduce_ratio, 0.7);
    EXPECT_EQ(c.expand_ratio, 0.0);
    EXPECT_EQ(c.y_weight, 0.2);
    EXPECT_TRUE(c.adaptive_y_weight);
    EXPECT_EQ(c.refit_interval, 20);
    EXPECT_TRUE(c.auto_noise);
    EXPECT_TRUE(c.noise_guard);
    EXPECT_EQ(c.refit_noise_floor, 0.05);
    EXPECT_TRUE(c.auto_expand);
    EXPECT_EQ(c.min_train_samples, 5000);
    EXPECT_EQ(c.bandwidth, -1.0);
    EXPECT_FALSE(c.selective_target);
    EXPECT_EQ(c.selective_k_pairs, -1);
    EXPECT_EQ(c.d_geom_threshold, 0);
    EXPECT_EQ(c.residual_correct_lambda, 0.0);
    EXPECT_FALSE(c.blend_cross_term);
    EXPECT_FALSE(c.syn_partition_correct);
    EXPECT_EQ(c.y_geom_coupling, 0.0);
    EXPECT_EQ(c.pelm_min_samples_leaf, -1);
    EXPECT_EQ(c.pelm_n_partitions, -1);
    EXPECT_EQ(c.n_bins, 64);
    EXPECT_EQ(c.partitioner, "pelm");
    EXPECT_EQ(c.reduce_method, "variance");
    EXPECT_EQ(c.generation_strategy, "epanechnikov");
    EXPECT_FALSE(c.adaptive_reduce_ratio);
    EXPECT_EQ(c.sample_block_n, -1);
    EXPECT_FALSE(c.leave_last_block_out);
    EXPECT_EQ(c.loss, "squared_error");
    EXPECT_EQ(c.convergence_tol, 0.0);
    EXPECT_EQ(c.pos_class_weight, 1.0);
    EXPECT_EQ(c.random_state, 42);
    EXPECT_TRUE(c.variance_weighted);
}

TEST(OstrelConfig, TextForm) {
    ostrel::OstrelConfig c;
    // The rate is printed with six decimals, so 0.2 appears as 0.200000.
    EXPECT_EQ(ostrel::to_string(c), "<OstrelConfig n_rounds=1000 lr=0.200000 max_depth=3>");
    c.learning_rate = 0.05;
    c.n_rounds = -3;
    c.max_depth = 12;
    EXPECT_EQ(ostrel::to_string(c), "<OstrelConfig n_rounds=-3 lr=0.050000 max_depth=12>");
    c.learning_rate = 1e300;  // very wide "%f" output must not be cut
    // 1e300 in "%f" form takes 301 digits, a point and six decimals, 308 characters in all. The
    // literal holds the rest of the text with the rate left out.
    EXPECT_EQ(ostrel::to_string(c).size(), std::string("<OstrelConfig n_rounds=-3 lr= max_depth=12>").size() + 308);
}

TEST(OstrelConfig, CopiesAreIndependent) {
    ostrel::OstrelConfig a;
    ostrel::OstrelConfig b = a;
    // Changes a string and a number in the copy, so shared storage of either kind would show up in
    // the original.
    b.loss = "absolute_error";
    b.n_rounds = 5;
    EXPECT_EQ(a.loss, "squared_error");
    EXPECT_EQ(a.n_rounds, 1000);
}

// The engine reads unknown names as the defaults; a fit through the package
// checks them first and names the setting and its valid values.
TEST(ConfigNames, PackageFitRefusesUnknownNames) {
    const ostrel::OstrelConfig defaults;
    EXPECT_NO_THROW(ostrel::check_config_names(defaults, true));
    ostrel::OstrelConfig accepted;
    accepted.loss = "absolute_error";
    accepted.partitioner = "fastdorn";
    accepted.generation_strategy = "";  // documented as "epanechnikov"
    EXPECT_NO_THROW(ostrel::check_config_names(accepted, true));
    // This spelling is accepted although the error message below lists only 'simplex_mixup'.
    accepted.generation_strategy = "SimplexMixup";
    EXPECT_NO_THROW(ostrel::check_config_names(accepted, true));

    // One bad setting per row. The message is the full expected text, so the order of the valid
    // names matters as well. The last two rows run as classification, which shows that these two
    // names are checked there too.
    const struct {
        const char* field;
        const char* value;
        bool regression;
        const char* message;
    } refused[] = {
        {"loss", "absolute", true,
         "loss must be one of 'squared_error', 'absolute_error', 'quantile', 'poisson', 'gamma', 'tweedie', 'huber', "
         "got 'absolute'"},
        {"partitioner", "Dorn", false,
         "partitioner must be one of 'pelm', 'dorn', 'fastpelm', 'fastdorn', 'pyramid_dorn', got 'Dorn'"},
        {"generation_strategy", "gaussian", false,
         "generation_strategy must be one of 'epanechnikov', 'multivariate_kde', 'bootstrap', 'copula', 'auto', "
         "'simplex_mixup', 'laplace', got 'gaussian'"},
    };
    for (const auto& c : refused) {
        // Starts from the defaults in each pass, so the setting under test is the only one that
        // can be refused.
        ostrel::OstrelConfig config;
        // The field name is wrapped in a string to compare text; two char pointers would compare
        // addresses.
        if (std::string(c.field) == "loss") config.loss = c.value;
        if (std::string(c.field) == "partitioner") config.partitioner = c.value;
        if (std::string(c.field) == "generation_strategy") config.generation_strategy = c.value;
        try {
            ostrel::check_config_names(config, c.regression);
            // Reached only if nothing was thrown. It records the failure and lets the remaining
            // rows run.
            ADD_FAILURE() << c.field << " accepted " << c.value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // The classifiers ignore the loss name.
    ostrel::OstrelConfig classifier;
    classifier.loss = "anything";
    EXPECT_NO_THROW(ostrel::check_config_names(classifier, false));
}

}  // namespace
