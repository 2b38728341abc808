"""Continued training: ``warm_start`` adds rounds to a fitted model, and a
model fitted in two steps is, bit for bit, the model fitted in one go,
also when the first step comes back from a model file or a pickle."""

import pickle

import numpy as np
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor, _native

PLAIN = dict(early_stopping=False, d_geom_threshold=100)


def _data(kind, n=500, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[rng.random(n) < 0.05, 1] = np.nan
    y = X[:, 0] - 0.5 * np.nan_to_num(X[:, 1]) + 0.5 * rng.normal(size=n)
    w = rng.uniform(0.0, 2.0, n)
    w[:10] = 0.0  # rows of weight 0 take no part in either fit
    if kind == "binary":
        y = np.where(y > 0, "yes", "no")
    return X, y, w


def _round_trip(model, how, tmp_path):
    if how == "file":
        model.save(tmp_path / "m.ostrel")
        return ostrel.load(tmp_path / "m.ostrel")
    if how == "pickle":
        return pickle.loads(pickle.dumps(model))
    return model


@pytest.mark.parametrize("how", ["memory", "file", "pickle"])
@pytest.mark.parametrize("kind,cls", [("regression", OstrelRegressor), ("binary", OstrelClassifier)])
def test_two_steps_are_the_fit_in_one_go(kind, cls, how, tmp_path):
    X, y, w = _data(kind)
    once = cls(n_rounds=60, **PLAIN).fit(X, y, sample_weight=w)
    first = cls(n_rounds=25, warm_start=True, **PLAIN).fit(X, y, sample_weight=w)
    model = _round_trip(first, how, tmp_path)
    model.set_params(n_rounds=60)
    assert model.fit(X, y, sample_weight=w) is model
    assert _native.to_bytes(model._engine) == _native.to_bytes(once._engine)
    assert model.n_iter_ == 60
    method = model.predict if kind == "regression" else model.predict_proba
    assert np.array_equal(method(X), (once.predict if kind == "regression" else once.predict_proba)(X))


def test_a_continued_fit_is_watched_from_its_own_first_round(capsys):
    X, y, w = _data("regression")
    model = OstrelRegressor(n_rounds=10, warm_start=True, **PLAIN).fit(X, y)
    seen = []
    model.set_params(n_rounds=15).fit(X, y, callbacks=[lambda info: seen.append(info.round)])
    assert seen == [11, 12, 13, 14, 15]
    # The same n_rounds adds nothing.
    before = _native.to_bytes(model._engine)
    model.fit(X, y)
    assert _native.to_bytes(model._engine) == before


@pytest.mark.parametrize("change,message", [
    (dict(n_rounds=5), "n_rounds=5 is below the 10 rounds fitted"),
    (dict(n_rounds=20, early_stopping=True), "set early_stopping=False"),
])
def test_refusals_keep_the_fitted_model(change, message):
    X, y, w = _data("regression")
    model = OstrelRegressor(n_rounds=10, warm_start=True, **PLAIN).fit(X, y)
    before = model.predict(X)
    with pytest.raises(ValueError, match=message):
        model.set_params(**change).fit(X, y)
    assert np.array_equal(model.predict(X), before)
    model.set_params(n_rounds=20, early_stopping=False)
    with pytest.raises(ValueError, match="4 features"):
        model.fit(X[:, :3], y)
    assert np.array_equal(model.predict(X), before)


def test_other_columns_paths_and_labels_are_refused():
    X, y, w = _data("binary")
    geometry = OstrelRegressor(n_rounds=5, warm_start=True, early_stopping=False, d_geom_threshold=0)
    geometry.fit(X, np.arange(500.0))
    with pytest.raises(ValueError, match="on the geometry path"):
        geometry.set_params(n_rounds=8).fit(X, np.arange(500.0))
    multi = OstrelClassifier(n_rounds=5, warm_start=True, **PLAIN).fit(X, np.arange(500) % 3)
    with pytest.raises(ValueError, match="more than two classes"):
        multi.set_params(n_rounds=8).fit(X, np.arange(500) % 3)
    binary = OstrelClassifier(n_rounds=5, warm_start=True, **PLAIN).fit(X, y)
    with pytest.raises(ValueError, match="'maybe', which is not among the fitted classes"):
        binary.set_params(n_rounds=8).fit(X, np.where(np.arange(500) % 2, "yes", "maybe"))


@pytest.mark.parametrize("how", ["estimator", "path", "pickle"])
@pytest.mark.parametrize("kind,cls", [("regression", OstrelRegressor), ("binary", OstrelClassifier)])
def test_init_model_continues_to_the_fit_in_one_go(kind, cls, how, tmp_path):
    X, y, w = _data(kind)
    once = cls(n_rounds=60, **PLAIN).fit(X, y, sample_weight=w)
    first = cls(n_rounds=25, **PLAIN).fit(X, y, sample_weight=w)
    if how == "path":
        first.save(tmp_path / "m.ostrel")
        init_model = tmp_path / "m.ostrel"
    else:
        init_model = _round_trip(first, "pickle" if how == "pickle" else "memory", tmp_path)
    before = _native.to_bytes(first._engine)
    model = cls(n_rounds=60, **PLAIN).fit(X, y, sample_weight=w, init_model=init_model)
    assert _native.to_bytes(model._engine) == _native.to_bytes(once._engine)
    assert _native.to_bytes(first._engine) == before  # the model continued from is left as it was
    assert model.n_iter_ == 60
    # The result goes on: saved and continued again, it is still the one-go model.
    model.save(tmp_path / "m2.ostrel")
    again = cls(n_rounds=80, **PLAIN).fit(X, y, sample_weight=w, init_model=str(tmp_path / "m2.ostrel"))
    assert _native.to_bytes(again._engine) == _native.to_bytes(cls(n_rounds=80, **PLAIN).fit(
        X, y, sample_weight=w)._engine)


@pytest.mark.parametrize("init,params,error,message", [
    ("regressor", dict(loss="absolute_error"), ValueError,
     "init_model was fitted with loss='squared_error'; continue it with the same loss"),
    ("regressor", dict(n_bins=32), ValueError, "init_model was fitted with n_bins="),
    ("regressor", dict(n_rounds=20, early_stopping="auto"), ValueError,
     "init_model adds rounds to a fit without early stopping"),
    ("regressor", dict(n_rounds=5), ValueError, "init_model adds rounds: n_rounds=5 is below the 10 rounds fitted"),
    ("classifier", dict(), ValueError, "init_model is a fitted OstrelClassifier, which a OstrelRegressor cannot"),
    ("geometry", dict(), ValueError, "init_model continues plain boosting .* on the geometry path"),
    ("other", dict(), TypeError, "init_model must be a fitted ostrel estimator or the path of a model file"),
    ("missing file", dict(), FileNotFoundError, "nowhere.ostrel"),
])
def test_init_model_refusals_leave_the_estimator_unfitted(init, params, error, message, tmp_path):
    X, y, w = _data("regression")
    init_model = {
        "regressor": lambda: OstrelRegressor(n_rounds=10, **PLAIN).fit(X, y),
        "classifier": lambda: OstrelClassifier(n_rounds=10, **PLAIN).fit(X, y > 0),
        "geometry": lambda: OstrelRegressor(n_rounds=5, early_stopping=False, d_geom_threshold=0).fit(X, y),
        "other": lambda: "not a model".encode(),
        "missing file": lambda: tmp_path / "nowhere.ostrel",
    }[init]()
    model = OstrelRegressor(**{**dict(n_rounds=20, **PLAIN), **params}).fit(X, y)
    with pytest.raises(error, match=message):
        model.fit(X, y, init_model=init_model)
    assert not hasattr(model, "_engine")
