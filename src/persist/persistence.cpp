/*
 * Turns the three estimator kinds into sealed bytes and back through one pair of templates. A
 * payload is the config, then the base state, then what the subclass adds, and load_estimator
 * reads these parts in the same order. restore_generators stands apart from this path and works on
 * a geometry model already in memory.
 */
#include "persist/persistence.h"

#include <stdexcept>
#include <string>

#include "pelm/pelm.h"
#include "persist/byte_io.h"
#include "persist/estimator_codec.h"

namespace ostrel::persist {

namespace {

// Members a subclass adds to the base state: none for the binary estimators.
void write_own_state(ByteWriter& /*w*/, const OstrelBase& /*e*/, bool /*training_data*/) {}
// Overload resolution prefers this exact match, so the templates can call one name for every
// estimator. Through an OstrelBase reference the empty overload would be picked and the multiclass
// members left out.
void write_own_state(ByteWriter& w, const OstrelMulticlassClassifier& e, bool training_data) {
    write_multiclass_state(w, e, training_data);
}
void read_own_state(ByteReader& /*r*/, OstrelBase& /*e*/, std::uint32_t /*version*/, bool /*training_data*/) {}
void read_own_state(ByteReader& r, OstrelMulticlassClassifier& e, std::uint32_t version, bool training_data) {
    read_multiclass_state(r, e, version, training_data);
}

template <typename Estimator>
void write_payload(ByteWriter& w, const Estimator& e, SaveOptions options) {
    write_config(w, e.config());
    // The subclass part follows the flag write_base_state returns, not the option itself, so both
    // parts agree on whether training data is present.
    const bool training_data = write_base_state(w, e, options.training_data);
    write_own_state(w, e, training_data);
}

template <typename Estimator>
std::vector<std::uint8_t> save_estimator(const Estimator& e, EstimatorKind kind, SaveOptions options) {
    // The first pass also finds the version needed. If it stays at 2, these bytes are sealed as
    // they are; if it ends at 3, they are dropped and the payload is written a second time.
    ByteWriter w;
    write_payload(w, e, options);
    if (w.version() > kBaseModelFormatVersion) {
        // A field of a newer format turned up somewhere: every record is
        // written again in that format from the first byte on.
        ByteWriter newer;
        newer.require_version(w.version());
        write_payload(newer, e, options);
        return seal_model(kind, newer.buffer(), newer.version());
    }
    return seal_model(kind, w.buffer(), w.version());
}

ModelFrame open_as(const std::uint8_t* data, std::size_t size, EstimatorKind expected) {
    const ModelFrame frame = open_model(data, size);
    if (frame.kind != expected) {
        throw std::invalid_argument(std::string("wrong estimator kind: the model data holds a ") +
                                    estimator_kind_name(frame.kind) + ", expected a " +
                                    estimator_kind_name(expected));
    }
    return frame;
}

template <typename Estimator>
Estimator load_estimator(const std::uint8_t* data, std::size_t size, EstimatorKind kind) {
    const ModelFrame frame = open_as(data, size, kind);
    ByteReader r(frame.payload, frame.payload_size, kModelHeaderSize);
    // The estimator is built from its config, so the config has to come first in the payload.
    // read_config is given no version and must cope with the config bytes of every version
    // accepted.
    Estimator e(read_config(r));
    const bool training_data = read_base_state(r, e, frame.version);
    read_own_state(r, e, frame.version, training_data);
    // A matching checksum does not prove that writer and reader agree on the layout; unread bytes
    // show that they do not.
    if (r.remaining() != 0) {
        r.fail(std::to_string(r.remaining()) + " bytes left over after the " + estimator_kind_name(kind));
    }
    return e;
}

}  // namespace

std::vector<std::uint8_t> save(const OstrelRegressor& estimator, SaveOptions options) {
    return save_estimator(estimator, EstimatorKind::Regressor, options);
}

std::vector<std::uint8_t> save(const OstrelClassifier& estimator, SaveOptions options) {
    return save_estimator(estimator, EstimatorKind::Classifier, options);
}

std::vector<std::uint8_t> save(const OstrelMulticlassClassifier& estimator, SaveOptions options) {
    return save_estimator(estimator, EstimatorKind::MulticlassClassifier, options);
}

EstimatorKind peek_kind(const std::uint8_t* data, std::size_t size) { return open_model(data, size).kind; }

OstrelRegressor load_regressor(const std::uint8_t* data, std::size_t size) {
    return load_estimator<OstrelRegressor>(data, size, EstimatorKind::Regressor);
}

OstrelClassifier load_classifier(const std::uint8_t* data, std::size_t size) {
    return load_estimator<OstrelClassifier>(data, size, EstimatorKind::Classifier);
}

OstrelMulticlassClassifier load_multiclass(const std::uint8_t* data, std::size_t size) {
    return load_estimator<OstrelMulticlassClassifier>(data, size, EstimatorKind::MulticlassClassifier);
}

void restore_generators(pelm::PELM& model) {
    if (!model.fitted) throw std::runtime_error("PELM not fitted");
    // Tested after `fitted`, so that an unfitted model without rows is reported as unfitted and
    // not as saved without its training data.
    if (model.X_z.rows() == 0) throw std::runtime_error(training_data_left_out_message("sample generators"));
    std::vector<std::int32_t> all_columns(static_cast<std::size_t>(model.X_z.cols()));
    for (std::size_t j = 0; j < all_columns.size(); ++j) all_columns[j] = static_cast<std::int32_t>(j);
    // Changes the model in place. The arguments must stay in step with those the model's fit
    // passes, or the generators would differ from the fitted ones.
    model.expander.prepare(model.X_z, model.partition_ids, all_columns, {}, model.config.generation_strategy,
                           model.config.bandwidth, model.config.n_threads);
}

}  // namespace ostrel::persist
