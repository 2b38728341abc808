"""Pickle, joblib, deepcopy and model files of the estimators."""

import copy
import io
import json
import pickle
import re
import struct
import zlib
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor
from ostrel._persistence import load_model

FIXTURES = Path(__file__).parent / "fixtures"

def data(n=120, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, X[:, 0] + np.sin(X[:, 1])


def table():
    """A frame with missing cells and text, and rows with unseen levels to predict."""
    X, y = data()
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({
        "a": np.where(np.arange(120) % 6 == 0, np.nan, X[:, 0]),
        "kind": rng.choice(["u", "v", None], 120),
        "shop": rng.choice([f"s{k}" for k in range(10)], 120),
        "code": rng.integers(0, 4, 120),
    })
    new = pd.concat([frame.head(5), pd.DataFrame({
        "a": [np.nan, 0.3], "kind": ["w", None], "shop": ["s99", None], "code": [7, 1],
    })], ignore_index=True)
    return frame, y, new


def fitted_models():
    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    labels = np.array(["low", "high"])[(y > 0).astype(int)]
    three = np.array([10, 20, 30])[np.digitize(y, [-0.5, 0.5])]
    shops, shop_y, new = table()
    return [
        (OstrelRegressor(n_rounds=40, d_geom_threshold=0).fit(X, y), X),
        # the defaults: plain boosting, rounds chosen by k-fold (the fit record keeps them)
        (OstrelRegressor(n_rounds=40).fit(frame, y), frame),
        (OstrelClassifier(n_rounds=30, class_weight={"low": 2.0}).fit(X, labels), X),
        (OstrelClassifier(n_rounds=30).fit(X, y > 0), X),
        (OstrelClassifier(n_rounds=20).fit(X, three), X),
        (OstrelRegressor(n_rounds=20, max_onehot=8, categorical_features=["kind", "shop", "code"])
         .fit(shops, shop_y), new),
        (OstrelClassifier(n_rounds=10, max_onehot=2, categorical_features=np.array([False, True, True, True]))
         .fit(shops, three), new),
    ]


MODELS = fitted_models()
IDS = ["regressor", "plain-frame", "str-labels", "bool-labels", "multiclass", "table", "table-multiclass"]


def assert_same_model(a, b, X, training_data=True):
    """``b`` answers like ``a``; without ``training_data`` (a pickle, a file
    saved without it) it refuses the per-training-row ids, saying how to keep them."""
    assert type(a) is type(b)
    pa, pb = a.get_params(), b.get_params()
    assert pa.keys() == pb.keys()
    for name in pa:  # categorical_features may be an array
        np.testing.assert_array_equal(pa[name], pb[name], err_msg=name)
        assert type(pa[name]) is type(pb[name]), name
    np.testing.assert_array_equal(a.predict(X), b.predict(X))
    if hasattr(a, "classes_"):
        np.testing.assert_array_equal(a.classes_, b.classes_)
        assert a.classes_.dtype == b.classes_.dtype
        np.testing.assert_array_equal(a.predict_proba(X), b.predict_proba(X))
    for name in ("n_features_in_", "n_iter_", "convergence_round_", "uses_geometry_", "noise_modulation_"):
        assert getattr(a, name) == getattr(b, name), name
    if hasattr(a, "cv_best_iterations_"):
        np.testing.assert_array_equal(a.cv_best_iterations_, b.cv_best_iterations_)
    np.testing.assert_array_equal(a.feature_importances_, b.feature_importances_)
    np.testing.assert_array_equal(a.engine_feature_names_, b.engine_feature_names_)
    np.testing.assert_array_equal(a.categorical_features_, b.categorical_features_)
    if hasattr(a, "feature_names_in_"):
        np.testing.assert_array_equal(a.feature_names_in_, b.feature_names_in_)
    if a.uses_geometry_:
        assert a.n_partitions_ == b.n_partitions_
        if training_data:
            np.testing.assert_array_equal(a.partition_ids_, b.partition_ids_)
        else:
            with pytest.raises(AttributeError, match=r"save\(path, training_data=True\) to keep partition_ids_"):
                b.partition_ids_
        np.testing.assert_array_equal(a.apply(X), b.apply(X))
        np.testing.assert_array_equal(a.transform_whitened(X), b.transform_whitened(X))


@pytest.mark.parametrize("model, X", MODELS, ids=IDS)
def test_pickle_joblib_deepcopy_and_files_restore_the_model(model, X, tmp_path):
    import joblib

    # Pickles hold the model, not the training data; a copy in memory keeps all.
    assert_same_model(model, pickle.loads(pickle.dumps(model)), X, training_data=False)
    assert_same_model(model, copy.deepcopy(model), X)
    buffer = io.BytesIO()
    joblib.dump(model, buffer)
    buffer.seek(0)
    assert_same_model(model, joblib.load(buffer), X, training_data=False)
    path = tmp_path / "model.ostrel"
    model.save(path)
    assert_same_model(model, ostrel.load(path), X, training_data=False)
    model.save(path, training_data=True)
    assert_same_model(model, ostrel.load(path), X)
    # the preprocessing is pickled as plain data, not as scikit-learn objects
    assert b"sklearn" not in pickle.dumps(model)


def read_header(path):
    """The header and the engine bytes of a model file, in either frame."""
    blob = Path(path).read_bytes()
    (length,) = struct.unpack("<Q", blob[8:16])
    header = json.loads(blob[16 : 16 + length])
    if blob[:8] == b"OSTRELM\x01":  # formats 1 and 2: no lengths, no checksum
        return header, blob[16 + length :]
    return header, blob[24 + length : -4]


def sealed(text, engine, frame=2):
    """Header text and engine bytes in the sealed frame, checksum and all."""
    body = b"OSTRELM" + bytes([frame]) + struct.pack("<Q", len(text)) + text + struct.pack("<Q", len(engine)) + engine
    return body + struct.pack("<I", zlib.crc32(body))


def write_header(path, header, engine):
    """Write a model file of ``header`` and ``engine``, resealed, so that an
    edited header reaches the loader's checks past the checksum."""
    Path(path).write_bytes(sealed(json.dumps(header).encode(), engine))


@pytest.mark.parametrize("name", ["regressor-format1.ostrel", "classifier-format1.ostrel"])
def test_files_of_format_1_still_load(name):
    model, meta = load_model(FIXTURES / name)
    assert read_header(FIXTURES / name)[0]["format"] == 1
    X = np.array(meta["X"])
    if "predict" in meta:  # fitted on a frame with named columns
        frame = pd.DataFrame(X, columns=["a", "b", "c"])
        np.testing.assert_array_equal(model.predict(frame), meta["predict"])
        assert list(model.engine_feature_names_) == ["a", "b", "c"]
        X = frame
    else:
        np.testing.assert_array_equal(model.predict_proba(X), meta["predict_proba"])
    assert model.missing == "auto" and model.categorical_features == "auto"
    bad = np.array(meta["X"])[:2]
    bad[1, 0] = np.nan
    bad = pd.DataFrame(bad, columns=["a", "b", "c"]) if isinstance(X, pd.DataFrame) else bad
    with pytest.raises(ValueError, match="saved by an older version of ostrel that cannot fill them"):
        model.predict(bad)


@pytest.mark.parametrize("name", [f"{kind}-format{v}.ostrel" for v in (2, 3) for kind in ("regressor", "classifier")])
def test_files_of_format_2_and_3_load_and_save_as_format_3(name, tmp_path):
    # fitted on a table with missing cells, a one-hot and a target-encoded text
    # column; the rows to predict have unseen levels and missing cells (the
    # format-3 files are the format-2 models saved again, sealed and compact)
    model, meta = load_model(FIXTURES / name)
    assert read_header(FIXTURES / name)[0]["format"] == int(name[-8])
    X = pd.DataFrame(meta["columns"])
    assert X.isna().any().all()
    method = "predict" if "predict" in meta else "predict_proba"
    np.testing.assert_array_equal(getattr(model, method)(X), meta[method])
    path = tmp_path / "again.ostrel"
    model.save(path)
    assert read_header(path)[0]["format"] == 3
    np.testing.assert_array_equal(getattr(ostrel.load(path), method)(X), meta[method])


def test_a_damaged_preprocessing_state_is_refused(tmp_path):
    model, X = MODELS[IDS.index("table")]
    path = tmp_path / "table.ostrel"
    model.save(path)
    header, engine = read_header(path)
    # (format 4: its trees place the missing cells of column a themselves and
    # split its text column by sets of levels)
    assert header["format"] == 4 and header["preprocessing"]["columns"][1]["kind"] == "levels"
    write_header(path, header, engine)  # resealed as it was: loads as it was
    assert_same_model(model, ostrel.load(path), X)
    damages = {
        "fewer columns": lambda h: h["preprocessing"]["columns"].pop(),
        "a level of the wrong type": lambda h: h["preprocessing"]["columns"][1]["levels"].append(3),
        "an unknown kind": lambda h: h["preprocessing"]["columns"][0].update(kind="log"),
        "a level set column of too many levels": (
            lambda h: h["preprocessing"]["columns"][2]["levels"].extend(f"t{k}" for k in range(300))),
        "an indicator on a column whose missing cells the trees place": (
            lambda h: h["preprocessing"]["columns"][0].update(indicator=True)),
        "an unknown way of handling missing cells": lambda h: h["preprocessing"].update(missing="drop"),
        "no state": lambda h: h.pop("preprocessing"),
    }
    for what, damage in damages.items():
        broken = json.loads(json.dumps(header))
        damage(broken)
        write_header(path, broken, engine)
        with pytest.raises(ValueError, match="holds a damaged model") as info:
            ostrel.load(path)
        assert "\n" not in str(info.value), what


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
    header, engine = read_header(good)
    newer = dict(header, format=5)
    cases = {
        "text.csv": (b"a,b\n1,2\n", "is not an ostrel model file"),
        "empty.bin": (b"", "is not an ostrel model file"),
        "truncated.ostrel": (blob[:20], "is damaged: it is truncated to 20 bytes"),
        # sealed as it should be, but no model inside
        "not_json.ostrel": (sealed(b"{" * 50, engine), "is not an ostrel model file"),
        "json_list.ostrel": (sealed(b"[1, 2]", engine), "is not an ostrel model file"),
        "newer_format.ostrel": (
            sealed(json.dumps(newer).encode(), engine),
            "has model format 5; this version of ostrel reads formats 1, 2, 3, 4",
        ),
        "newer_frame.ostrel": (
            sealed(json.dumps(newer).encode(), engine, frame=3),
            "is damaged, or was written by a newer version of ostrel: it has model frame 3",
        ),
    }
    for name, (content, message) in cases.items():
        path = tmp_path / name
        path.write_bytes(content)
        with pytest.raises(ValueError, match=re.escape(f"{str(path)!r} {message}")):
            ostrel.load(path)


def test_pickles_and_files_hold_the_model_not_the_training_rows(tmp_path):
    """A geometry model pickles and saves to the same size whatever its
    training rows; a file saved with training_data=True keeps them."""
    sizes = {}
    for n in (300, 3000):
        X, y = data(n)
        model = OstrelRegressor(n_rounds=10, d_geom_threshold=0, early_stopping=False).fit(X, y)
        compact, full = tmp_path / f"{n}.ostrel", tmp_path / f"{n}-full.ostrel"
        model.save(compact)
        model.save(full, training_data=True)
        sizes[n] = (len(pickle.dumps(model)), compact.stat().st_size)
        # the whitened and raw rows (4 columns of 8 bytes each) and an id per row
        assert full.stat().st_size - compact.stat().st_size >= n * (2 * 4 * 8 + 4)
        np.testing.assert_array_equal(ostrel.load(full).partition_ids_, model.partition_ids_)
    for small, large in zip(sizes[300], sizes[3000]):
        assert abs(large - small) < 0.05 * small, sizes
