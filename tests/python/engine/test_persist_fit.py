"""ostrel._core.fit: fitting engine estimators with held-out rows."""

import re

import numpy as np
import pytest

import _ostrel_cpp as m
from ostrel import _core


def noisy_split(seed=0, n=200, n_val=100, d=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n + n_val, d))
    signal = np.sin(X[:, 0]) + 0.5 * X[:, 1]
    y = signal + rng.normal(0, 1.5, len(X))
    return X[:n], y[:n], X[n:], y[n:]


def config(rounds=200, plain=True):
    cfg = m.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.min_samples_leaf = 2
    cfg.n_bins = 32
    cfg.d_geom_threshold = 10 if plain else 0
    cfg.min_train_samples = 400
    return cfg


def one_hot(labels, k=3):
    return np.eye(k)[labels]


def problem(kind):
    """(estimator class, X, y, X_val, y_val) with targets shaped as fit takes them."""
    X, y, Xv, yv = noisy_split()
    if kind == "regressor":
        return m.CppOstrelRegressor, X, y, Xv, yv
    if kind == "classifier":
        return m.CppOstrelClassifier, X, (y > 0).astype(float), Xv, (yv > 0).astype(float)
    bins = [-0.5, 0.5]
    return m.CppOstrelMulticlassClassifier, X, one_hot(np.digitize(y, bins)), Xv, one_hot(np.digitize(yv, bins))


def engine_fit(est, X, y):
    if isinstance(est, m.CppOstrelMulticlassClassifier):
        est.fit(X, y, np.ones(y.shape[1]))
    else:
        est.fit(X, y)


def raw(est, X):
    if isinstance(est, m.CppOstrelClassifier):
        return _core.predict_raw(est, X)
    return est.predict_raw(X) if isinstance(est, m.CppOstrelMulticlassClassifier) else est.predict(X)


@pytest.mark.parametrize("kind", ["regressor", "classifier", "multiclass"])
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
def test_stops_and_keeps_the_best_round(kind, plain):
    cls, X, y, Xv, yv = problem(kind)
    est = cls(config(200, plain))
    out = _core.fit(est, X, y, X_val=Xv, y_val=yv, n_iter_no_change=10, tol=0.0)

    assert set(out) == {"validation_loss", "best_iteration", "n_iter"}
    losses, best, n_iter = out["validation_loss"], out["best_iteration"], out["n_iter"]
    assert n_iter < 200
    assert n_iter == best + 10
    assert len(losses) == n_iter + 1 and all(isinstance(v, float) for v in losses)
    assert best == int(np.argmin(losses))

    # The kept ensemble is exactly that of a fit with n_rounds = best round.
    ref = cls(config(best, plain))
    engine_fit(ref, X, y)
    np.testing.assert_array_equal(raw(est, Xv), raw(ref, Xv))
    if not plain:
        np.testing.assert_array_equal(est.partition_ids(), ref.partition_ids())
    # The truncated estimator saves and loads like any other.
    np.testing.assert_array_equal(raw(_core.loads(_core.dumps(est)), Xv), raw(est, Xv))


def test_losses_are_the_estimators_own():
    X, y, Xv, yv = noisy_split(seed=1)
    est = m.CppOstrelRegressor(config(300))
    out = _core.fit(est, X, y, X_val=Xv, y_val=yv, n_iter_no_change=15)
    # Entry 0: the base score (the mean of y) alone.
    assert out["validation_loss"][0] == pytest.approx(np.mean((yv - y.mean()) ** 2), rel=1e-12)
    best = out["best_iteration"]
    assert out["validation_loss"][best] == pytest.approx(np.mean((yv - est.predict(Xv)) ** 2), rel=1e-12)

    cls, X, y, Xv, yv = problem("classifier")
    est = cls(config(300))
    out = _core.fit(est, X, y, X_val=Xv, y_val=yv, n_iter_no_change=15)
    p = est.predict_proba(Xv)[:, 1]
    log_loss = -np.mean(yv * np.log(p) + (1 - yv) * np.log(1 - p))
    assert out["validation_loss"][out["best_iteration"]] == pytest.approx(log_loss, rel=1e-10)


@pytest.mark.parametrize("kind", ["regressor", "classifier", "multiclass"])
def test_without_held_out_rows_matches_the_engines_own_fit(kind):
    cls, X, y, _, _ = problem(kind)
    est = cls(config(30, plain=False))
    out = _core.fit(est, X, y)
    assert out == {"validation_loss": [], "best_iteration": 30, "n_iter": 30}
    ref = cls(config(30, plain=False))
    engine_fit(ref, X, y)
    np.testing.assert_array_equal(raw(est, X), raw(ref, X))

    # Monitoring only: every round is kept, and the fit is the same.
    monitored = cls(config(30, plain=False))
    out = _core.fit(monitored, X, y, X_val=X[:20], y_val=y[:20])
    assert (out["best_iteration"], out["n_iter"], len(out["validation_loss"])) == (30, 30, 31)
    np.testing.assert_array_equal(raw(monitored, X), raw(ref, X))


