"""Per-row offsets of the raw score (``init_score``): the model starts at the
loss's best constant given the offsets, every row's first gradients come
from that start plus its offset, held-out rows, the k-fold round choice and
the training curve keep their rows' offsets, and a prediction adds the
offsets of its own rows."""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.special import expit, softmax

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor, _native

PLAIN = dict(early_stopping=False, d_geom_threshold=100)


def _exposure_data(n=400, seed=0):
    """Counts whose mean is exposure times a rate that depends on x0."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    exposure = rng.uniform(0.2, 5.0, n)
    rate = np.exp(0.5 * X[:, 0])
    y = rng.poisson(exposure * rate).astype(float)
    return X, y, exposure


def test_a_constant_model_learns_the_rate_not_the_count():
    X, y, exposure = _exposure_data()
    w = np.random.default_rng(1).uniform(0.5, 2.0, y.shape[0])
    flat = np.zeros((y.shape[0], 1))  # no split: every tree is one leaf
    offset = np.log(exposure)
    model = OstrelRegressor(loss="poisson", n_rounds=5, **PLAIN).fit(flat, y, sample_weight=w, init_score=offset)
    rate = np.sum(w * y) / np.sum(w * exposure)  # the Poisson maximum likelihood of a constant rate
    np.testing.assert_allclose(model.predict(flat), rate, rtol=1e-12)
    np.testing.assert_allclose(model.predict(flat, init_score=offset), rate * exposure, rtol=1e-12)
    counts = OstrelRegressor(loss="poisson", n_rounds=5, **PLAIN).fit(flat, y, sample_weight=w)
    np.testing.assert_allclose(counts.predict(flat), np.sum(w * y) / np.sum(w), rtol=1e-12)


@pytest.mark.parametrize("k,multiclass_loss,link", [
    (2, "softmax", expit), (3, "softmax", lambda raw: softmax(raw, axis=1)), (3, "one_vs_rest", expit)])
def test_the_classifiers_start_at_the_best_constant_given_the_offsets(k, multiclass_loss, link):
    """One-leaf trees leave the start where it is: each output's mean
    gradient at start + offset is 0 (the logistic, softmax and one-vs-rest
    losses; the first-order condition of their best constant)."""
    rng = np.random.default_rng(2)
    n = 300
    y = rng.integers(0, k, n)
    offsets = rng.normal(size=(n,) if k == 2 else (n, k))
    flat = np.zeros((n, 1))
    model = OstrelClassifier(n_rounds=3, multiclass_loss=multiclass_loss, **PLAIN).fit(flat, y, init_score=offsets)
    raw = model.decision_function(flat, init_score=offsets).reshape(n, -1)
    labels = (y[:, None] == (np.arange(1, 2) if k == 2 else np.arange(k))).astype(float)
    np.testing.assert_allclose((labels - link(raw)).mean(axis=0), 0.0, atol=1e-12)
    proba = model.predict_proba(flat, init_score=offsets)
    assert proba.shape == (n, k)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    assert not np.allclose(proba, model.predict_proba(flat))


def _shifted_pair(n=400, seed=3):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] - X[:, 1] ** 2 + 0.3 * rng.normal(size=n)
    offsets = 2.0 * X[:, 2] + rng.normal(size=n)
    return X, y, offsets


@pytest.mark.parametrize("stopping", [
    dict(early_stopping=False),
    dict(early_stopping=True, n_iter_no_change=5),
    dict(early_stopping="cv", cv_folds=3),
])
def test_squared_error_on_offsets_is_the_fit_of_the_shifted_targets(stopping):
    """Squared error is a loss of y - F: offsets o on y give the fit of y - o,
    so the offsets reach the first round's gradients, the held-out rows of
    early stopping and each fold of the k-fold round choice."""
    X, y, o = _shifted_pair()
    params = dict(n_rounds=40, learning_rate=0.3, d_geom_threshold=100, **stopping)
    with_offsets = OstrelRegressor(**params).fit(X, y, init_score=o)
    shifted = OstrelRegressor(**params).fit(X, y - o)
    assert with_offsets.best_iteration_ == shifted.best_iteration_
    np.testing.assert_allclose(with_offsets.validation_score_, shifted.validation_score_, rtol=1e-9)
    if stopping["early_stopping"] == "cv":
        np.testing.assert_array_equal(with_offsets.cv_best_iterations_, shifted.cv_best_iterations_)
    np.testing.assert_allclose(with_offsets.predict(X, init_score=o), shifted.predict(X) + o, rtol=1e-9, atol=1e-9)


def test_eval_set_offsets_and_the_training_curve():
    X, y, o = _shifted_pair()
    Xv, yv, ov = _shifted_pair(seed=4)
    params = dict(n_rounds=30, early_stopping=True, n_iter_no_change=100, d_geom_threshold=100)
    seen = []
    model = OstrelRegressor(**params).fit(X, y, init_score=o, eval_set=(Xv, yv), eval_init_score=ov,
                                          callbacks=[lambda info: seen.append(info.round)])
    shifted = OstrelRegressor(**params).fit(X, y - o, eval_set=(Xv, yv - ov), callbacks=[lambda info: None])
    np.testing.assert_allclose(model.validation_score_, shifted.validation_score_, rtol=1e-9)
    np.testing.assert_allclose(model.train_score_, shifted.train_score_, rtol=1e-9)
    # The recorded held-out loss is that of the offset predictions.
    final = np.mean((yv - model.predict(Xv, init_score=ov)) ** 2)
    np.testing.assert_allclose(-model.validation_score_[-1], final, rtol=1e-9)
    assert seen == list(range(1, 31))


def test_offsets_equal_to_a_models_scores_continue_it_like_warm_start():
    """With the best split over every bin (no random split points) rounds
    20.. on top of a model's raw scores are the warm-started rounds; the
    squared error's constant on top of them is 0 up to rounding."""
    X, y, _ = _shifted_pair()
    X_test = _shifted_pair(seed=5)[0]
    params = dict(split_strategy="best", warm_start=True, learning_rate=0.2, **PLAIN)
    model = OstrelRegressor(n_rounds=20, **params).fit(X, y)
    raw, raw_test = model.predict(X), model.predict(X_test)
    on_top = OstrelRegressor(n_rounds=10, **params).fit(X, y, init_score=raw)
    model.set_params(n_rounds=30).fit(X, y)
    np.testing.assert_allclose(on_top.predict(X_test, init_score=raw_test), model.predict(X_test), rtol=1e-10,
                               atol=1e-10)


