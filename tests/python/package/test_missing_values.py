"""Missing values placed by the trees (missing="auto" / "native" on plain
boosting) against filled and marked ones (missing="impute")."""

import pickle

import numpy as np
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor, _native


def _data(n=1500, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    gone = rng.random(n) < 0.25
    y = X[:, 0] + 0.5 * X[:, 1] * X[:, 3] + 2.0 * gone + 0.1 * rng.normal(size=n)
    X[gone, 1] = np.nan  # informative: these rows sit higher
    X[rng.random(n) < 0.1, 2] = np.nan  # at random
    return X, y


def _walk_default(tree, x):
    """A tree's leaf value for one row, missing values where the tree says."""
    node = 0
    while tree["children_left"][node] >= 0:
        v = x[tree["features"][node]]
        if np.isnan(v):
            node = tree["children_default"][node]
        else:
            node = tree["children_left"][node] if v <= tree["thresholds"][node] else tree["children_right"][node]
    return tree["values"][node]


@pytest.mark.parametrize("make, cuts", [
    (lambda: OstrelRegressor(n_rounds=40, early_stopping=False), None),
    (lambda: OstrelRegressor(n_rounds=40, early_stopping=False, split_strategy="best", loss="huber"), None),
    (lambda: OstrelClassifier(n_rounds=40, early_stopping=False), [0.0]),
    (lambda: OstrelClassifier(n_rounds=40, early_stopping=False, split_strategy="best"), [-0.5, 1.0]),
], ids=["regressor", "huber, best splits", "binary", "multiclass, best splits"])
def test_native_fits_are_the_same_at_any_thread_count_and_through_files_and_pickles(make, cuts, tmp_path):
    X, y = _data()
    if cuts is not None:  # the classifiers' labels: the target cut into classes
        y = np.digitize(y, cuts)
    models = [make().set_params(n_jobs=t).fit(X, y) for t in (1, 2, 4)]
    out = [m.predict_proba(X) if hasattr(m, "predict_proba") else m.predict(X) for m in models]
    for o in out[1:]:
        np.testing.assert_array_equal(o, out[0])
    assert models[0].engine_feature_names_.tolist() == ["x0", "x1", "x2", "x3"]
    path = tmp_path / "model.ostrel"
    models[0].save(path)
    for loaded in (ostrel.load(path), pickle.loads(pickle.dumps(models[0]))):
        got = loaded.predict_proba(X) if hasattr(loaded, "predict_proba") else loaded.predict(X)
        np.testing.assert_array_equal(got, out[0])


def test_the_trees_learn_where_informative_missing_cells_go():
    X, y = _data(3000)
    native = OstrelRegressor(n_rounds=200, early_stopping=False).fit(X[:2000], y[:2000])
    # The rows missing x1 sit 2 higher: a row missing x1 predicts about that much above the same row with x1 = 0.
    probe = np.zeros((1, 4))
    gone = probe.copy()
    gone[0, 1] = np.nan
    assert native.predict(gone)[0] - native.predict(probe)[0] > 1.5
    # Held-out error no worse than filling and marking them.
    imputed = OstrelRegressor(n_rounds=200, early_stopping=False, missing="impute").fit(X[:2000], y[:2000])
    rmse = [np.sqrt(np.mean((m.predict(X[2000:]) - y[2000:]) ** 2)) for m in (native, imputed)]
    assert rmse[0] <= 1.05 * rmse[1]


def test_a_column_without_missing_cells_at_fit_sends_them_to_each_splits_heavier_side():
    X, y = _data()
    X[:, 0] = np.nan_to_num(X[:, 0])
    model = OstrelRegressor(n_rounds=20, early_stopping=False).fit(X, y)
    rows = X[:50].copy()
    rows[:, 0] = np.nan  # never missing at fit
    arrays = _native.tree_arrays(model._engine)
    for tree in arrays["trees"][0]:
        covers, left, right = tree["covers"], tree["children_left"], tree["children_right"]
        for node in np.flatnonzero((left >= 0) & (tree["features"] == 0)):
            heavier = left[node] if covers[left[node]] >= covers[right[node]] else right[node]
            assert tree["children_default"][node] == heavier
    want = arrays["base_scores"][0] + sum(
        t["learning_rate"] * np.array([_walk_default(t, r) for r in rows]) for t in arrays["trees"][0]
    )
    np.testing.assert_allclose(model.predict(rows), want, rtol=0, atol=1e-12)


def test_native_missing_values_need_plain_boosting():
    X, y = _data(400)
    with pytest.raises(ValueError, match="missing='native' needs plain boosting"):
        OstrelRegressor(n_rounds=5, d_geom_threshold=0, missing="native").fit(X, y)
    # "auto" fills and marks them on the geometry path.
    model = OstrelRegressor(n_rounds=5, d_geom_threshold=0).fit(X, y)
    assert "x1[missing]" in model.engine_feature_names_.tolist()
    assert np.all(np.isfinite(model.predict(X)))


def test_the_engine_refuses_missing_values_on_the_geometry_path_and_infinities_always():
    import _ostrel_cpp
    from ostrel import _core

    X, y = _data(300)
    config = _ostrel_cpp.OstrelConfig()
    config.n_rounds = 3
    with pytest.raises(ValueError, match="missing values and categorical columns need the plain path"):
        _core.fit(_ostrel_cpp.CppOstrelRegressor(config), X, y, missing_values=True)
    X[0, 0] = np.inf
    with pytest.raises(ValueError, match="X contains infinity at row 0, column 0"):
        _core.fit(_ostrel_cpp.CppOstrelRegressor(config), X, y, missing_values=True, plain=True)
    with pytest.raises(ValueError, match="X contains NaN or infinity"):
        _core.fit(_ostrel_cpp.CppOstrelRegressor(config), np.nan_to_num(X, posinf=np.nan), y, plain=True)
