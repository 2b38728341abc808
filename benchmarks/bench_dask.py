"""ostrel on a local Dask cluster against the single-machine calls.

Synthetic regression as in bench_speed.py: x uniform on [-2, 2]^d,
y = x0 x1 + sin x2 + 0.5 x3^2 + 0.1 noise. A LocalCluster of --workers
processes with one thread each; wall-clock seconds, best of --repeats.

Cases:
  predict  a default model (geometry path, 1000 rounds) fitted in memory on
           --fit-rows rows predicts n = 10^6 rows of d = 20: in memory
           (n_jobs = 1 and all cores) against ostrel.dask.predict on rows
           already held by the workers (--chunk rows a partition, the result
           gathered to the driver), with the time to scatter the model bytes
           given apart.
  cv       5-fold cross_val_score of the same estimator on --cv-rows rows:
           locally on one process (n_jobs = 1) against joblib's Dask backend.
  train    --train-rounds rounds of depth-3 trees on n = 10^6 rows of d = 20
           held by the workers: DaskOstrelRegressor (data-parallel plain path)
           against OstrelRegressor in memory on the same rows (plain path,
           n_jobs = 1 and all cores) and lightgbm.dask.DaskLGBMRegressor on
           the same cluster (depth 3, 8 leaves, 64 bins, same learning rate);
           then the models' test RMSE and the largest relative difference
           between the cluster and the in-memory ostrel predictions.

    bash benchmarks/run.sh bench_dask.py [--n 1000000] [--workers 2] [--cases predict,cv,train]
"""

import argparse
import os
import time

import numpy as np


