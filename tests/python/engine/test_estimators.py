"""CppOstrelRegressor and CppOstrelClassifier through the module, fitted on the plain path
unless a test says otherwise."""

import math

import numpy as np
import pytest

import _ostrel_cpp as m

CLASSES = [m.CppOstrelRegressor, m.CppOstrelClassifier]

def plain_cfg(rounds=30, **fields):
    cfg = m.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.d_geom_threshold = 50
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def regression_data(n=300, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.05 * rng.normal(size=n)
    return X, y


def classification_data(n=300, d=4, seed=1):
    X, _ = regression_data(n, d, seed)
    y = (X[:, 0] + X[:, 1] > 0).astype(np.float64)
    return X, y


def fitted(cls, rounds=30, **fields):
    X, y = regression_data() if cls is m.CppOstrelRegressor else classification_data()
    est = cls(plain_cfg(rounds, **fields))
    est.fit(X, y)
    return est, X, y


@pytest.mark.parametrize("cls", CLASSES)
def test_new_instance_accessors_never_raise(cls):
    est = cls()
    name = cls.__name__
    assert repr(est) == f"<{name} fitted=False>"
    assert est.is_fitted() is False
    assert est.convergence_round() == -1
    assert est.last_noise_modulation() == 1.0
    assert est.init_noise_modulation() == 1.0
    assert est.n_train() == 0
    assert est.n_init_reduced() == 0
    assert est.rho_trace() == [] and est.yw_eff_trace() == []
    assert est.feature_importances() == []
    assert est.X_z().shape == (0, 0) and est.X_z().dtype == np.float64
    assert est.partition_ids().shape == (0,) and est.partition_ids().dtype == np.int32
    assert est.train_predictions().shape == (0,)
    with pytest.raises(RuntimeError, match="^Model not fitted$"):
        est.predict(np.zeros((2, 3)))
    for method in (est.to_z, est.apply):
        with pytest.raises(RuntimeError, match=r"^No geometry state: re-fit the model\.$"):
            method(np.zeros((2, 3)))


@pytest.mark.parametrize("cls", CLASSES)
def test_to_z_and_apply_are_positional_only(cls):
    est, X, _ = fitted(cls, rounds=3)
    for method in (est.to_z, est.apply):
        with pytest.raises(TypeError):
            method(X=X)
        # Plain boosting keeps no geometry state.
        with pytest.raises(RuntimeError, match="No geometry state"):
            method(X)


@pytest.mark.parametrize("cls", CLASSES)
def test_plain_fit_state(cls):
    est, X, _ = fitted(cls, rounds=25)
    assert repr(est) == f"<{cls.__name__} fitted=True>"
    assert est.is_fitted() is True
    assert est.n_train() == X.shape[0]
    assert est.convergence_round() == -1
    assert est.rho_trace() == [] and est.yw_eff_trace() == []
    assert est.X_z().shape == (0, 0)
    assert est.train_predictions().shape == (0,)
    imp = est.feature_importances()
    assert isinstance(imp, list) and len(imp) == X.shape[1]
    assert math.isclose(sum(imp), 1.0, rel_tol=1e-12)


def test_regressor_learns_and_is_bit_reproducible():
    X, y = regression_data(n=600)
    Xtr, ytr, Xte, yte = X[:400], y[:400], X[400:], y[400:]
    a = m.CppOstrelRegressor(plain_cfg(100))
    b = m.CppOstrelRegressor(plain_cfg(100))
    a.fit(Xtr, ytr)
    b.fit(np.asfortranarray(Xtr), ytr.copy())
    pa = a.predict(Xte)
    assert pa.dtype == np.float64 and pa.shape == (200,)
    assert np.array_equal(pa, b.predict(Xte))
    rmse = np.sqrt(np.mean((pa - yte) ** 2))
    assert rmse < 0.5 * np.std(yte)
    # C-ordered, integer and list inputs are converted.
    assert np.array_equal(a.predict(np.ascontiguousarray(Xte)), pa)
    assert np.array_equal(a.predict(Xte.tolist()), pa)
    c = m.CppOstrelRegressor(plain_cfg(100, random_state=7))
    c.fit(Xtr, ytr)
    assert not np.array_equal(c.predict(Xte), pa)


def test_regressor_absolute_loss_starts_at_upper_median():
    X = np.arange(4.0).reshape(4, 1)
    reg = m.CppOstrelRegressor(plain_cfg(0, loss="absolute_error"))
    reg.fit(X, np.array([1.0, 2.0, 3.0, 4.0]))
    assert np.array_equal(reg.predict(X), np.full(4, 3.0))
    sq = m.CppOstrelRegressor(plain_cfg(0, loss="no such loss"))
    sq.fit(X, np.array([1.0, 2.0, 3.0, 4.0]))
    assert np.array_equal(sq.predict(X), np.full(4, 2.5))


@pytest.mark.parametrize("label, expected", [(1.0, 16.118), (0.0, -16.118)])
def test_classifier_single_class_initial_score(label, expected):
    X = np.arange(6.0).reshape(6, 1)
    clf = m.CppOstrelClassifier(plain_cfg(0))
    clf.fit(X, np.full(6, label))
    p = clf.predict_proba(X)[:, 1]
    raw = math.log(p[0] / (1 - p[0]))
    assert raw == pytest.approx(expected, abs=1e-3)
    assert np.array_equal(clf.predict(X), np.full(6, int(label), dtype=np.int32))


def test_classifier_predictions_and_probabilities():
    X, y = classification_data(n=600)
    clf = m.CppOstrelClassifier(plain_cfg(60))
    clf.fit(X[:400], y[:400])
    labels = clf.predict(X[400:])
    proba = clf.predict_proba(X[400:])
    assert labels.dtype == np.int32 and labels.shape == (200,)
    assert proba.shape == (200, 2) and proba.dtype == np.float64
    assert np.allclose(proba.sum(axis=1), 1.0)
    assert np.array_equal(labels, (proba[:, 1] >= 0.5).astype(np.int32))
    assert np.mean(labels == y[400:]) > 0.85
    # Balanced labels with no rounds: raw score 0, label 1, probabilities 0.5.
    flat = m.CppOstrelClassifier(plain_cfg(0))
    flat.fit(X[:4], np.array([0.0, 1.0, 0.0, 1.0]))
    assert np.array_equal(flat.predict(X[:3]), np.ones(3, dtype=np.int32))
    assert np.array_equal(flat.predict_proba(X[:3]), np.full((3, 2), 0.5))


def test_indicator_column_is_used_and_constant_column_is_not():
    X, y = regression_data(n=400, d=3)
    X[:, 1] = np.arange(400) % 2
    y = y + 2.0 * X[:, 1]
    reg = m.CppOstrelRegressor(plain_cfg(20))
    reg.fit(X, y)
    assert reg.feature_importances()[1] > 0.2
    X[:] = 4.0
    reg.fit(X, y)
    assert reg.feature_importances() == [0.0, 0.0, 0.0]


def test_config_is_copied_at_construction():
    cfg = plain_cfg(5)
    reg = m.CppOstrelRegressor(cfg)
    cfg.d_geom_threshold = 0  # would select the geometry path
    X, y = regression_data(n=50)
    reg.fit(X, y)
    assert reg.is_fitted()


def test_thresholds_below_d_select_the_geometry_path():
    X, y = regression_data(n=50, d=4)
    for threshold in (0, -1, 3):
        reg = m.CppOstrelRegressor(plain_cfg(5, d_geom_threshold=threshold))
        reg.fit(X, y)
        assert reg.is_fitted()
        assert reg.X_z().shape == (50, 4)
        assert reg.n_init_reduced() > 0


@pytest.mark.parametrize("cls", CLASSES)
def test_bad_input_raises_value_error(cls):
    X, y = classification_data(n=40, d=3)
    cases = [
        (X, y[:39], plain_cfg(3), "39 entries"),
        (np.zeros((0, 3)), np.zeros(0), plain_cfg(3), "0 rows"),
        (np.zeros((5, 0)), np.zeros(5), plain_cfg(3), "0 columns"),
        (X, y, plain_cfg(3, max_depth=30), "max_depth"),
        (X, y, plain_cfg(3, max_depth=-1), "max_depth"),
        (X, y, plain_cfg(3, n_bins=300), "256"),
        (X, y, plain_cfg(3, n_bins=1), "^n_bins must be >= 2$"),
    ]
    for bad_value in (np.nan, np.inf):
        Xbad = X.copy()
        Xbad[7, 2] = bad_value
        cases.append((Xbad, y, plain_cfg(3), "row 7, column 2"))
    for Xc, yc, cfg, message in cases:
        est = cls(cfg)
        with pytest.raises(ValueError, match=message):
            est.fit(Xc, yc)
        assert not est.is_fitted()
    est = cls(plain_cfg(3))
    est.fit(X, y)
    with pytest.raises(ValueError, match="4 columns"):
        est.predict(np.zeros((2, 4)))
    with pytest.raises(TypeError):
        est.fit("not an array", y)
    with pytest.raises(TypeError):
        cls(cfg=5)


def test_returned_arrays_are_independent_of_the_engine():
    reg, X, _ = fitted(m.CppOstrelRegressor, rounds=5)
    p = reg.predict(X)
    expected = p.copy()
    p[:] = 0.0
    assert np.array_equal(reg.predict(X), expected)
