"""The engine's multiclass classifier against LightGBM and HGB: time and accuracy.

Data: synthetic K-class tables (scikit-learn's make_classification, n rows
and 20 columns, predicted on n / 4 further rows) and scikit-learn's wine (3
classes) and digits (10 classes), 75/25 stratified split. Models: ostrel's
engine at its defaults (or with ``rounds``); LightGBM's multiclass objective
and HGB at matched rounds, depth, learning rate, bins and leaf minimum
(``_matched``) and at their defaults; all on one thread. Seconds per class
tell the one-vs-rest cost apart.
"""

from __future__ import annotations

from typing import Any, Dict

import numpy as np

import common

TITLE = "Multiclass fits against LightGBM and HGB"
PARAMS = {
    "data": ["synthetic3", "synthetic10", "wine", "digits"],
    "model": ["ostrel", "lightgbm_matched", "lightgbm", "hgb_matched", "hgb"],
    "rounds": [None],
    "n": [5000],
}
QUICK = {"data": ["synthetic3", "wine"], "rounds": [50], "n": [1000]}
COLUMNS = ["data", "model", "rounds", "classes", "fit_s", "fit_s_per_class", "predict_s", "accuracy"]


def load(case: Dict[str, Any]):
    from sklearn.model_selection import train_test_split

    data, n = case["data"], case["n"]
    if data.startswith("synthetic"):
        from sklearn.datasets import make_classification

        X, y = make_classification(n_samples=n + n // 4, n_features=20, n_informative=10, n_redundant=4,
                                   n_classes=int(data[len("synthetic"):]), n_clusters_per_class=1,
                                   class_sep=1.5, random_state=0)
        return X[:n], y[:n], X[n:], y[n:]
    from sklearn.datasets import load_digits, load_wine

    X, y = (load_wine if data == "wine" else load_digits)(return_X_y=True)
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, stratify=y, random_state=0)
    return Xtr, ytr, Xte, yte


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    Xtr, ytr, Xte, yte = load(case)
    Xtr, Xte = np.asfortranarray(Xtr, dtype=np.float64), np.asfortranarray(Xte, dtype=np.float64)
    K = int(max(ytr.max(), yte.max())) + 1
    name = case["model"]
    cfg = common.engine_config(n_rounds=case["rounds"])
    if name == "ostrel":
        model = common.engine_estimator("multiclass", n_rounds=case["rounds"])
        fit = lambda: model.fit(Xtr, common.one_hot(ytr, K), np.ones(K))  # noqa: E731
    else:
        lib, _, matched = name.partition("_")
        if matched:
            extra = {"objective": "multiclass"} if lib == "lightgbm" else {}
            model = common.matched_peer(lib, "multiclass", **common.matched_to(cfg), **extra)
        else:
            model = common.peer(lib, "multiclass")
        fit = lambda: model.fit(Xtr, ytr)  # noqa: E731
    fit_s, _ = common.best_of(fit, args.repeats)
    predict_s, pred = common.best_of(lambda: np.asarray(model.predict(Xte)), args.repeats)
    rounds = cfg.n_rounds if name == "ostrel" or name.endswith("_matched") else None
    return dict(rounds=rounds, classes=K, fit_s=fit_s, fit_s_per_class=fit_s / K, predict_s=predict_s,
                accuracy=float(np.mean(pred.ravel() == yte)))
