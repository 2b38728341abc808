"""Watching a fit on a Dask cluster: callbacks hear every round with the
held-out losses the fit records, one that returns True ends the fit there
(the model of that many rounds), and ``verbose`` writes the in-memory log,
on the data-parallel plain path and on the geometry path."""

import re

import numpy as np
import pytest

pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import dask.array as da

import ostrel.dask as odask
from ostrel import _native

PLAIN = dict(n_rounds=12, d_geom_threshold=6, split_strategy="random", random_state=7)
GEOMETRY = dict(n_rounds=12, d_geom_threshold=0, sample_block_n=300, refit_interval=5, random_state=3)


def _data(n=1200, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] - np.sin(X[:, 1]) + 0.2 * rng.normal(size=n)
    return da.from_array(X, chunks=(500, -1)), da.from_array(y, chunks=500)


@pytest.mark.parametrize("path", [PLAIN, GEOMETRY], ids=["plain", "geometry"])
def test_callbacks_hear_every_round_and_can_end_the_fit(client, path):
    X, y = _data()
    heard = []

    def keep(info):
        heard.append((info.round, list(info.validation_loss), info.train_loss))

    est = odask.DaskOstrelRegressor(early_stopping=True, n_iter_no_change=50, **path)
    est.fit(X, y, client=client, callbacks=[keep])
    assert [h[0] for h in heard] == list(range(1, 13))
    # The losses heard are those the fit records (the base score's first).
    np.testing.assert_array_equal(-np.asarray(heard[-1][1]), est.validation_score_[1:])
    assert heard[-1][2] == []  # no training curve: the rows stay on the workers

    stopped = odask.DaskOstrelRegressor(early_stopping=False, **path).fit(
        X, y, client=client, callbacks=[lambda info: info.round == 5])
    five = odask.DaskOstrelRegressor(early_stopping=False, **{**path, "n_rounds": 5}).fit(X, y, client=client)
    assert _native.rounds_kept(stopped._engine) == 5
    np.testing.assert_array_equal(stopped.predict(X.compute()), five.predict(X.compute()))


def test_verbose_writes_the_log_of_the_fit(client, capsys):
    X, y = _data()
    est = odask.DaskOstrelRegressor(early_stopping=True, n_iter_no_change=50, verbose=2, **PLAIN)
    est.fit(X, y, client=client)
    lines = capsys.readouterr().out.splitlines()
    rounds = [line for line in lines if re.match(r"\[ostrel\] round +\d+/12", line)]
    assert len(rounds) == 12
    logged = [float(re.search(r"validation loss (\S+)", line).group(1)) for line in rounds]
    np.testing.assert_allclose(logged, -est.validation_score_[1:], rtol=1e-5)
    assert lines[-1].startswith("[ostrel]: 12 rounds in")
    # Silent by default.
    odask.DaskOstrelRegressor(early_stopping=False, **PLAIN).fit(X, y, client=client)
    assert capsys.readouterr().out == ""