def test_a_warm_started_fit_with_offsets_is_the_fit_in_one_go(tmp_path):
    X, y, exposure = _exposure_data()
    o = np.log(exposure)
    params = dict(loss="poisson", warm_start=True, **PLAIN)
    once = OstrelRegressor(n_rounds=40, **params).fit(X, y, init_score=o)
    first = OstrelRegressor(n_rounds=15, **params).fit(X, y, init_score=o)
    first.save(tmp_path / "m.ostrel")
    model = ostrel.load(tmp_path / "m.ostrel").set_params(n_rounds=40).fit(X, y, init_score=o)
    assert _native.to_bytes(model._engine) == _native.to_bytes(once._engine)
    # The offsets are the rows' own, never the model's: a pickle predicts the same with them.
    back = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(back.predict(X, init_score=o), once.predict(X, init_score=o))
    staged = list(back.staged_predict(X, init_score=o))
    np.testing.assert_array_equal(staged[-1], once.predict(X, init_score=o))
    np.testing.assert_array_equal(staged[9], once.predict(X, iteration_range=(0, 10), init_score=o))


def test_the_training_scores_are_the_offset_predictions():
    """The first round starts at constant + offset: a one-round model's
    training scores are, bit for bit, what predict adds up from the offsets."""
    X, y, o = _shifted_pair()
    model = OstrelClassifier(n_rounds=25, **PLAIN).fit(X, y > 0, init_score=o)
    np.testing.assert_array_equal(model.decision_function(X, init_score=o),
                                  model.decision_function(X, iteration_range=(0, 25), init_score=o))
    np.testing.assert_array_equal(model.decision_function(X, init_score=np.zeros_like(o)), model.decision_function(X))


