"""Cost of the Python layer around the engine.

Prints, for a few input types and sizes, the time the package spends checking
and converting inputs before the engine runs, next to the engine's own fit
and predict times, and the overhead of predicting one row at a time.
"""

import time

import numpy as np

import _ostrel_cpp
from ostrel import OstrelRegressor
from ostrel._validation import to_feature_matrix


def best_of(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    rng = np.random.default_rng(0)
    inputs = {}
    for n, d in [(10_000, 10), (200_000, 20)]:
        X = rng.normal(size=(n, d))
        inputs[f"ndarray {n}x{d}"] = X
        inputs[f"ndarray int64 {n}x{d}"] = (X * 1000).astype(np.int64)
        try:
            import pandas as pd

            inputs[f"pandas {n}x{d}"] = pd.DataFrame(X, columns=[f"f{j}" for j in range(d)])
        except ImportError:
            pass
        try:
            import polars as pl

            inputs[f"polars {n}x{d}"] = pl.DataFrame(X, schema=[f"f{j}" for j in range(d)])
        except ImportError:
            pass
    print(f"{'input':<28} {'checks + conversion':>20}")
    for name, X in inputs.items():
        seconds = best_of(lambda: to_feature_matrix(X, min_samples=2))
        print(f"{name:<28} {seconds * 1000:>17.1f} ms")

    n, d = 20_000, 10
    X = rng.normal(size=(n, d))
    y = X[:, 0] + np.sin(X[:, 1]) + 0.1 * rng.normal(size=n)
    params = dict(n_rounds=200)
    cfg = _ostrel_cpp.OstrelConfig()
    cfg.n_rounds = 200
    engine_fit = best_of(lambda: _ostrel_cpp.CppOstrelRegressor(cfg).fit(X, y), repeats=1)
    model = OstrelRegressor(**params)
    package_fit = best_of(lambda: model.fit(X, y), repeats=1)
    print(f"\nfit {n}x{d}, 200 rounds: engine {engine_fit:.2f} s, package {package_fit:.2f} s")
    engine = _ostrel_cpp.CppOstrelRegressor(cfg)
    engine.fit(X, y)
    engine_pred = best_of(lambda: engine.predict(X))
    package_pred = best_of(lambda: model.predict(X))
    print(f"predict {n} rows: engine {engine_pred * 1000:.1f} ms, package {package_pred * 1000:.1f} ms")
    row = X[:1]
    k = 2000
    engine_one = best_of(lambda: [engine.predict(row) for _ in range(k)]) / k
    package_one = best_of(lambda: [model.predict(row) for _ in range(k)]) / k
    print(f"predict one row: engine {engine_one * 1e6:.0f} us, package {package_one * 1e6:.0f} us per call")


if __name__ == "__main__":
    main()
