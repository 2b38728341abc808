"""The geometry path on a Dask cluster through block sampling: the model is
the in-memory fit's with the same sample_block_n, to the byte, for any
number of workers and any partitioning (empty chunks and idle workers
included), with and without early stopping; without sample_block_n the
cluster fit takes blocks of min(n, 100 000) rows."""

import threading

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask.array as da
import dask.dataframe as dd
import pandas as pd

import ostrel.dask as odask
from ostrel import OstrelClassifier, OstrelRegressor, _dask_geometry, _native


def data(n=1200, seed=0):
    """Continuous columns, a 0/1 column and a tied one, a continuous target."""
    rng = np.random.default_rng(seed)
    X = np.column_stack(
        [rng.normal(size=(n, 3)), rng.integers(0, 2, size=n).astype(float), rng.integers(0, 6, size=n).astype(float)]
    )
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] + 0.1 * X[:, 4] + 0.1 * rng.normal(size=n)
    return X, y


# Blocks of 300 of 1200 rows, a block switch every 5 rounds: the fit visits
# the four blocks of the first pass and two of a reshuffled second one.
GEOMETRY = dict(d_geom_threshold=0, sample_block_n=300, refit_interval=5, n_rounds=30, random_state=3,
                early_stopping=False)

TARGETS = {
    "regressor": (odask.DaskOstrelRegressor, OstrelRegressor, lambda y: y),
    "binary": (odask.DaskOstrelClassifier, OstrelClassifier, lambda y: np.where(y > 0.3, "yes", "no")),
    "three_classes": (odask.DaskOstrelClassifier, OstrelClassifier, lambda y: np.digitize(y, [-0.5, 0.8])),
}

# Even chunks; uneven ones with empty chunks in between.
CHUNKINGS = {"even": (400, 400, 400), "uneven": (0, 130, 570, 0, 500)}


def engine_bytes(est):
    return _native.to_bytes(est._engine)


def in_memory(kind, X, y, **params):
    _, memory, target = TARGETS[kind]
    return memory(**{**GEOMETRY, **params}).fit(X, target(y))


def on_cluster(kind, X, y, chunks, client, **params):
    dask_est, _, target = TARGETS[kind]
    X_d = da.from_array(X, chunks=(chunks, -1))
    y_d = da.from_array(target(y), chunks=(chunks,))
    return dask_est(**{**GEOMETRY, **params}).fit(X_d, y_d, client=client)


@pytest.fixture(scope="module")
def reference():
    X, y = data()
    return X, y, {kind: engine_bytes(in_memory(kind, X, y)) for kind in TARGETS}


@pytest.mark.parametrize("n_workers", [1, 2, 4])
def test_same_model_bytes_as_the_in_memory_block_sampled_fit(reference, n_workers):
    X, y, expected = reference
    with distributed.LocalCluster(
        n_workers=n_workers, threads_per_worker=1, processes=False, dashboard_address=None
    ) as cluster, distributed.Client(cluster, set_as_default=False) as client:
        for kind in TARGETS:
            for name, chunks in CHUNKINGS.items():
                est = on_cluster(kind, X, y, chunks, client)
                assert est.uses_geometry_
                assert engine_bytes(est) == expected[kind], f"{kind}, {name} chunks, {n_workers} workers"


def test_dataframe_input_and_distinct_bins(client):
    """A DataFrame with column names, and the distinct-value bin rule (a
    column of six values gets one bin per value)."""
    X, y = data()
    params = dict(GEOMETRY, bin_rule="distinct")
    frame = pd.DataFrame(X, columns=[f"c{j}" for j in range(X.shape[1])])
    est = odask.DaskOstrelRegressor(**params).fit(
        dd.from_pandas(frame, npartitions=3), dd.from_pandas(pd.Series(y), npartitions=3), client=client
    )
    memory = OstrelRegressor(**params).fit(frame, y)
    assert engine_bytes(est) == engine_bytes(memory)
    assert list(est.feature_names_in_) == list(frame.columns)
    np.testing.assert_array_equal(est.predict(frame), memory.predict(frame))


@pytest.mark.parametrize("kind", ["regressor", "three_classes"])
def test_early_stopping_on_a_validation_fraction(client, kind):
    """The held-out rows are drawn by global row number as the in-memory fit
    draws them (stratified for classes): same rounds, same model."""
    X, y = data(1500)
    params = dict(early_stopping=True, validation_fraction=0.2, n_iter_no_change=3, n_rounds=120,
                  learning_rate=1.0)
    memory = in_memory(kind, X, y, **params)
    est = on_cluster(kind, X, y, (700, 800), client, **params)
    assert memory.best_iteration_ < memory.n_iter_ < 120  # it stopped, and kept the best round's trees
    assert (est.n_iter_, est.best_iteration_) == (memory.n_iter_, memory.best_iteration_)
    np.testing.assert_array_equal(est.validation_score_, memory.validation_score_)
    assert engine_bytes(est) == engine_bytes(memory)


