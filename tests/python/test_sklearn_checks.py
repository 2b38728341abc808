"""scikit-learn's own estimator checks, run on both estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from ostrel import OstrelClassifier, OstrelRegressor

# Few rounds keep each of the ~100 checks quick; the geometry path still runs.
# The classifier gets more: check_class_weight_classifiers weighs one of three
# noisy classes 1000 times the others and expects it to win almost everywhere,
# which boosting reaches only after a few dozen rounds.
ROUNDS = 10
CLASSIFIER_ROUNDS = 50


@parametrize_with_checks(
    [OstrelRegressor(n_rounds=ROUNDS), OstrelClassifier(n_rounds=CLASSIFIER_ROUNDS)]
)
def test_sklearn_compatible(estimator, check):
    check(estimator)
