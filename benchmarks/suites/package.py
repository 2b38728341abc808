"""Cost of the Python layer around the engine.

measure=convert: the time the package spends checking and converting an input
(``input`` of ``size`` rows x columns) before the engine runs. measure=fit,
predict, predict_one_row: the engine's own call against the package's on
``fit_size`` rows (200 rounds; one row predicted 2000 times for the last).
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

import common

TITLE = "Cost of the Python layer"
PARAMS = {
    "measure": ["convert", "fit", "predict", "predict_one_row"],
    "input": ["ndarray", "ndarray_int64", "pandas", "polars"],
    "size": ["10000x10", "200000x20"],
    "fit_size": ["20000x10"],
    "rounds": [200],
}
QUICK = {"size": ["10000x10"], "fit_size": ["2000x10"], "rounds": [20]}
COLUMNS = ["measure", "input", "size", "engine_ms", "package_ms"]
ONE_ROW_CALLS = 2000


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    out = [dict(measure="convert", input=i, size=s) for s in params["size"] for i in params["input"]
           if "convert" in params["measure"]]
    return out + [dict(measure=m, input="ndarray", size=s, rounds=r) for m in params["measure"] if m != "convert"
                  for s in params["fit_size"] for r in params["rounds"]]


def shape(size: str):
    n, d = (int(v) for v in size.split("x"))
    return n, d


def make_input(kind: str, X: np.ndarray):
    names = [f"f{j}" for j in range(X.shape[1])]
    if kind == "ndarray_int64":
        return (X * 1000).astype(np.int64)
    if kind == "pandas":
        import pandas as pd

        return pd.DataFrame(X, columns=names)
    if kind == "polars":
        import polars as pl

        return pl.DataFrame(X, schema=names)
    return X


def _convert(case: Dict[str, Any], args) -> Dict[str, Any]:
    from ostrel._validation import to_feature_matrix

    n, d = shape(case["size"])
    X = make_input(case["input"], np.random.default_rng(0).normal(size=(n, d)))
    seconds, _ = common.best_of(lambda: to_feature_matrix(X, min_samples=2), max(args.repeats, 3))
    return {"package_ms": 1000 * seconds}


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    if case["measure"] == "convert":
        return _convert(case, args)
    from ostrel import OstrelRegressor

    n, d = shape(case["size"])
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, d))
    y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=n)
    engine = common.engine_estimator("regression", n_rounds=case["rounds"])
    package = OstrelRegressor(n_rounds=case["rounds"])
    if case["measure"] == "fit":
        return {"engine_ms": 1000 * common.best_of(lambda: engine.fit(X, y), args.repeats)[0],
                "package_ms": 1000 * common.best_of(lambda: package.fit(X, y), args.repeats)[0]}
    engine.fit(X, y)
    package.fit(X, y)
    rows, calls = (X[:1], ONE_ROW_CALLS) if case["measure"] == "predict_one_row" else (X, 1)
    per_call = [1000 * common.best_of(lambda: [m.predict(rows) for _ in range(calls)], 3)[0] / calls
                for m in (engine, package)]
    return {"engine_ms": per_call[0], "package_ms": per_call[1]}
