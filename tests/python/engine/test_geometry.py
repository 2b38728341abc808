"""The geometry path of CppOstrelRegressor and CppOstrelClassifier through the
module: geometry state, traces, reproducibility, what resampling does on clean
signal and on noise, and inputs that must not break it."""

import numpy as np
import pytest

import _ostrel_cpp as m

CLASSES = [m.CppOstrelRegressor, m.CppOstrelClassifier]


def geo_cfg(rounds=40, **fields):
    cfg = m.OstrelConfig()
    cfg.n_rounds = rounds
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def signal_data(n=2000, d=10, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    return X, y


def targets_for(cls, X, y):
    return y if cls is m.CppOstrelRegressor else (y > np.median(y)).astype(np.float64)


def r2(y, p):
    return 1.0 - np.sum((y - p) ** 2) / np.sum((y - y.mean()) ** 2)


@pytest.mark.parametrize("cls", CLASSES)
def test_geometry_state_matches_the_training_matrix(cls):
    X, y = signal_data(n=300, d=4)
    est = cls(geo_cfg(50))
    est.fit(X, targets_for(cls, X, y))
    assert est.is_fitted()
    assert est.X_z().shape == (300, 4)
    assert np.array_equal(est.to_z(X), est.X_z())
    ids = est.apply(X)
    assert ids.dtype == np.int32 and ids.shape == (300,)
    assert np.array_equal(ids, est.partition_ids())
    raw = est.train_predictions()
    if cls is m.CppOstrelRegressor:
        assert np.array_equal(raw, est.predict(X))
    else:
        p = est.predict_proba(X)[:, 1]
        # NumPy's exp may differ from the C library's in the last bit.
        np.testing.assert_allclose(1.0 / (np.exp(-raw) + 1.0), p, rtol=1e-14, atol=0)
    # New rows map through the same model.
    assert est.to_z(X[:7] + 0.1).shape == (7, 4)
    assert est.apply(X[:7]).shape == (7,)


@pytest.mark.parametrize("cls", CLASSES)
def test_wrong_column_count_is_a_value_error(cls):
    X, y = signal_data(n=200, d=4)
    est = cls(geo_cfg(5))
    est.fit(X, targets_for(cls, X, y))
    for method in (est.to_z, est.apply):
        with pytest.raises(ValueError, match="3 columns.*4"):
            method(X[:, :3])
        with pytest.raises(TypeError):
            method(X=X)


def test_traces_grow_together():
    X, y = signal_data(n=400, d=5)
    cfg = geo_cfg(101, y_weight=0.35, refit_interval=20, noise_guard=False)
    reg = m.CppOstrelRegressor(cfg)
    reg.fit(X, y)
    rho, yw = reg.rho_trace(), reg.yw_eff_trace()
    assert len(rho) == len(yw) == 5  # refits at rounds 20, 40, 60, 80, 100
    assert all(0.0 <= r <= 1.0 for r in rho)
    assert yw == [0.35 * r for r in rho]
    # Without the adaptive weight nothing is traced.
    cfg.adaptive_y_weight = False
    reg = m.CppOstrelRegressor(cfg)
    reg.fit(X, y)
    assert reg.rho_trace() == [] and reg.yw_eff_trace() == []


@pytest.mark.parametrize("cls", CLASSES)
def test_two_fits_are_bit_identical(cls):
    X, y = signal_data(n=500, d=6, seed=3)
    yt = targets_for(cls, X, y)
    a, b = cls(geo_cfg(60)), cls(geo_cfg(60))
    a.fit(X, yt)
    b.fit(X, yt)
    assert np.array_equal(a.train_predictions(), b.train_predictions())
    assert np.array_equal(a.X_z(), b.X_z())
    assert np.array_equal(a.partition_ids(), b.partition_ids())
    assert a.rho_trace() == b.rho_trace()
    assert a.last_noise_modulation() == b.last_noise_modulation()
    assert a.feature_importances() == b.feature_importances()


def test_clean_signal_resamples_and_learns():
    X, y = signal_data(n=3000, d=10, seed=1)
    Xtr, ytr, Xte, yte = X[:2000], y[:2000], X[2000:], y[2000:]
    geo = m.CppOstrelRegressor(geo_cfg(300))
    geo.fit(Xtr, ytr)
    n = Xtr.shape[0]
    assert geo.init_noise_modulation() > 0.3  # 0.59 here: mostly signal
    assert 0 < geo.n_init_reduced() < n
    # The trees see synthetic rows as well: a one-round stump whose leaves
    # must each hold more than half of the kept real rows can only split
    # when the resampled set holds more rows than those.
    half = geo.n_init_reduced() // 2 + 1
    stump = m.CppOstrelRegressor(geo_cfg(1, max_depth=1, min_samples_leaf=half))
    stump.fit(Xtr, ytr)
    assert stump.n_init_reduced() == geo.n_init_reduced()
    assert len(np.unique(stump.predict(Xtr))) == 2
    plain = m.CppOstrelRegressor(geo_cfg(300, d_geom_threshold=10))
    plain.fit(Xtr, ytr)
    assert not np.array_equal(geo.predict(Xte), plain.predict(Xte))
    # Measured 0.972 (the plain path 0.966); the margin leaves room for
    # changes of the seeds or the generators, not for a broken resampling.
    assert r2(yte, geo.predict(Xte)) > 0.93


def test_pure_noise_keeps_every_row():
    rng = np.random.default_rng(5)
    X = rng.uniform(-2, 2, size=(1500, 6))
    noise = rng.normal(size=1500)
    clean = X[:, 0] * X[:, 1] + np.sin(X[:, 2])
    kept = {}
    for name, y in (("noise", noise), ("clean", clean)):
        for weighted in (True, False):
            reg = m.CppOstrelRegressor(geo_cfg(0, variance_weighted=weighted))
            reg.fit(X, y)
            kept[name, weighted] = reg.n_init_reduced()
            if name == "noise":
                assert reg.init_noise_modulation() < 0.05
    # Noise asks for all 1500 rows. Unweighted budgets follow the partition
    # sizes and deliver them; variance-weighted budgets may exceed a
    # partition's size and are capped there, so some rows stay out.
    assert kept["noise", False] >= 0.98 * 1500
    assert kept["noise", True] > kept["clean", True] + 150
    assert kept["clean", False] <= 0.75 * 1500


@pytest.mark.parametrize("cls", CLASSES)
def test_awkward_inputs_never_crash(cls):
    rng = np.random.default_rng(7)
    cases = []
    for n in (2, 3):
        X = rng.normal(size=(n, 3))
        cases.append((X, np.arange(n, dtype=np.float64) % 2))
    X = rng.normal(size=(120, 4))
    X[:, 1] = 3.0
    cases.append((X, X[:, 0] + X[:, 2]))                              # a constant column
    Xb = rng.integers(0, 2, size=(120, 5)).astype(np.float64)
    cases.append((Xb, Xb[:, 0] + Xb[:, 3]))                           # all binary columns
    cases.append((rng.normal(size=(120, 3)), np.ones(120)))           # constant targets
    Xd1 = rng.normal(size=(150, 1))
    cases.append((Xd1, np.sin(Xd1[:, 0])))                            # d = 1
    X60 = rng.normal(size=(200, 60))
    cases.append((X60, X60[:, 0] * X60[:, 1]))                        # d = 60 (row-sum target)
    X0 = np.zeros((50, 3))
    cases.append((X0, rng.normal(size=50)))                           # every column constant
    for X, y in cases:
        yt = y if cls is m.CppOstrelRegressor else (y > np.median(y)).astype(np.float64)
        est = cls(geo_cfg(25, refit_interval=10))
        est.fit(X, yt)
        assert est.is_fitted()
        p = est.predict(X)
        assert p.shape == (X.shape[0],)
        assert np.all(np.isfinite(est.train_predictions()))
        assert np.array_equal(est.apply(X), est.partition_ids())
    with pytest.raises(ValueError, match="^Need at least 2 samples$"):
        cls(geo_cfg(5)).fit(np.ones((1, 3)), np.ones(1))
