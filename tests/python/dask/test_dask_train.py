"""Data-parallel training of the plain path on a Dask cluster: the model does
not depend on the number of workers or the partitioning (identical bytes),
it predicts like the in-memory plain-path fit on the same rows, it is an
ordinary model (save, load, ostrel.dask.predict), bad input is refused before
anything runs, and a lost worker fails the fit cleanly."""

import os
import pickle
import signal
import warnings

import numpy as np
import pytest

pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

import dask.array as da
import dask.dataframe as dd
import pandas as pd
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

import ostrel
import ostrel.dask as odask
from ostrel import OstrelClassifier, OstrelRegressor, _dask_geometry, _dask_train, _native
from ostrel._model_file import dumps_model
from ostrel._persistence import loads_model


def data(n=2000, seed=0):
    """Continuous columns, a 0/1 column and a heavily tied one (few distinct
    values, so tied quantiles collapse), and a continuous target."""
    rng = np.random.default_rng(seed)
    X = np.column_stack(
        [
            rng.normal(size=(n, 3)),
            rng.integers(0, 2, size=n).astype(float),
            rng.integers(0, 6, size=n).astype(float),
            np.exp(rng.normal(size=n)),
        ]
    )
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] + 0.1 * X[:, 4] + 0.1 * rng.normal(size=n)
    return X, y


# What the distributed driver grows: the engine's bins, splits, leaf values and loss.
ENGINE_TREES = dict(bin_rule="quantile", split_strategy="random")
PARAMS = dict(n_rounds=25, d_geom_threshold=6, early_stopping=False, random_state=7, **ENGINE_TREES)
CLF_PARAMS = dict(PARAMS, leaf_rule="gradient", multiclass_loss="one_vs_rest")


def params_for(estimator):
    return CLF_PARAMS if issubclass(estimator, OstrelClassifier) else PARAMS


def four_classes(y):
    """Four labels of unequal shares (the last one rare)."""
    return np.digitize(y, [-0.8, 0.4, 1.8])


@pytest.mark.parametrize(
    "estimator, target, params",
    [
        (odask.DaskOstrelRegressor, lambda y: y, PARAMS),
        (odask.DaskOstrelClassifier, four_classes, CLF_PARAMS),
        # The classifier's own leaf rule on the plain path: Newton steps,
        # from leaf sums the workers add exactly; softmax across the classes.
        (odask.DaskOstrelClassifier, four_classes, PARAMS),
    ],
    ids=["regressor", "four_classes", "four_classes_softmax_newton"],
)
def test_same_model_for_any_workers_and_partitioning(client, new_cluster, estimator, target, params):
    X, y = data()
    y = target(y)
    ref = None
    for chunks in (2000, 500, (300, 1, 699, 1000), (1000, 0, 1000)):
        X_d = da.from_array(X, chunks=(chunks, -1))
        y_d = da.from_array(y, chunks=(chunks,))
        est = estimator(**params).fit(X_d, y_d, client=client)
        blob = dumps_model(est)
        ref = blob if ref is None else ref
        assert blob == ref, f"partitioning {chunks}"
    for n_workers in (1, 4):
        with new_cluster(n_workers) as c, distributed.Client(c, set_as_default=False) as cl:
            X_d = da.from_array(X, chunks=(400, -1))
            est = estimator(**params).fit(X_d, da.from_array(y, chunks=400), client=cl)
            assert dumps_model(est) == ref, f"{n_workers} workers"


