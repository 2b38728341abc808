"""Fits of every estimator kind through the boosting loop, and what they
left behind, recorded field by field in loop_fixtures_v1.npz: every field of
the model bytes (configuration, diagnostics, binner, each tree's nodes,
the geometry model), the diagnostics the bytes do not hold, the answers on a
fixed set of probe rows and the held-out losses. The results are those of
the build before the single-output and the multiclass loops became one loop
over K outputs. The test (test_loop_fixtures.py) refits the same cases and
wants every field bit for bit, naming the first one that differs. Never
rewrite the file in place to make the test pass: a change of results needs
its own reason and a new file.

Run as:  python tests/python/engine/data/make_loop_fixtures.py OUT.npz
"""

import sys
from pathlib import Path

import numpy as np

import _ostrel_cpp as m
from ostrel import _core

sys.path.insert(0, str(Path(__file__).parent))
import model_fields  # noqa: E402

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
    record = _core.fit(est, X[tr], target[tr], **kwargs)
    return est, record


def probe_rows():
    """Rows the recorded models answer for: held-out rows and, scaled out,
    rows beyond the training range."""
    X = data()[0][N_TRAIN:]
    return np.vstack([X[:25], 3.0 * X[25:40]])


# Diagnostics that report a field of the model bytes, and that field (a
# callable when it depends on how the bytes store it).
MIRRORS = {
    "rho_trace": "rho_trace", "yw_eff_trace": "yw_eff_trace", "convergence_round": "convergence_round",
    "last_noise_modulation": "last_noise_modulation", "init_noise_modulation": "init_noise_modulation",
    "n_init_reduced": "n_init_reduced", "n_train": "n_train", "train_predictions": "train_predictions",
    "train_predictions_multi": "train_predictions_multi",
    "X_z": lambda f: "X_z" if f["X_z.source"] == 0 else "geometry.X_z",
    "partition_ids": lambda f: "partition_ids" if f["partition_ids.source"] == 0 else "geometry.partition_ids",
}


def observe(est, record):
    """Everything a fit leaves behind, as named arrays: every field of the
    model bytes, the diagnostics the bytes do not hold, the answers on the
    probe rows and the held-out losses."""
    fields = model_fields.decode(_core.dumps(est, training_data=True))
    fields["diag.feature_importances"] = np.asarray(est.feature_importances(), np.float64)
    X = probe_rows()
    answers = {"predict": est.predict, "to_z": est.to_z, "apply": est.apply,
               "predict_proba": getattr(est, "predict_proba", None),
               "predict_raw": getattr(est, "predict_raw", None) or (lambda X: _core.predict_raw(est, X))}
    for name, call in answers.items():
        try:
            if call is not None:
                fields["probe." + name] = call(X)
        except RuntimeError as e:  # no geometry state after a plain fit
            assert "No geometry state" in str(e), e
    fields["held_out.validation_loss"] = np.asarray(record["validation_loss"], np.float64)
    fields["held_out.best_iteration"] = np.asarray(record["best_iteration"], np.int64)
    fields["held_out.n_iter"] = np.asarray(record["n_iter"], np.int64)
    return fields


def mirror_differences(est, fields):
    """Sentences for every diagnostic that disagrees with the field of the
    model bytes it reports."""
    out = []
    for method, source in MIRRORS.items():
        if not hasattr(est, method):
            continue
        path = source(fields) if callable(source) else source
        want = fields[path]
        got = np.asarray(getattr(est, method)())
        same_values = got.size == 0 or np.array_equal(got.astype(want.dtype), got)
        text = (model_fields.difference(path, got.astype(want.dtype), want, fields) if same_values
                else f"values of another type ({got.dtype})")
        if text:
            out.append(f"{method}() does not report the model's {text}")
    return out


def main(out):
    model_fields.save(out, {name: observe(*fit_case(name)) for name in CASES})


if __name__ == "__main__":
    main(sys.argv[1])
