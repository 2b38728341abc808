"""Early stopping on held-out rows, on small real tables.

For each table and each of 5 folds, prints the test score of the engine at
its defaults (1000 rounds, learning rate 0.2) fitted on the whole training
fold, next to the same defaults fitted on 90 % of the fold with the other
10 % held out (ostrel._persist.fit, n_iter_no_change=50, tol=1e-7), with the
rounds run and kept; HistGradientBoosting (defaults, and with its own early
stopping on a 10 % split) for reference. Fit times are wall-clock seconds.

    bash benchmarks/run.sh bench_early_stopping.py
"""

import time

import numpy as np
from sklearn.datasets import load_breast_cancer, load_diabetes, load_wine
from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
from sklearn.metrics import log_loss, r2_score
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

import _ostrel_cpp
from ostrel import _persist

PATIENCE, TOL = 50, 1e-7


def engine(kind):
    cfg = _ostrel_cpp.OstrelConfig()  # defaults: 1000 rounds, learning rate 0.2
    return {
        "regression": _ostrel_cpp.CppOstrelRegressor,
        "binary": _ostrel_cpp.CppOstrelClassifier,
        "multiclass": _ostrel_cpp.CppOstrelMulticlassClassifier,
    }[kind](cfg)


def targets(kind, y, n_classes):
    if kind == "regression":
        return y.astype(float)
    if kind == "binary":
        return (y == 1).astype(float)
    return np.eye(n_classes)[y]


def score(kind, est, X, y):
    """R^2 for regression, log-loss for the classifiers."""
    if kind == "regression":
        return r2_score(y, est.predict(X))
    proba = est.predict_proba(X)
    return log_loss(y, proba, labels=np.arange(proba.shape[1]))


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def run(name, kind, X, y):
    n_classes = len(np.unique(y)) if kind != "regression" else 0
    metric = "R^2 (higher is better)" if kind == "regression" else "log-loss (lower is better)"
    print(f"\n{name}: {X.shape[0]} rows x {X.shape[1]} columns, test {metric}")
    print(f"{'fold':>4} {'defaults':>9} {'s':>6} | {'early stop':>10} {'kept':>5} {'run':>5} {'s':>6} |"
          f" {'HGB':>7} {'HGB+ES':>7}")
    folds = (KFold(5, shuffle=True, random_state=0) if kind == "regression"
             else StratifiedKFold(5, shuffle=True, random_state=0))
    rows = []
    for fold, (train, test) in enumerate(folds.split(X, y)):
        X_tr, y_tr, X_te, y_te = X[train], y[train], X[test], y[test]

        full = engine(kind)
        _, t_full = timed(lambda: _persist.fit(full, X_tr, targets(kind, y_tr, n_classes)))

        strat = None if kind == "regression" else y_tr
        X_fit, X_val, y_fit, y_val = train_test_split(X_tr, y_tr, test_size=0.1, random_state=fold,
                                                      stratify=strat)
        stopped = engine(kind)
        out, t_es = timed(lambda: _persist.fit(
            stopped, X_fit, targets(kind, y_fit, n_classes), X_val=X_val,
            y_val=targets(kind, y_val, n_classes), n_iter_no_change=PATIENCE, tol=TOL))

        hgb_cls = HistGradientBoostingRegressor if kind == "regression" else HistGradientBoostingClassifier
        hgb = hgb_cls(random_state=0).fit(X_tr, y_tr)
        hgb_es = hgb_cls(random_state=0, early_stopping=True, validation_fraction=0.1).fit(X_tr, y_tr)

        r = (score(kind, full, X_te, y_te), t_full, score(kind, stopped, X_te, y_te), out["best_iteration"],
             out["n_iter"], t_es, score(kind, hgb, X_te, y_te), score(kind, hgb_es, X_te, y_te))
        rows.append(r)
        print(f"{fold:>4} {r[0]:>9.4f} {r[1]:>6.2f} | {r[2]:>10.4f} {r[3]:>5d} {r[4]:>5d} {r[5]:>6.2f} |"
              f" {r[6]:>7.4f} {r[7]:>7.4f}")
    mean = np.mean(np.array(rows, dtype=float), axis=0)
    print(f"{'mean':>4} {mean[0]:>9.4f} {mean[1]:>6.2f} | {mean[2]:>10.4f} {mean[3]:>5.0f} {mean[4]:>5.0f}"
          f" {mean[5]:>6.2f} | {mean[6]:>7.4f} {mean[7]:>7.4f}")


def main():
    X, y = load_diabetes(return_X_y=True)
    run("diabetes", "regression", X, y)
    X, y = load_breast_cancer(return_X_y=True)
    run("breast cancer", "binary", X, y)
    X, y = load_wine(return_X_y=True)
    run("wine", "multiclass", X, y)


if __name__ == "__main__":
    main()
