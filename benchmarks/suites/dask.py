"""ostrel on a local Dask cluster against the single-machine calls.

Synthetic regression (common.synthetic). A LocalCluster of ``workers``
processes with one thread each; wall-clock seconds, best of --repeats.

Cases:
  predict  a default model fitted in memory on fit_rows rows predicts n rows
           of d = 20: in memory (n_jobs = all cores and 1) against
           ostrel.dask.predict on rows already held by the workers (chunk rows
           a partition, gathered to the driver); the values must be equal.
           The time to write and scatter the model bytes is given apart.
  cv       5-fold cross_val_score of the estimator (300 rounds) on cv_rows
           rows: locally in one process against joblib's Dask backend; the
           scores must be equal.
  train    train_rounds rounds of depth-3 trees on n rows held by the
           workers: DaskOstrelRegressor (data-parallel plain path) with best
           splits (LightGBM's rule) and with the default random ones, against
           OstrelRegressor in memory on the same rows (n_jobs = all and 1) and
           lightgbm.dask.DaskLGBMRegressor on the same cluster, all at depth 3
           (8 leaves), 64 bins, learning rate 0.2 and 5 rows a leaf (MATCHED);
           test RMSE on 100 000 rows and the largest relative difference
           between cluster and in-memory predictions. Both cluster fits with
           best splits are repeated on the training sets of the seeds
           rmse_seeds: at 100 rounds of depth 3 a fit is far from converged
           on this target, and which greedy splits it takes moves one data
           set's test RMSE by several per cent either way (LightGBM in memory
           with max_bin 63, 64 and 65 on one set: 0.2022, 0.2320, 0.2731), so
           the RMSE goal is judged on the median over twenty sets (a median,
           as lightgbm.dask now and then returns a model far off, RMSE ~1),
           and the time on the median of one fit per set.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any, Dict, List

import numpy as np

import common

TITLE = "ostrel.dask on a local cluster"
PARAMS = {"case": ["predict", "cv"], "n": [1_000_000], "fit_rows": [20_000], "cv_rows": [5000],
          "chunk": [100_000], "workers": [2], "train_rounds": [100], "rmse_seeds": ["3-22"]}
QUICK = {"case": ["predict", "cv", "train"], "n": [20_000], "fit_rows": [1000], "cv_rows": [500],
         "chunk": [5000], "train_rounds": [5], "rmse_seeds": ["3-4"]}
COLUMNS = ["case", "call", "seconds", "rmse", "note"]
D = 20


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    fixed = {k: v[0] for k, v in params.items() if k != "case"}  # one cluster per run
    return [dict(case=c, **fixed) for c in params["case"]]


@contextlib.contextmanager
def session(params: Dict[str, List[Any]]):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=params["workers"][0], threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        yield client


def _predict(c, client, repeats) -> List[Dict[str, Any]]:
    import dask.array as da
    from distributed import wait

    import ostrel.dask as odask
    from ostrel import OstrelRegressor
    from ostrel._model_file import dumps_model

    model = OstrelRegressor(random_state=0).fit(*common.synthetic(c["fit_rows"], D, 0))
    # The rows to predict are made on the workers and stay there; the in-memory call gets them gathered.
    X_d = client.persist(da.random.default_rng(1).uniform(-2, 2, size=(c["n"], D), chunks=(c["chunk"], D)))
    wait(X_d)
    X_new = X_d.compute()
    t_dumps, blob = common.best_of(lambda: dumps_model(model))
    t_all, expected = common.best_of(lambda: model.set_params(n_jobs=None).predict(X_new), repeats)
    t_one, _ = common.best_of(lambda: model.set_params(n_jobs=1).predict(X_new), repeats)
    model.set_params(n_jobs=1)  # one engine thread per Dask task: the workers have one thread each
    t_handle, handle = common.best_of(lambda: odask.model_handle(model, client))
    odask.predict(model, X_d, model=handle).compute()  # every worker loads the model once
    t_dask, got = common.best_of(lambda: odask.predict(model, X_d, model=handle).compute(), repeats)
    if not np.array_equal(got, expected):
        raise AssertionError("cluster predictions differ from in-memory ones")
    note = f"{model.n_iter_} trees, {len(blob) / 2**20:.1f} MiB of model bytes, {len(X_d.chunks[0])} partitions"
    return [dict(call="in memory, n_jobs=all", seconds=t_all, note=note),
            dict(call="in memory, n_jobs=1", seconds=t_one),
            dict(call="ostrel.dask.predict (gathered)", seconds=t_dask, note="equal values"),
            dict(call="model bytes: write", seconds=t_dumps),
            dict(call="model bytes: write + scatter to every worker", seconds=t_handle)]


def _cv(c, client, repeats) -> List[Dict[str, Any]]:
    import joblib
    from sklearn.model_selection import KFold, cross_val_score

    from ostrel import OstrelRegressor

    X, y = common.synthetic(c["cv_rows"], D, 2)
    model = OstrelRegressor(n_rounds=300, n_jobs=1, random_state=0)
    cv = KFold(5, shuffle=True, random_state=0)
    t_local, local = common.best_of(lambda: cross_val_score(model, X, y, cv=cv))

    def remote():
        with joblib.parallel_backend("dask"):
            return cross_val_score(model, X, y, cv=cv, n_jobs=-1)

    t_dask, scores = common.best_of(remote)
    if not np.array_equal(scores, local):
        raise AssertionError("cluster scores differ from local ones")
    return [dict(call="local, one process", seconds=t_local),
            dict(call="joblib Dask backend", seconds=t_dask, note="equal scores")]


# The trees both libraries grow in the train case: depth 3 (at most 8
# leaves), 64 bins, learning rate 0.2, at least 5 rows a leaf.
MATCHED = dict(max_depth=3, n_bins=64, learning_rate=0.2, min_samples_leaf=5)


def _train(c, client, repeats) -> List[Dict[str, Any]]:
    first, last = (int(v) for v in str(c["rmse_seeds"]).split("-"))
    X_test, y_test = common.synthetic(100_000, D, 4)
    params = dict(n_rounds=c["train_rounds"], d_geom_threshold=D, bin_rule="quantile", early_stopping=False,
                  random_state=0, **MATCHED)
    rows: List[Dict[str, Any]] = []
    means: Dict[str, List[float]] = {"ostrel": [], "lightgbm": [], "t_ostrel": [], "t_lightgbm": []}
    for seed in range(first, last + 1):
        X, y = common.synthetic(c["n"], D, seed)
        X_d, y_d = _on_workers(client, X, y, c["chunk"])
        if seed == first:
            rows += _ostrel_rows(params, client, X_d, y_d, X, y, X_test, y_test, repeats)
        t, dist = common.best_of(lambda: _dask_ostrel(params, "best", client, X_d, y_d), 1)
        means["ostrel"].append(common.rmse(y_test, dist.predict(X_test)))
        means["t_ostrel"].append(t)
        t, lgb = common.best_of(lambda: _dask_lightgbm(c, client, X_d, y_d), 1)
        means["lightgbm"].append(common.rmse(y_test, lgb.to_local().predict(X_test)) if lgb is not None else np.nan)
        means["t_lightgbm"].append(t)
        print(f"seed {seed}: ostrel {means['ostrel'][-1]:.4f} ({means['t_ostrel'][-1]:.1f} s), "
              f"lightgbm {means['lightgbm'][-1]:.4f} ({means['t_lightgbm'][-1]:.1f} s)", flush=True)
        client.cancel([X_d, y_d])
    seeds = f"seeds {first}-{last}"
    ours, theirs = np.asarray(means["ostrel"]), np.asarray(means["lightgbm"])
    return rows + [
        dict(call=f"DaskOstrelRegressor, best splits ({seeds})", seconds=float(np.median(means["t_ostrel"])),
             rmse=float(np.median(ours)),
             note=f"median seconds and RMSE (mean {ours.mean():.4f}); per set: " + ", ".join(f"{v:.4f}" for v in ours)),
        dict(call=f"lightgbm.dask.DaskLGBMRegressor ({seeds})", seconds=float(np.median(means["t_lightgbm"])),
             rmse=float(np.median(theirs)),
             note=f"median seconds and RMSE (mean {theirs.mean():.4f}); per set: "
                  + ", ".join(f"{v:.4f}" for v in theirs)
                  + f"; ostrel / lightgbm: time {np.median(means['t_ostrel']) / np.median(means['t_lightgbm']):.2f}, "
                    f"median RMSE {np.median(ours) / np.median(theirs):.3f}"),
    ]


def _on_workers(client, X, y, chunk):
    import dask.array as da
    from distributed import wait

    X_d = client.persist(da.from_array(np.ascontiguousarray(X), chunks=(chunk, D)))
    y_d = client.persist(da.from_array(y, chunks=(chunk,)))
    wait([X_d, y_d])
    return X_d, y_d


def _dask_ostrel(params, split_strategy, client, X_d, y_d):
    import ostrel.dask as odask

    return odask.DaskOstrelRegressor(split_strategy=split_strategy, **params).fit(X_d, y_d, client=client)


def _ostrel_rows(params, client, X_d, y_d, X, y, X_test, y_test, repeats) -> List[Dict[str, Any]]:
    """DaskOstrelRegressor (best and random splits) against the in-memory
    fit of the same rows (all cores and one thread): seconds, test RMSE,
    largest relative difference of predictions."""
    from ostrel import OstrelRegressor

    rows = []
    for split in ("best", "random"):
        t_dask, dist = common.best_of(lambda: _dask_ostrel(params, split, client, X_d, y_d), repeats)
        t_all, local = common.best_of(lambda: OstrelRegressor(split_strategy=split, **params).fit(X, y), repeats)
        t_one, _ = common.best_of(lambda: OstrelRegressor(split_strategy=split, n_jobs=1, **params).fit(X, y), repeats)
        p_dist, p_local = dist.predict(X_test), local.predict(X_test)
        rel = float(np.max(np.abs(p_dist - p_local) / np.maximum(np.abs(p_local), 1e-300)))
        rows += [dict(call=f"OstrelRegressor in memory, {split} splits, n_jobs=all", seconds=t_all,
                      rmse=common.rmse(y_test, p_local)),
                 dict(call=f"OstrelRegressor in memory, {split} splits, n_jobs=1", seconds=t_one),
                 dict(call=f"DaskOstrelRegressor, {split} splits", seconds=t_dask, rmse=common.rmse(y_test, p_dist),
                      note=f"largest relative difference to in memory {rel:.1e}")]
    return rows


def _dask_lightgbm(c, client, X_d, y_d):
    try:
        import lightgbm.dask as lgbd
    except ImportError:
        return None
    return lgbd.DaskLGBMRegressor(n_estimators=c["train_rounds"], learning_rate=MATCHED["learning_rate"],
                                  max_depth=MATCHED["max_depth"], num_leaves=2 ** MATCHED["max_depth"],
                                  max_bin=MATCHED["n_bins"], min_child_samples=MATCHED["min_samples_leaf"],
                                  client=client, verbose=-1).fit(X_d, y_d)


def run(case: Dict[str, Any], args) -> List[Dict[str, Any]]:
    return {"predict": _predict, "cv": _cv, "train": _train}[case["case"]](case, args.session, args.repeats)
