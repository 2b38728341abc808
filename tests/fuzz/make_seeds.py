"""Writes the fuzzers' seed files into tests/fuzz/seeds/ (committed; run
again when a format changes): valid inputs of every format version for each
harness.

- model_bytes/: engine model bytes of every estimator kind (regressor, two
  classes, several classes; plain and geometry path; unfitted; with and
  without training data; missing cells placed by the trees and columns
  split by sets of levels), and those inside the committed model files of
  formats 1 to 3 (engine format versions 1 and 2);
- model_payload/: the same blobs as model_payload_fuzz.cpp reads them: one
  byte for the kind and the version, then the payload;
- model_file/: package model files of formats 1 to 3 and a fresh one of each
  kind, in the form python_readers_fuzz.py reads them;
- csv/: small CSV tables of the command-line tool.

Usage: python tests/fuzz/make_seeds.py
"""

from __future__ import annotations

import json
import pathlib
import shutil
import struct

import numpy as np

from ostrel import OstrelClassifier, OstrelRegressor, _native
from ostrel._model_file import dumps_model, split_model_bytes

HERE = pathlib.Path(__file__).resolve().parent
SEEDS = HERE / "seeds"
FIXTURES = HERE.parent / "python" / "package" / "fixtures"
HEADER_SIZE = 28  # the engine frame: magic, version, kind, length, checksum


def fitted_models():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    y = X[:, 0] - X[:, 1] ** 2
    labels3 = np.digitize(y, [-1.0, 0.0])
    small = dict(n_rounds=4, n_bins=8, max_depth=3, early_stopping=False)
    yield "regressor_plain", OstrelRegressor(**small).fit(X, y)
    yield "regressor_geometry", OstrelRegressor(d_geom_threshold=0, **small).fit(X, y)
    yield "classifier_plain", OstrelClassifier(**small).fit(X, y > 0)
    yield "classifier_geometry", OstrelClassifier(d_geom_threshold=0, **small).fit(X, y > 0)
    yield "multiclass_plain", OstrelClassifier(**small).fit(X, labels3)
    yield "multiclass_geometry", OstrelClassifier(d_geom_threshold=0, **small).fit(X, labels3)
    Xn = X.copy()
    Xn[::7, 1] = np.nan
    text = np.where(X[:, 2] > 0, "high", "low").astype(object)
    import pandas as pd

    df = pd.DataFrame({"a": Xn[:, 0], "b": Xn[:, 1], "c": text})
    yield "regressor_frame", OstrelRegressor(**small).fit(df, y)
    # Missing cells the trees place and a column split by sets of levels
    # (engine format 3), and the same table encoded (format 2).
    df["d"] = np.array(["p", "q", "r", "s", "t"], dtype=object)[np.arange(40) % 5]
    yield "classifier_levels", OstrelClassifier(**small, min_samples_leaf=2).fit(df, labels3)
    yield "regressor_encoded", OstrelRegressor(**small, missing="impute", categorical_splits="encode").fit(df, y)


def engine_blobs():
    for name, model in fitted_models():
        for keep in (False, True):
            yield f"{name}{'_full' if keep else ''}", _native.to_bytes(model._engine, training_data=keep)
    yield "regressor_unfitted", _native.to_bytes(_native.new_regressor(_native.new_config()))
    for path in sorted(FIXTURES.glob("*.ostrel")):
        _, blob = split_model_bytes(path.read_bytes(), path.name)
        yield path.stem, blob


def payload_seed(blob: bytes) -> bytes:
    version, kind = struct.unpack_from("<II", blob, 8)
    return bytes([(kind - 1) + 3 * (version - 1)]) + blob[HEADER_SIZE:]


def model_file_seed(data: bytes) -> bytes:
    """A model file as python_readers_fuzz.py reads it: a file of frame 1 as
    it is, one of the sealed frame as header text, NUL, engine bytes."""
    if data[7] == 1:
        return data
    header, blob = split_model_bytes(data, "seed")
    return json.dumps(header).encode("utf-8") + b"\0" + blob


CSV_SEEDS = {
    "plain.csv": "a,b,y\n1,2,3\n4,5,6\n7,8,9\n",
    "missing_and_text.csv": 'a,b,y\n1,,3\n"x,1",5,6\n,NA,9\n2.5e308,-0.0,1\n',
    "quoted.csv": 'name,"val ""q""",y\n"a\nb",1,0\nc,2,1\n',
}


def main() -> None:
    if SEEDS.exists():
        shutil.rmtree(SEEDS)
    for folder in ("model_bytes", "model_payload", "model_file", "csv"):
        (SEEDS / folder).mkdir(parents=True)
    for name, blob in engine_blobs():
        (SEEDS / "model_bytes" / name).write_bytes(blob)
        (SEEDS / "model_payload" / name).write_bytes(payload_seed(blob))
    files = {path.stem: path.read_bytes() for path in sorted(FIXTURES.glob("*.ostrel"))}
    for name, model in fitted_models():
        files[name] = dumps_model(model)
    for name, data in files.items():
        (SEEDS / "model_file" / name).write_bytes(model_file_seed(data))
    for name, text in CSV_SEEDS.items():
        (SEEDS / "csv" / name).write_text(text)


if __name__ == "__main__":
    main()