def make(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    return X, y


def best(fn, repeats):
    times, result = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


def bench_predict(client, args):
    import dask.array as da
    from distributed import wait

    import ostrel.dask as odask
    from ostrel import OstrelRegressor
    from ostrel._model_file import dumps_model

    X_fit, y_fit = make(args.fit_rows, args.d, 0)
    model = OstrelRegressor(random_state=0).fit(X_fit, y_fit)
    # The rows to predict are made on the workers and stay there; the
    # single-machine call gets the same rows gathered into memory.
    X_d = da.random.default_rng(1).uniform(-2, 2, size=(args.n, args.d), chunks=(args.chunk, args.d))
    X_d = client.persist(X_d)
    wait(X_d)
    X_new = X_d.compute()

    t_dumps, blob = best(lambda: dumps_model(model), 1)
    print(f"model: {model.n_iter_} trees, {len(blob) / 2**20:.1f} MiB of model bytes")
    t_local_all, expected = best(lambda: model.set_params(n_jobs=None).predict(X_new), args.repeats)
    t_local_1, _ = best(lambda: model.set_params(n_jobs=1).predict(X_new), args.repeats)
    model.set_params(n_jobs=1)  # one engine thread per Dask task: the workers have one thread each

    t_handle, handle = best(lambda: odask.model_handle(model, client), 1)
    odask.predict(model, X_d, model=handle).compute()  # every worker loads the model once
    t_dask, got = best(lambda: odask.predict(model, X_d, model=handle).compute(), args.repeats)
    assert np.array_equal(got, expected), "cluster predictions differ from in-memory ones"

    n_chunks = len(X_d.chunks[0])
    print(f"\npredict n={args.n} d={args.d} ({n_chunks} partitions, {args.workers} workers x 1 thread)")
    print(f"  in memory, n_jobs=all ({os.cpu_count()} cores) {t_local_all:8.3f} s")
    print(f"  in memory, n_jobs=1                {t_local_1:8.3f} s")
    print(f"  ostrel.dask.predict (gathered)     {t_dask:8.3f} s   "
          f"x{t_local_1 / t_dask:.2f} vs n_jobs=1, equal values: yes")
    print(f"  model bytes: write {t_dumps:.3f} s, write + scatter to every worker {t_handle:.3f} s (once per model)")


def bench_cv(client, args):
    import joblib
    from sklearn.model_selection import KFold, cross_val_score

    from ostrel import OstrelRegressor

    X, y = make(args.cv_rows, args.d, 2)
    model = OstrelRegressor(n_rounds=300, n_jobs=1, random_state=0)
    cv = KFold(5, shuffle=True, random_state=0)
    t_local, local = best(lambda: cross_val_score(model, X, y, cv=cv), 1)

    def remote():
        with joblib.parallel_backend("dask"):
            return cross_val_score(model, X, y, cv=cv, n_jobs=-1)

    t_dask, scores = best(remote, 1)
    assert np.array_equal(scores, local), "cluster scores differ from local ones"
    print(f"\ncross_val_score 5 folds, n={args.cv_rows} d={args.d}, 300 rounds")
    print(f"  local, one process                 {t_local:8.3f} s")
    print(f"  joblib Dask backend                {t_dask:8.3f} s   x{t_local / t_dask:.2f}, equal scores: yes")


def bench_train(client, args):
    import dask.array as da
    from distributed import wait

    import ostrel.dask as odask
    from ostrel import OstrelRegressor

    X, y = make(args.n, args.d, 3)
    X_test, y_test = make(100_000, args.d, 4)
    X_d = client.persist(da.from_array(X, chunks=(args.chunk, args.d)))
    y_d = client.persist(da.from_array(y, chunks=(args.chunk,)))
    wait([X_d, y_d])
    params = dict(
        n_rounds=args.train_rounds, d_geom_threshold=args.d, early_stopping=False, random_state=0
    )
    rmse = lambda p: float(np.sqrt(np.mean((p - y_test) ** 2)))  # noqa: E731

    t_dask, dist = best(lambda: odask.DaskOstrelRegressor(**params).fit(X_d, y_d, client=client), 1)
    t_all, local = best(lambda: OstrelRegressor(**params).fit(X, y), 1)
    t_one, _ = best(lambda: OstrelRegressor(n_jobs=1, **params).fit(X, y), 1)
    p_dist, p_local = dist.predict(X_test), local.predict(X_test)
    rel = float(np.max(np.abs(p_dist - p_local) / np.maximum(np.abs(p_local), 1e-300)))

    n_chunks = len(X_d.chunks[0])
    print(f"\ntrain n={args.n} d={args.d}, {args.train_rounds} rounds of depth 3 "
          f"({n_chunks} partitions, {args.workers} workers x 1 thread)")
    print(f"  OstrelRegressor in memory, n_jobs=all {t_all:8.2f} s   test RMSE {rmse(p_local):.4f}")
    print(f"  OstrelRegressor in memory, n_jobs=1   {t_one:8.2f} s")
    print(f"  DaskOstrelRegressor                   {t_dask:8.2f} s   test RMSE {rmse(p_dist):.4f}, "
          f"largest relative difference to in memory {rel:.1e}")
    try:
        import lightgbm.dask as lgbd
    except ImportError:
        print("  lightgbm.dask: not installed")
        return
    lgb = lgbd.DaskLGBMRegressor(
        n_estimators=args.train_rounds, learning_rate=0.2, max_depth=3, num_leaves=8, max_bin=64,
        min_child_samples=5, client=client, verbose=-1,
    )
    t_lgb, lgb = best(lambda: lgb.fit(X_d, y_d), 1)
    p_lgb = lgb.to_local().predict(X_test)
    print(f"  lightgbm.dask.DaskLGBMRegressor       {t_lgb:8.2f} s   test RMSE {rmse(p_lgb):.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--d", type=int, default=20)
    parser.add_argument("--fit-rows", type=int, default=20_000)
    parser.add_argument("--cv-rows", type=int, default=5_000)
    parser.add_argument("--chunk", type=int, default=100_000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--train-rounds", type=int, default=100)
    parser.add_argument("--cases", default="predict,cv")
    args = parser.parse_args()

    from distributed import Client, LocalCluster

    with LocalCluster(
        n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
    ) as cluster, Client(cluster) as client:
        print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for case in args.cases.split(","):
            {"predict": bench_predict, "cv": bench_cv, "train": bench_train}[case](client, args)


if __name__ == "__main__":
    main()
