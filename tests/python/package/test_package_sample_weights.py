"""sample_weight in the estimators: unit weights change nothing, weight-0 rows
are as good as absent, weights reach the initial score, and bad weights are
refused before anything is fitted."""

import numpy as np
import pytest

from ostrel import OstrelClassifier, OstrelRegressor


def data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 4))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.2 * rng.normal(size=n)
    return X, y


@pytest.mark.parametrize("geometry", [False, True])
@pytest.mark.parametrize("task", ["regression", "binary", "multiclass"])
def test_unit_weights_and_weightless_rows(geometry, task):
    X, y = data()
    if task != "regression":
        y = np.digitize(y, [0.0] if task == "binary" else [-0.5, 0.8])
    cls = OstrelRegressor if task == "regression" else OstrelClassifier
    params = dict(n_rounds=25, d_geom_threshold=0 if geometry else 10)
    answer = "predict" if task == "regression" else "predict_proba"
    plain = getattr(cls(**params).fit(X, y), answer)(X)
    ones = getattr(cls(**params).fit(X, y, sample_weight=np.ones(len(y))), answer)(X)
    np.testing.assert_array_equal(ones, plain)
    # Rows of weight 0 take no part: the fit equals the fit without them.
    w = np.ones(len(y))
    w[::7] = 0.0
    zero = getattr(cls(**params).fit(X, y, sample_weight=w), answer)(X)
    without = getattr(cls(**params).fit(X[w > 0], y[w > 0]), answer)(X)
    np.testing.assert_array_equal(zero, without)


def test_weights_reach_the_initial_score_and_move_the_fit():
    X, y = data()
    w = np.where(y > 0, 5.0, 1.0)
    start = OstrelRegressor(n_rounds=0, early_stopping=False).fit(X, y, sample_weight=w)
    assert start.predict(X[:1])[0] == pytest.approx(np.average(y, weights=w), rel=1e-12)
    weighted = OstrelRegressor(n_rounds=30, early_stopping=False).fit(X, y, sample_weight=w).predict(X)
    plain = OstrelRegressor(n_rounds=30, early_stopping=False).fit(X, y).predict(X)
    assert np.mean(weighted - plain) > 0.05  # the heavy (positive) rows pull the fit up


@pytest.mark.parametrize(
    "weights, text",
    [
        (-np.ones(300), "negative weights in rows 0"),
        (np.r_[np.nan, np.ones(299)], "NaN or infinite weights in row 0"),
        (np.r_[np.ones(299), np.inf], "NaN or infinite weights in row 299"),
        (np.ones(12), "12 weights, but X has 300 rows"),
        (np.zeros(300), "all zero"),
        (np.r_[1.0, np.zeros(299)], "leaves 1 row"),
        (np.ones((300, 2)), "1d array"),
    ],
)
def test_bad_weights_are_refused_and_nothing_is_fitted(weights, text):
    X, y = data()
    for model, target in [(OstrelRegressor(n_rounds=5), y), (OstrelClassifier(n_rounds=5), y > 0)]:
        with pytest.raises(ValueError, match=text) as err:
            model.fit(X, target, sample_weight=weights)
        assert "\n" not in str(err.value)
        assert not hasattr(model, "_engine") and not hasattr(model, "n_iter_")


def test_weighted_held_out_rows():
    X, y = data(400)
    w_val = np.r_[np.zeros(50), np.ones(50)]
    plain = dict(n_rounds=20, early_stopping=False, d_geom_threshold=10)
    model = OstrelRegressor(**plain).fit(X[:300], y[:300], eval_set=(X[300:], y[300:], w_val))
    # Entry k is the weighted loss of the first k trees: only the last 50 rows count.
    last = np.mean((y[350:] - model.predict(X[350:])) ** 2)
    assert -model.validation_score_[-1] == pytest.approx(last, rel=1e-12)
    assert -model.validation_score_[0] == pytest.approx(np.mean((y[350:] - np.mean(y[:300])) ** 2), rel=1e-12)
