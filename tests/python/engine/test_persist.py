"""ostrel._core: dumps/loads round trips and the errors of bad model bytes."""

import math
import struct
import zlib

import numpy as np
import pytest

import _ostrel_cpp as m
from model_fields import model_differences
from ostrel import _core

HEADER = 28


def data(n=240, d=4, seed=0, labels=False):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2 + 0.05 * rng.normal(size=n)
    return X, ((y > 0.6).astype(np.float64) if labels else y)


def cfg(geometry, **fields):
    c = m.OstrelConfig()
    c.n_rounds = 30
    c.refit_interval = 10
    c.d_geom_threshold = 0 if geometry else 50
    for name, value in fields.items():
        setattr(c, name, value)
    return c


def training_data_reads(est):
    multi = isinstance(est, m.CppOstrelMulticlassClassifier)
    return ["X_z", "partition_ids", "train_predictions_multi" if multi else "train_predictions"]


def expected_after_load(est, X_new, training_data, geometry_fitted):
    """What a loaded copy answers: everything the saved one does, except the
    training-data reads of a geometry model saved without them."""
    out = answers(est, X_new)
    if geometry_fitted and not training_data:
        for name in training_data_reads(est):
            out[name] = ("RuntimeError", "this model was saved without its training data; "
                                         f"save it with training_data=True to keep {name}")
    return out


def answers(est, X_new):
    """Every output of the estimator's Python class, as comparable values."""
    multi = isinstance(est, m.CppOstrelMulticlassClassifier)
    out = {}
    scalars = ["is_fitted", "convergence_round", "last_noise_modulation", "feature_importances",
               "init_noise_modulation", "n_train", "n_init_reduced", "__repr__"]
    scalars += ["n_classes"] if multi else ["rho_trace", "yw_eff_trace"]
    for name in scalars:
        out[name] = getattr(est, name)()
    for name in training_data_reads(est):
        try:
            a = getattr(est, name)()
            out[name] = (a.dtype.str, a.shape, a.tobytes())
        except RuntimeError as e:
            out[name] = ("RuntimeError", str(e))
    calls = ["predict", "to_z", "apply"]
    if multi:
        calls += ["predict_proba", "predict_raw"]
    elif isinstance(est, m.CppOstrelClassifier):
        calls += ["predict_proba"]
    for name in calls:
        try:
            a = getattr(est, name)(X_new)
            out[name] = (a.dtype.str, a.shape, a.tobytes())
        except RuntimeError as e:
            out[name] = ("RuntimeError", str(e))
    return out


@pytest.mark.parametrize("cls", [m.CppOstrelRegressor, m.CppOstrelClassifier])
@pytest.mark.parametrize("geometry", [False, True])
@pytest.mark.parametrize("fit", [False, True])
@pytest.mark.parametrize("training_data", [False, True])
def test_round_trip_answers_every_method_identically(cls, geometry, fit, training_data):
    est = cls(cfg(geometry))
    if fit:
        est.fit(*data(labels=cls is m.CppOstrelClassifier))
    blob = _core.dumps(est, training_data=training_data)
    assert isinstance(blob, bytes)
    back = _core.loads(blob)
    assert type(back) is cls
    X_new = data(n=31, seed=5)[0]
    assert answers(back, X_new) == expected_after_load(est, X_new, training_data, geometry and fit)
    assert model_differences(_core.dumps(back, training_data=training_data), blob) == []
    # Saving leaves the estimator as it was: every training-data read answers.
    for name in training_data_reads(est):
        getattr(est, name)()
    # A loaded estimator is an ordinary one: it fits again like a fresh one.
    if fit:
        X, y = data(seed=7, labels=cls is m.CppOstrelClassifier)
        fresh = cls(cfg(geometry))
        fresh.fit(X, y)
        back.fit(X, y)
        np.testing.assert_array_equal(back.predict(X_new), fresh.predict(X_new))


@pytest.mark.parametrize("fit", [False, True])
@pytest.mark.parametrize("training_data", [False, True])
def test_multiclass_round_trip(fit, training_data):
    est = m.CppOstrelMulticlassClassifier(cfg(True))
    X, y = data()
    Y = np.eye(3)[np.digitize(y, [0.3, 0.9])]
    if fit:
        est.fit(X, Y, np.array([1.0, 2.0, 1.0]))
    blob = _core.dumps(est, training_data=training_data)
    assert struct.unpack("<I", blob[12:16])[0] == 3
    back = _core.loads(blob)
    assert type(back) is m.CppOstrelMulticlassClassifier
    X_new = data(n=31, seed=5)[0]
    assert answers(back, X_new) == expected_after_load(est, X_new, training_data, fit)
    assert model_differences(_core.dumps(back, training_data=training_data), blob) == []


