// Estimators and geometry models through save and load: exact round trips,
// and the structural checks that stand behind a valid checksum.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/binner.h"
#include "pelm/pelm.h"
#include "pelm/tree_grower.h"
#include "persist/byte_io.h"
#include "persist/estimator_codec.h"
#include "persist/geometry_codec.h"
#include "persist/persistence.h"

#include "../geometry_queries.h"
#include "persist_fixtures.h"

namespace {

using namespace persist_test;

// A fitted tree is never changed in place: a test that needs a faulty one
// rebuilds it from altered parts.
void alter(pelm::PartitionTree& tree, const std::function<void(pelm::PartitionTree::Parts&)>& change) {
    // The declared type makes this a local copy, so the change touches only loose parts. The
    // caller's tree keeps its old state until the last step builds a new tree from them and
    // assigns it over the old one.
    pelm::PartitionTree::Parts parts = tree.parts();
    change(parts);
    tree = pelm::PartitionTree(std::move(parts));
}

// Saves `original` (with its training data when `keep`), checks the kind and
// every answer of the loaded copy, and that saving the copy gives the same
// bytes: nothing stored was lost or changed on the way. Returns the copy.
template <typename Estimator>
Estimator round_trip(const Estimator& original, bool keep, ostrel::persist::EstimatorKind kind,
                     Estimator (*load)(const std::uint8_t*, std::size_t)) {
    // The single option is whether the training data goes into the bytes. The same options serve
    // both saves, since the byte comparison at the end would mean nothing if the two were written
    // differently.
    const ostrel::persist::SaveOptions options{keep};
    const Blob blob = ostrel::persist::save(original, options);
    EXPECT_EQ(ostrel::persist::peek_kind(blob.data(), blob.size()), kind);
    Estimator loaded = load(blob.data(), blob.size());
    // The answers are compared before the bytes, so a failure here names the query that differs,
    // while the byte comparison can only say that something does.
    expect_same_answers(original, loaded, fitted().X_new, keep);
    // This catches a stored field that no query exposes: if load dropped it or set it to another
    // value, the second save would differ from the first.
    EXPECT_EQ(ostrel::persist::save(loaded, options), blob);
    return loaded;
}

// Seven estimators are each saved with and without training data, fourteen round trips in all. The
// unfitted ones matter because their bytes hold a configuration but no learners, and load must
// accept that too.
TEST(Persistence, FittedAndUnfittedEstimatorsRoundTripExactly) {
    const Fitted& f = fitted();
    OstrelConfig odd = plain_config();
    odd.loss = "absolute_error";
    odd.partitioner = "dorn";
    // NaN never equals itself, so a field-by-field == would call a perfect copy different.
    // Comparing bytes, and isnan further down, avoids that.
    odd.learning_rate = std::numeric_limits<double>::quiet_NaN();
    odd.random_state = -7;
    const OstrelRegressor unfitted_regressor(odd);
    const OstrelClassifier unfitted_classifier(odd);

    struct Case {
        const char* name;
        const OstrelBase* estimator;
        bool classifier;
    };
    ASSERT_TRUE(f.with_indicator.model());
    // Guards the fixture: if column 3 were not recorded as binary, the indicator case below would
    // quietly repeat the ordinary geometry case.
    EXPECT_EQ(f.with_indicator.model()->binary_features, std::vector<std::int32_t>{3});
    const Case cases[] = {
        {"plain regressor", &f.plain_regressor, false},
        {"plain classifier", &f.plain_classifier, true},
        {"geometry regressor", &f.geometry_regressor, false},
        {"geometry classifier", &f.geometry_classifier, true},
        {"geometry regressor with an indicator column", &f.with_indicator, false},
        {"unfitted regressor", &unfitted_regressor, false},
        {"unfitted classifier", &unfitted_classifier, true},
    };
    for (const Case& c : cases) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", with training data" : ", compact"));
            if (c.classifier) {
                // The downcast is valid only because the classifier flag in the table agrees with
                // the object's real type. A new row with the wrong flag would be undefined
                // behaviour, not a failed check.
                const auto& original = static_cast<const OstrelClassifier&>(*c.estimator);
                const OstrelClassifier loaded = round_trip(original, keep, ostrel::persist::EstimatorKind::Classifier,
                                                           ostrel::persist::load_classifier);
                // Predictions are compared only for fitted estimators; for the unfitted ones,
                // round_trip has already made the comparisons that apply.
                if (original.is_fitted()) {
                    EXPECT_EQ(original.predict(f.X_new), loaded.predict(f.X_new));
                    expect_same(original.predict_proba(f.X_new), loaded.predict_proba(f.X_new), "predict_proba");
                }
            } else {
                const auto& original = static_cast<const OstrelRegressor&>(*c.estimator);
                const OstrelRegressor loaded = round_trip(original, keep, ostrel::persist::EstimatorKind::Regressor,
                                                          ostrel::persist::load_regressor);
                if (original.is_fitted()) expect_same(original.predict(f.X_new), loaded.predict(f.X_new), "predict");
            }
        }
    }
    // The configuration comes back field by field, NaN and texts included.
    const OstrelRegressor back = [&] {
        // The bytes die with the lambda while the loaded estimator lives on, so the checks below
        // also rely on load having copied whatever it needs out of the buffer.
        const Blob blob = ostrel::persist::save(unfitted_regressor);
        return ostrel::persist::load_regressor(blob.data(), blob.size());
    }();
    EXPECT_EQ(back.config().loss, "absolute_error");
    EXPECT_EQ(back.config().partitioner, "dorn");
    EXPECT_TRUE(std::isnan(back.config().learning_rate));
    EXPECT_EQ(back.config().random_state, -7);
    // Not set in this test, so 16 is the value that plain_config() gave. It shows that a field
    // left alone survives beside the changed ones.
    EXPECT_EQ(back.config().n_bins, 16);
}

