"""scikit-learn's own estimator checks, run on both estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from ostrel import OstrelClassifier, OstrelRegressor

# Few rounds keep each of the ~100 checks quick; the geometry path still runs.
# The classifier gets more: check_class_weight_classifiers weighs one of three
# noisy classes 1000 times the others and expects it to win almost everywhere,
# which boosting reaches only after a few dozen rounds.
ROUNDS = 10
CLASSIFIER_ROUNDS = 50


# Weights are not repeated rows: bin edges are quantiles of the distinct rows,
# min_samples_leaf counts rows, and the geometry resampling selects and
# synthesises rows. scikit-learn marks the same check for its own histogram
# boosting.
EXPECTED_FAILURES = {
    "check_sample_weight_equivalence_on_dense_data": (
        "sample_weight is not equivalent to repeating rows: binning, leaf minimum by "
        "row count and the geometry resampling count rows"
    ),
}


@parametrize_with_checks(
    [OstrelRegressor(n_rounds=ROUNDS), OstrelClassifier(n_rounds=CLASSIFIER_ROUNDS)],
    expected_failed_checks=lambda estimator: EXPECTED_FAILURES,
)
def test_sklearn_compatible(estimator, check):
    check(estimator)
