#pragma once
// The one record that carries every setting of an estimator. A plain aggregate:
// never validated as a whole; each consumer interprets the fields it reads.

#include <string>

namespace ostrel {

struct OstrelConfig {
    int n_rounds = 1000;
    double learning_rate = 0.2;
    int max_depth = 3;
    int min_samples_leaf = 5;
    double reduce_ratio = 0.7;
    double expand_ratio = 0.0;
    double y_weight = 0.2;
    bool adaptive_y_weight = true;
    int refit_interval = 20;
    bool auto_noise = true;
    bool noise_guard = true;
    double refit_noise_floor = 0.05;
    bool auto_expand = true;
    int min_train_samples = 5000;
    double bandwidth = -1.0;
    bool selective_target = false;
    int selective_k_pairs = -1;
    int d_geom_threshold = 0;
    double residual_correct_lambda = 0.0;
    bool blend_cross_term = false;
    bool syn_partition_correct = false;
    double y_geom_coupling = 0.0;
    int pelm_min_samples_leaf = -1;
    int pelm_n_partitions = -1;
    int n_bins = 64;
    std::string partitioner = "pelm";
    std::string reduce_method = "variance";
    std::string generation_strategy = "epanechnikov";
    bool adaptive_reduce_ratio = false;
    int sample_block_n = -1;
    bool leave_last_block_out = false;
    std::string loss = "squared_error";
    double convergence_tol = 0.0;
    double pos_class_weight = 1.0;
    int random_state = 42;
    bool variance_weighted = true;
};

// "<OstrelConfig n_rounds=1000 lr=0.200000 max_depth=3>"
std::string to_string(const OstrelConfig& config);

}  // namespace ostrel
