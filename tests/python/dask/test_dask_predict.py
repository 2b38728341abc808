"""Prediction on a Dask cluster: every kind of estimator on Dask arrays and
DataFrames gives the in-memory values exactly, partitioned like the input;
the model is scattered once to every worker; bad collections are refused
before anything runs; a worker lost mid-computation costs nothing."""

import os
import signal
import time

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask.array as da
import dask.dataframe as dd
import pandas as pd
from sklearn.exceptions import NotFittedError

import ostrel.dask as odask
from ostrel import OstrelClassifier, OstrelRegressor


def numeric(n=600, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.1 * rng.normal(size=n)
    return X, y


def table(n=600, seed=1):
    """Numbers with missing cells and a text column."""
    rng = np.random.default_rng(seed)
    X, y = numeric(n, 4, seed)
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    frame.loc[rng.random(n) < 0.1, "b"] = np.nan
    frame["city"] = rng.choice(["north", "south", "east"], size=n).astype(object)
    labels = np.where(y > 0.5, "high", np.where(y < -0.5, "low", "mid"))
    return frame, y, labels


@pytest.fixture(scope="module")
def models():
    X, y = numeric()
    frame, y_t, labels = table()
    small = dict(n_rounds=40, early_stopping=False)
    return {
        "regressor": (OstrelRegressor(**small).fit(X, y), X),
        "plain regressor": (OstrelRegressor(d_geom_threshold=10, **small).fit(X, y), X),
        "binary": (OstrelClassifier(**small).fit(X, np.where(y > 0, "yes", "no")), X),
        "multiclass table": (OstrelClassifier(**small).fit(frame, labels), frame),
        "regressor table": (OstrelRegressor(**small).fit(frame, y_t), frame),
    }


def as_dask(data, kind):
    if isinstance(data, pd.DataFrame):
        return dd.from_pandas(data, npartitions=4)
    if kind == "array":
        return da.from_array(data, chunks=(150, 2))  # split along columns too
    return dd.from_pandas(pd.DataFrame(data), npartitions=4)


CASES = [
    ("regressor", "predict"),
    ("plain regressor", "predict"),
    ("binary", "predict"),
    ("binary", "predict_proba"),
    ("binary", "decision_function"),
    ("multiclass table", "predict"),
    ("multiclass table", "predict_proba"),
    ("multiclass table", "decision_function"),
    ("regressor table", "predict"),
]


@pytest.mark.parametrize(
    "name,method,kind",
    # tables with a text column have no array form
    [(n, m, k) for n, m in CASES for k in ("array", "frame") if not (k == "array" and "table" in n)],
)
def test_predictions_equal_in_memory_ones(client, models, name, method, kind):
    model, data = models[name]
    if kind == "frame" and not isinstance(data, pd.DataFrame):
        data = pd.DataFrame(data, columns=[f"x{j}" for j in range(data.shape[1])])
    X = as_dask(data, kind)
    expected = getattr(model, method)(data)
    result = getattr(odask, method)(model, X)
    if kind == "array":
        assert isinstance(result, da.Array)
        assert result.chunks[0] == X.chunks[0]
        got = result.compute()
    else:
        assert isinstance(result, dd.DataFrame if expected.ndim == 2 else dd.Series)
        assert result.npartitions == X.npartitions
        got = result.compute()
        pd.testing.assert_index_equal(got.index, data.index)
        if expected.ndim == 2 and hasattr(model, "classes_"):
            assert list(got.columns) == list(model.classes_)
        got = got.to_numpy()
    # pandas holds text labels as objects
    assert got.dtype == (object if kind == "frame" and expected.dtype.kind == "U" else expected.dtype)
    np.testing.assert_array_equal(got, expected)


def test_model_is_scattered_once_to_every_worker_and_loaded_once(client, models):
    model, X = models["regressor"]
    handle = odask.model_handle(model, client)
    assert len(client.who_has(handle)[handle.key]) == 2
    digest = handle.result().digest
    X_d = da.from_array(X, chunks=(50, -1))
    first = odask.predict(model, X_d, model=handle).compute()

    def loaded():
        cache = __import__("ostrel.dask").dask._cache
        return id(cache[digest]) if digest in cache else None

    before = client.run(loaded)
    assert any(before.values())
    again = odask.predict(model, X_d[::-1], model=handle).compute()
    np.testing.assert_array_equal(again, first[::-1])
    after = client.run(loaded)
    # A worker that had rebuilt the estimator reuses it for every later partition.
    assert all(after[w] == before[w] for w in before if before[w] is not None)


def test_unknown_row_chunks_are_predicted_and_unknown_columns_refused(client, models):
    model, X = models["regressor"]
    frame = dd.from_pandas(pd.DataFrame(X), npartitions=3)
    unknown_rows = frame.to_dask_array()  # row counts unknown until computed
    assert np.isnan(unknown_rows.shape[0])
    np.testing.assert_array_equal(odask.predict(model, unknown_rows).compute(), model.predict(X))

    # Partitions left empty by a filter give empty pieces of the result.
    filtered = frame.map_partitions(lambda p: p[p.index >= 300])
    got = odask.predict(model, filtered).compute()
    np.testing.assert_array_equal(got.to_numpy(), model.predict(X[300:]))
    arr = da.concatenate([da.from_array(X, chunks=(200, -1)), da.from_array(X[:0])])
    assert odask.predict(model, arr).compute().shape == (600,)
    binary, _ = models["binary"]
    assert odask.predict_proba(binary, arr).compute().shape == (600, 2)

    unknown_cols = arr.map_blocks(lambda b: b, chunks=(arr.chunks[0], (np.nan,)))
    with pytest.raises(ValueError, match="compute_chunk_sizes"):
        odask.predict(model, unknown_cols)


def test_bad_input_is_refused_before_anything_runs(client, models):
    model, X = models["regressor"]
    frame_model, frame = models["multiclass table"]
    cases = [
        (X, TypeError, "Dask array or a Dask DataFrame"),
        (da.from_array(X[:, :3]), ValueError, "3 columns, but OstrelRegressor was fitted with 5"),
        (da.from_array(X[:, 0]), ValueError, "2-D"),
    ]
    for data, error, message in cases:
        with pytest.raises(error, match=message):
            odask.predict(model, data)
    renamed = dd.from_pandas(frame.rename(columns={"c": "z"}), npartitions=2)
    with pytest.raises(ValueError, match="column 'z' where the model was fitted with 'c'"):
        odask.predict(frame_model, renamed)
    with pytest.raises(AttributeError, match="no predict_proba"):
        odask.predict_proba(model, da.from_array(X))
    with pytest.raises(NotFittedError):
        odask.predict(OstrelRegressor(), da.from_array(X))


def test_a_worker_lost_mid_computation_changes_no_prediction(client, models):
    model, X = models["regressor"]
    big = np.tile(X, (40, 1))  # 24 000 rows in 120 partitions
    expected = model.predict(big)
    future = client.compute(odask.predict(model, da.from_array(big, chunks=(200, -1))))
    deadline = time.monotonic() + 30
    while not any(client.processing().values()) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert future.status == "pending"
    victim = sorted(client.scheduler_info()["workers"])[0]
    pid = client.run(os.getpid, workers=[victim])[victim]
    os.kill(pid, signal.SIGKILL)
    np.testing.assert_array_equal(future.result(timeout=120), expected)
    client.wait_for_workers(2, timeout=60)
