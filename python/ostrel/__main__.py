"""Entry of ``python -m ostrel``: a quick end-to-end check of the native module.

Fits a regressor and a binary classifier with plain boosting (d_geom_threshold
at least the feature count) on small generated datasets and prints the
held-out error and the fit time of each.
"""

import time

import numpy as np

import _ostrel_cpp


def _config(n_features: int) -> "_ostrel_cpp.OstrelConfig":
    cfg = _ostrel_cpp.OstrelConfig()
    cfg.n_rounds = 200
    cfg.learning_rate = 0.1
    cfg.d_geom_threshold = n_features
    return cfg


def _split(X, y, n_train):
    return X[:n_train], y[:n_train], X[n_train:], y[n_train:]


def main() -> int:
    rng = np.random.default_rng(0)
    n, d, n_train = 4000, 8, 3000

    X = rng.normal(size=(n, d))
    y = np.sin(2.0 * X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + 0.3 * X[:, 3] + 0.1 * rng.normal(size=n)
    Xtr, ytr, Xte, yte = _split(X, y, n_train)
    reg = _ostrel_cpp.CppOstrelRegressor(_config(d))
    t0 = time.perf_counter()
    reg.fit(Xtr, ytr)
    fit_s = time.perf_counter() - t0
    rmse = float(np.sqrt(np.mean((reg.predict(Xte) - yte) ** 2)))
    baseline = float(np.sqrt(np.mean((ytr.mean() - yte) ** 2)))
    print(f"{reg!r}: held-out RMSE {rmse:.4f} (predicting the mean: {baseline:.4f}), "
          f"fit {fit_s * 1000:.0f} ms on {n_train} x {d}")

    logits = 1.5 * X[:, 0] - X[:, 1] + X[:, 2] * X[:, 3] + 0.5 * rng.normal(size=n)
    labels = (logits > 0).astype(np.float64)
    Xtr, ytr, Xte, yte = _split(X, labels, n_train)
    clf = _ostrel_cpp.CppOstrelClassifier(_config(d))
    t0 = time.perf_counter()
    clf.fit(Xtr, ytr)
    fit_s = time.perf_counter() - t0
    accuracy = float(np.mean(clf.predict(Xte) == yte))
    majority = float(max(yte.mean(), 1.0 - yte.mean()))
    print(f"{clf!r}: held-out accuracy {accuracy:.4f} (majority class: {majority:.4f}), "
          f"fit {fit_s * 1000:.0f} ms on {n_train} x {d}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
