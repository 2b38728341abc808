"""The fitted state a model file or a pickle holds, read and checked.

``engine_fault`` says what keeps a fitted engine read back from bytes from
serving the estimator it is read into; the readers below turn a model
file's header and engine bytes into the arguments of an estimator's
``_adopt_engine``. Loading a model (``_persistence``), unpickling an
estimator and continuing a saved model (``fit(init_model=path)``) all go
through here.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple

from . import _native
from ._model_file import PathLike, decode_params, decode_values, split_model_bytes
from ._preprocess import Preprocessor


def engine_fault(engine: Any, preprocessor: Preprocessor, classes: Any) -> Optional[str]:
    """What keeps a fitted engine read back from bytes (a model file, a
    pickle) from serving the estimator it is read into, or None: it must be
    fitted, of the estimator's kind and class count, and over the engine
    columns the preprocessing makes."""
    if not engine.is_fitted():
        return "the engine is not fitted"
    kind = _native.engine_kind(engine)
    wanted = "regressor" if classes is None else ("binary" if len(classes) == 2 else "multiclass")
    if kind != wanted:
        return f"a {wanted} holds the engine of a {kind}"
    if kind == "multiclass" and int(engine.n_classes()) != len(classes):
        return f"the engine has {int(engine.n_classes())} classes, the estimator {len(classes)}"
    n_engine = len(engine.feature_importances())  # 0 when no tree was kept
    if n_engine not in (0, preprocessor.n_engine_features):
        return f"the engine has {n_engine} features, the preprocessing makes {preprocessor.n_engine_features}"
    return None


def fitted_state(data: bytes, source: str) -> Dict[str, Any]:
    """The fitted state a model file's contents hold, as the arguments of an
    estimator's ``_adopt_engine``; ``source`` names the data in errors."""
    header, blob = split_model_bytes(data, source)
    return header_fitted_state(header, blob, source)


def header_fitted_state(header: Dict[str, Any], blob: bytes, name: str) -> Dict[str, Any]:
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


def read_model_file(path: PathLike) -> Tuple[str, Dict[str, Any], Dict[str, Any]]:
    """A model file's estimator class name, its parameters and its fitted
    state (the arguments of ``_adopt_engine``)."""
    name = os.fspath(path)
    with open(name, "rb") as fh:
        header, blob = split_model_bytes(fh.read(), name)
    kind = header.get("estimator")
    if kind not in ("OstrelRegressor", "OstrelClassifier"):
        raise ValueError(f"{name!r} is not an ostrel model file")
    try:
        params = decode_params(header["params"])
    except (AttributeError, KeyError, TypeError, ValueError):
        raise ValueError(f"{name!r} holds a damaged model: bad parameters") from None
    return kind, params, header_fitted_state(header, blob, name)
