"""Faults under a cluster fit of the geometry path: a worker lost while the
fit moves between blocks (the rows come back from their lineage and the
model is unchanged; rows that cannot come back fail the fit cleanly, under
the joblib Dask backend too), X and y chunked differently, bad rows."""

import os
import signal

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
joblib = pytest.importorskip("joblib")

import dask
import dask.array as da
import dask.dataframe as dd
import pandas as pd
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

import ostrel.dask as odask
from ostrel import OstrelRegressor, _dask_geometry, _native

GEOMETRY = dict(d_geom_threshold=0, sample_block_n=200, refit_interval=4, n_rounds=24, random_state=5,
                early_stopping=False)


def data(n=800, seed=1):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    return X, X[:, 0] - X[:, 1] * X[:, 2] + 0.1 * rng.normal(size=n)


def kill_a_worker_at_block(monkeypatch, client, block):
    """Kill the process of a worker holding training rows when the fit
    fetches block `block`; its nanny starts a fresh, empty one."""
    pids = list(client.run(os.getpid).values())

    def hook(count):
        if count == block:
            os.kill(pids[0], signal.SIGKILL)

    monkeypatch.setattr(_dask_geometry, "_BLOCK_HOOK", hook)
    return pids[0]


def scattered(client, X, y, rows_per_chunk):
    """X and y from chunks scattered to the workers: no lineage to rebuild them from."""
    parts = []
    for start in range(0, X.shape[0], rows_per_chunk):
        xs, ys = X[start : start + rows_per_chunk], y[start : start + rows_per_chunk]
        fx, fy = client.scatter([xs, ys])
        parts.append(
            (da.from_delayed(dask.delayed(fx), xs.shape, xs.dtype), da.from_delayed(dask.delayed(fy), ys.shape, ys.dtype))
        )
    return da.concatenate([p[0] for p in parts]), da.concatenate([p[1] for p in parts])


def test_a_lost_worker_costs_nothing_when_its_rows_can_be_rebuilt(monkeypatch, new_cluster):
    X, y = data()
    with new_cluster(2) as cluster, distributed.Client(cluster) as client:
        killed = kill_a_worker_at_block(monkeypatch, client, 2)
        est = odask.DaskOstrelRegressor(**GEOMETRY).fit(
            da.from_array(X, chunks=(200, -1)), da.from_array(y, chunks=200), client=client
        )
        assert killed not in client.run(os.getpid).values()  # the fault did happen
    assert _native.to_bytes(est._engine) == _native.to_bytes(OstrelRegressor(**GEOMETRY).fit(X, y)._engine)


@pytest.mark.parametrize("backend", [False, True], ids=["plain", "joblib_dask_backend"])
def test_a_lost_worker_whose_rows_are_gone_fails_the_fit_cleanly(monkeypatch, new_cluster, backend):
    X, y = data()
    with new_cluster(2) as cluster, distributed.Client(cluster) as client:
        X_d, y_d = scattered(client, X, y, 200)
        est = odask.DaskOstrelRegressor(**GEOMETRY).fit(X_d, y_d, client=client)
        kill_a_worker_at_block(monkeypatch, client, 2)
        with pytest.raises(odask.DistributedFitError, match="worker .*lost"):
            if backend:
                with joblib.parallel_backend("dask"):
                    est.fit(X_d, y_d, client=client)
            else:
                est.fit(X_d, y_d, client=client)
        with pytest.raises(NotFittedError):
            check_is_fitted(est)


def test_bad_input_is_refused_and_nothing_is_fitted(client):
    X, y = data()
    est = odask.DaskOstrelRegressor(**GEOMETRY)
    X_d = da.from_array(X, chunks=(200, -1))
    with pytest.raises(ValueError, match="partitioned differently"):
        est.fit(X_d, da.from_array(y, chunks=400), client=client)
    frame = dd.from_pandas(pd.DataFrame(X), npartitions=4)
    with pytest.raises(ValueError, match="partitioned differently: 4 and 2 partitions"):
        est.fit(frame, dd.from_pandas(pd.Series(y), npartitions=2), client=client)
    X_bad = X.copy()
    X_bad[555, 2] = np.nan
    with pytest.raises(ValueError, match="row 555, column 2"):
        est.fit(da.from_array(X_bad, chunks=(200, -1)), da.from_array(y, chunks=200), client=client)
    with pytest.raises(ValueError, match="cross-validation"):
        odask.DaskOstrelRegressor(**dict(GEOMETRY, early_stopping="cv")).fit(
            X_d, da.from_array(y, chunks=200), client=client
        )
    with pytest.raises(NotFittedError):
        check_is_fitted(est)