// Runs the fitted model both ways and the unfitted one compactly, then turns to two refusals:
// loading under the wrong kind, and loading a class tree that reads a column the estimator does
// not have.
TEST(Persistence, MulticlassRoundTripsExactly) {
    const Fitted& f = fitted();
    OstrelConfig odd = geometry_config();
    odd.generation_strategy = "copula";
    const OstrelMulticlassClassifier unfitted(odd);
    for (const auto& [original, keep] : {std::pair{&f.multiclass, false}, std::pair{&f.multiclass, true},
                                         std::pair{&unfitted, false}}) {
        const OstrelMulticlassClassifier loaded = round_trip(
            *original, keep, ostrel::persist::EstimatorKind::MulticlassClassifier, ostrel::persist::load_multiclass);
        // The class count and weights are checked apart from round_trip, because they exist only
        // on the multiclass estimator.
        EXPECT_EQ(loaded.n_classes(), original->n_classes());
        expect_same(original->class_weights(), loaded.class_weights(), "class_weights");
        // Training predictions are lost only when a geometry model is present and the save was
        // compact. The unfitted estimator has no model, so it takes the first branch even though
        // keep is false.
        if (keep || !original->model()) {
            expect_same(original->train_predictions_multi(), loaded.train_predictions_multi(),
                        "train_predictions_multi");
        } else {
            EXPECT_EQ(runtime_error_of([&] { loaded.train_predictions_multi(); }), left_out("train_predictions_multi"));
        }
        expect_same(original->feature_importances_multi(), loaded.feature_importances_multi(), "importances");
        // Runs for the unfitted estimator too, where the value checks below are skipped: the copy
        // must report the same runtime error text as the original.
        EXPECT_EQ(runtime_error_of([&] { original->predict_raw_multi(f.X_new); }),
                  runtime_error_of([&] { loaded.predict_raw_multi(f.X_new); }));
        if (original->is_fitted()) {
            expect_same(original->predict_raw_multi(f.X_new), loaded.predict_raw_multi(f.X_new), "logits");
            expect_same(original->predict_proba_multi(f.X_new), loaded.predict_proba_multi(f.X_new), "proba");
            EXPECT_EQ(original->predict_multi(f.X_new), loaded.predict_multi(f.X_new));
        }
    }
    // Kinds are not interchangeable.
    const Blob blob = ostrel::persist::save(f.multiclass);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text. Whatever follows it is left open.
    EXPECT_EQ(load_error(blob, true).rfind("wrong estimator kind: the model data holds a multiclass classifier", 0),
              0u);
    // Every class tree must have the estimator's width, like the binary ones.
    OstrelMulticlassClassifier narrow = ostrel::persist::load_multiclass(blob.data(), blob.size());
    // The class models are taken out as a separate object, altered, and handed back through
    // restore_classes. The estimator is unchanged until that call.
    ostrel::MulticlassModel classes = narrow.multiclass_model();
    // Alters the root of the first tree of class 2. With 4 columns the valid features are 0 to 3,
    // so 7 is out of range, and the later class index shows that the check does not stop at the
    // first class.
    alter(classes.class_learners[2][0].tree, [](auto& t) { t.nodes[0].feature = 7; });
    narrow.restore_classes(std::move(classes));
    try {
        // Save itself writes these bytes, so their checksum fits and only the structural check on
        // the tree can turn them away.
        const Blob bad = ostrel::persist::save(narrow);
        ostrel::persist::load_multiclass(bad.data(), bad.size());
        FAIL() << "loaded a tree that reads column 7 of 4";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("feature 7 outside 0..3"), std::string::npos) << e.what();
    }
}