def test_offsets_as_a_series_a_list_or_a_column():
    X, y, o = _shifted_pair(n=100)
    params = dict(n_rounds=8, **PLAIN)
    model = OstrelRegressor(**params).fit(X, y, init_score=o)
    for given in (pd.Series(o), o.tolist(), o[:, None]):
        other = OstrelRegressor(**params).fit(X, y, init_score=given)
        assert _native.to_bytes(other._engine) == _native.to_bytes(model._engine)
        np.testing.assert_array_equal(other.predict(X, init_score=given), model.predict(X, init_score=o))


def test_offsets_keep_to_the_plain_path():
    X, y, o = _shifted_pair()
    model = OstrelRegressor(n_rounds=5, early_stopping=False, d_geom_threshold=0).fit(X, y, init_score=o)
    assert not model.uses_geometry_


@pytest.mark.parametrize("fit_kw,message", [
    (dict(init_score=np.zeros(399)), r"init_score must have shape \(400,\)"),
    (dict(init_score=np.zeros((400, 2))), r"init_score must have shape \(400,\)"),
    (dict(init_score=np.r_[np.nan, np.zeros(399)]), "init_score contains NaN or infinite values in row 0"),
    (dict(init_score=np.zeros(400), eval_init_score=np.zeros(10)), "pass eval_set and init_score"),
    (dict(eval_set=(np.zeros((10, 4)), np.zeros(10)), eval_init_score=np.zeros(10)), "pass eval_set and init_score"),
    (dict(init_score=np.zeros(400), eval_set=(np.zeros((10, 4)), np.zeros(10)), eval_init_score=np.zeros(9)),
     r"eval_init_score must have shape \(10,\), one raw score per row of eval_set X"),
])
def test_bad_offsets_are_refused_in_one_line(fit_kw, message):
    X, y, _ = _shifted_pair()
    model = OstrelRegressor(n_rounds=5, d_geom_threshold=100)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y, **fit_kw)
    assert not hasattr(model, "_engine")


def test_bad_offsets_at_prediction_and_other_refusals():
    X, y, o = _shifted_pair()
    model = OstrelRegressor(n_rounds=5, **PLAIN).fit(X, y, init_score=o)
    with pytest.raises(ValueError, match=r"init_score must have shape \(400,\)"):
        model.predict(X, init_score=o[:10])
    multi = OstrelClassifier(n_rounds=3, **PLAIN).fit(X, np.arange(400) % 3, init_score=np.zeros((400, 3)))
    with pytest.raises(ValueError, match=r"init_score must have shape \(400, 3\), one raw score per row of X and "
                                         r"class"):
        multi.predict_proba(X, init_score=np.zeros(400))
    with pytest.raises(ValueError, match="init_score applies to fits on every training row"):
        OstrelRegressor(n_rounds=5, sample_block_n=100, **PLAIN).fit(X, y, init_score=o)


def test_a_callable_loss_takes_offsets_too():
    """The custom Poisson objective (raw scores with the offsets added) fits
    the built-in Poisson model with the same offsets, within 1e-9."""
    X, y, exposure = _exposure_data()
    o = np.log(exposure)

    def poisson(y_true, raw, sample_weight):
        mu = np.exp(raw)
        return mu - y_true, mu

    built_in = OstrelRegressor(loss="poisson", n_rounds=30, **PLAIN).fit(X, y, init_score=o)
    custom = OstrelRegressor(loss=poisson, n_rounds=30, **PLAIN).fit(X, y, init_score=o)
    np.testing.assert_allclose(np.exp(custom.predict(X, init_score=o)), built_in.predict(X, init_score=o),
                               rtol=1e-9)
