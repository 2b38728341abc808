"""scikit-learn's own estimator checks, run on both estimators."""

import importlib.util

from sklearn.utils.estimator_checks import parametrize_with_checks

from ostrel import OstrelClassifier, OstrelRegressor

# Few rounds keep each of the ~100 checks quick; the geometry path still runs.
# The classifier gets more: check_class_weight_classifiers weighs one of three
# noisy classes 1000 times the others and expects it to win almost everywhere,
# which boosting reaches only after a few dozen rounds.
ROUNDS = 10
CLASSIFIER_ROUNDS = 50

_NO_PERSIST = importlib.util.find_spec("ostrel._persist") is None
_PICKLE_REASON = "this build has no persistence layer (ostrel._persist), so fitted models cannot be pickled"


def _expected_failures(estimator):
    if not _NO_PERSIST:
        return {}
    return {
        "check_estimators_pickle": _PICKLE_REASON,
    }


@parametrize_with_checks(
    [OstrelRegressor(n_rounds=ROUNDS), OstrelClassifier(n_rounds=CLASSIFIER_ROUNDS)],
    expected_failed_checks=_expected_failures,
)
def test_sklearn_compatible(estimator, check):
    check(estimator)
