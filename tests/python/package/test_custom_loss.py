"""A loss given as a callable: its derivatives drive the fit (plain path,
Newton leaves, the best constant as the start), it matches the built-in
losses it restates, and a model fitted with one saves, loads and predicts
without it."""

import pickle

import numpy as np
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor


def squared_error(y, raw, w):
    return raw - y, np.ones_like(y)


def poisson(y, raw, w):
    mu = np.exp(raw)
    return mu - y, mu


def logistic(y, raw, w):
    p = 1.0 / (1.0 + np.exp(-raw))
    return p - y, p * (1.0 - p)


def _data(n=800, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[rng.random(n) < 0.05, 3] = np.nan
    return rng, X


@pytest.mark.parametrize("weighted", [False, True])
def test_custom_squared_error_and_logistic_are_the_built_in_fits(weighted):
    rng, X = _data()
    y = X[:, 0] - 0.5 * X[:, 1] + 0.5 * rng.normal(size=800)
    w = rng.uniform(0.2, 3.0, 800) if weighted else None
    plain = dict(n_rounds=60, early_stopping=False, d_geom_threshold=100)
    built_in = OstrelRegressor(**plain).fit(X, y, sample_weight=w)
    custom = OstrelRegressor(loss=squared_error, **plain).fit(X, y, sample_weight=w)
    # The same trees; leaf values and the start agree to rounding (a mean
    # against a Newton step of a unit hessian).
    np.testing.assert_allclose(custom.predict(X), built_in.predict(X), rtol=0, atol=1e-12)
    labels = (y > 0).astype(int)
    built_in = OstrelClassifier(**plain).fit(X, labels, sample_weight=w)
    custom = OstrelClassifier(loss=logistic, **plain).fit(X, labels, sample_weight=w)
    np.testing.assert_allclose(custom.predict_proba(X), built_in.predict_proba(X), rtol=0, atol=1e-12)
    assert np.array_equal(custom.predict(X), built_in.predict(X))


def test_custom_poisson_matches_the_built_in_within_1e_9():
    rng, X = _data(seed=1)
    exposure = rng.uniform(0.5, 2.0, 800)
    rate = rng.poisson(exposure * np.exp(0.5 * X[:, 0])) / exposure  # claims per unit of exposure
    plain = dict(n_rounds=150, early_stopping=False, d_geom_threshold=100)
    built_in = OstrelRegressor(loss="poisson", **plain).fit(X, rate, sample_weight=exposure)
    custom = OstrelRegressor(loss=poisson, **plain).fit(X, rate, sample_weight=exposure)
    # The regressor predicts a callable loss's raw scores: here the log of the mean.
    np.testing.assert_allclose(np.exp(custom.predict(X)), built_in.predict(X), rtol=1e-9)


def test_the_callable_sees_targets_scores_and_weights_and_keeps_to_the_plain_path():
    rng, X = _data(300, seed=2)
    y = X[:, 0] + rng.normal(size=300)
    w = rng.uniform(0.5, 1.5, 300)
    seen = []

    def recording(y_true, raw, weights):
        seen.append((y_true.copy(), raw.copy(), weights))
        return squared_error(y_true, raw, weights)

    model = OstrelRegressor(loss=recording, n_rounds=5, early_stopping=False, d_geom_threshold=0)
    model.fit(X, y, sample_weight=w)
    assert not model.uses_geometry_
    rounds = [s for s in seen if not np.all(s[1] == s[1][0])]
    assert len(rounds) == 4  # the first round starts from the constant
    for y_true, raw, weights in seen:
        np.testing.assert_array_equal(y_true, y)
        np.testing.assert_array_equal(weights, w)
    np.testing.assert_array_equal(seen[-1][1], model.predict(X, iteration_range=(0, 4)))


def test_early_stopping_needs_a_metric_and_follows_it():
    rng, X = _data(600, seed=3)
    y = X[:, 0] + rng.normal(size=600)
    with pytest.raises(ValueError, match="set eval_metric, or early_stopping=False"):
        OstrelRegressor(loss=squared_error, early_stopping=True).fit(X, y)
    model = OstrelRegressor(loss=squared_error, eval_metric="rmse", early_stopping=True, n_rounds=500,
                            learning_rate=0.5, n_iter_no_change=5).fit(X, y)
    assert model.best_iteration_ < model.n_iter_ < 500
    assert model.best_iteration_ == int(np.argmax(model.validation_score_))


@pytest.mark.parametrize("loss,error,message", [
    (lambda y, raw, w: raw - y, TypeError, r"loss must return a pair \(grad, hess\)"),
    (lambda y, raw, w: (raw - y, np.ones(3)), ValueError, "a gradient and a hessian of 200 entries each, got 200 and 3"),
    (lambda y, raw, w: (raw - y, np.full_like(y, np.nan)), ValueError, "NaN or infinite at row 0"),
    (lambda y, raw, w: (raw - y, np.ones((len(y), 2))), TypeError, "pair of 1-D arrays"),
    (lambda y, raw, w: 1 / 0, ZeroDivisionError, "division by zero"),
])
def test_a_bad_callable_fails_the_fit_in_one_line(loss, error, message):
    rng, X = _data(200, seed=4)
    model = OstrelRegressor(loss=loss, n_rounds=3, early_stopping=False)
    with pytest.raises(error, match=message):
        model.fit(X, X[:, 0])
    assert not hasattr(model, "_engine")


def test_more_classes_are_refused():
    rng, X = _data(200, seed=5)
    with pytest.raises(ValueError, match="a callable loss applies to the regressor and to two classes"):
        OstrelClassifier(loss=logistic, early_stopping=False).fit(X, rng.integers(0, 3, 200))


def test_a_model_file_and_a_pickle_of_a_custom_loss_fit_predict_without_it(tmp_path):
    rng, X = _data(300, seed=6)
    y = (X[:, 0] > 0).astype(int)
    model = OstrelClassifier(loss=logistic, n_rounds=20, early_stopping=False).fit(X, y)
    model.save(tmp_path / "m.ostrel")
    loaded = ostrel.load(tmp_path / "m.ostrel")
    assert loaded.loss is None
    assert np.array_equal(loaded.predict_proba(X), model.predict_proba(X))
    # A pickle keeps the callable itself (a module-level function pickles).
    again = pickle.loads(pickle.dumps(model))
    assert again.loss is logistic and np.array_equal(again.predict_proba(X), model.predict_proba(X))