// A loaded geometry model must also reduce, score novelty and generate rows, not just predict. The
// rows have to be saved for this, hence the {true}.
TEST(Persistence, GeometryModelComesBackUsableBeyondPrediction) {
    const Fitted& f = fitted();
    ASSERT_TRUE(f.geometry_regressor.model());
    const Blob blob = ostrel::persist::save(f.geometry_regressor, {true});
    OstrelRegressor loaded = ostrel::persist::load_regressor(blob.data(), blob.size());
    ASSERT_TRUE(loaded.model());
    const pelm::PELM& a = *f.geometry_regressor.model();
    // Not const, because restore_generators changes the model. It refers into the loaded
    // estimator, which must stay alive as long as it is used.
    pelm::PELM& b = *loaded.model();
    // Reduction and novelty are compared while the generators are still absent, which shows that
    // neither depends on them.
    EXPECT_EQ(a.reduce_indices(std::nullopt, 0.5, "variance", true),
              b.reduce_indices(std::nullopt, 0.5, "variance", true));
    expect_same(a.compute_novelty(f.X_new), b.compute_novelty(f.X_new), "novelty");

    // Generators are not stored; restoring them reproduces the saved model's
    // synthetic rows exactly.
    EXPECT_EQ(runtime_error_of([&] { b.expand(40, true); }), "Expander not fitted");
    // The order matters: expand has just been refused and must succeed after this call. The
    // generators are derived from the stored rows, so this step would fail on a compact copy.
    ostrel::persist::restore_generators(b);
    expect_same(a.expand(40, true), b.expand(40, true), "expand");
}

TEST(Persistence, CompactBytesLeaveOutOnlyWhatGrowsWithTheTrainingRows) {
    const Fitted& f = fitted();
    // Without a geometry model nothing grows with the rows: both ways give
    // the same bytes.
    for (const OstrelRegressor* plain : {&f.plain_regressor}) {
        EXPECT_EQ(ostrel::persist::save(*plain), ostrel::persist::save(*plain, {true}));
    }
    // With one, the compact bytes hold no row of it: their size does not
    // depend on how many rows the geometry model kept.
    const Blob compact = ostrel::persist::save(f.geometry_regressor);
    const Blob full = ostrel::persist::save(f.geometry_regressor, {true});
    const pelm::PELM& model = *f.geometry_regressor.model();
    const std::size_t n = static_cast<std::size_t>(model.X_z.rows());
    const std::size_t d = static_cast<std::size_t>(model.X_z.cols());
    // A lower bound on what the rows cost: two matrices of doubles at 8 bytes a cell, plus a
    // 4-byte and an 8-byte value per row. With d = 4 that is 64 + 12 = 76 bytes for each row.
    // Other per-row data may add to it, hence "at least".
    EXPECT_GE(full.size() - compact.size(), n * (2 * 8 * d + 4 + 8));

    OstrelRegressor loaded = ostrel::persist::load_regressor(compact.data(), compact.size());
    ASSERT_TRUE(loaded.model());
    EXPECT_TRUE(loaded.fitted_model().training_rows_left_out());
    // The matrix keeps its column count with its rows gone, and that is what lets the width check
    // below still work.
    EXPECT_EQ(loaded.model()->X_z.cols(), model.X_z.cols());
    // Asked for more than it holds, it still writes what it has.
    EXPECT_EQ(ostrel::persist::save(loaded, {true}), compact);
    // The generators cannot be derived without the rows.
    EXPECT_EQ(runtime_error_of([&] { ostrel::persist::restore_generators(*loaded.model()); }),
              left_out("sample generators"));
    // A width error still names the model's width.
    EXPECT_THROW(loaded.to_z(probe_rows(3, 5, 1)), std::invalid_argument);
    // The geometry model's own queries over its training rows refuse too,
    // rather than answering as if it had none (novelty would be +inf).
    const pelm::PELM& kept = *loaded.model();
    // These rows have the model's own width, so the refusals below can come only from the missing
    // training rows and not from a shape mismatch.
    const Eigen::MatrixXd rows = probe_rows(3, static_cast<int>(d), 2);
    // The tail shared by the four messages below. Each query puts its own name in front, so a user
    // can tell which call was refused.
    const std::string no_rows = "this model was saved without its training data; save it with training_data=True to keep it";
    EXPECT_EQ(runtime_error_of([&] { kept.compute_novelty(rows); }), "PELM::compute_novelty: " + no_rows);
    EXPECT_EQ(runtime_error_of([&] { kept.get_partitions(); }), "PELM::get_partitions: " + no_rows);
    EXPECT_EQ(runtime_error_of([&] { kept.reduce_indices(std::nullopt, 0.5, "variance", false, std::nullopt); }),
              "PELM::reduce_indices: " + no_rows);
    EXPECT_EQ(runtime_error_of([&] { kept.expand(10, false, std::nullopt, "auto", false, std::nullopt); }),
              "PELM::expand: " + no_rows);
}

