"""Part of a fitted ensemble: staged predictions, ``iteration_range`` and
contributions over a range of rounds."""

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from ostrel import OstrelClassifier, OstrelRegressor, _native

ROUNDS = 12
K = 5


def _data(kind, n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    X[rng.random(n) < 0.05, 2] = np.nan
    signal = X[:, 0] - 0.7 * X[:, 1]
    if kind == "binary":
        y = (signal + 0.5 * rng.normal(size=n) > 0).astype(int)
    elif kind == "multiclass":
        y = np.digitize(signal + 0.5 * rng.normal(size=n), [-0.6, 0.6])
    elif kind == "poisson":
        y = rng.poisson(np.exp(0.4 * signal)).astype(float)
    else:
        y = signal + 0.3 * rng.normal(size=n)
    return X, y


# (name, data kind, estimator class, parameters): each path a stage can come from.
CASES = [
    ("plain", "regression", OstrelRegressor, dict(d_geom_threshold=100)),
    ("geometry", "regression", OstrelRegressor, dict(d_geom_threshold=0, refit_interval=3)),
    ("poisson", "poisson", OstrelRegressor, dict(loss="poisson", d_geom_threshold=100)),
    ("binary", "binary", OstrelClassifier, dict(d_geom_threshold=100)),
    ("multiclass", "multiclass", OstrelClassifier, dict()),
]


def _outputs(model, X, **kw):
    """Every prediction method the estimator has, by name."""
    out = {"predict": model.predict(X, **kw)}
    if isinstance(model, OstrelClassifier):
        out["predict_proba"] = model.predict_proba(X, **kw)
        out["decision_function"] = model.decision_function(X, **kw)
    return out


def _staged(model, X):
    out = {"predict": list(model.staged_predict(X))}
    if isinstance(model, OstrelClassifier):
        out["predict_proba"] = list(model.staged_predict_proba(X))
        out["decision_function"] = list(model.staged_decision_function(X))
    return out


@pytest.mark.parametrize("name,kind,cls,params", CASES, ids=[c[0] for c in CASES])
def test_stage_k_and_range_0_k_are_the_model_fitted_with_k_rounds(name, kind, cls, params):
    X, y = _data(kind)
    full = cls(n_rounds=ROUNDS, early_stopping=False, **params).fit(X, y)
    short = cls(n_rounds=K, early_stopping=False, **params).fit(X, y)
    staged = _staged(full, X)
    for method, stages in staged.items():
        assert len(stages) == ROUNDS
        assert np.array_equal(stages[K - 1], _outputs(short, X)[method]), method
        assert np.array_equal(stages[-1], _outputs(full, X)[method]), method
    for method, value in _outputs(full, X, iteration_range=(0, K)).items():
        assert np.array_equal(value, _outputs(short, X)[method]), method
    for method, value in _outputs(full, X, iteration_range=(0, ROUNDS)).items():
        assert np.array_equal(value, _outputs(full, X)[method]), method


def _tree_values(tree, X):
    """One tree's leaf value for every row, walked in Python from its arrays."""
    out = np.empty(X.shape[0])
    for i, row in enumerate(X):
        node = 0
        while tree["children_left"][node] >= 0:
            x = row[tree["features"][node]]
            if np.isnan(x):
                node = tree["children_default"][node]
            elif tree["categories"][node] is not None:
                node = tree["children_left"][node] if x in tree["categories"][node] else tree["children_right"][node]
            else:
                node = tree["children_left"][node] if x <= tree["thresholds"][node] else tree["children_right"][node]
        out[i] = tree["values"][node]
    return out


@pytest.mark.parametrize("kind", ["regression", "multiclass"])
def test_a_range_is_the_slice_of_the_trees_and_its_contributions_add_up_to_it(kind):
    X, y = _data(kind, seed=1)
    model = (OstrelRegressor if kind == "regression" else OstrelClassifier)(n_rounds=ROUNDS, early_stopping=False)
    model.fit(X, y)
    start, end = 3, 9
    matrix = model.engine_matrix(X)
    arrays = _native.tree_arrays(model._engine)
    sliced = np.column_stack([
        base + sum(t["learning_rate"] * _tree_values(t, matrix) for t in trees[start:end])
        for base, trees in zip(arrays["base_scores"], arrays["trees"])
    ])
    if kind == "regression":
        raw = model.predict(X, iteration_range=(start, end))[:, None]
    else:
        raw = model.decision_function(X, iteration_range=(start, end))
    np.testing.assert_allclose(raw, sliced, rtol=0, atol=1e-12)
    phi = model.predict_contributions(X, iteration_range=(start, end))
    total = phi.sum(axis=-1)
    np.testing.assert_allclose(total.reshape(raw.shape), raw, rtol=0, atol=1e-9)
    # The expected value of a range holds the base score and the mean
    # outputs (the roots' cover-weighted values) of that range's trees only.
    expected = [base + sum(t["learning_rate"] * t["values"][0] for t in trees[start:end])
                for base, trees in zip(arrays["base_scores"], arrays["trees"])]
    np.testing.assert_allclose(phi[0, ..., -1].ravel(), expected, rtol=0, atol=1e-12)
    empty = model.predict_contributions(X[:1], iteration_range=(4, 4))
    np.testing.assert_array_equal(empty[..., -1].ravel(), arrays["base_scores"])
    assert np.all(empty[..., :-1] == 0)


def test_stages_follow_the_rounds_early_stopping_kept():
    X, y = _data("regression", n=600, seed=2)
    model = OstrelRegressor(n_rounds=400, learning_rate=0.5, early_stopping=True, n_iter_no_change=5,
                            d_geom_threshold=100).fit(X, y)
    assert model.best_iteration_ < 400
    stages = list(model.staged_predict(X[:20]))
    assert len(stages) == model.best_iteration_
    assert np.array_equal(stages[-1], model.predict(X[:20]))


@pytest.mark.parametrize("value,error,message", [
    ((5, 3), ValueError, r"0 <= start <= end <= 12 .*got \(5, 3\)"),
    ((0, 13), ValueError, r"got \(0, 13\)"),
    ((-1, 2), ValueError, r"got \(-1, 2\)"),
    ((0, 2.5), TypeError, "pair"),
    ((True, 3), TypeError, "pair"),
    (5, TypeError, "pair"),
    ((1, 2, 3), TypeError, "pair"),
])
def test_bad_iteration_range_is_refused_in_one_line(value, error, message):
    X, y = _data("binary")
    model = OstrelClassifier(n_rounds=ROUNDS, early_stopping=False).fit(X, y)
    for method in (model.predict, model.predict_proba, model.decision_function, model.predict_contributions):
        with pytest.raises(error, match=message):
            method(X, iteration_range=value)


def test_staged_before_fit_is_not_fitted():
    with pytest.raises(NotFittedError):
        next(OstrelRegressor().staged_predict(np.zeros((2, 2))))
    with pytest.raises(NotFittedError):
        OstrelClassifier().predict(np.zeros((2, 2)), iteration_range=(0, 1))