@pytest.mark.parametrize("loss", ["squared_error", "absolute_error"])
def test_regressor_predicts_like_the_in_memory_plain_path(client, loss):
    X, y = data(seed=1)
    X_new, _ = data(500, seed=2)
    params = dict(PARAMS, loss=loss)
    local = OstrelRegressor(**params).fit(X, y)
    est = odask.DaskOstrelRegressor(**params).fit(
        da.from_array(X, chunks=(700, -1)), da.from_array(y, chunks=700), client=client
    )
    np.testing.assert_allclose(est.predict(X_new), local.predict(X_new), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(est.feature_importances_, local.feature_importances_, rtol=1e-9, atol=1e-12)
    assert est.n_iter_ == local.n_iter_ == PARAMS["n_rounds"]
    # The trees keep the rows that reached each node, as in memory, so the
    # model explains its predictions like the in-memory one.
    ours, theirs = _native.tree_arrays(est._engine)["trees"][0], _native.tree_arrays(local._engine)["trees"][0]
    for a, b in zip(ours, theirs):
        np.testing.assert_array_equal(a["covers"], b["covers"])
    np.testing.assert_allclose(
        est.predict_contributions(X_new), local.predict_contributions(X_new), rtol=1e-9, atol=1e-12
    )


@pytest.mark.parametrize("leaf_rule", ["gradient", "newton"])
def test_classifier_predicts_like_the_in_memory_plain_path(client, leaf_rule):
    X, y = data(seed=3)
    labels = np.where(y > 0.3, "yes", "no")
    params = dict(CLF_PARAMS, pos_class_weight=1.5, leaf_rule=leaf_rule)
    local = OstrelClassifier(**params).fit(X, labels)
    frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcdef")), npartitions=3)
    target = dd.from_pandas(pd.Series(labels), npartitions=3)
    est = odask.DaskOstrelClassifier(**params).fit(frame, target, client=client)
    X_new = pd.DataFrame(data(400, seed=4)[0], columns=list("abcdef"))
    np.testing.assert_allclose(est.predict_proba(X_new), local.predict_proba(X_new.values), rtol=1e-9, atol=1e-12)
    # A Dask collection is predicted on the cluster, lazily, by every method.
    X_lazy = dd.from_pandas(X_new, npartitions=2)
    for method in ("predict_proba", "decision_function"):
        lazy = getattr(est, method)(X_lazy)
        assert hasattr(lazy, "compute")
        np.testing.assert_array_equal(np.asarray(lazy.compute()), getattr(est, method)(X_new))
    assert est.classes_.tolist() == ["no", "yes"]
    assert list(est.feature_names_in_) == list("abcdef")


def few_values_data(seed=8):
    """data() with its last column replaced by one of four values, one of
    them on about one row in a hundred: quantile edges pass over it,
    distinct ones do not."""
    X, y = data(seed=seed)
    rng = np.random.default_rng(seed + 1)
    X[:, -1] = rng.choice([0.0, 1.0, 2.5, 40.0], size=X.shape[0], p=[0.5, 0.3, 0.19, 0.01])
    return X, y + np.where(X[:, -1] == 40.0, 2.0, 0.3 * X[:, -1])


def plain_fits(monkeypatch):
    """The keywords of every call of the data-parallel driver from now on."""
    calls = []
    fit_plain = _dask_train.fit_plain_stopped
    monkeypatch.setattr(_dask_train, "fit_plain_stopped", lambda *a, **k: calls.append(k) or fit_plain(*a, **k))
    return calls


@pytest.mark.parametrize(
    "trees",
    [
        dict(bin_rule="distinct"),
        # Six values in the tied column: more than the bins, so quantile edges.
        dict(bin_rule="distinct", n_bins=5),
        # Leaves of some rows: in a node of a few rows two columns can split
        # off the same rows, an exact tie that last-bit rounding breaks.
        dict(split_strategy="best", min_samples_leaf=20),
        dict(bin_rule="distinct", split_strategy="best", min_samples_leaf=20),
    ],
    ids=["distinct", "distinct_few_bins", "best", "distinct_best"],
)
@pytest.mark.parametrize("kind", ["regressor", "binary"])
def test_either_bin_rule_and_split_strategy_grow_the_in_memory_model(client, kind, trees, monkeypatch):
    X, y = few_values_data()
    calls = plain_fits(monkeypatch)
    if kind == "binary":
        dask_est, memory, y = odask.DaskOstrelClassifier, OstrelClassifier, np.where(y > 0.5, "yes", "no")
        params = dict(CLF_PARAMS, **trees)
    else:
        dask_est, memory, params = odask.DaskOstrelRegressor, OstrelRegressor, dict(PARAMS, **trees)
    ref = None
    for chunks in (2000, (300, 1, 699, 1000)):
        X_d, y_d = da.from_array(X, chunks=(chunks, -1)), da.from_array(y, chunks=(chunks,))
        est = dask_est(**params).fit(X_d, y_d, client=client)
        ref = dumps_model(est) if ref is None else ref
        assert dumps_model(est) == ref, f"partitioning {chunks}"
    assert len(calls) == 2
    local = memory(**params).fit(X, y)
    X_new, _ = few_values_data(seed=10)
    out = "predict_proba" if kind == "binary" else "predict"
    np.testing.assert_allclose(getattr(est, out)(X_new), getattr(local, out)(X_new), rtol=1e-9, atol=1e-12)
    ours, theirs = _native.tree_arrays(est._engine)["trees"][0], _native.tree_arrays(local._engine)["trees"][0]
    for a, b in zip(ours, theirs):
        np.testing.assert_array_equal(a["covers"], b["covers"])


def test_regressor_defaults_fit_data_parallel(client, monkeypatch):
    """More rows than a gathered fit takes: the package defaults (distinct
    bins) are grown by the data-parallel driver, giving the in-memory model
    ('auto' early stopping runs all rounds on a cluster of few rows)."""
    monkeypatch.setattr(_dask_geometry, "DEFAULT_BLOCK_ROWS", 500)
    X, y = few_values_data()
    calls = plain_fits(monkeypatch)
    est = odask.DaskOstrelRegressor().fit(
        da.from_array(X, chunks=(700, -1)), da.from_array(y, chunks=700), client=client
    )
    assert [k["bin_rule"] for k in calls] == ["distinct"]
    local = OstrelRegressor(early_stopping=False).fit(X, y)
    np.testing.assert_allclose(est.predict(X), local.predict(X), rtol=1e-9, atol=1e-12)
    assert est.n_iter_ == local.n_iter_


@pytest.mark.parametrize("target", [lambda y: np.where(y > 0.5, "yes", "no"), four_classes],
                         ids=["binary", "four_classes"])
def test_classifier_defaults_fit_data_parallel(client, monkeypatch, target):
    """More rows than a gathered fit takes: the package defaults (Newton
    leaves, softmax across several classes, distinct bins) are grown by the
    data-parallel driver, giving the in-memory model."""
    monkeypatch.setattr(_dask_geometry, "DEFAULT_BLOCK_ROWS", 500)
    X, y = few_values_data()
    labels = target(y)
    calls = plain_fits(monkeypatch)
    est = odask.DaskOstrelClassifier(n_rounds=60).fit(
        da.from_array(X, chunks=(700, -1)), da.from_array(labels, chunks=700), client=client
    )
    assert [(k["leaf_rule"], k["multiclass_loss"]) for k in calls] == [("newton", "softmax")]
    local = OstrelClassifier(n_rounds=60, early_stopping=False).fit(X, labels)
    np.testing.assert_allclose(est.predict_proba(X), local.predict_proba(X), rtol=1e-9, atol=1e-12)
    assert est.n_iter_ == local.n_iter_ == 60


def test_fitted_model_is_an_ordinary_model(client, tmp_path):
    X, y = data(800, seed=5)
    X_d = da.from_array(X, chunks=(300, -1))
    est = odask.DaskOstrelRegressor(**PARAMS).fit(X_d, da.from_array(y, chunks=300), client=client)
    path = tmp_path / "m.ostrel"
    est.save(path)
    loaded = ostrel.load(path)
    assert type(loaded) is OstrelRegressor
    np.testing.assert_array_equal(loaded.predict(X), est.predict(X))
    np.testing.assert_array_equal(odask.predict(est, X_d).compute(), est.predict(X))
    np.testing.assert_array_equal(est.predict(X_d).compute(), est.predict(X))
    assert type(est.to_local()) is OstrelRegressor


def small():
    X, y = data(100)
    return da.from_array(X, chunks=(50, -1)), da.from_array(y, chunks=50)


def unknown_chunks():
    X, y = data(100)
    frame = dd.from_pandas(pd.DataFrame(X), npartitions=2)
    return frame.values, da.from_array(y, chunks=50)


def mismatched_chunks():
    X, y = data(100)
    return da.from_array(X, chunks=(50, -1)), da.from_array(y, chunks=40)


def mismatched_frames():
    X, y = data(100)
    return dd.from_pandas(pd.DataFrame(X), npartitions=2), dd.from_pandas(pd.Series(y), npartitions=3)


def with_nan():
    X, y = data(100)
    X[57, 2] = np.nan
    return da.from_array(X, chunks=(50, -1)), da.from_array(y, chunks=50)


def one_d_X():
    X, y = data(100)
    return da.from_array(X[:, 0], chunks=50), da.from_array(y, chunks=50)


def two_column_y():
    X, y = data(100)
    return da.from_array(X, chunks=(50, -1)), da.from_array(np.column_stack([y, y]), chunks=(50, -1))


def text_X():
    X, y = data(100)
    return da.from_array(X.astype(str), chunks=(50, -1)), da.from_array(y, chunks=50)


def frame_with_array_y():
    X, y = data(100)
    return dd.from_pandas(pd.DataFrame(X), npartitions=2), da.from_array(y, chunks=50)


def memory_X():
    X, y = data(100)
    return X, da.from_array(y, chunks=50)


@pytest.mark.parametrize(
    "make, params, error, message",
    [
        (unknown_chunks, PARAMS, ValueError, "unknown chunk sizes"),
        (mismatched_chunks, PARAMS, ValueError, "partitioned differently"),
        (mismatched_frames, PARAMS, ValueError, "partitioned differently"),
        (one_d_X, PARAMS, ValueError, "X must be 2-D"),
        (two_column_y, PARAMS, ValueError, "y must be 1-D"),
        (text_X, PARAMS, TypeError, "takes numeric X"),
        (frame_with_array_y, PARAMS, TypeError, "y must be a Dask Series"),
        (memory_X, PARAMS, TypeError, "takes a Dask array X"),
        (with_nan, PARAMS, ValueError, "row 57, column 2"),
        (small, dict(PARAMS, monotonic_cst=[1, 0, 0, 0, 0, 0]), ValueError, "no monotone or interaction"),
        (small, dict(PARAMS, early_stopping="cv"), ValueError, "has no early stopping"),
        (small, dict(PARAMS, loss="poisson"), ValueError, "supports loss='squared_error' or 'absolute_error'"),
        (small, dict(PARAMS, loss="quantile", d_geom_threshold=0), ValueError,
         "supports loss='squared_error' or 'absolute_error'"),
    ],
)
def test_bad_input_is_refused_and_nothing_is_fitted(client, make, params, error, message, monkeypatch):
    """A refit that fails leaves no model: not the previous one either."""
    est = odask.DaskOstrelRegressor(**PARAMS).fit(*small(), client=client)
    # More rows than a gathered fit takes, so the driver's own refusals stand
    # (fewer rows are fitted by the engine itself with any setting).
    monkeypatch.setattr(_dask_geometry, "DEFAULT_BLOCK_ROWS", 50)
    est.set_params(**params)
    X, y = make()
    with pytest.raises(error, match=message):
        est.fit(X, y, client=client)
    with pytest.raises(NotFittedError):
        check_is_fitted(est)


def test_a_refused_parameter_keeps_the_fitted_model(client):
    est = odask.DaskOstrelRegressor(**PARAMS).fit(*small(), client=client)
    engine = est._engine
    est.set_params(n_bins=300)
    with pytest.raises(ValueError, match="'n_bins' must be an integer in 2..256, got 300"):
        est.fit(*small(), client=client)
    assert est._engine is engine


class _LocalChunks:
    """Chunks in this process, called like a fit's chunk actors."""

    def __init__(self, chunks):
        self.chunks = chunks

    def each(self, name, *args):
        return [getattr(c, name)(*args) for c in self.chunks]


@pytest.mark.parametrize("column", ["continuous", "six_values", "one_value", "rare_ones"])
def test_order_statistics_are_exact_across_large_chunks(column):
    """Chunks larger than their sample (every sample strided), one of a
    single row: the bins' order statistics are the sorted column's entries,
    and tied values travel as counts, not as values."""
    rng = np.random.default_rng(5)
    sizes = [5000, 1, 3000]
    n = sum(sizes)
    values = {
        "continuous": rng.normal(size=n),
        "six_values": rng.integers(0, 6, size=n).astype(float),
        "one_value": np.full(n, 2.5),
        "rare_ones": (rng.random(n) < 0.01).astype(float),
    }[column]
    chunks = [_dask_train._Chunk(part[:, None], np.zeros(part.shape[0])) for part in np.split(values, [5000, 5001])]
    for c in chunks:
        c.set_target(None)
    samples = [c.samples(32, False) for c in chunks]
    ranks = np.array([0, 1, 7, n // 4, n // 2, n - 2, n - 1] + _dask_train.quantile_ranks(32, n), dtype=np.int64)
    stats = _dask_train._order_statistics(_LocalChunks(chunks), samples, sizes, {0: ranks})
    np.testing.assert_array_equal(stats[0], np.sort(values)[ranks])
    bracket = {0: _dask_train._bracket([s[0] for s in samples], sizes, ranks)}
    shipped = sum(c.brackets(bracket)[0][2].shape[0] for c in chunks)
    if column != "continuous":
        assert shipped < 100


@pytest.mark.parametrize("bin_rule", ["quantile", "distinct"])
def test_bin_edges_are_the_in_memory_binners_across_chunks(bin_rule):
    """Either rule's edges from chunk samples equal the engine binner's on
    all rows: columns of few values (one topped by the largest double, where
    the distinct rule falls back to quantiles), of more values than bins, and
    continuous."""
    rng = np.random.default_rng(6)
    sizes = [3000, 1, 2000]
    n = sum(sizes)
    X = np.column_stack([
        rng.choice([0.0, 1.0, 2.5, 40.0], size=n, p=[0.5, 0.3, 0.19, 0.01]),
        rng.choice([-3.0, 0.5, np.finfo(np.float64).max], size=n),
        rng.integers(0, 12, size=n).astype(float),
        rng.normal(size=n),
    ])
    chunks = [_dask_train._Chunk(part, np.zeros(part.shape[0])) for part in np.split(X, [3000, 3001])]
    for c in chunks:
        c.set_target(None)
    bins = _dask_train.fit_bins(_LocalChunks(chunks), sizes, X.shape[1], 8, False, bin_rule)
    edges, is_binary = _native.bin_edges(X, 8, bin_rule)
    for j in range(X.shape[1]):
        np.testing.assert_array_equal(bins.edges[j], edges[j], err_msg=f"column {j}")
    assert list(bins.is_binary) == list(is_binary)


def test_bad_targets_are_refused_as_in_memory_and_nothing_is_fitted(client):
    """A classifier's missing label and a regressor's non-numeric target are
    the data's fault (not a lost worker); a failed refit keeps no classes."""
    X, y = data(100)
    X_d = da.from_array(X, chunks=(50, -1))
    labels = np.where(y > 0.3, 1.0, 0.0)
    clf = odask.DaskOstrelClassifier(**CLF_PARAMS).fit(X_d, da.from_array(labels, chunks=50), client=client)
    assert clf.classes_.tolist() == [0.0, 1.0]
    with_nan = labels.copy()
    with_nan[63] = np.nan
    with pytest.raises(ValueError, match="missing label .* at row 63"):
        clf.fit(X_d, da.from_array(with_nan, chunks=50), client=client)
    assert not hasattr(clf, "classes_")
    with pytest.raises(NotFittedError):
        check_is_fitted(clf)
    # The fit ends as an ordinary model file: labels no model file holds fail
    # it, after the trees are grown, and leave nothing fitted either.
    clf.fit(X_d, da.from_array(labels, chunks=50), client=client)
    with pytest.raises(ValueError, match="cannot be written to a model file"):
        clf.fit(X_d, da.from_array(labels + 1j, chunks=50), client=client)
    with pytest.raises(NotFittedError):
        check_is_fitted(clf)
    reg = odask.DaskOstrelRegressor(**PARAMS)
    with pytest.raises(TypeError, match="y must hold numbers for regression"):
        reg.fit(X_d, da.from_array(np.where(y > 0.3, "a", "b"), chunks=50), client=client)


def test_refit_on_an_array_forgets_the_column_names(client):
    X, y = data(200)
    frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcdef")), npartitions=2)
    est = odask.DaskOstrelRegressor(**PARAMS).fit(frame, dd.from_pandas(pd.Series(y), npartitions=2), client=client)
    assert list(est.feature_names_in_) == list("abcdef")
    X_d = da.from_array(X, chunks=(100, -1))
    est.fit(X_d, da.from_array(y, chunks=100), client=client)
    assert not hasattr(est, "feature_names_in_")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "fitted with feature names" warning
        pred = est.predict(X)
        np.testing.assert_array_equal(est.predict(X_d).compute(), pred)
    # Nothing of the first fit is left: the model is the one a fresh estimator fits.
    fresh = odask.DaskOstrelRegressor(**PARAMS).fit(X_d, da.from_array(y, chunks=100), client=client)
    assert dumps_model(est) == dumps_model(fresh)


def fitted_attributes(est):
    """The fitted attributes (public and private) of an estimator, comparable:
    the engine as its model bytes, everything else pickled."""
    return {
        k: _native.to_bytes(v) if k == "_engine" else pickle.dumps(v)
        for k, v in vars(est).items()
        if k.endswith("_") or k.startswith("_")
    }


@pytest.mark.parametrize(
    "estimator, first, second",
    [
        (odask.DaskOstrelRegressor, lambda y: y, lambda y: 2.0 * y),
        (odask.DaskOstrelClassifier, lambda y: np.where(y > 0.3, "yes", "no"), four_classes),
    ],
    ids=["regressor", "classifier"],
)
def test_a_fit_holds_what_loading_its_model_file_gives(client, estimator, first, second):
    """Every fitted attribute, public or private, of a Dask fit is that of its
    loaded model file; a refit (other labels, no column names) keeps nothing
    of the fit before it."""
    X, y = data(300, seed=8)
    frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcdef")), npartitions=2)
    est = estimator(**params_for(estimator)).fit(frame, dd.from_pandas(pd.Series(first(y)), npartitions=2),
                                                  client=client)
    X_d = da.from_array(X, chunks=(150, -1))
    y_d = da.from_array(second(y), chunks=150)
    est.fit(X_d, y_d, client=client)
    fresh = estimator(**params_for(estimator)).fit(X_d, y_d, client=client)
    loaded = loads_model(dumps_model(fresh))[0]
    assert fitted_attributes(est) == fitted_attributes(fresh) == fitted_attributes(loaded)
    assert "feature_names_in_" not in fitted_attributes(est)
    # A fresh fit and a loaded model pickle alike, attribute order included.
    assert list(vars(fresh)) == list(vars(loaded))


def test_multiclass_predicts_like_the_in_memory_plain_one_vs_rest_fit(client, tmp_path):
    """The in-memory twin is the multiclass engine fitted on the rows
    themselves (no resampling): same class priors, seeds and trees."""
    X, y = data(seed=6)
    names = np.array(["ash", "birch", "cedar", "fir"])
    labels = names[four_classes(y)]
    frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcdef")), npartitions=3)
    est = odask.DaskOstrelClassifier(**CLF_PARAMS).fit(frame, dd.from_pandas(pd.Series(labels), npartitions=3),
                                                  client=client)
    reference = _native.new_multiclass_classifier(est._make_config())
    onehot = (labels[:, None] == names[None, :]).astype(np.float64)
    _native.fit_plain_multiclass(reference, X, np.asfortranarray(onehot), np.ones(4))

    X_new = data(400, seed=7)[0]
    proba = est.predict_proba(pd.DataFrame(X_new, columns=list("abcdef")))
    np.testing.assert_allclose(proba, reference.predict_proba(X_new), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(
        est.decision_function(pd.DataFrame(X_new, columns=list("abcdef"))), reference.predict_raw(X_new),
        rtol=1e-9, atol=1e-12,
    )
    assert est.classes_.tolist() == names.tolist()
    assert not est.uses_geometry_
    # An ordinary multiclass model: saved, loaded and predicted on the cluster like any.
    path = tmp_path / "m.ostrel"
    est.save(path)
    loaded = ostrel.load(path)
    assert type(loaded) is OstrelClassifier
    frame_new = pd.DataFrame(X_new, columns=list("abcdef"))
    np.testing.assert_array_equal(loaded.predict_proba(frame_new), proba)
    on_cluster = odask.predict_proba(est, dd.from_pandas(frame_new, npartitions=2)).compute()
    np.testing.assert_array_equal(on_cluster.to_numpy(), proba)
    assert loaded.predict(frame_new).tolist() == names[np.argmax(proba, axis=1)].tolist()


def test_one_class_is_refused(client):
    X, y = data(200)
    X_d = da.from_array(X, chunks=(100, -1))
    est = odask.DaskOstrelClassifier(**CLF_PARAMS).fit(X_d, da.from_array(y > 0, chunks=100), client=client)
    with pytest.raises(ValueError, match="at least two classes, y has 1"):
        est.fit(X_d, da.from_array(np.full(200, 3), chunks=100), client=client)
    with pytest.raises(NotFittedError):
        check_is_fitted(est)


def test_lost_worker_fails_the_fit_cleanly(monkeypatch, new_cluster):
    X, y = data(1000)
    X_d, y_d = da.from_array(X, chunks=(250, -1)), da.from_array(y, chunks=250)
    with new_cluster(2) as c, distributed.Client(c, set_as_default=False) as cl:
        est = odask.DaskOstrelRegressor(**PARAMS).fit(X_d, y_d, client=cl)
        pids = list(cl.run(os.getpid).values())

        def kill_at_round_3(r):
            if r == 3:
                os.kill(pids[0], signal.SIGKILL)

        monkeypatch.setattr(_dask_train, "_ROUND_HOOK", kill_at_round_3)
        with pytest.raises(odask.DistributedFitError, match="worker"):
            est.fit(X_d, y_d, client=cl)
        with pytest.raises(NotFittedError):
            check_is_fitted(est)


# -- early stopping on held-out rows ------------------------------------------------

STOPPING = dict(n_rounds=80, learning_rate=0.8, early_stopping=True, n_iter_no_change=3, validation_fraction=0.25)


def held_out_fits(client, estimator, labels, held, **extra):
    """The in-memory fit and the cluster fit of the same rows, stopping early
    on the same held-out rows: drawn from the training rows by index, or an
    eval set (Dask collections on the cluster)."""
    X, _ = data(1500, seed=11)
    params = dict(params_for(estimator), **STOPPING, **extra)
    local_cls = OstrelClassifier if issubclass(estimator, OstrelClassifier) else OstrelRegressor
    X_d = da.from_array(X, chunks=(400, -1))
    y_d = da.from_array(labels, chunks=400)
    if held == "validation_fraction":
        local = local_cls(**params).fit(X, labels)
        est = estimator(**params).fit(X_d, y_d, client=client)
        return local, est
    X_val, y_val = X[:300] + 0.25, labels[:300]
    local = local_cls(**params).fit(X, labels, eval_set=(X_val, y_val))
    eval_set = (da.from_array(X_val, chunks=(120, -1)), da.from_array(y_val, chunks=120))
    est = estimator(**params).fit(X_d, y_d, client=client, eval_set=eval_set)
    return local, est


@pytest.mark.parametrize("held", ["validation_fraction", "eval_set"])
@pytest.mark.parametrize(
    "estimator, target, extra",
    [
        (odask.DaskOstrelRegressor, lambda y: y, {}),
        (odask.DaskOstrelClassifier, lambda y: np.where(y > 0.3, "yes", "no"), {}),
        # Newton leaves: the held-out scores take each round's leaf values
        # one call later, before that round's loss is recorded.
        (odask.DaskOstrelClassifier, lambda y: np.where(y > 0.3, "yes", "no"), dict(leaf_rule="newton")),
    ],
    ids=["regressor", "binary", "binary_newton"],
)
def test_early_stopping_stops_where_the_in_memory_fit_stops(client, estimator, target, extra, held):
    """Same held-out rows, same losses round by round (summed exactly across
    workers, so equal to rounding), the same stopping round and trees kept."""
    X, y = data(1500, seed=11)
    local, est = held_out_fits(client, estimator, target(y), held, **extra)
    assert local.n_iter_ < STOPPING["n_rounds"], "the fixture must stop early"
    assert (est.n_iter_, est.best_iteration_) == (local.n_iter_, local.best_iteration_)
    np.testing.assert_allclose(est.validation_score_, local.validation_score_, rtol=1e-9)
    X_new = data(300, seed=12)[0]
    ours = est.predict_proba(X_new) if hasattr(est, "classes_") else est.predict(X_new)
    theirs = local.predict_proba(X_new) if hasattr(local, "classes_") else local.predict(X_new)
    np.testing.assert_allclose(ours, theirs, rtol=1e-9, atol=1e-12)
    # The record travels with the model file, as an in-memory fit's does.
    loaded = loads_model(dumps_model(est))[0]
    assert loaded.best_iteration_ == est.best_iteration_


@pytest.mark.parametrize(
    "estimator, target",
    [(odask.DaskOstrelRegressor, lambda y: y), (odask.DaskOstrelClassifier, four_classes)],
    ids=["regressor", "four_classes"],
)
def test_early_stopping_does_not_depend_on_the_partitioning(client, estimator, target):
    """The held-out losses (softmax over the classes for several) are exact
    sums: every partitioning stops at the same round with the same trees."""
    X, y = data(1500, seed=13)
    params = dict(params_for(estimator), **STOPPING)
    fits = [
        estimator(**params).fit(da.from_array(X, chunks=(c, -1)), da.from_array(target(y), chunks=c), client=client)
        for c in (1500, 333, 700)
    ]
    assert len({dumps_model(f) for f in fits}) == 1
    assert fits[0].n_iter_ < STOPPING["n_rounds"]
    assert len(fits[0].validation_score_) == fits[0].n_iter_ + 1


@pytest.mark.parametrize(
    "params, eval_set, message",
    [
        (dict(early_stopping="cv"), None, "by cross-validation"),
        (dict(early_stopping=True), (np.zeros((10, 6)), np.zeros(10)), "eval_set .* Dask"),
        (dict(early_stopping=True), "bad", "eval_set must be a pair"),
    ],
    ids=["cross-validation", "eval set in memory", "not a pair"],
)
def test_bad_early_stopping_is_refused(client, params, eval_set, message):
    X_d, y_d = small()
    with pytest.raises((ValueError, TypeError), match=message):
        odask.DaskOstrelRegressor(**dict(PARAMS, **params)).fit(X_d, y_d, client=client, eval_set=eval_set)