// Missing rows must not hinder a new fit. A fit that builds a geometry model replaces the compact
// one entirely, while a plain fit carries it along, still without its rows.
TEST(Persistence, CompactModelFitsAgainAndKeepsItsNewTrainingData) {
    const Fitted& f = fitted();
    const Blob blob = ostrel::persist::save(f.geometry_regressor);
    OstrelRegressor loaded = ostrel::persist::load_regressor(blob.data(), blob.size());
    OstrelRegressor fresh(geometry_config());
    loaded.fit_boosting(f.reg.X, f.reg.y);
    fresh.fit_boosting(f.reg.X, f.reg.y);
    // The mark belongs to the fitted state and not to the estimator, so the new fit must clear it.
    // Were it to stay, X_z and a full save would still treat the rows as gone.
    EXPECT_FALSE(loaded.fitted_model().training_rows_left_out());
    expect_same(loaded.X_z(), fresh.X_z(), "X_z after a new fit");
    // Equal bytes show that nothing of the loaded model lingers: the refitted estimator cannot be
    // told from one that was never loaded.
    EXPECT_EQ(ostrel::persist::save(loaded, {true}), ostrel::persist::save(fresh, {true}));
    // A plain fit keeps the earlier geometry model, rows left out and all.
    OstrelRegressor plain_after = ostrel::persist::load_regressor(blob.data(), blob.size());
    OstrelConfig plain = geometry_config();
    // Raised to 100 so that the fit below takes the plain path and builds no geometry model of its
    // own.
    plain.d_geom_threshold = 100;
    // The fitted state is moved into an estimator built with the other configuration, which pairs
    // an old geometry model with new settings without fitting it again.
    ostrel::FittedModel state = plain_after.fitted_model();
    OstrelRegressor refit(plain);
    refit.restore(std::move(state));
    refit.fit_boosting(f.reg.X, f.reg.y);
    EXPECT_EQ(runtime_error_of([&] { refit.X_z(); }), left_out("X_z"));
    // Transforming new rows needs the stored transform but not the training rows, so it still
    // works where X_z refuses.
    expect_same(refit.to_z(f.X_new), f.geometry_regressor.to_z(f.X_new), "to_z after a plain fit");
}

TEST(Persistence, GeometryModelCopyAnswersLikeTheEncodedCopy) {
    // The boosting loop once copied geometry models through the encoding
    // (write, read, prepare the generators again); a plain copy must give the
    // same model, before and after both are refitted alike.
    const Fitted& f = fitted();
    for (const OstrelBase* owner : {static_cast<const OstrelBase*>(&f.geometry_regressor),
                                    static_cast<const OstrelBase*>(&f.with_indicator)}) {
        ASSERT_TRUE(owner->model());
        const pelm::PELM& original = *owner->model();
        ostrel::persist::ByteWriter w;
        ostrel::persist::write_pelm(w, original);
        // The reader works on the writer's own buffer, so w must stay alive and unwritten while
        // the model is read. It also serves for the byte comparison below, which is why a second
        // writer is used there.
        ostrel::persist::ByteReader r(w.buffer().data(), w.size());
        const std::shared_ptr<pelm::PELM> decoded = ostrel::persist::read_pelm(r);
        // The decoded model arrives without generators and needs them before the queries are
        // compared. The plain copy gets no such call, so it must have brought its own along.
        ostrel::persist::restore_generators(*decoded);
        pelm::PELM copy(original);

        geometry_queries::expect_same_queries(copy, *decoded, f.X_new);
        geometry_queries::expect_same_queries(copy, original, f.X_new);
        ostrel::persist::ByteWriter again;
        ostrel::persist::write_pelm(again, copy);
        EXPECT_EQ(again.buffer(), w.buffer());

        // The new label is the square of the model's first column, one value per row, so it needs
        // a model that still holds its rows. Both refits get the same label and the same second
        // argument.
        const Eigen::VectorXd label = original.X.col(0).array().square();
        copy.refit(label, 0.7);
        decoded->refit(label, 0.7);
        // Compared again after the refit, because a copy can answer correctly at first and still
        // lack something that only a refit uses.
        geometry_queries::expect_same_queries(copy, *decoded, f.X_new);
    }
}

