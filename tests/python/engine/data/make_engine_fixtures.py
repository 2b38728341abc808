"""Writes engine_fixtures.npz: small fitted models of every estimator kind in
the engine's model bytes, with the inputs and the answers of the version that
wrote them. Kept so that later versions prove they still load and answer
old files exactly. Run once per format generation; never rewrite the file in
place (tests compare against the answers stored in it)."""

import sys

import numpy as np

import _ostrel_cpp as m
from ostrel import _core


def main(out):
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, size=(120, 4))
    X[:, 3] = rng.integers(0, 2, size=120)  # a 0/1 column
    X[:, 2] = np.round(X[:, 2])  # few distinct values
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 3] + 0.1 * rng.normal(size=120)
    labels = (y > 0.3).astype(np.float64)
    classes = np.digitize(y, [-0.5, 0.5]).astype(np.float64)
    X_new = rng.uniform(-2.5, 2.5, size=(40, 4))
    X_new[:, 2] = np.round(X_new[:, 2])
    X_new[:, 3] = rng.integers(0, 2, size=40)

    arrays = {"X": X, "X_new": X_new}
    for name, cls, target, geometry in [
        ("reg_plain", m.CppOstrelRegressor, y, False),
        ("reg_geom", m.CppOstrelRegressor, y, True),
        ("clf_geom", m.CppOstrelClassifier, labels, True),
        ("multi_geom", m.CppOstrelMulticlassClassifier, classes, True),
    ]:
        c = m.OstrelConfig()
        c.n_rounds = 25
        c.refit_interval = 10
        c.d_geom_threshold = 0 if geometry else 50
        est = cls(c)
        if cls is m.CppOstrelMulticlassClassifier:
            Y = np.asfortranarray(np.eye(3)[target.astype(int)])
            est.fit(np.asfortranarray(X), Y, np.ones(3))
        else:
            est.fit(X, target)
        arrays[name + "_bytes"] = np.frombuffer(_core.dumps(est), dtype=np.uint8)
        arrays[name + "_predict"] = est.predict(X_new)
        if cls is not m.CppOstrelRegressor:
            arrays[name + "_proba"] = est.predict_proba(X_new)
        if geometry:
            arrays[name + "_apply"] = est.apply(X_new)
            arrays[name + "_to_z"] = est.to_z(X_new)
    np.savez_compressed(out, **arrays)


if __name__ == "__main__":
    main(sys.argv[1])
