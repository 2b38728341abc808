"""CppOstrelMulticlassClassifier through the module."""

import numpy as np
import pytest

import _ostrel_cpp as m

def small_cfg(rounds=15, **fields):
    cfg = m.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.n_bins = 16
    cfg.min_train_samples = 600
    for name, value in fields.items():
        setattr(cfg, name, value)
    return cfg


def blobs(n, d=4, K=3, seed=0, separation=4.0):
    """Gaussian blobs around well-separated centres; labels cycle 0..K-1."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % K
    centres = np.zeros((K, d))
    for k in range(K):
        centres[k, k % d] = separation
    X = centres[labels] + rng.normal(size=(n, d))
    return X, np.eye(K)[labels], labels


def test_new_instance():
    est = m.CppOstrelMulticlassClassifier()
    assert repr(est) == "<CppOstrelMulticlassClassifier fitted=False K=0>"
    assert est.n_classes() == 0
    assert est.is_fitted() is False
    assert est.convergence_round() == -1
    assert est.last_noise_modulation() == 1.0 and est.init_noise_modulation() == 1.0
    assert est.n_train() == 0 and est.n_init_reduced() == 0
    assert est.feature_importances() == []
    assert est.X_z().shape == (0, 0)
    assert est.partition_ids().shape == (0,) and est.partition_ids().dtype == np.int32
    assert est.train_predictions_multi().shape == (0, 0)
    for method in (est.predict, est.predict_proba, est.predict_raw):
        with pytest.raises(RuntimeError, match="^Model not fitted$"):
            method(np.zeros((2, 3)))
    for method in (est.to_z, est.apply):
        with pytest.raises(RuntimeError, match=r"^No geometry state: re-fit the model\.$"):
            method(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        m.CppOstrelMulticlassClassifier(cfg=3)


def test_fit_learns_and_exposes_its_state():
    X, Y, labels = blobs(300, seed=1)
    Xt, _, lt = blobs(300, seed=2)
    est = m.CppOstrelMulticlassClassifier(small_cfg(20, refit_interval=5))
    # Keyword names as documented; a strided view is accepted (and copied).
    est.fit(X=X, Y=np.repeat(Y, 2, axis=1)[:, ::2], class_weights=np.ones(3))
    assert repr(est) == "<CppOstrelMulticlassClassifier fitted=True K=3>"
    assert est.n_classes() == 3 and est.n_train() == 300
    assert 0 < est.n_init_reduced() <= 300

    pred = est.predict(Xt)
    assert pred.dtype == np.int32 and pred.shape == (300,)
    assert np.mean(pred == lt) > 0.9
    proba = est.predict_proba(Xt)
    assert proba.shape == (300, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-12)
    np.testing.assert_array_equal(pred, np.argmax(proba, axis=1))
    raw = est.predict_raw(Xt)
    expected = np.exp(raw - raw.max(axis=1, keepdims=True))
    np.testing.assert_allclose(proba, expected / expected.sum(axis=1, keepdims=True), rtol=1e-14)

    np.testing.assert_array_equal(est.train_predictions_multi(), est.predict_raw(X))
    imp = est.feature_importances()
    assert isinstance(imp, list) and len(imp) == 4 and abs(sum(imp) - 1.0) < 1e-12

    Z = est.to_z(Xt[:7])
    assert Z.shape[0] == 7 and Z.dtype == np.float64
    ids = est.apply(Xt[:7])
    assert ids.dtype == np.int32 and ids.shape == (7,)
    assert est.X_z().shape[0] == 300 and est.partition_ids().shape == (300,)
    for method in (est.to_z, est.apply):
        with pytest.raises(TypeError):
            method(X=Xt)

    # Returned arrays are copies, and an identical fit gives identical results.
    tp = est.train_predictions_multi()
    tp[:] = 0.0
    again = m.CppOstrelMulticlassClassifier(small_cfg(20, refit_interval=5))
    again.fit(X, Y, np.ones(3))
    np.testing.assert_array_equal(again.train_predictions_multi(), est.train_predictions_multi())
    np.testing.assert_array_equal(again.predict_raw(Xt), raw)


def test_edge_cases_of_priors_weights_and_one_class():
    X, Y, _ = blobs(90, seed=3)
    Y = Y.copy()
    Y[:, 1] = 1.0  # present in every row
    Y[:, 2] = 0.0  # never present
    est = m.CppOstrelMulticlassClassifier(small_cfg(0))
    est.fit(X, Y, np.ones(2))  # wrong length: all ones, no error
    raw = est.predict_raw(X[:3])
    assert raw[0, 1] == 16.11809555148467
    assert raw[0, 2] == -16.118095550958316

    one = m.CppOstrelMulticlassClassifier(small_cfg(3))
    one.fit(X, np.ones((90, 1)), np.ones(1))
    assert repr(one) == "<CppOstrelMulticlassClassifier fitted=True K=1>"
    np.testing.assert_array_equal(one.predict(X), np.zeros(90, dtype=np.int32))
    np.testing.assert_array_equal(one.predict_proba(X), np.ones((90, 1)))


def test_bad_input_raises_value_error():
    X, Y, _ = blobs(40, d=3, seed=4)
    w = np.ones(3)
    nan_X = X.copy()
    nan_X[6, 1] = np.nan
    cases = [
        (X, Y[:39], "Y has 39 rows but X has 40 rows"),
        (X, np.zeros((40, 0)), "0 columns"),
        (np.zeros((0, 3)), np.zeros((0, 3)), "0 rows"),
        (np.zeros((40, 0)), Y, "0 columns"),
        (nan_X, Y, "row 6, column 1"),
    ]
    for Xc, Yc, message in cases:
        est = m.CppOstrelMulticlassClassifier(small_cfg(3))
        with pytest.raises(ValueError, match=message):
            est.fit(Xc, Yc, w)
        assert not est.is_fitted()
    est = m.CppOstrelMulticlassClassifier(small_cfg(3))
    est.fit(X, Y, w)
    for method in (est.predict, est.predict_proba, est.predict_raw):
        with pytest.raises(ValueError, match="4 columns"):
            method(np.zeros((2, 4)))
    with pytest.raises(TypeError):
        est.fit("not an array", Y, w)
