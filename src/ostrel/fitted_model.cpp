/*
 * Picks which copy of the training data a reader sees: values given by a file win, then the
 * geometry model's, then a static empty object, so the accessors can return references even
 * without a model.
 */
#include "ostrel/fitted_model.h"

#include <stdexcept>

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

// Zero whitened rows in a fitted model is the mark; without a fitted model the answer is false, so
// require_training_data does not throw.
bool FittedModel::training_rows_left_out() const { return model && model->fitted && model->X_z.rows() == 0; }

std::string training_data_left_out_message(const char* what) {
    return std::string("this model was saved without its training data; save it with training_data=True to keep ") +
           what;
}

void require_training_data(const FittedModel& model, const char* what) {
    if (model.training_rows_left_out()) throw std::runtime_error(training_data_left_out_message(what));
}

}  // namespace ostrel
