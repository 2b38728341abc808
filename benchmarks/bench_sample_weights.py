"""Cost of sample weights in the engine's fit.

For each estimator and path, prints the wall-clock fit time without weights,
with unit weights (the weighted code path, bit-identical results) and with
random weights, on a synthetic table (3000 rows, 8 columns, 300 rounds), best
of 3 runs each, and whether the unit-weight fit reproduced the unweighted one.

    .venv/bin/python benchmarks/bench_sample_weights.py
"""

import time

import numpy as np

import _ostrel_cpp as m
from ostrel import _persist

N, D, ROUNDS, REPEATS = 3000, 8, 300, 3


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (N, D))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + rng.normal(0, 0.3, N)
    return X, y


def config(plain):
    cfg = m.OstrelConfig()
    cfg.n_rounds = ROUNDS
    cfg.d_geom_threshold = D if plain else 0
    return cfg


def cases(X, y):
    labels = (y > 0).astype(float)
    one_hot = np.eye(3)[np.digitize(y, [-0.5, 0.5])]
    return [
        ("regressor, plain", m.CppOstrelRegressor, True, y),
        ("regressor, geometry", m.CppOstrelRegressor, False, y),
        ("binary, plain", m.CppOstrelClassifier, True, labels),
        ("binary, geometry", m.CppOstrelClassifier, False, labels),
        ("multiclass", m.CppOstrelMulticlassClassifier, False, one_hot),
    ]


def raw(est, X):
    if isinstance(est, m.CppOstrelMulticlassClassifier):
        return est.predict_raw(X)
    return _persist.predict_raw(est, X)


def best_time(cls, plain, X, y, w):
    best, est = float("inf"), None
    for _ in range(REPEATS):
        est = cls(config(plain))
        start = time.perf_counter()
        _persist.fit(est, X, y, sample_weight=w)
        best = min(best, time.perf_counter() - start)
    return best, est


def main():
    X, y = make_data()
    weights = {
        "none": None,
        "unit": np.ones(N),
        "random": np.random.default_rng(1).uniform(0.0, 3.0, N),
    }
    print(f"{N} rows x {D} columns, {ROUNDS} rounds, best of {REPEATS}; seconds")
    print(f"{'case':<22}{'none':>9}{'unit':>9}{'random':>9}  unit == none")
    for name, cls, plain, target in cases(X, y):
        times, fits = {}, {}
        for label, w in weights.items():
            times[label], fits[label] = best_time(cls, plain, X, target, w)
        same = np.array_equal(raw(fits["none"], X), raw(fits["unit"], X))
        print(f"{name:<22}{times['none']:>9.3f}{times['unit']:>9.3f}{times['random']:>9.3f}  {same}")


if __name__ == "__main__":
    main()
