"""Pickle, joblib, deepcopy and model files of the estimators."""

import copy
import io
import pickle

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor

def data(n=120, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, X[:, 0] + np.sin(X[:, 1])


def fitted_models():
    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    labels = np.array(["low", "high"])[(y > 0).astype(int)]
    three = np.array([10, 20, 30])[np.digitize(y, [-0.5, 0.5])]
    return [
        (OstrelRegressor(n_rounds=40).fit(X, y), X),
        (OstrelRegressor(n_rounds=40, d_geom_threshold=10).fit(frame, y), frame),
        (OstrelClassifier(n_rounds=30, class_weight={"low": 2.0}).fit(X, labels), X),
        (OstrelClassifier(n_rounds=30).fit(X, y > 0), X),
        (OstrelClassifier(n_rounds=20).fit(X, three), X),
    ]


MODELS = fitted_models()
IDS = ["regressor", "plain-frame", "str-labels", "bool-labels", "multiclass"]


def assert_same_model(a, b, X):
    assert type(a) is type(b)
    assert a.get_params() == b.get_params()
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    if hasattr(a, "classes_"):
        np.testing.assert_array_equal(a.classes_, b.classes_)
        assert a.classes_.dtype == b.classes_.dtype
        np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    for name in ("n_features_in_", "n_iter_", "convergence_round_", "uses_geometry_", "noise_modulation_"):
        assert getattr(a, name) == getattr(b, name), name
    np.testing.assert_array_equal(a.feature_importances_, b.feature_importances_)
    if hasattr(a, "feature_names_in_"):
        np.testing.assert_array_equal(a.feature_names_in_, b.feature_names_in_)
    if a.uses_geometry_:
        np.testing.assert_array_equal(a.partition_ids_, b.partition_ids_)
        np.testing.assert_array_equal(a.apply(X), b.apply(X))


@pytest.mark.parametrize("model, X", MODELS, ids=IDS)
def test_pickle_joblib_deepcopy_and_files_restore_the_model(model, X, tmp_path):
    import joblib

    assert_same_model(model, pickle.loads(pickle.dumps(model)), X)
    assert_same_model(model, copy.deepcopy(model), X)
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    buffer.seek(0)
    assert_same_model(model, joblib.load(buffer), X)
    path = tmp_path / "model.ostrel"
    model.save(path)
    assert_same_model(model, ostrel.load(path), X)


def test_pickled_copy_is_independent():
    X, y = data()
    model = OstrelRegressor(n_rounds=20).fit(X, y)
    clone = pickle.loads(pickle.dumps(model))
    before = clone.predict(X)
    model.fit(X, -y)
    np.testing.assert_array_equal(clone.predict(X), before)


def test_unfitted_estimators_pickle_without_the_engine():
    est = OstrelClassifier(n_rounds=5, class_weight="balanced")
    again = pickle.loads(pickle.dumps(est))
    assert again.get_params() == est.get_params()
    with pytest.raises(Exception, match="not fitted"):
        est.save("never.ostrel")


def test_files_that_are_not_models_are_refused(tmp_path):
    X, y = data()
    good = tmp_path / "good.ostrel"
    OstrelRegressor(n_rounds=5).fit(X, y).save(good)
    blob = good.read_bytes()
    cases = {
        "text.csv": b"a,b\n1,2\n",
        "empty.bin": b"",
        "truncated.ostrel": blob[:20],
        "bad_header.ostrel": blob[:16] + b"{" * (len(blob) - 16),
    }
    for name, content in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError, match="not an ostrel model file|truncated|damaged"):
            ostrel.load(path)