def test_bad_arguments_are_refused_and_leave_the_estimator_alone():
    X, y, Xv, yv = noisy_split()
    est = m.CppOstrelRegressor(config(20))
    est.fit(X, y)
    before = est.predict(Xv)
    cases = [
        (dict(X_val=Xv[:, :2], y_val=yv, n_iter_no_change=5), ValueError, "X_val has 2 columns but X has 3"),
        (dict(X_val=Xv, y_val=yv[:50], n_iter_no_change=5), ValueError,
         "y_val has 50 entries but X_val has 100 rows"),
        (dict(X_val=Xv), ValueError, "X_val and y_val must be given together"),
        (dict(n_iter_no_change=5), ValueError, "needs held-out rows"),
        (dict(X_val=Xv, y_val=yv, n_iter_no_change=-1), ValueError, "n_iter_no_change must be >= 0"),
        (dict(X_val=Xv, y_val=yv, tol=float("nan")), ValueError, "tol must be a finite number"),
        (dict(class_weights=np.ones(2)), ValueError, "class_weights applies to CppOstrelMulticlassClassifier"),
        (dict(X_val=np.zeros((2, 2, 2)), y_val=yv), TypeError, "X_val must be a 2-D array"),
    ]
    for kwargs, error, message in cases:
        with pytest.raises(error, match=message):
            _core.fit(est, X, y, **kwargs)
        np.testing.assert_array_equal(est.predict(Xv), before)

    with pytest.raises(TypeError):  # held-out rows are keyword-only
        _core.fit(est, X, y, Xv, yv)
    with pytest.raises(TypeError, match="got OstrelConfig"):
        _core.fit(m.OstrelConfig(), X, y)

    _, X, Y, Xv, Yv = problem("multiclass")
    multi = m.CppOstrelMulticlassClassifier(config(20))
    with pytest.raises(ValueError, match="Y_val has 2 class columns but Y has 3"):
        _core.fit(multi, X, Y, X_val=Xv, y_val=Yv[:, :2], n_iter_no_change=5)
    assert not multi.is_fitted()


@pytest.mark.parametrize("cls, field, value, message", [
    (m.CppOstrelRegressor, "loss", "absolute",
     "loss must be one of 'squared_error', 'absolute_error', 'quantile', 'poisson', 'gamma', 'tweedie', "
     "'huber', got 'absolute'"),
    (m.CppOstrelRegressor, "generation_strategy", "gaussian", "generation_strategy must be one of 'epanechnikov', "),
    (m.CppOstrelClassifier, "partitioner", "Dorn",
     "partitioner must be one of 'pelm', 'dorn', 'fastpelm', 'fastdorn', 'pyramid_dorn', got 'Dorn'"),
])
def test_unknown_setting_names_are_refused_here_and_read_as_defaults_by_the_engine(cls, field, value, message):
    X, y, _, _ = noisy_split()
    if cls is m.CppOstrelClassifier:
        y = (y > np.median(y)).astype(float)
    cfg = config(5, plain=False)
    setattr(cfg, field, value)
    est = cls(cfg)
    with pytest.raises(ValueError, match=re.escape(message)):
        _core.fit(est, X, y)
    assert not est.is_fitted()
    # The engine's own fit keeps the configuration's documented fallback.
    est.fit(X, y)
    reference = cls(config(5, plain=False))
    reference.fit(X, y)
    np.testing.assert_array_equal(est.predict(X), reference.predict(X))


def layouts(X):
    """X as a Fortran-ordered float64 array (read in place by a fit) and in layouts a fit copies."""
    doubled = np.asfortranarray(np.repeat(X, 2, axis=1))
    return {
        "fortran": np.asfortranarray(X),
        "c-ordered": np.ascontiguousarray(X),
        "big-endian": np.asfortranarray(X.astype(">f8")),
        "strided columns": doubled[:, ::2],
        "list": X.tolist(),
    }


@pytest.mark.parametrize("kind", ["regressor", "classifier", "multiclass"])
def test_every_layout_of_the_training_rows_fits_the_same_model(kind):
    cls, X, y, Xv, yv = problem(kind)
    weights = np.linspace(0.5, 2.0, len(X))
    stored = {}
    for name, rows in layouts(X).items():
        own = cls(config(20, plain=False))
        engine_fit(own, rows, y)
        held = cls(config(20, plain=False))
        _core.fit(held, rows, y, X_val=Xv, y_val=yv, sample_weight=weights)
        # The stored model holds the geometry model's copy of the raw rows.
        stored[name] = (_core.dumps(own), _core.dumps(held))
    for name, models in stored.items():
        assert models == stored["fortran"], name