// State left over from the loaded fit must not leak into a new one. The new data differ from the
// fixture's, so a leftover would show up as a difference from the fresh estimator.
TEST(Persistence, LoadedEstimatorFitsAgainLikeAFreshOne) {
    const Fitted& f = fitted();
    const Blob blob = ostrel::persist::save(f.geometry_classifier, {true});
    OstrelClassifier loaded = ostrel::persist::load_classifier(blob.data(), blob.size());
    OstrelClassifier fresh(geometry_config());
    const Data other = make_data(200, 3, 9, true);
    loaded.fit_boosting(other.X, other.y);
    fresh.fit_boosting(other.X, other.y);
    const Eigen::MatrixXd X_new = make_data(20, 3, 10, false).X;
    expect_same(loaded.predict_raw(X_new), fresh.predict_raw(X_new), "refit predictions");
    expect_same(loaded.to_z(X_new), fresh.to_z(X_new), "refit to_z");
    EXPECT_EQ(ostrel::persist::save(loaded, {true}), ostrel::persist::save(fresh, {true}));
}

// A save may write a mere marker where a copy equals the shared value. Here several copies are
// made to differ one by one, and each must then be written out and come back as changed, not as
// the shared value.
TEST(Persistence, StateThatDiffersFromTheSharedCopiesIsStoredExplicitly) {
    const Fitted& f = fitted();
    OstrelRegressor changed = f.geometry_regressor;
    // Own copies that no longer equal what a fit shares: a learner's feature
    // list and edges, the estimator's edges beside its binner's, and its
    // copies of the model's rows and ids.
    ostrel::FittedModel m = changed.fitted_model();
    // Both shorter than the full list and out of order, so neither a sorted nor a complete list
    // could pass for it.
    m.learners[3].features = {2, 0};
    // The estimator's own edges start as the binner's. The last edge of column 0 then moves up by
    // 0.5, which makes the two differ but keeps the edges ascending, as load demands.
    m.own_bin_edges = m.binner.edges;
    (*m.own_bin_edges)[0].back() += 0.5;
    alter(m.learners[4].tree, [&](auto& t) {
        // The tree gets a complete set of edges before one is changed, so it differs from the
        // estimator's in a value and not just by having edges at all.
        t.binning.edges = m.bin_edges();
        t.binning.edges[1][0] = -5.0;
    });
    m.own_X_z = m.X_z();
    (*m.own_X_z)(0, 0) += 1.0;
    m.own_partition_ids = m.partition_ids();
    (*m.own_partition_ids)[0] = 1000;
    changed.restore(std::move(m));
    const Blob blob = ostrel::persist::save(changed, {true});
    // Strictly larger, since the differing copies now take up space of their own. Equal sizes
    // would mean that a change had been dropped for a shared marker.
    EXPECT_GT(blob.size(), ostrel::persist::save(f.geometry_regressor, {true}).size());
    const OstrelRegressor loaded = ostrel::persist::load_regressor(blob.data(), blob.size());
    EXPECT_EQ(loaded.learners()[3].features, changed.learners()[3].features);
    EXPECT_EQ(loaded.learners()[4].tree.binning().edges, changed.learners()[4].tree.binning().edges);
    EXPECT_TRUE(loaded.learners()[5].tree.binning().edges.empty());  // bins by the estimator's edges
    // Covers come back with their tree: one per node of a grown tree.
    EXPECT_EQ(changed.learners()[5].tree.covers().size(), changed.learners()[5].tree.nodes().size());
    expect_same(loaded.learners()[5].tree.covers(), changed.learners()[5].tree.covers(), "covers");
    ASSERT_TRUE(loaded.fitted_model().own_bin_edges.has_value());
    EXPECT_EQ(*loaded.fitted_model().own_bin_edges, *changed.fitted_model().own_bin_edges);
    // The binner must keep its original edges. If load filled both from one source, the
    // estimator's shifted edge would turn up here.
    EXPECT_EQ(loaded.fitted_model().binner.edges, changed.fitted_model().binner.edges);
    expect_same_answers(changed, loaded, f.X_new);
    EXPECT_EQ(ostrel::persist::save(loaded, {true}), blob);
}

