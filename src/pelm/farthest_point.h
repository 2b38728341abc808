#pragma once
// Farthest-point sampling of a partition's points: start from a central point,
// then repeatedly take the point farthest from everything picked so far. The
// two start rules give `centroid_fps` (point nearest the column means) and
// `medoid_fps` (smallest sum of distances to the others).

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

namespace pelm {

// The shared loop: `start` first, then budget - 1 farthest picks in pick order.
// Ties go to the lowest point number. Points at squared distance exactly 0
// from the picked set are never updated again, so once every point is covered
// the loop keeps returning point 0. A budget below 2 returns `start` alone.
std::vector<std::int32_t> farthest_point_sampling(const Eigen::MatrixXd& X, std::int32_t start,
                                                  std::int32_t budget);

// Starts from the point nearest the centroid. A budget of n or more returns
// 0 .. n-1 without further work.
std::vector<std::int32_t> centroid_fps(const Eigen::MatrixXd& X, std::int32_t budget);

// Starts from the medoid: exact up to 200 points, above that the medoid of the
// max(30, floor(sqrt(n))) points nearest the centroid. A budget of n or more
// returns 0 .. n-1 without further work.
std::vector<std::int32_t> medoid_fps(const Eigen::MatrixXd& X, std::int32_t budget);

}  // namespace pelm
