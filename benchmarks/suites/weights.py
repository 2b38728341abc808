"""Cost of sample weights in the engine's fit.

For each estimator and path: the fit time without weights, with unit weights
(the weighted code path; its fit must reproduce the unweighted one bit for
bit: ``unit_same``) and with random weights in [0, 3), on a synthetic table
of n rows and 8 columns, best of --repeats (at least 3).
"""

from __future__ import annotations

from typing import Any, Dict

import numpy as np

import common

TITLE = "Cost of sample weights"
PARAMS = {
    "estimator": ["regressor_plain", "regressor_geometry", "binary_plain", "binary_geometry", "multiclass"],
    "n": [3000],
    "rounds": [300],
}
QUICK = {"n": [500], "rounds": [30]}
COLUMNS = ["estimator", "n", "rounds", "none_s", "unit_s", "random_s", "unit_same"]
D = 8


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    from ostrel import _core

    n = case["n"]
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (n, D))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + rng.normal(0, 0.3, n)
    kind, _, path = case["estimator"].partition("_")
    task = {"regressor": "regression"}.get(kind, kind)
    target = {"regression": y, "binary": (y > 0).astype(float),
              "multiclass": common.one_hot(np.digitize(y, [-0.5, 0.5]), 3)}[task]
    weights = {"none": None, "unit": np.ones(n), "random": np.random.default_rng(1).uniform(0.0, 3.0, n)}
    out: Dict[str, Any] = {}
    fits = {}
    for label, w in weights.items():
        def fit(w=w):
            est = common.engine_estimator(task, n_rounds=case["rounds"], d_geom_threshold=D if path == "plain" else 0)
            _core.fit(est, X, target, sample_weight=w)
            return est

        out[f"{label}_s"], fits[label] = common.best_of(fit, max(args.repeats, 3))
    raw = (lambda est: est.predict_raw(X)) if task == "multiclass" else (lambda est: _core.predict_raw(est, X))
    out["unit_same"] = bool(np.array_equal(raw(fits["none"]), raw(fits["unit"])))
    return out