// Each case puts one fault into a loaded model, saves it and expects load to refuse with a message
// naming that fault. The checksum is right every time, so it cannot be what stops the load.
TEST(Persistence, StructuralFaultsAreRejectedEvenWithAValidChecksum) {
    const Fitted& f = fitted();
    struct Case {
        const char* name;
        std::function<void(ostrel::FittedModel&)> corrupt;
        const char* message_part;
    };
    // Messages quote the faulty value next to what is valid. In the first case the root's left
    // child becomes 0, the root itself; its right child is still 2, so the text reads "children 0,
    // 2". In the last, 1 << 20 is the 1048576 of the message.
    const Case cases[] = {
        {"child loops back", [](ostrel::FittedModel& e) { alter(e.learners[0].tree, [](auto& t) { t.nodes[0].left = 0; }); }, "children 0, 2"},
        {"child past end", [](ostrel::FittedModel& e) { alter(e.learners[1].tree, [](auto& t) { t.nodes[0].right = 99; }); }, "must lie in 1.."},
        {"feature out of range", [](ostrel::FittedModel& e) { alter(e.learners[2].tree, [](auto& t) { t.nodes[0].feature = 4; }); },
         "feature 4 outside 0..3"},
        {"leaf id out of range",
         [](ostrel::FittedModel& e) {
             alter(e.learners[0].tree, [](auto& t) {
                 for (auto& n : t.nodes)
                     if (n.is_leaf) n.leaf_id = 77;
             });
         },
         "leaf id 77"},
        {"NaN threshold",
         [](ostrel::FittedModel& e) {
             alter(e.learners[0].tree, [](auto& t) { t.nodes[0].threshold = std::nan(""); });
         }, "threshold is NaN"},
        {"tree of another width", [](ostrel::FittedModel& e) {
             // The importances grow with the feature count so that the tree agrees with itself.
             // Otherwise the length check, which the next case covers, could fire in place of the
             // comparison with the estimator's width.
             alter(e.learners[0].tree, [](auto& t) {
                 t.n_features = 9;
                 t.feature_importances.resize(9);
             });
         }, "has 9 features, the estimator 4"},
        {"importances length", [](ostrel::FittedModel& e) {
             alter(e.learners[0].tree, [](auto& t) { t.feature_importances.pop_back(); });
         },
         "3 feature importances for 4 features"},
        {"unsorted edges", [](ostrel::FittedModel& e) {
             // The estimator's own edges are optional, so they are filled from the binner before
             // two of them are swapped. The binner's edges stay in order, and the message must
             // therefore speak of the estimator's.
             e.own_bin_edges = e.binner.edges;
             std::swap((*e.own_bin_edges)[0][0], (*e.own_bin_edges)[0][1]);
         },
         "estimator edges of column 0 must be ascending"},
        {"binner bins", [](ostrel::FittedModel& e) { e.binner.n_bins = 1000; }, "binner bin count 1000"},
        {"feature indices", [](ostrel::FittedModel& e) { e.feature_indices[2] = 3; }, "feature index 2 is 3"},
        {"partition id", [](ostrel::FittedModel& e) { e.model->partition_ids[5] = -1; }, "partition id -1 of row 5"},
        {"whitener scale", [](ostrel::FittedModel& e) { e.model->whitener.scales[1] = 0.0; },
         "whitener scale 1 must be finite and positive"},
        {"model rows", [](ostrel::FittedModel& e) { e.model->X(3, 1) = INFINITY; }, "rows must be finite"},
        {"feature lists", [](ostrel::FittedModel& e) { e.model->binary_features.push_back(0); },
         "must split the columns"},
        {"code matrix", [](ostrel::FittedModel& e) { e.model->X_binned.resize(3, 1); }, "bin codes are 3 x 1"},
        {"split strategy", [](ostrel::FittedModel& e) { e.model->config.split_strategy = pelm::SplitStrategy(5); },
         "unknown split strategy 5"},
        {"threads", [](ostrel::FittedModel& e) { e.model->config.n_threads = 1 << 20; }, "n_threads 1048576"},
    };
    for (const Case& c : cases) {
        // A loaded copy owns its own geometry model, so the fixture stays intact.
        const Blob blob = ostrel::persist::save(f.geometry_regressor, {true});
        // Loaded anew for each case, so faults do not pile up and each message belongs to one
        // change.
        OstrelRegressor e = ostrel::persist::load_regressor(blob.data(), blob.size());
        ostrel::FittedModel m = e.fitted_model();
        c.corrupt(m);
        e.restore(std::move(m));
        const std::string message = load_error(ostrel::persist::save(e, {true}));
        // The prefix shows that a structural check stopped the load and that it reported where in
        // the bytes it was.
        EXPECT_EQ(message.rfind("invalid model data at byte ", 0), 0u) << c.name << ": " << message;
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    }
}

