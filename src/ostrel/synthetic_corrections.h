#pragma once
// Optional corrections of the targets that nearest-neighbour assignment gave
// the synthetic rows of a resampling, using the geometry model's partitions.
// Both change `synthetic_y` in place.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ostrel {

// Shifts the synthetic targets of every partition that also holds kept real
// rows so that their mean equals the kept rows' mean target.
//   synthetic_partitions: partition of each synthetic row (model apply)
//   reduced_indices / reduced_y: kept training rows and their targets
//   partition_ids: partition of every training row
void partition_mean_correction(Eigen::VectorXd& synthetic_y,
                               const Eigen::VectorXi& synthetic_partitions,
                               const std::vector<std::int32_t>& reduced_indices,
                               const Eigen::VectorXd& reduced_y,
                               const Eigen::VectorXi& partition_ids);

// Fits one shrunken regression stump per partition (at least 6 training
// rows) of the training targets on the whitened training rows, and adds its
// leaf value to the synthetic targets of that partition.
//   synthetic_z: synthetic rows in whitened coordinates
//   X_z, partition_ids, training_y: the model's whitened training rows, their
//   partitions and the targets handed to the resampling
void residual_stump_correction(Eigen::VectorXd& synthetic_y, const Eigen::MatrixXd& synthetic_z,
                               const Eigen::VectorXi& synthetic_partitions,
                               const Eigen::MatrixXd& X_z, const Eigen::VectorXi& partition_ids,
                               const Eigen::VectorXd& training_y, double lambda);

}  // namespace ostrel
