"""Plain-path boosting speed against LightGBM and scikit-learn.

Times fit and predict of CppOstrelRegressor on the plain path (d_geom_threshold
>= d) on synthetic data, and the same for LightGBM and HistGradientBoosting at
matched settings (rounds, depth, learning rate, bins, leaf minimum), first on
one thread, then with default threads. Prints times, ratios and held-out RMSE.

    bash benchmarks/run.sh bench_plain.py [--n 100000] [--d 20] [--rounds 200]
"""

import argparse
import time

import numpy as np

import _ostrel_cpp as m


def make_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    y = (np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + np.abs(X[:, 3])
         + 0.3 * X[:, 4:].sum(axis=1) / np.sqrt(max(d - 4, 1)) + 0.1 * rng.normal(size=n))
    return np.asfortranarray(X), y


def timed(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def run_ostrel(args, Xtr, ytr, Xte):
    cfg = m.OstrelConfig()
    cfg.n_rounds = args.rounds
    cfg.max_depth = args.depth
    cfg.learning_rate = args.lr
    cfg.n_bins = args.bins
    cfg.min_samples_leaf = args.min_leaf
    cfg.d_geom_threshold = Xtr.shape[1]
    model = m.CppOstrelRegressor(cfg)
    fit_s, _ = timed(lambda: model.fit(Xtr, ytr), args.repeats)
    pred_s, pred = timed(lambda: model.predict(Xte), args.repeats)
    return fit_s, pred_s, pred


def run_lightgbm(args, Xtr, ytr, Xte, threads):
    import lightgbm as lgb
    params = dict(n_estimators=args.rounds, max_depth=args.depth, num_leaves=2 ** args.depth,
                  learning_rate=args.lr, max_bin=args.bins, min_child_samples=args.min_leaf,
                  min_child_weight=0.0, reg_lambda=0.0, subsample=1.0, colsample_bytree=1.0,
                  verbose=-1)
    if threads:
        params["n_jobs"] = threads
    model = lgb.LGBMRegressor(**params)
    fit_s, _ = timed(lambda: model.fit(Xtr, ytr), args.repeats)
    pred_s, pred = timed(lambda: model.predict(Xte), args.repeats)
    return fit_s, pred_s, pred


def run_sklearn(args, Xtr, ytr, Xte, threads):
    from sklearn.ensemble import HistGradientBoostingRegressor
    from threadpoolctl import threadpool_limits
    model = HistGradientBoostingRegressor(
        max_iter=args.rounds, max_depth=args.depth, learning_rate=args.lr,
        max_bins=min(args.bins, 255), min_samples_leaf=args.min_leaf, l2_regularization=0.0,
        max_leaf_nodes=None, early_stopping=False)
    with threadpool_limits(limits=threads):
        fit_s, _ = timed(lambda: model.fit(Xtr, ytr), args.repeats)
        pred_s, pred = timed(lambda: model.predict(Xte), args.repeats)
    return fit_s, pred_s, pred


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--d", type=int, default=20)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--lr", type=float, default=0.1)
    ap.add_argument("--bins", type=int, default=64)
    ap.add_argument("--min-leaf", type=int, default=20)
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--skip-default-threads", action="store_true")
    args = ap.parse_args()

    X, y = make_data(args.n + args.n // 4, args.d)
    Xtr, ytr, Xte, yte = X[: args.n], y[: args.n], X[args.n:], y[args.n:]
    Xte = np.asfortranarray(Xte)
    print(f"n={args.n} d={args.d} rounds={args.rounds} depth={args.depth} lr={args.lr} "
          f"bins={args.bins} min_leaf={args.min_leaf}; predict on {Xte.shape[0]} rows; "
          f"best of {args.repeats}")

    rows = []
    fit_s, pred_s, pred = run_ostrel(args, Xtr, ytr, Xte)
    rows.append(("ostrel plain (1 thread)", fit_s, pred_s, pred))
    for label, threads in [("1 thread", 1)] + ([] if args.skip_default_threads else [("default threads", None)]):
        try:
            rows.append((f"lightgbm ({label})",) + run_lightgbm(args, Xtr, ytr, Xte, threads))
        except ImportError as exc:
            print(f"lightgbm unavailable: {exc}")
        try:
            rows.append((f"sklearn hist ({label})",) + run_sklearn(args, Xtr, ytr, Xte, threads))
        except ImportError as exc:
            print(f"scikit-learn unavailable: {exc}")

    ours_fit, ours_pred = rows[0][1], rows[0][2]
    print(f"{'model':28s} {'fit s':>8s} {'predict s':>10s} {'fit/ours':>9s} {'pred/ours':>10s} {'rmse':>8s}")
    for name, f, p, pr in rows:
        rmse = float(np.sqrt(np.mean((pr - yte) ** 2)))
        print(f"{name:28s} {f:8.3f} {p:10.4f} {f / ours_fit:9.2f} {p / ours_pred:10.2f} {rmse:8.4f}")


if __name__ == "__main__":
    main()
