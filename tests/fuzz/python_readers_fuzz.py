"""Fuzz target (atheris) for the package's readers of untrusted bytes.

    python tests/fuzz/python_readers_fuzz.py READER [libFuzzer flags] CORPUS...

READER is one of:

- ``model_file``: a model file (``ostrel._persistence.loads_model``). An
  input that starts with the magic of frame 1 (formats 1 and 2, no checksum)
  is read as it is; any other is taken as header text, a NUL byte and engine
  bytes, and sealed with valid lengths and checksum first, so that mutations
  reach the JSON header, the preprocessing state and the engine bytes rather
  than the checksum test;
- ``pickle_state``: the engine bytes of a pickled estimator's state
  (``__setstate__``), in a state that is otherwise valid;
- ``csv``: a CSV file of the command-line tool (``ostrel._csv.read_csv`` and
  the feature matrix of every column).

A reader may refuse its input with the ValueError it documents (the CSV
reader's CsvError is one); a model that loads must then answer predict,
predict_proba and predict_contributions on rows of its width, or refuse them
with a ValueError or TypeError. Any other exception is a finding: atheris
stops and writes the input that raised it.

``tests/fuzz/make_seeds.py`` writes the seeds; ``scripts/fuzz.sh`` runs this.
"""

from __future__ import annotations

import os
import pickle
import sys
import tempfile
import warnings

import atheris

with atheris.instrument_imports(include=["ostrel"]):
    import numpy as np

    from ostrel import OstrelRegressor
    from ostrel._csv import read_csv
    from ostrel._model_file import MAGIC, seal
    from ostrel._persistence import loads_model

FRAME_1 = MAGIC[:7] + b"\x01"
# Rows of a loaded model are built only for widths a real table could have.
MAX_COLUMNS = 512


def _use(model) -> None:
    d = int(model.n_features_in_)
    if d > MAX_COLUMNS:
        return
    X = np.linspace(-2.0, 2.0, 3 * d).reshape(3, d)
    X[0, 0] = np.nan
    names = getattr(model, "feature_names_in_", None)
    if names is not None:
        import pandas as pd

        X = pd.DataFrame(X, columns=list(names))
    try:
        model.predict(X)
        if hasattr(model, "predict_proba"):
            model.predict_proba(X)
        model.predict_contributions(X)
    except (ValueError, TypeError):
        pass


def model_file(data: bytes) -> None:
    if not data.startswith(FRAME_1):
        header, _, engine = data.partition(b"\0")
        data = seal(header, engine)
    try:
        model, _ = loads_model(data, "fuzzed")
    except ValueError:
        return
    _use(model)


_STATE = None


def _valid_state():
    global _STATE
    if _STATE is None:
        X = np.arange(40.0).reshape(20, 2)
        model = OstrelRegressor(n_rounds=3, early_stopping=False).fit(X, X[:, 0])
        _STATE = pickle.loads(pickle.dumps(model)).__getstate__()
    return _STATE


def pickle_state(data: bytes) -> None:
    state = dict(_valid_state())
    state["_engine"] = data
    model = OstrelRegressor.__new__(OstrelRegressor)
    try:
        model.__setstate__(state)
    except ValueError:
        return
    _use(model)


_CSV_PATH = os.path.join(tempfile.mkdtemp(prefix="ostrel-fuzz-"), "table.csv")


def csv_table(data: bytes) -> None:
    with open(_CSV_PATH, "wb") as fh:
        fh.write(data)
    try:
        table = read_csv(_CSV_PATH)
        for name in table.names:
            table.features([name], missing="auto")
            table.features([name], text_columns={name}, missing="error")
    except ValueError:
        pass


READERS = {"model_file": model_file, "pickle_state": pickle_state, "csv": csv_table}


def main() -> None:
    if len(sys.argv) < 2 or sys.argv[1] not in READERS:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(READERS)}}} [libFuzzer flags] CORPUS...")
    reader = READERS[sys.argv.pop(1)]
    warnings.simplefilter("ignore")
    atheris.Setup(sys.argv, reader)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