// Faulty values are written straight into the bytes, since the fields tested here describe how the
// data is stored and are chosen by save. The positions are worked out from the sizes of the
// written parts.
TEST(Persistence, FieldsOfTheSecondFormatAreChecked) {
    const Fitted& f = fitted();
    // The training-data flag follows the configuration and the fitted flag.
    ostrel::persist::ByteWriter config;
    ostrel::persist::write_config(config, f.plain_regressor.config());
    // The last + 1 steps over the fitted flag, a single byte right after the configuration.
    const std::size_t flag_at = ostrel::persist::kModelHeaderSize + config.size() + 1;
    const std::size_t edges_source_at = [&] {
        // After the diagnostics, base score, binner and feature indices.
        ostrel::persist::ByteWriter w;
        ostrel::persist::write_base_state(w, f.plain_regressor, false);
        ostrel::persist::ByteWriter tail;
        ostrel::persist::write_learners(tail, f.plain_regressor.learners(), f.plain_regressor.fitted_model());
        // learners, model flag (0), X_z source + empty matrix, ids source + empty list, predictions
        const std::size_t after_edges = tail.size() + 1 + (1 + 8) + (1 + 4) + 4;
        // Counted back from the end, because the fields in front vary in length. Behind the source
        // byte lie the learners and 1 + 9 + 5 + 4 = 19 fixed bytes; one more step back lands on
        // the byte itself. A field added at the end of the base state must be added to this sum.
        return ostrel::persist::kModelHeaderSize + config.size() + w.size() - after_edges - 1;
    }();
    struct Case {
        const char* name;
        std::size_t at;
        std::uint8_t value;
        const char* message_part;
    };
    const Case cases[] = {
        {"rows left out without a geometry model", flag_at, 0, "training data left out of a model without geometry"},
        {"training-data flag not a bool", flag_at, 2, "training data flag"},
        {"estimator edges source", edges_source_at, 7, "estimator edges source 7 is unknown"},
    };
    const Blob good = ostrel::persist::save(f.plain_regressor);
    // Both bytes are checked before they are overwritten, so a shifted layout is likely to stop
    // the test here. The flag is 1 although this save is compact: without a geometry model nothing
    // was left out.
    ASSERT_EQ(good[flag_at], 1);
    ASSERT_EQ(good[edges_source_at], 1);
    for (const Case& c : cases) {
        Blob blob = good;
        blob[c.at] = c.value;
        // Must come after the byte is changed. With the old checksum the load would fail before it
        // reached the field under test.
        reseal(blob);
        const std::string message = load_error(blob);
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    }

    // Covers: none or one per node.
    const pelm::PartitionTree& tree = f.plain_regressor.learners()[0].tree;
    const std::size_t n_nodes = tree.nodes().size();
    ASSERT_EQ(tree.covers().size(), n_nodes);
    ostrel::persist::ByteWriter w;
    ostrel::persist::write_tree(w, tree, false);
    Blob record = w.take();
    // The record ends with a 4-byte count and one double per node. With 7 nodes the count starts 4
    // + 56 = 60 bytes before the end.
    const std::size_t count_at = record.size() - 4 - 8 * n_nodes;
    put_u32(record, count_at, static_cast<std::uint32_t>(n_nodes - 1));
    // One cover is cut off to match the lowered count. The record is thus complete in itself, and
    // the reader can object only to the mismatch with the node count, not to missing bytes.
    record.resize(record.size() - 8);
    ostrel::persist::ByteReader r(record.data(), record.size());
    const std::vector<std::int32_t> features = f.plain_regressor.feature_indices();
    try {
        ostrel::persist::read_tree(r, &features);
        FAIL() << "read covers of another count";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(n_nodes - 1) + " covers for " + std::to_string(n_nodes) +
                                             " nodes"),
                  std::string::npos)
            << e.what();
    }
}


// A tree grown with missing cells placed and a column split by sets of
// levels, and its record in the third format.
struct LevelTree {
    pelm::PartitionTree tree;
    Blob record;
    std::size_t root_at;  // the root node's bytes in the record
};

