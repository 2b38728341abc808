"""Model selection on a Dask cluster: under joblib's Dask backend
cross_val_score and GridSearchCV fit ostrel estimators on the workers and
score exactly as they do locally; a fitted estimator pickles as its model
bytes, not as its training data."""

import pickle

import numpy as np
import pytest

pytest.importorskip("dask")
distributed = pytest.importorskip("distributed")

import joblib
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score

from ostrel import OstrelClassifier, OstrelRegressor
from ostrel._model_file import dumps_model


def data(n=500, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.normal(size=n)
    return X, y


def on_cluster(client, run):
    """``run()`` under the Dask backend; its result and the workers that ran tasks."""
    with distributed.get_task_stream(client) as stream, joblib.parallel_backend("dask"):
        result = run()
    return result, {task["worker"] for task in stream.data}


def test_cross_val_score_on_workers_equals_local(client):
    X, y = data()
    labels = np.where(y > 0, "pos", "neg")
    cv = KFold(4, shuffle=True, random_state=0)
    for model, target in [
        (OstrelRegressor(n_rounds=40, n_jobs=1), y),
        (OstrelClassifier(n_rounds=40, n_jobs=1), labels),
    ]:
        local = cross_val_score(model, X, target, cv=cv)
        remote, workers = on_cluster(client, lambda: cross_val_score(model, X, target, cv=cv, n_jobs=-1))
        np.testing.assert_array_equal(remote, local)
        assert workers, "no task ran on the cluster"


def test_grid_search_on_workers_equals_local(client):
    X, y = data(seed=1)
    grid = {"max_depth": [2, 3], "learning_rate": [0.1, 0.3]}
    search = GridSearchCV(OstrelRegressor(n_rounds=30, n_jobs=1), grid, cv=3)
    local = search.fit(X, y)
    local_scores, local_best = local.cv_results_["mean_test_score"], local.best_params_
    local_pred = local.predict(X)
    remote, workers = on_cluster(client, lambda: GridSearchCV(
        OstrelRegressor(n_rounds=30, n_jobs=1), grid, cv=3, n_jobs=-1).fit(X, y))
    assert workers
    np.testing.assert_array_equal(remote.cv_results_["mean_test_score"], local_scores)
    assert remote.best_params_ == local_best
    np.testing.assert_array_equal(remote.predict(X), local_pred)


@pytest.mark.parametrize("geometry", [True, False])
def test_fitted_estimator_pickles_as_its_model_bytes(geometry):
    params = dict(n_rounds=20, early_stopping=False, d_geom_threshold=0 if geometry else 10)
    sizes = []
    for n in (300, 20000):
        X, y = data(n, seed=2)
        model = OstrelRegressor(**params).fit(X, y)
        blob = pickle.dumps(model)
        clone = pickle.loads(blob)
        np.testing.assert_array_equal(clone.predict(X), model.predict(X))
        # What travels is the model file's bytes (the geometry state included)
        # plus the fitted attributes, not a second copy of anything large.
        assert len(blob) < 1.1 * len(dumps_model(model)) + 20_000
        sizes.append(len(blob))
    if not geometry:  # plain boosting keeps trees only: 66 times the rows, the same size
        assert sizes[1] < 1.5 * sizes[0]
