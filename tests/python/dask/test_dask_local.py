"""Without a distributed cluster, ostrel.dask runs on Dask's local
schedulers: the model bytes go into the task graph instead of being
scattered, and the values are the same."""

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask
import dask.array as da

import ostrel.dask as odask
from ostrel import OstrelClassifier


def test_local_scheduler_predicts_like_memory():
    with pytest.raises(ValueError):
        distributed.get_client()  # no cluster of another test module is left running
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 4))
    labels = np.digitize(X[:, 0] + X[:, 1] * X[:, 2], [-0.5, 0.5])
    model = OstrelClassifier(n_rounds=30).fit(X, labels)
    handle = odask.model_handle(model)
    assert isinstance(handle, odask.ModelBytes)
    for scheduler in ("synchronous", "threads"):
        with dask.config.set(scheduler=scheduler):
            X_d = da.from_array(X, chunks=(90, -1))
            np.testing.assert_array_equal(odask.predict_proba(model, X_d).compute(), model.predict_proba(X))
            np.testing.assert_array_equal(odask.predict(model, X_d, model=handle).compute(), model.predict(X))
