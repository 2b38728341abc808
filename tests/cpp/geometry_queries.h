#pragma once
// Every query a fitted geometry model answers, compared bit for bit between
// two models: for copies of a model, which must answer exactly alike.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstring>
#include <optional>
#include <vector>

#include "pelm/pelm.h"

namespace geometry_queries {

// Bit-for-bit equality (0.0 and -0.0 differ).
inline bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    const std::size_t bytes = sizeof(double) * static_cast<std::size_t>(a.size());
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           (bytes == 0 || std::memcmp(a.data(), b.data(), bytes) == 0);
}

// Every query of a fitted geometry model, answered alike by `a` and `b`.
inline void expect_same_queries(const pelm::PELM& a, const pelm::PELM& b,
                                const Eigen::MatrixXd& X_new) {
    EXPECT_EQ(a.partition_ids, b.partition_ids);
    EXPECT_EQ(a.apply(X_new), b.apply(X_new));
    EXPECT_TRUE(same_bits(a.to_z(X_new), b.to_z(X_new)));
    EXPECT_TRUE(same_bits(a.compute_novelty(X_new), b.compute_novelty(X_new)));
    for (const char* method :
         {"variance", "centroid_fps", "medoid_fps", "stratified", "orthant_stratified"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(a.reduce_indices(std::nullopt, 0.4, method, true),
                  b.reduce_indices(std::nullopt, 0.4, method, true));
        EXPECT_TRUE(same_bits(a.reduce(25, std::nullopt, method, false, 3),
                              b.reduce(25, std::nullopt, method, false, 3)));
    }
    EXPECT_TRUE(same_bits(a.expand(300, true), b.expand(300, true)));
    EXPECT_TRUE(same_bits(a.augment(120, false), b.augment(120, false)));
    EXPECT_EQ(a.unique_partitions(), b.unique_partitions());
    const std::vector<pelm::PartitionInfo> pa = a.get_partitions(), pb = b.get_partitions();
    ASSERT_EQ(pa.size(), pb.size());
    for (std::size_t k = 0; k < pa.size(); ++k) {
        EXPECT_EQ(pa[k].id, pb[k].id);
        EXPECT_EQ(pa[k].size, pb[k].size);
        EXPECT_EQ(std::memcmp(&pa[k].mean_abs_z, &pb[k].mean_abs_z, sizeof(double)), 0);
        EXPECT_EQ(std::memcmp(&pa[k].norm_variance, &pb[k].norm_variance, sizeof(double)), 0);
    }
}

}  // namespace geometry_queries
