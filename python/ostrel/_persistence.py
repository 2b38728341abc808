"""Loading models: a model file back into an estimator.

The model file's frame and header are defined and written in ``_model_file``;
this module sits on top of the estimator classes and rebuilds the estimator a
file names, with its engine and its preprocessing. (Pickle, joblib and
``copy.deepcopy`` need no help from here: an estimator pickles its engine as
the engine's model bytes itself.)
"""

from __future__ import annotations

import os
from typing import Any, Dict, Tuple

from . import _native
from ._base import engine_fault
from ._model_file import PathLike, decode_params, decode_values, split_model_bytes
from ._preprocess import Preprocessor
from .classifier import OstrelClassifier
from .ranker import OstrelRanker
from .regressor import OstrelRegressor


def load_model(path: PathLike) -> Tuple[Any, Dict[str, Any]]:
    """Read a model file; return the estimator and the metadata saved with it."""
    name = os.fspath(path)
    with open(name, "rb") as fh:
        data = fh.read()
    return loads_model(data, source=name)


def loads_model(data: bytes, source: str = "model bytes") -> Tuple[Any, Dict[str, Any]]:
    """Rebuild an estimator from ``dumps_model`` output (a model file's
    contents); return it and its metadata. ``source`` names the data in errors."""
    header, blob = split_model_bytes(data, source)
    classes = {"OstrelRegressor": OstrelRegressor, "OstrelClassifier": OstrelClassifier, "OstrelRanker": OstrelRanker}
    name = header.get("estimator")
    cls = classes.get(name) if isinstance(name, str) else None
    if cls is None:
        raise ValueError(f"{source!r} is not an ostrel model file")
    try:
        estimator = cls(**decode_params(header["params"]))
    except (AttributeError, KeyError, TypeError, ValueError):
        raise ValueError(f"{source!r} holds a damaged model: bad parameters") from None
    estimator._adopt_engine(**_fitted_state(header, blob, source))
    return estimator, header.get("metadata", {})


def fitted_state(data: bytes, source: str) -> Dict[str, Any]:
    """The fitted state a model file's contents hold, as the arguments of an
    estimator's ``_adopt_engine``; ``source`` names the data in errors."""
    header, blob = split_model_bytes(data, source)
    return _fitted_state(header, blob, source)


def _fitted_state(header: Dict[str, Any], blob: bytes, name: str) -> Dict[str, Any]:
    n_features, classes = _read_shape(header, name)
    engine, pre = _read_engine(header, blob, n_features, classes, name)
    return {
        "engine": engine,
        "preprocessor": pre,
        "n_features": n_features,
        "feature_names": header.get("feature_names_in"),
        "classes": classes,
        "fit_record": _read_fit_record(header.get("fit_record"), name),
    }


def _read_shape(header: Dict[str, Any], name: str) -> Tuple[int, Any]:
    """The feature count and the class labels (a classifier's only). The
    checksum keeps a damaged file of format 3 from getting here; these checks
    refuse what damage to the unsealed header of a file of format 1 or 2
    can make of them."""
    try:
        n_features = int(header["n_features_in"])
        classes = decode_values(header["classes"]) if "classes" in header else None
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{name!r} holds a damaged model: bad feature count or classes") from None
    if (classes is not None) != (header.get("estimator") == "OstrelClassifier"):
        raise ValueError(f"{name!r} holds a damaged model: classes go with a classifier only")
    names = header.get("feature_names_in")
    if names is not None and not (
        isinstance(names, list) and len(names) == n_features and all(isinstance(v, str) for v in names)
    ):
        raise ValueError(f"{name!r} holds a damaged model: its column names do not match its {n_features} columns")
    return n_features, classes


def _read_engine(header: Dict[str, Any], blob: bytes, n_features: int, classes: Any,
                 name: str) -> Tuple[Any, Preprocessor]:
    """The engine and the preprocessing of a model file, checked against each
    other and against the estimator's kind and classes."""
    try:
        engine = _native.from_bytes(blob)
        if header["format"] == 1:
            pre = Preprocessor.numeric_only(n_features, header.get("feature_names_in"))
        else:
            pre = Preprocessor.from_state(header.get("preprocessing"), n_features)
        fault = engine_fault(engine, pre, classes)
        if fault is not None:
            raise ValueError(fault)
    except ValueError as exc:  # the engine or the preprocessing failed its checks
        raise ValueError(f"{name!r} holds a damaged model: {exc}") from None
    return engine, pre


def _read_fit_record(record: Any, name: str) -> Any:
    """The saved early-stopping record, or None."""
    if record is None:
        return None
    try:
        out = {
            "n_iter": int(record["n_iter"]),
            "best_iteration": int(record["best_iteration"]),
            "validation_loss": [float(v) for v in record["validation_loss"]],
        }
        if "cv_best_iterations" in record:
            out["cv_best_iterations"] = [int(v) for v in record["cv_best_iterations"]]
        if "train_loss" in record:
            out["train_loss"] = [float(v) for v in record["train_loss"]]
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{name!r} holds a damaged model: bad fit record") from None
    return out


def load(path: PathLike) -> Any:
    """Read a model written by ``save``.

    Parameters
    ----------
    path : str or path-like
        The model file.

    Returns
    -------
    OstrelRegressor or OstrelClassifier
        The fitted estimator, ready to predict.

    Raises
    ------
    ValueError
        When the file is not an ostrel model file or is damaged.
    OSError
        When the file cannot be read.
    """
    return load_model(path)[0]
