"""ostrel._core.fit with sample weights: unit weights, repeated rows, weight-0 rows, bad weights."""

import numpy as np
import pytest

import _ostrel_cpp as m
from ostrel import _core


def data(seed=0, n=240, n_val=80, d=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n + n_val, d))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + rng.normal(0, 0.3, len(X))
    return X[:n], y[:n], X[n:], y[n:]


def config(rounds=60, plain=True):
    cfg = m.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.n_bins = 32
    cfg.refit_interval = 10
    cfg.d_geom_threshold = 10 if plain else 0
    cfg.min_train_samples = 500
    return cfg


def problem(kind):
    """(estimator class, X, y, X_val, y_val) with targets shaped as fit takes them."""
    X, y, Xv, yv = data()
    if kind == "regressor":
        return m.CppOstrelRegressor, X, y, Xv, yv
    if kind == "classifier":
        return m.CppOstrelClassifier, X, (y > 0).astype(float), Xv, (yv > 0).astype(float)
    bins = [-0.5, 0.5]
    return m.CppOstrelMulticlassClassifier, X, np.eye(3)[np.digitize(y, bins)], Xv, np.eye(3)[np.digitize(yv, bins)]


def raw(est, X):
    if isinstance(est, m.CppOstrelMulticlassClassifier):
        return est.predict_raw(X)
    return _core.predict_raw(est, X)


