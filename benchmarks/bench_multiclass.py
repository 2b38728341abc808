"""Multiclass classifier: speed against LightGBM, accuracy on two small data sets.

1. Speed: CppOstrelMulticlassClassifier with the default configuration on
   synthetic K-class data (K = 3 and K = 10, n = 5000, d = 20) against
   LightGBM's multiclass objective at matched rounds, depth, learning rate,
   bins and leaf minimum (one thread). Prints fit and predict seconds, per
   class and in total, and held-out accuracy.
2. Accuracy: held-out accuracy on scikit-learn's wine (3 classes) and digits
   (10 classes), 75/25 stratified split, for ostrel (defaults), LightGBM and
   HistGradientBoosting at matched settings and at their own defaults.

    bash benchmarks/run.sh bench_multiclass.py [--rounds 1000] [--skip-speed] [--skip-datasets]
"""

import argparse
import time

import numpy as np

import _ostrel_cpp as m


def timed(fn, repeats):
    best = float("inf")
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def one_hot(labels, K):
    return np.asfortranarray(np.eye(K)[labels])


def ostrel_config(rounds):
    cfg = m.OstrelConfig()
    if rounds is not None:
        cfg.n_rounds = rounds
    return cfg


def run_ostrel(cfg, Xtr, ytr, Xte, K, repeats):
    model = m.CppOstrelMulticlassClassifier(cfg)
    fit_s, _ = timed(lambda: model.fit(Xtr, one_hot(ytr, K), np.ones(K)), repeats)
    pred_s, pred = timed(lambda: model.predict(Xte), repeats)
    return fit_s, pred_s, pred


def matched_lightgbm(cfg, threads=1, **extra):
    import lightgbm as lgb
    params = dict(objective="multiclass", n_estimators=cfg.n_rounds, max_depth=cfg.max_depth,
                  num_leaves=2 ** cfg.max_depth, learning_rate=cfg.learning_rate, max_bin=cfg.n_bins,
                  min_child_samples=cfg.min_samples_leaf, reg_lambda=0.0,
                  subsample=1.0, colsample_bytree=1.0, verbose=-1, n_jobs=threads)
    params.update(extra)
    return lgb.LGBMClassifier(**params)


def run_sklearn_model(model, Xtr, ytr, Xte, repeats):
    fit_s, _ = timed(lambda: model.fit(Xtr, ytr), repeats)
    pred_s, pred = timed(lambda: model.predict(Xte), repeats)
    return fit_s, pred_s, np.asarray(pred)


def speed(args):
    from sklearn.datasets import make_classification
    cfg = ostrel_config(args.rounds)
    print(f"== speed: n={args.n} d={args.d} rounds={cfg.n_rounds} depth={cfg.max_depth} "
          f"lr={cfg.learning_rate} bins={cfg.n_bins} min_leaf={cfg.min_samples_leaf}; "
          f"predict on {args.n // 4} rows; one thread for LightGBM; best of {args.repeats}")
    print(f"{'K':>3s} {'model':10s} {'fit s':>8s} {'fit s/class':>12s} {'pred s':>8s} "
          f"{'pred ms/class':>14s} {'fit/lgbm':>9s} {'accuracy':>9s}")
    for K in args.classes:
        X, y = make_classification(n_samples=args.n + args.n // 4, n_features=args.d, n_informative=10,
                                   n_redundant=4, n_classes=K, n_clusters_per_class=1, class_sep=1.5,
                                   random_state=0)
        X = np.asfortranarray(X)
        Xtr, ytr, Xte, yte = X[: args.n], y[: args.n], np.asfortranarray(X[args.n:]), y[args.n:]
        rows = [("ostrel",) + run_ostrel(cfg, Xtr, ytr, Xte, K, args.repeats)]
        try:
            rows.append(("lightgbm",) + run_sklearn_model(matched_lightgbm(cfg), Xtr, ytr, Xte, args.repeats))
        except ImportError as exc:
            print(f"lightgbm unavailable: {exc}")
        lgbm_fit = rows[-1][1] if len(rows) > 1 else float("nan")
        for name, f, p, pred in rows:
            acc = float(np.mean(pred == yte))
            print(f"{K:3d} {name:10s} {f:8.3f} {f / K:12.4f} {p:8.4f} {1000 * p / K:14.3f} "
                  f"{f / lgbm_fit:9.2f} {acc:9.4f}")


def datasets(args):
    from sklearn.datasets import load_digits, load_wine
    from sklearn.ensemble import HistGradientBoostingClassifier
    from sklearn.model_selection import train_test_split
    cfg = ostrel_config(args.rounds)
    print(f"== held-out accuracy (75/25 stratified split, seed 0); matched = rounds {cfg.n_rounds}, "
          f"depth {cfg.max_depth}, lr {cfg.learning_rate}, bins {cfg.n_bins}, "
          f"min leaf {cfg.min_samples_leaf}")
    print(f"{'data':8s} {'model':26s} {'fit s':>8s} {'accuracy':>9s}")
    for name, loader in [("wine", load_wine), ("digits", load_digits)]:
        X, y = loader(return_X_y=True)
        K = int(y.max()) + 1
        Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, stratify=y, random_state=0)
        Xtr, Xte = np.asfortranarray(Xtr, dtype=np.float64), np.asfortranarray(Xte, dtype=np.float64)
        rows = [("ostrel (defaults)",) + run_ostrel(cfg, Xtr, ytr, Xte, K, 1)]
        try:
            import lightgbm as lgb
            rows.append(("lightgbm (matched)",) + run_sklearn_model(matched_lightgbm(cfg), Xtr, ytr, Xte, 1))
            rows.append(("lightgbm (defaults)",) +
                        run_sklearn_model(lgb.LGBMClassifier(verbose=-1, n_jobs=1), Xtr, ytr, Xte, 1))
        except ImportError as exc:
            print(f"lightgbm unavailable: {exc}")
        hgb_matched = HistGradientBoostingClassifier(
            max_iter=cfg.n_rounds, max_depth=cfg.max_depth, learning_rate=cfg.learning_rate,
            max_bins=min(cfg.n_bins, 255), min_samples_leaf=cfg.min_samples_leaf, l2_regularization=0.0,
            max_leaf_nodes=None, early_stopping=False)
        rows.append(("hist gradient (matched)",) + run_sklearn_model(hgb_matched, Xtr, ytr, Xte, 1))
        rows.append(("hist gradient (defaults)",) +
                    run_sklearn_model(HistGradientBoostingClassifier(), Xtr, ytr, Xte, 1))
        for model, f, _, pred in rows:
            print(f"{name:8s} {model:26s} {f:8.3f} {float(np.mean(pred == yte)):9.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=5000)
    ap.add_argument("--d", type=int, default=20)
    ap.add_argument("--classes", type=int, nargs="+", default=[3, 10])
    ap.add_argument("--rounds", type=int, default=None, help="default: the configuration's n_rounds")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--skip-speed", action="store_true")
    ap.add_argument("--skip-datasets", action="store_true")
    args = ap.parse_args()
    if not args.skip_speed:
        speed(args)
    if not args.skip_datasets:
        datasets(args)


if __name__ == "__main__":
    main()
