#include "ostrel/fitted_model.h"

#include "pelm/pelm.h"

namespace ostrel {

const Eigen::MatrixXd& FittedModel::X_z() const {
    static const Eigen::MatrixXd kNone;
    if (own_X_z) return *own_X_z;
    return model ? model->X_z : kNone;
}

const Eigen::VectorXi& FittedModel::partition_ids() const {
    static const Eigen::VectorXi kNone;
    if (own_partition_ids) return *own_partition_ids;
    return model ? model->partition_ids : kNone;
}

}  // namespace ostrel
