"""Early stopping on held-out rows, on small bundled tables.

For each table and fold of a 5-fold split: the test score of the engine at
its defaults (1000 rounds, learning rate 0.2) fitted on the whole training
fold, next to the same defaults fitted on 90 % of the fold with the other
10 % held out (ostrel._core.fit, n_iter_no_change = 50, tol = 1e-7), with
the rounds run and kept; HGB at its defaults and with its own early stopping
on a 10 % split for reference. R² for regression (higher is better), log
loss for the classifiers (lower is better).
"""

from __future__ import annotations

from typing import Any, Dict

import numpy as np

import common

TITLE = "Early stopping on held-out rows"
PARAMS = {"table": ["diabetes", "breast_cancer", "wine"], "fold": [0, 1, 2, 3, 4]}
QUICK = {"table": ["diabetes"], "fold": [0]}
COLUMNS = ["table", "fold", "full", "full_s", "stopped", "kept", "run", "stopped_s", "hgb", "hgb_es"]
PATIENCE, TOL = 50, 1e-7
TASKS = {"diabetes": "regression", "breast_cancer": "binary", "wine": "multiclass"}


def targets(task: str, y: np.ndarray, n_classes: int) -> np.ndarray:
    if task == "regression":
        return y.astype(float)
    if task == "binary":
        return (y == 1).astype(float)
    return common.one_hot(y, n_classes)


def score(task: str, est, X: np.ndarray, y: np.ndarray) -> float:
    from sklearn.metrics import log_loss, r2_score

    if task == "regression":
        return float(r2_score(y, est.predict(X)))
    proba = est.predict_proba(X)
    return float(log_loss(y, proba, labels=np.arange(proba.shape[1])))


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    from sklearn import datasets
    from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

    from ostrel import _core

    task = TASKS[case["table"]]
    X, y = getattr(datasets, f"load_{case['table']}")(return_X_y=True)
    K = len(np.unique(y)) if task != "regression" else 0
    splitter = KFold if task == "regression" else StratifiedKFold
    train, test = list(splitter(5, shuffle=True, random_state=0).split(X, y))[case["fold"]]
    X_tr, y_tr, X_te, y_te = X[train], y[train], X[test], y[test]

    full = common.engine_estimator(task)
    full_s, _ = common.best_of(lambda: _core.fit(full, X_tr, targets(task, y_tr, K)))
    X_fit, X_val, y_fit, y_val = train_test_split(X_tr, y_tr, test_size=0.1, random_state=case["fold"],
                                                  stratify=None if task == "regression" else y_tr)
    stopped = common.engine_estimator(task)
    stopped_s, out = common.best_of(lambda: _core.fit(
        stopped, X_fit, targets(task, y_fit, K), X_val=X_val, y_val=targets(task, y_val, K),
        n_iter_no_change=PATIENCE, tol=TOL))
    hgb = common.peer("hgb", task).fit(X_tr, y_tr)
    hgb_es = common.peer("hgb", task, early_stopping=True, validation_fraction=0.1).fit(X_tr, y_tr)
    return dict(full=score(task, full, X_te, y_te), full_s=full_s, stopped=score(task, stopped, X_te, y_te),
                kept=out["best_iteration"], run=out["n_iter"], stopped_s=stopped_s,
                hgb=score(task, hgb, X_te, y_te), hgb_es=score(task, hgb_es, X_te, y_te))


def report(rows, args):
    lines = common.markdown_table(rows, COLUMNS)
    means = []
    for table in dict.fromkeys(r["table"] for r in rows):
        sub = [r for r in rows if r["table"] == table]
        means.append({"table": table, "fold": "mean", **{c: float(np.mean([r[c] for r in sub]))
                                                          for c in COLUMNS[2:]}})
    return lines + ["", "Means over the folds run:", ""] + common.markdown_table(means, COLUMNS)
