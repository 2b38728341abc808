"""Per-row explanations of the engine estimators through ostrel._core:
contributions and interactions add up to the raw scores, the exported tree
arrays route rows exactly as the engine does, and models without covers are
refused."""

from pathlib import Path

import numpy as np
import pytest

import _ostrel_cpp
from ostrel import _core


def _config(rounds=25, depth=4):
    cfg = _ostrel_cpp.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.max_depth = depth
    cfg.n_bins = 16
    cfg.min_train_samples = 400
    return cfg


def _data(n=400, d=6, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    X[:, -1] = 0.5  # a constant column no tree can split on
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.standard_normal(n)
    return X, y


def _fit(kind):
    X, y = _data()
    if kind == "regressor":
        est = _ostrel_cpp.CppOstrelRegressor(_config())
        est.fit(X, y)
    elif kind == "weighted regressor":
        est = _ostrel_cpp.CppOstrelRegressor(_config())
        w = np.random.default_rng(3).uniform(0, 3, size=len(y))
        w[::9] = 0.0
        _core.fit(est, X, y, sample_weight=w, plain=True)
    elif kind == "classifier":
        est = _ostrel_cpp.CppOstrelClassifier(_config())
        est.fit(X, (y > 0.2).astype(float))
    else:
        est = _ostrel_cpp.CppOstrelMulticlassClassifier(_config())
        labels = np.digitize(y, [-0.5, 0.8])
        est.fit(X, np.eye(3)[labels], np.ones(3))
    return est, X


def _raw(est, X):
    if isinstance(est, _ostrel_cpp.CppOstrelMulticlassClassifier):
        return np.asarray(est.predict_raw(X))
    return np.asarray(_core.predict_raw(est, X))[:, None]


def _rows(est, X, seed=1):
    """Rows with cells on the trees' thresholds and NaN cells, besides ordinary ones."""
    rng = np.random.default_rng(seed)
    rows = X[:60].copy()
    arrays = _core.tree_arrays(est)
    for output in arrays["trees"]:
        for tree in output:
            inner = np.flatnonzero(tree["features"] >= 0)
            for node in rng.choice(inner, size=min(2, len(inner)), replace=False):
                rows[rng.integers(len(rows)), tree["features"][node]] = tree["thresholds"][node]
    rows[::7, 1] = np.nan
    rows[3, :] = np.nan
    return rows


KINDS = ["regressor", "weighted regressor", "classifier", "multiclass"]


@pytest.fixture(scope="module", params=KINDS)
def fitted(request):
    est, X = _fit(request.param)
    return request.param, est, _rows(est, X)


def test_contributions_add_up_to_raw_scores(fitted):
    kind, est, rows = fitted
    phi = _core.contributions(est, rows)
    raw = _raw(est, rows)
    K = 3 if kind == "multiclass" else 1
    assert phi.shape == (len(rows), K, rows.shape[1] + 1) and phi.dtype == np.float64
    np.testing.assert_allclose(phi.sum(axis=2), raw, rtol=1e-9, atol=1e-12)
    # The expected value is every row's, and is what the trees' covers give.
    arrays = _core.tree_arrays(est)
    expected = [
        base + sum(t["learning_rate"] * t["values"][0] for t in trees)
        for base, trees in zip(arrays["base_scores"], arrays["trees"])
    ]
    np.testing.assert_allclose(phi[:, :, -1], np.broadcast_to(expected, (len(rows), K)), rtol=1e-12)
    # A column no tree of an output splits on takes nothing from it.
    unused = arrays["split_counts"] == 0
    assert unused[:, -1].all()
    for k in range(K):
        np.testing.assert_array_equal(phi[:, k, :-1][:, unused[k]], 0.0)


def test_interactions_add_up_to_contributions(fitted):
    _, est, rows = fitted
    rows = rows[:20]
    phi = _core.contributions(est, rows)
    inter = _core.interactions(est, rows)
    d = rows.shape[1]
    assert inter.shape == phi.shape + (d + 1,)
    np.testing.assert_allclose(inter.sum(axis=3), phi, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(inter, np.swapaxes(inter, 2, 3), rtol=1e-9, atol=1e-12)
    np.testing.assert_array_equal(inter[:, :, -1, :-1], 0.0)
    np.testing.assert_array_equal(inter[:, :, -1, -1], phi[:, :, -1])


def _route(tree, row):
    node = 0
    while tree["features"][node] >= 0:
        x = row[tree["features"][node]]
        if np.isnan(x):
            node = tree["children_default"][node]
        else:
            node = tree["children_left"][node] if x <= tree["thresholds"][node] else tree["children_right"][node]
    return node


def test_tree_arrays_route_and_score_as_the_engine(fitted):
    _, est, rows = fitted
    arrays = _core.tree_arrays(est)
    raw = _raw(est, rows)
    d = rows.shape[1]
    counts = np.zeros((len(arrays["trees"]), d), dtype=np.int64)
    for k, (base, trees) in enumerate(zip(arrays["base_scores"], arrays["trees"])):
        scores = np.full(len(rows), base)
        for tree in trees:
            leaves = np.array([_route(tree, r) for r in rows])
            scores += tree["learning_rate"] * tree["values"][leaves]
            inner = tree["features"] >= 0
            np.add.at(counts[k], tree["features"][inner], 1)
            left, right = tree["children_left"][inner], tree["children_right"][inner]
            np.testing.assert_allclose(tree["covers"][inner], tree["covers"][left] + tree["covers"][right], rtol=1e-12)
            mean = (tree["covers"][left] * tree["values"][left] + tree["covers"][right] * tree["values"][right]) / (
                tree["covers"][inner]
            )
            np.testing.assert_allclose(tree["values"][inner], mean, rtol=1e-12, atol=1e-15)
        # Bit for bit: the same leaves, added in the same order.
        np.testing.assert_array_equal(scores, raw[:, k])
    np.testing.assert_array_equal(arrays["split_counts"], counts)
    assert arrays["n_features"] == d


def test_model_without_covers_is_refused():
    fixtures = np.load(Path(__file__).parent / "data" / "engine_fixtures_v1.npz")
    est = _core.loads(fixtures["reg_plain_bytes"].tobytes())
    X = fixtures["X_new"]
    for call in (lambda: _core.contributions(est, X), lambda: _core.interactions(est, X), lambda: _core.tree_arrays(est)):
        with pytest.raises(ValueError, match="refit it to explain it"):
            call()
    # Saved again and loaded, it still has none: the refusal stays.
    again = _core.loads(_core.dumps(est))
    with pytest.raises(ValueError, match="hold no covers"):
        _core.contributions(again, X)


def test_bad_arguments():
    est, X = _fit("regressor")
    with pytest.raises(ValueError, match="columns"):
        _core.contributions(est, X[:, :3])
    with pytest.raises(TypeError, match="CppOstrelRegressor"):
        _core.contributions(object(), X)
    with pytest.raises(RuntimeError, match="not fitted"):
        _core.contributions(_ostrel_cpp.CppOstrelRegressor(_config()), X)
    # A model saved and loaded keeps its covers and explains the same.
    np.testing.assert_array_equal(_core.contributions(_core.loads(_core.dumps(est)), X[:50]),
                                  _core.contributions(est, X[:50]))
