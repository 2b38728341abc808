"""Categorical columns split by sets of levels (categorical_splits="auto" /
"native" on plain boosting) against their one-hot and target encodings."""

import pickle

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor, _native


def _frame(n=2000, levels=12, seed=0):
    rng = np.random.default_rng(seed)
    names = [f"l{k:03d}" for k in range(levels)]
    effect = dict(zip(names, rng.normal(size=levels) * 2))
    city = rng.choice(names, size=n)
    x = rng.normal(size=n)
    y = np.array([effect[c] for c in city]) + x + 0.2 * rng.normal(size=n)
    frame = pd.DataFrame({"city": city, "x": x, "shop": rng.choice(["a", "b", "c"], size=n)})
    frame.loc[rng.random(n) < 0.05, "city"] = None
    return frame, y


def _walk(tree, x):
    node = 0
    while tree["children_left"][node] >= 0:
        v = x[tree["features"][node]]
        levels = tree["categories"][node]
        if np.isnan(v):
            node = tree["children_default"][node]
        elif levels is not None:
            node = tree["children_left"][node] if v in levels else tree["children_right"][node]
        else:
            node = tree["children_left"][node] if v <= tree["thresholds"][node] else tree["children_right"][node]
    return tree["values"][node]


@pytest.mark.parametrize("levels, splits, city, shop", [
    (12, "auto", ["city"], ["shop"]),
    (40, "auto", ["city"], ["shop"]),
    (40, "native", ["city"], ["shop"]),
    (12, "encode", [f"city=l{k:03d}" for k in range(12)] + ["city=<missing>"], ["shop=a", "shop=b", "shop=c"]),
])
def test_which_columns_the_trees_split_by_sets_of_levels(levels, splits, city, shop):
    frame, y = _frame(levels=levels)
    model = OstrelRegressor(n_rounds=20, early_stopping=False, categorical_splits=splits).fit(frame, y)
    assert list(model.engine_feature_names_) == city + ["x"] + shop


def test_a_column_of_more_levels_than_bins_keeps_a_bin_per_level_through_the_model_file(tmp_path):
    frame, y = _frame(levels=40)
    model = OstrelRegressor(n_rounds=20, early_stopping=False, n_bins=8, categorical_splits="native").fit(frame, y)
    path = tmp_path / "model.ostrel"
    model.save(path)
    np.testing.assert_array_equal(ostrel.load(path).predict(frame), model.predict(frame))


def test_too_many_levels_keep_the_target_encoding_even_when_asked_for_sets():
    frame, y = _frame(levels=300, n=3000)
    model = OstrelRegressor(n_rounds=5, early_stopping=False, categorical_splits="native").fit(frame, y)
    assert model.engine_feature_names_[0] == "city[target]"


@pytest.mark.parametrize("make", [
    lambda: OstrelRegressor(n_rounds=30, early_stopping=False),
    lambda: OstrelRegressor(n_rounds=30, early_stopping=False, split_strategy="best"),
    lambda: OstrelClassifier(n_rounds=30, early_stopping=False),
], ids=["random splits", "best splits", "multiclass"])
def test_level_splits_are_the_same_at_any_thread_count_and_through_files_and_pickles(make, tmp_path):
    frame, y = _frame()
    if isinstance(make(), OstrelClassifier):
        y = np.digitize(y, [-1.0, 1.0])
    models = [make().set_params(n_jobs=t).fit(frame, y) for t in (1, 2, 4)]
    predict = (lambda m, X: m.predict_proba(X)) if isinstance(models[0], OstrelClassifier) else (
        lambda m, X: m.predict(X))
    want = predict(models[0], frame)
    for m in models[1:]:
        np.testing.assert_array_equal(predict(m, frame), want)
    path = tmp_path / "model.ostrel"
    models[0].save(path)
    for loaded in (ostrel.load(path), pickle.loads(pickle.dumps(models[0]))):
        np.testing.assert_array_equal(predict(loaded, frame), want)


def test_unseen_levels_go_right_and_missing_cells_where_each_split_learned():
    frame, y = _frame()
    model = OstrelRegressor(n_rounds=40, early_stopping=False).fit(frame, y)
    rows = pd.DataFrame({"city": ["never seen", None, "l003"], "x": [0.0, 0.0, 0.0], "shop": ["a", "zzz", None]})
    matrix = model.engine_matrix(rows)
    assert matrix[0, 0] == -1 and np.isnan(matrix[1, 0]) and matrix[2, 0] == 3
    arrays = _native.tree_arrays(model._engine)
    assert any(c is not None for t in arrays["trees"][0] for c in t["categories"])
    want = arrays["base_scores"][0] + sum(
        t["learning_rate"] * np.array([_walk(t, r) for r in matrix]) for t in arrays["trees"][0])
    np.testing.assert_allclose(model.predict(rows), want, rtol=0, atol=1e-12)
    contributions = model.predict_contributions(rows)
    np.testing.assert_allclose(contributions.sum(axis=1), model.predict(rows), rtol=0, atol=1e-9)


def test_sets_of_levels_beat_one_hot_columns_on_a_column_of_many_small_effects():
    frame, y = _frame(n=3000, levels=16, seed=2)
    train, test = slice(0, 2000), slice(2000, None)
    rmse = {}
    for splits in ("auto", "encode"):
        model = OstrelRegressor(n_rounds=300, early_stopping=False, categorical_splits=splits)
        model.fit(frame[train], y[train])
        rmse[splits] = float(np.sqrt(np.mean((model.predict(frame[test]) - y[test]) ** 2)))
    assert rmse["auto"] <= 1.02 * rmse["encode"], rmse


def test_the_geometry_path_encodes_levels():
    frame, y = _frame(n=400)
    model = OstrelRegressor(n_rounds=5, d_geom_threshold=0).fit(frame, y)
    assert model.engine_feature_names_[0].startswith("city=")
    with pytest.raises(ValueError, match="categorical_splits='native' needs plain boosting"):
        OstrelRegressor(n_rounds=5, d_geom_threshold=0, categorical_splits="native", missing="impute").fit(frame, y)