KINDS = ["regressor", "classifier", "multiclass"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
def test_unit_weights_equal_no_weights_exactly(kind, plain):
    cls, X, y, Xv, yv = problem(kind)
    a, b = cls(config(plain=plain)), cls(config(plain=plain))
    _core.fit(a, X, y)
    _core.fit(b, X, y, sample_weight=np.ones(len(X)))
    np.testing.assert_array_equal(raw(a, Xv), raw(b, Xv))

    # With held-out rows and unit held-out weights: the same losses and rounds.
    a, b = cls(config(plain=plain)), cls(config(plain=plain))
    ra = _core.fit(a, X, y, X_val=Xv, y_val=yv, n_iter_no_change=5)
    rb = _core.fit(b, X, y, X_val=Xv, y_val=yv, n_iter_no_change=5, sample_weight=np.ones(len(X)),
                      sample_weight_val=np.ones(len(Xv)))
    assert ra == rb
    np.testing.assert_array_equal(raw(a, Xv), raw(b, Xv))


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_integer_weights_behave_like_repeated_rows(kind):
    # Rows above the signal (positive noise, or label 1) count three times, so
    # a fit that honours the counts sits visibly above one that does not.
    rng = np.random.default_rng(5)
    X = rng.uniform(-2, 2, (600, 3))
    noise = rng.normal(0, 1.0, len(X))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + noise
    if kind == "classifier":
        y = (y > 0).astype(float)
    upper = y > 0.5 if kind == "classifier" else noise > 0
    X, y, Xv, counts = X[:400], y[:400], X[400:], np.where(upper[:400], 3, 1)
    X_rep, y_rep = np.repeat(X, counts, axis=0), np.repeat(y, counts)

    cfg = config(40)
    cfg.learning_rate = 0.1
    cls = m.CppOstrelRegressor if kind == "regressor" else m.CppOstrelClassifier
    weighted, repeated, unweighted = cls(cfg), cls(cfg), cls(cfg)
    _core.fit(weighted, X, y, sample_weight=counts.astype(float))
    _core.fit(repeated, X_rep, y_rep)
    _core.fit(unweighted, X, y)
    if kind == "regressor":
        pw, pr, pu = (e.predict(Xv) for e in (weighted, repeated, unweighted))
        shift, spread = 0.1, 0.25
    else:
        pw, pr, pu = (e.predict_proba(Xv)[:, 1] for e in (weighted, repeated, unweighted))
        shift, spread = 0.02, 0.1
    # Not identical: the bin edges are quantiles of the rows as given.
    assert not np.array_equal(pw, pr)
    assert abs(np.mean(pw - pr)) < shift
    assert np.mean(pu - pr) < -spread
    assert np.mean((pw - pr) ** 2) < 0.5 * np.mean((pu - pr) ** 2)

    # The initial score is exactly the repeated rows' (the weighted mean or
    # log-odds of the weighted share).
    zero_w, zero_r = cls(config(0)), cls(config(0))
    _core.fit(zero_w, X, y, sample_weight=counts.astype(float))
    _core.fit(zero_r, X_rep, y_rep)
    assert _core.predict_raw(zero_w, Xv[:1])[0] == pytest.approx(_core.predict_raw(zero_r, Xv[:1])[0], rel=1e-12)


@pytest.mark.parametrize("kind", ["regressor", "classifier"])
def test_weight_zero_rows_do_not_influence_the_plain_path(kind):
    cls, X, y, Xv, _ = problem(kind)
    w = np.random.default_rng(3).uniform(0.5, 2.0, len(X))
    w[::4] = 0.0
    moved = y.copy()
    moved[::4] = 1e3 if kind == "regressor" else 1.0 - y[::4]

    a, b = cls(config()), cls(config())
    _core.fit(a, X, y, sample_weight=w)
    _core.fit(b, X, moved, sample_weight=w)
    np.testing.assert_array_equal(raw(a, Xv), raw(b, Xv))
    # Without the weights the moved targets count.
    c = cls(config())
    _core.fit(c, X, moved)
    assert not np.array_equal(raw(a, Xv), raw(c, Xv))


def test_held_out_loss_is_weighted():
    X, y, Xv, yv = data(4)
    wv = np.where(np.arange(len(Xv)) % 2 == 0, 3.0, 0.0)
    est = m.CppOstrelRegressor(config(10))
    rec = _core.fit(est, X, y, X_val=Xv, y_val=yv, sample_weight_val=wv)
    residual = yv - _core.predict_raw(est, Xv)
    assert rec["validation_loss"][-1] == pytest.approx(np.average(residual ** 2, weights=wv), rel=1e-12)
    assert rec["validation_loss"][-1] != pytest.approx(np.mean(residual ** 2), rel=1e-6)


def bad_weights(n, n_val):
    def with_value(size, row, value):
        w = np.ones(size)
        w[row] = value
        return w

    return [
        ({"sample_weight": with_value(n, 5, -1.0)}, ValueError, "sample_weight must be >= 0, got -1 at row 5"),
        ({"sample_weight": with_value(n, 2, np.nan)}, ValueError, "sample_weight contains NaN or infinity at row 2"),
        ({"sample_weight": with_value(n, 9, np.inf)}, ValueError, "sample_weight contains NaN or infinity at row 9"),
        ({"sample_weight": np.ones(n + 1)}, ValueError, f"sample_weight has {n + 1} entries but X has {n} rows"),
        ({"sample_weight": np.zeros(n)}, ValueError, "sample_weight sums to 0"),
        ({"sample_weight": np.ones((n, 2))}, TypeError, "sample_weight must be a 1-D array"),
        ({"sample_weight_val": np.ones(n_val)}, ValueError, "sample_weight_val weights held-out rows"),
        ({"with_val": True, "sample_weight_val": np.zeros(n_val)}, ValueError, "sample_weight_val sums to 0"),
        ({"with_val": True, "sample_weight_val": np.ones(n_val - 1)}, ValueError,
         f"sample_weight_val has {n_val - 1} entries but X_val has {n_val} rows"),
    ]


@pytest.mark.parametrize("kind", KINDS)
def test_bad_weights_are_refused_and_nothing_changes(kind):
    cls, X, y, Xv, yv = problem(kind)
    fitted = cls(config(10, plain=False))
    _core.fit(fitted, X, y)
    before = raw(fitted, Xv)
    for kwargs, error, message in bad_weights(len(X), len(Xv)):
        kwargs = dict(kwargs)
        if kwargs.pop("with_val", False):
            kwargs.update(X_val=Xv, y_val=yv)
        fresh = cls(config(10))
        for est in (fresh, fitted):
            with pytest.raises(error, match=message.replace("(", r"\(")):
                _core.fit(est, X, y, **kwargs)
        assert not fresh.is_fitted()
        np.testing.assert_array_equal(raw(fitted, Xv), before)