def test_compact_bytes_do_not_grow_with_the_training_rows():
    """Geometry fits of 200 and 2000 rows with the same trees: the compact
    bytes differ by what the trees and the geometry tree hold, not by rows;
    the geometry state says what a loaded model kept."""
    sizes = {}
    for n in (200, 2000):
        est = m.CppOstrelRegressor(cfg(True, n_rounds=5, pelm_n_partitions=4))
        est.fit(*data(n=n))
        compact, full = _core.dumps(est), _core.dumps(est, training_data=True)
        sizes[n] = len(compact)
        assert len(full) - len(compact) >= n * (2 * 8 * 4 + 4 + 8)
        assert _core.geometry_state(est) == {"training_data": True, "n_partitions": 4}
        assert _core.geometry_state(_core.loads(compact)) == {"training_data": False, "n_partitions": 4}
        assert _core.geometry_state(_core.loads(full))["training_data"]
    assert abs(sizes[2000] - sizes[200]) < 0.05 * sizes[200], sizes
    plain = m.CppOstrelRegressor(cfg(False))
    assert _core.geometry_state(plain) == {"training_data": True, "n_partitions": 0}


def test_header_is_versioned_and_checksummed():
    est = m.CppOstrelRegressor(cfg(False))
    est.fit(*data())
    blob = _core.dumps(est)
    magic, version, kind, length, crc = struct.unpack("<8sIIQI", blob[:HEADER])
    assert magic == b"\x89OSTREL\x1a"
    # Without missing values a model keeps format 2, the one before them.
    assert (version, kind) == (2, 1)
    assert length == len(blob) - HEADER
    assert crc == zlib.crc32(blob[HEADER:])
    # Any contiguous byte buffer loads.
    assert _core.loads(bytearray(blob)).is_fitted()
    assert _core.loads(memoryview(blob)).is_fitted()


def with_header(blob, **fields):
    magic, version, kind, length, crc = struct.unpack("<8sIIQI", blob[:HEADER])
    values = dict(magic=magic, version=version, kind=kind, length=length, crc=crc)
    values.update(fields)
    return struct.pack("<8sIIQI", *values.values()) + blob[HEADER:]


def test_bad_bytes_raise_value_error_naming_the_fault():
    est = m.CppOstrelClassifier(cfg(False))
    est.fit(*data(labels=True))
    blob = _core.dumps(est)
    flipped = bytearray(blob)
    flipped[HEADER + 50] ^= 0x04
    cases = [
        (b"", "model data truncated at byte 0"),
        (blob[:20], "model data truncated at byte 20"),
        (blob[:-3], f"model data truncated at byte {len(blob) - 3}"),
        (b"PK\x03\x04" + blob[4:], "not an ostrel model"),
        (with_header(blob, version=7), "unsupported model format version 7"),
        (with_header(blob, kind=0), "unknown estimator kind 0"),
        (bytes(flipped), "checksum mismatch"),
        (blob + b"\0", "model data has 1 trailing bytes"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as info:
            _core.loads(bad)
        assert str(info.value).startswith(message), (message, str(info.value))


def test_corruption_behind_a_valid_checksum_is_caught():
    est = m.CppOstrelRegressor(cfg(False))
    est.fit(*data())
    blob = bytearray(_core.dumps(est))
    # The first field after the 36-field configuration is the fitted flag.
    payload = bytes(blob[HEADER:])
    fitted_at = payload.index(b"squared_error") + len("squared_error") + 8 + 8 + 4 + 1
    assert payload[fitted_at] == 1
    blob[HEADER + fitted_at] = 2
    payload = bytes(blob[HEADER:])
    bad = with_header(bytes(blob), crc=zlib.crc32(payload))
    with pytest.raises(ValueError, match=r"invalid model data at byte \d+: fitted flag must be 0 or 1, got 2"):
        _core.loads(bad)


def test_wrong_argument_types_raise_type_error():
    with pytest.raises(TypeError, match="expects a CppOstrelRegressor, CppOstrelClassifier or"):
        _core.dumps(m.OstrelConfig())
    with pytest.raises(TypeError):
        _core.loads("not bytes")


def test_raw_scores_of_binary_estimators():
    X, y = data()
    reg = m.CppOstrelRegressor(cfg(False))
    reg.fit(X, y)
    np.testing.assert_array_equal(_core.predict_raw(reg, X), reg.predict(X))
    X, labels = data(labels=True)
    clf = m.CppOstrelClassifier(cfg(True))
    clf.fit(X, labels)
    raw = _core.predict_raw(clf, X)
    assert raw.shape == (X.shape[0],)
    # the probabilities and labels are derived from exactly these scores
    p = np.array([1.0 / (math.exp(-f) + 1.0) for f in raw])
    np.testing.assert_array_equal(clf.predict_proba(X)[:, 1], p)
    np.testing.assert_array_equal(clf.predict(X), (p >= 0.5).astype(np.int32))
    with pytest.raises(RuntimeError, match="Model not fitted"):
        _core.predict_raw(m.CppOstrelClassifier(), X)
    with pytest.raises(TypeError, match="expects a CppOstrelRegressor or CppOstrelClassifier"):
        _core.predict_raw(m.CppOstrelMulticlassClassifier(), X)