// The data is built so that the root splits by a set of levels and missing cells have to be
// placed. The tests below patch fixed positions in the root's bytes and depend on both the data
// and these parameters.
LevelTree level_tree() {
    const int n = 400;
    Eigen::MatrixXd X(n, 2);
    Eigen::VectorXd y(n);
    for (int i = 0; i < n; ++i) {
        // Every seventh row has a missing cell in column 0; the others hold a level from 0 to 5.
        // Row 8 gets level 2, and row 14 is missing.
        X(i, 0) = i % 7 == 0 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i % 6);
        X(i, 1) = static_cast<double>(i % 11);
        // Levels 2 and 5 are raised by 3 and are not neighbours, so no single threshold can
        // separate them but a set can. Column 1 adds at most 1.0. Row 8 gives 3.0 + 0.8 = 3.8. Row
        // 14 gives 3.3, as its target follows the level its missing cell would have had.
        y[i] = (i % 6 == 2 || i % 6 == 5 ? 3.0 : 0.0) + 0.1 * (i % 11);
    }
    pelm::Binner binner;
    binner.fit(X, 16, pelm::BinRule::Quantile, pelm::MissingCells::Bin, {1, 0});
    pelm::TreeParams params;
    params.max_depth = 3;
    params.min_samples_leaf = 5;
    // Kept equal to the 16 given to the binner, because the grower works on the codes that binner
    // produces.
    params.n_bins = 16;
    params.split_strategy = pelm::BestSplit;
    params.missing_directions = true;
    LevelTree out;
    out.tree = pelm::TreeGrower(params).grow(X, binner.transform(X), {0, 1}, {}, y, binner.edges).tree;
    ostrel::persist::ByteWriter w;
    // Set before the tree is written, and tree_error reads with the same version: writer and
    // reader must agree on it to agree on the layout.
    w.require_version(ostrel::persist::kMissingValuesVersion);
    ostrel::persist::write_tree(w, out.tree, false);
    out.record = w.take();
    // fitted, features, leaves, bins, edges-ready, binary features, importances, node count
    out.root_at = 1 + 4 + 4 + 4 + 1 + 4 + 4 + 8 * static_cast<std::size_t>(out.tree.n_features()) + 4;
    return out;
}

// Returns the reader's message, or an empty string when the record is accepted. Only
// invalid_argument is turned into text; another exception type escapes and fails the test.
std::string tree_error(const Blob& record) {
    ostrel::persist::ByteReader r(record.data(), record.size());
    const std::vector<std::int32_t> features{0, 1};
    try {
        ostrel::persist::read_tree(r, &features, ostrel::persist::kMissingValuesVersion);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(Persistence, TreesWithLevelSetsAndMissingSidesRoundTripAndTheirFieldsAreChecked) {
    const LevelTree t = level_tree();
    const pelm::TreeNode& root = t.tree.nodes()[0];
    // The patches below rely on this. At a root split by an ordinary threshold the same field
    // would hold a cut value and not a set index, and they would test something else.
    ASSERT_GE(root.category_set, 0);
    // The untouched record must load, so each error below is owed to its patch alone.
    EXPECT_EQ(tree_error(t.record), "");
    {
        ostrel::persist::ByteReader r(t.record.data(), t.record.size());
        const std::vector<std::int32_t> features{0, 1};
        const pelm::PartitionTree back = ostrel::persist::read_tree(r, &features, ostrel::persist::kMissingValuesVersion);
        // Stops the test on a mismatch, since the loop below indexes both node lists by the same
        // number.
        ASSERT_EQ(back.nodes().size(), t.tree.nodes().size());
        EXPECT_TRUE(back.parts().category_sets == t.tree.parts().category_sets);
        for (std::size_t i = 0; i < back.nodes().size(); ++i) {
            EXPECT_EQ(back.nodes()[i].category_set, t.tree.nodes()[i].category_set) << i;
            EXPECT_EQ(back.nodes()[i].missing_left, t.tree.nodes()[i].missing_left) << i;
        }
    }
    // With two features and no binary ones the root starts at byte 42, so its threshold is at 46,
    // after a 4-byte field, and its flags are at 54, after the 8-byte threshold.
    const std::size_t threshold_at = t.root_at + 4;
    const std::size_t flags_at = t.root_at + 12;
    const auto with_threshold = [&](double v) {
        Blob b = t.record;
        // Overwrites just the 8 threshold bytes in a fresh copy. memcpy is needed because the
        // position need not be aligned for a double.
        std::memcpy(b.data() + threshold_at, &v, sizeof v);
        return b;
    };
    Blob unknown_flag = t.record;
    // The bit is added with OR so that the flags already set stay valid and only the unknown one
    // can cause the refusal.
    unknown_flag[flags_at] |= 8;
    EXPECT_NE(tree_error(unknown_flag).find("tree node flags"), std::string::npos);
    // The level-set index rides in the threshold field: not a whole number, or past the sets.
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), -1.0, 0.5, 1e300}) {
        // 1e300 has no fraction but is far beyond any integer index. It has to be refused while
        // still a double, as converting it would be undefined.
        EXPECT_NE(tree_error(with_threshold(bad)).find("level set index is not a whole number"), std::string::npos)
            << bad;
    }
    // 1000 is a proper whole number and passes the first check, so this one reaches the comparison
    // with the number of sets the tree holds.
    EXPECT_NE(tree_error(with_threshold(1000.0)).find("names level set 1000"), std::string::npos);
}

}  // namespace
