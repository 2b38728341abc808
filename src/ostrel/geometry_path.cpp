// The geometry path of the boosting loop and the operations that read the
// geometry state. This build has no geometry model yet: the path refuses to
// run rather than silently boosting on the raw rows, and the model slot is
// never filled.

#include <stdexcept>

#include "ostrel/ostrel_base.h"

namespace ostrel {

void OstrelBase::fit_geometry(const Eigen::MatrixXd& /*X*/, const Eigen::VectorXd& /*y*/,
                              TrainingBlock& /*block*/) {
    throw std::logic_error(
        "geometry resampling path is not available in this build; set d_geom_threshold >= the "
        "number of features to use plain boosting");
}

void OstrelBase::require_geometry_state() const {
    if (!model) throw std::runtime_error("No geometry state: re-fit the model.");
    throw std::logic_error("geometry model support is not available in this build");
}

Eigen::MatrixXd OstrelBase::to_z(const Eigen::MatrixXd& /*X*/) const {
    require_geometry_state();
    return {};
}

Eigen::VectorXi OstrelBase::apply(const Eigen::MatrixXd& /*X*/) const {
    require_geometry_state();
    return {};
}

}  // namespace ostrel