def test_early_stopping_on_an_eval_set_of_dask_collections(client):
    X, y = data(1500)
    X_train, y_train, X_val, y_val = X[:1200], y[:1200], X[1200:], y[1200:]
    params = dict(GEOMETRY, early_stopping=True, n_iter_no_change=3, n_rounds=120, learning_rate=0.5)
    memory = OstrelRegressor(**params).fit(X_train, y_train, eval_set=(X_val, y_val))
    est = odask.DaskOstrelRegressor(**params).fit(
        da.from_array(X_train, chunks=(500, -1)),
        da.from_array(y_train, chunks=500),
        client=client,
        eval_set=(da.from_array(X_val, chunks=(100, -1)), da.from_array(y_val, chunks=100)),
    )
    assert memory.best_iteration_ < memory.n_iter_ < 120
    assert (est.n_iter_, est.best_iteration_) == (memory.n_iter_, memory.best_iteration_)
    assert engine_bytes(est) == engine_bytes(memory)


def test_eval_set_labels_outside_the_classes_are_refused(client):
    X, y = data()
    labels = np.digitize(y, [0.0])
    X_d, y_d = da.from_array(X, chunks=(600, -1)), da.from_array(labels, chunks=600)
    est = odask.DaskOstrelClassifier(**GEOMETRY)
    with pytest.raises(ValueError, match="label 7 .*not among the classes"):
        est.fit(X_d, y_d, client=client, eval_set=(X[:5], np.full(5, 7)))


def test_default_block_size(client, monkeypatch):
    """Without sample_block_n a cluster fit takes blocks of min(n, 100 000)
    rows: with fewer rows it is the in-memory fit on all rows (here with its
    default early stopping on a validation fraction, n >= 10 000), with more
    the block-sampled fit of that many rows."""
    X, y = data(12_000)
    X_d, y_d = da.from_array(X, chunks=(5000, -1)), da.from_array(y, chunks=5000)
    params = dict(d_geom_threshold=0, n_rounds=20)
    est = odask.DaskOstrelRegressor(**params).fit(X_d, y_d, client=client)
    memory = OstrelRegressor(**params).fit(X, y)
    assert est.n_iter_ == memory.n_iter_ and len(est.validation_score_) > 1
    assert engine_bytes(est) == engine_bytes(memory)

    monkeypatch.setattr(_dask_geometry, "DEFAULT_BLOCK_ROWS", 4000)
    est = odask.DaskOstrelRegressor(**params).fit(X_d, y_d, client=client)
    assert engine_bytes(est) == engine_bytes(OstrelRegressor(**params, sample_block_n=4000).fit(X, y))


def test_two_fits_at_once_on_one_client(client):
    """Two fits running at the same time on the same client do not disturb
    each other: each gets the in-memory fit's model."""
    X, y = data()
    results = {}

    def fit(kind):
        results[kind] = engine_bytes(on_cluster(kind, X, y, (600, 600), client))

    threads = [threading.Thread(target=fit, args=(kind,)) for kind in ("regressor", "binary")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for kind in ("regressor", "binary"):
        assert results[kind] == engine_bytes(in_memory(kind, X, y)), kind


@pytest.mark.parametrize(
    "kind, params",
    [
        ("three_classes", dict(multiclass_loss="softmax")),
        ("binary", dict(leaf_rule="newton")),
        ("regressor", dict(loss="absolute_error")),
    ],
    ids=["softmax", "newton_leaves", "absolute_error"],
)
def test_fit_options_reach_the_engine(client, kind, params):
    X, y = data()
    assert engine_bytes(on_cluster(kind, X, y, (600, 600), client, **params)) == engine_bytes(
        in_memory(kind, X, y, **params)
    )


def test_a_setting_the_data_parallel_driver_lacks_gathers_one_block(client, monkeypatch):
    """Interaction constraints on the plain path ask for more than the
    data-parallel driver grows: rows that fit in one default block are
    gathered and fitted by the engine itself, giving the in-memory model;
    with more rows the driver's refusal stands and says how much a fit may
    have."""
    dask_est, memory, _ = TARGETS["regressor"]
    X, y = data()
    params = dict(interaction_cst="no_interactions", n_rounds=20, early_stopping=False)
    X_d, y_d = da.from_array(X, chunks=(500, -1)), da.from_array(y, chunks=500)
    est = dask_est(**params).fit(X_d, y_d, client=client)
    assert engine_bytes(est) == engine_bytes(memory(**params).fit(X, y))

    monkeypatch.setattr(_dask_geometry, "DEFAULT_BLOCK_ROWS", 1000)
    with pytest.raises(ValueError, match="interaction_cst=None .*at most 1000 rows takes any setting.*1200"):
        dask_est(**params).fit(X_d, y_d, client=client)
