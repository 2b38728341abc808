"""Fits of every estimator kind through the boosting loop, and what they
produced: the model bytes, the diagnostics and the held-out losses, as
SHA-256 digests in loop_fixtures_v1.json. Written by the build before the
single-output and the multiclass loops became one loop over K outputs; the
test (test_loop_fixtures.py) refits the same cases and wants the very same
digests, so any change to a fitted result shows. Never rewrite the file in
place to make the test pass: a change of results needs its own reason and a
new file.

Run as:  python tests/python/engine/data/make_loop_fixtures.py OUT.json
"""

import hashlib
import json
import sys

import numpy as np

import _ostrel_cpp as m
from ostrel import _persist

N_TRAIN = 260
N_VAL = 90


def data():
    rng = np.random.default_rng(11)
    n = N_TRAIN + N_VAL
    X = rng.normal(size=(n, 5))
    X[:, 4] = rng.integers(0, 2, size=n)  # a 0/1 column
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 4] + 0.5 * X[:, 2] ** 2 + 0.2 * rng.normal(size=n)
    labels = (y > np.median(y)).astype(np.float64)
    classes = np.digitize(y, np.quantile(y, [0.3, 0.7])).astype(int)
    Y = np.eye(3)[classes]
    w = rng.uniform(0.2, 3.0, size=n)
    w[::17] = 0.0
    return X, y, labels, Y, w


# name -> (estimator, configuration changes, fit options)
# Options: "weights" (training and held-out rows weighted), "held" (held-out
# rows with this n_iter_no_change), "class_weights".
CASES = {
    "reg_geom": ("reg", {}, {}),
    "reg_geom_weighted_held": ("reg", {"learning_rate": 0.7}, {"weights": True, "held": 3}),
    "reg_geom_blocks_tol": (
        "reg", {"sample_block_n": 110, "convergence_tol": 0.3, "refit_noise_floor": 0.3}, {"held": 0}),
    "reg_geom_blocks_held": ("reg", {"sample_block_n": 100}, {"weights": True, "held": 3}),
    "reg_geom_abs_corrections": (
        "reg",
        {"loss": "absolute_error", "syn_partition_correct": True, "residual_correct_lambda": 1.0,
         "y_geom_coupling": 0.3, "selective_target": True},
        {},
    ),
    "reg_geom_noise_floor": ("reg", {"refit_noise_floor": 0.3}, {"weights": True}),
    "reg_geom_guarded": ("reg", {"refit_noise_floor": 0.9}, {}),
    "reg_geom_no_refit": ("reg", {"refit_interval": 0}, {"held": 2}),
    "reg_geom_no_synthetic": ("reg", {"min_train_samples": 100, "learning_rate": 0.7}, {"weights": True, "held": 3}),
    "reg_plain": ("reg", {"d_geom_threshold": 50}, {}),
    "reg_plain_weighted_held": ("reg", {"d_geom_threshold": 50, "sample_block_n": 150}, {"weights": True, "held": 3}),
    "clf_geom": ("clf", {}, {}),
    "clf_geom_weighted_held": ("clf", {"pos_class_weight": 2.5, "learning_rate": 0.8}, {"weights": True, "held": 2}),
    "clf_geom_blocks_tol": ("clf", {"sample_block_n": 120, "convergence_tol": 0.3}, {"weights": True}),
    "clf_geom_orthant": ("clf", {"reduce_method": "orthant_stratified", "expand_ratio": 0.5}, {"held": 0}),
    "clf_plain_held": ("clf", {"d_geom_threshold": 50, "learning_rate": 0.8}, {"weights": True, "held": 2}),
    "multi_geom": ("multi", {}, {}),
    "multi_geom_weighted_held": (
        "multi", {"learning_rate": 0.8}, {"weights": True, "held": 2, "class_weights": [1.0, 2.0, 0.5]}),
    "multi_geom_blocks_tol": ("multi", {"sample_block_n": 120, "convergence_tol": 0.3, "refit_noise_floor": 0.3},
                              {"held": 0}),
    "multi_geom_blocks_held": ("multi", {"sample_block_n": 100, "learning_rate": 0.8}, {"weights": True, "held": 2}),
    "multi_geom_noise_floor": ("multi", {"refit_noise_floor": 0.5}, {}),
    "multi_geom_no_synthetic": ("multi", {"min_train_samples": 100, "learning_rate": 0.8}, {"held": 2}),
}


def fit_case(name):
    kind, changes, options = CASES[name]
    X, y, labels, Y, w = data()
    tr, va = slice(0, N_TRAIN), slice(N_TRAIN, None)
    c = m.OstrelConfig()
    c.n_rounds = 45
    c.refit_interval = 8
    c.random_state = 5
    for key, value in changes.items():
        setattr(c, key, value)
    if kind == "reg":
        est, target = m.CppOstrelRegressor(c), y
    elif kind == "clf":
        est, target = m.CppOstrelClassifier(c), labels
    else:
        est, target = m.CppOstrelMulticlassClassifier(c), Y
    kwargs = {}
    if "held" in options:
        kwargs.update(X_val=X[va], y_val=target[va], n_iter_no_change=options["held"])
        if options.get("weights"):
            kwargs["sample_weight_val"] = w[va]
    if options.get("weights"):
        kwargs["sample_weight"] = w[tr]
    if "class_weights" in options:
        kwargs["class_weights"] = np.array(options["class_weights"])
    record = _persist.fit(est, X[tr], target[tr], **kwargs)
    return est, record


def fingerprint(est, record):
    """Everything a fit leaves behind, as text for a digest: the model bytes
    and the diagnostics and held-out losses, in full precision."""
    parts = [_persist.dumps(est).hex()]
    for method in ["rho_trace", "yw_eff_trace", "convergence_round", "last_noise_modulation",
                   "init_noise_modulation", "n_init_reduced", "X_z", "partition_ids", "train_predictions",
                   "train_predictions_multi"]:
        if hasattr(est, method):
            value = getattr(est, method)()
            parts.append(method + " " + (np.asarray(value).tobytes().hex() if isinstance(value, np.ndarray)
                                         else repr(value)))
    parts.append(repr([float(v).hex() for v in record["validation_loss"]]))
    parts.append(repr((record["best_iteration"], record["n_iter"])))
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()


def main(out):
    digests = {}
    for name in CASES:
        est, record = fit_case(name)
        digests[name] = fingerprint(est, record)
    with open(out, "w") as f:
        json.dump(digests, f, indent=1, sort_keys=True)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
