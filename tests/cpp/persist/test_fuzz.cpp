// Mutated model bytes either load into a usable estimator or fail with a clear error.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/classifier.h"
#include "ostrel/multiclass_classifier.h"
#include "ostrel/regressor.h"
#include "pelm/pcg64.h"
#include "persist/model_container.h"
#include "persist/persistence.h"

#include "persist_fixtures.h"

namespace {

using namespace persist_test;

// Loads a mutated blob of either binary kind. A blob that loads must then
// serve every method without crashing; one that does not must say why with
// std::invalid_argument. Returns true when it loaded.
bool load_and_use(const Blob& blob) {
    try {
        const ostrel::persist::EstimatorKind kind = ostrel::persist::peek_kind(blob.data(), blob.size());
        OstrelRegressor reg{OstrelConfig()};
        OstrelClassifier cls{OstrelConfig()};
        OstrelMulticlassClassifier multi{OstrelConfig()};
        OstrelBase* e = nullptr;
        if (kind == ostrel::persist::EstimatorKind::Regressor) {
            reg = ostrel::persist::load_regressor(blob.data(), blob.size());
            e = &reg;
        } else if (kind == ostrel::persist::EstimatorKind::Classifier) {
            cls = ostrel::persist::load_classifier(blob.data(), blob.size());
            e = &cls;
        } else {
            multi = ostrel::persist::load_multiclass(blob.data(), blob.size());
            e = &multi;
        }
        const Eigen::MatrixXd X = probe_rows(5, static_cast<int>(e->feature_indices().size()), 4);
        const std::string not_fitted = runtime_error_of([&] { e->predict_raw(X); });
        EXPECT_TRUE(not_fitted.empty() || not_fitted == "Model not fitted") << not_fitted;
        e->predict_from_trees(X, -1);
        e->feature_importances();
        if (kind == ostrel::persist::EstimatorKind::MulticlassClassifier) {
            multi.feature_importances_multi();
            if (multi.is_fitted()) multi.predict_multi(X);
        }
        if (e->model()) {
            const Eigen::MatrixXd Xm = probe_rows(5, static_cast<int>(e->model()->X_z.cols()), 5);
            e->to_z(Xm);
            e->apply(Xm);
        }
        // The training-data reads answer, or refuse on a model stored without them.
        const std::string left_out_error = runtime_error_of([&] {
            e->X_z();
            e->partition_ids();
            e->train_predictions();
        });
        EXPECT_TRUE(left_out_error.empty() || left_out_error == left_out("X_z")) << left_out_error;
        for (const bool keep : {false, true}) {
            if (kind == ostrel::persist::EstimatorKind::Regressor) {
                ostrel::persist::save(reg, {keep});
            } else if (kind == ostrel::persist::EstimatorKind::Classifier) {
                ostrel::persist::save(cls, {keep});
            } else {
                ostrel::persist::save(multi, {keep});
            }
        }
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

TEST(PersistenceFuzz, TruncationsFlipsAndSplicesLoadOrFailCleanly) {
    const Fitted& f = fitted();
    const OstrelRegressor unfitted(plain_config());
    // Compact and full bytes of the geometry kinds, so that mutations reach
    // both layouts of the geometry model.
    const std::vector<Blob> seeds = {ostrel::persist::save(f.plain_regressor),
                                     ostrel::persist::save(f.geometry_classifier),
                                     ostrel::persist::save(f.geometry_classifier, {true}),
                                     ostrel::persist::save(unfitted),
                                     ostrel::persist::save(f.multiclass),
                                     ostrel::persist::save(f.multiclass, {true})};
    pelm::Pcg64 rng(2024);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng.uniform_int(0, static_cast<std::int64_t>(n) - 1)); };

    int loaded = 0;
    int rejected = 0;
    for (int trial = 0; trial < 18000; ++trial) {
        const Blob& seed = seeds[static_cast<std::size_t>(trial / 6) % seeds.size()];
        Blob blob = seed;
        switch (trial % 6) {
            case 0:  // truncation
                blob.resize(pick(seed.size()));
                break;
            case 1:  // a few bit flips anywhere
                for (int k = 0, flips = 1 + static_cast<int>(pick(4)); k < flips; ++k)
                    blob[pick(blob.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
                break;
            default: {
                // Payload mutations behind a recomputed checksum.
                const std::size_t head = ostrel::persist::kModelHeaderSize;
                const std::size_t n = blob.size() - head;
                const int kind = trial % 6;
                if (kind == 2) {
                    for (int k = 0, flips = 1 + static_cast<int>(pick(3)); k < flips; ++k)
                        blob[head + pick(n)] ^= static_cast<std::uint8_t>(1u << pick(8));
                } else if (kind == 3) {
                    blob.resize(head + pick(n));
                } else if (kind == 4) {
                    // Splice: overwrite a span with bytes from elsewhere in a seed.
                    const Blob& donor = seeds[pick(seeds.size())];
                    const std::size_t len = 1 + pick(16);
                    const std::size_t to = head + pick(n);
                    const std::size_t from = pick(donor.size());
                    for (std::size_t k = 0; k < len && to + k < blob.size() && from + k < donor.size(); ++k)
                        blob[to + k] = donor[from + k];
                } else {
                    // Insert or delete a span.
                    const std::size_t at = head + pick(n);
                    const std::size_t len = 1 + pick(8);
                    if (rng.uniform() < 0.5) {
                        blob.erase(blob.begin() + static_cast<std::ptrdiff_t>(at),
                                   blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), at + len)));
                    } else {
                        blob.insert(blob.begin() + static_cast<std::ptrdiff_t>(at), len,
                                    static_cast<std::uint8_t>(pick(256)));
                    }
                }
                reseal(blob);
            }
        }
        (load_and_use(blob) ? loaded : rejected) += 1;
    }
    // Both outcomes occur: resealed mutations reach the structural checks, and
    // mutations of values (not structure) still give loadable models.
    EXPECT_GT(loaded, 100);
    EXPECT_GT(rejected, 9000);
}

}  // namespace
