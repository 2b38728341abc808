"""Pickling and the model file.

The engine objects cannot be pickled themselves; the persistence layer
(``ostrel._persist``) turns a fitted engine into bytes and back. Pickle,
joblib and ``copy.deepcopy`` store those bytes in place of the engine.

A model file written by ``save`` is::

    MAGIC (8 bytes) | header length (8 bytes, little endian) | header (UTF-8 JSON) | engine bytes

The header holds the estimator class, its parameters and the fitted state
that lives on the Python side (labels, feature names, the preprocessing's
imputation values, indicator columns and category encodings); the rest of the
fitted state is read back from the engine. No pickled Python objects are
involved, so reading a model file never runs code from it.

Format 2 added the preprocessing; a file of format 1 loads as a model of
numeric columns without imputation values.
"""

from __future__ import annotations

import json
import os
import struct
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np

MAGIC = b"OSTRELM\x01"
FORMAT_VERSION = 2
READABLE_FORMATS = (1, 2)

PathLike = Union[str, "os.PathLike[str]"]


def engine_to_bytes(engine: Any) -> bytes:
    """Serialise a fitted engine object."""
    from . import _persist

    return bytes(_persist.dumps(engine))


def engine_from_bytes(blob: bytes) -> Any:
    """Rebuild an engine object from ``engine_to_bytes`` output."""
    from . import _persist

    return _persist.loads(blob)


# -- labels and parameters in JSON --------------------------------------------


def _encode_values(values: np.ndarray) -> Dict[str, Any]:
    arr = np.asarray(values)
    kind = arr.dtype.kind
    if kind in "biuf":
        return {"dtype": arr.dtype.str, "values": arr.tolist()}
    if kind == "U":
        return {"dtype": "str", "values": arr.tolist()}
    if kind == "O" and all(isinstance(v, str) for v in arr.tolist()):
        return {"dtype": "object", "values": arr.tolist()}
    raise ValueError(
        f"labels of dtype {arr.dtype} cannot be written to a model file; "
        "use integer, boolean, float or string labels"
    )


def _decode_values(data: Dict[str, Any]) -> np.ndarray:
    dtype = data["dtype"]
    if dtype == "str":
        return np.asarray(data["values"], dtype=str)
    if dtype == "object":
        return np.asarray(data["values"], dtype=object)
    return np.asarray(data["values"], dtype=np.dtype(dtype))


def _encode_params(params: Dict[str, Any]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for name, value in params.items():
        if isinstance(value, np.ndarray):
            out[name] = {"__array__": _encode_values(value)}
        elif isinstance(value, (list, tuple)):
            out[name] = [v.item() if isinstance(v, np.generic) else v for v in value]
        elif isinstance(value, dict):
            keys = np.asarray(list(value.keys()))
            out[name] = {
                "__class_weight__": _encode_values(keys),
                "weights": [float(v) for v in value.values()],
            }
        elif isinstance(value, np.generic):
            out[name] = value.item()
        else:
            out[name] = value
    return out


def _decode_params(params: Dict[str, Any]) -> Dict[str, Any]:
    out = {}
    for name, value in params.items():
        if isinstance(value, dict) and "__class_weight__" in value:
            keys = _decode_values(value["__class_weight__"]).tolist()
            out[name] = dict(zip(keys, value["weights"]))
        elif isinstance(value, dict) and "__array__" in value:
            out[name] = _decode_values(value["__array__"])
        else:
            out[name] = value
    return out


# -- model files ----------------------------------------------------------------


def dumps_model(estimator: Any, metadata: Optional[Dict[str, Any]] = None) -> bytes:
    """The bytes of the model file of a fitted estimator (what ``save`` writes)."""
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(estimator, "_engine")
    from . import __version__

    header: Dict[str, Any] = {
        "format": FORMAT_VERSION,
        "ostrel_version": __version__,
        "estimator": type(estimator).__name__,
        "params": _encode_params(estimator.get_params(deep=False)),
        "n_features_in": int(estimator.n_features_in_),
        "feature_names_in": (
            [str(v) for v in estimator.feature_names_in_]
            if hasattr(estimator, "feature_names_in_")
            else None
        ),
        "preprocessing": estimator._preprocessor.state(),
        "metadata": metadata or {},
    }
    record = getattr(estimator, "_fit_record", None)
    if record is not None:
        # What early stopping saw; the engine keeps only the trees.
        header["fit_record"] = {
            "n_iter": int(record["n_iter"]),
            "best_iteration": int(record["best_iteration"]),
            "validation_loss": [float(v) for v in record["validation_loss"]],
        }
    if hasattr(estimator, "classes_"):
        header["classes"] = _encode_values(estimator.classes_)
    blob = engine_to_bytes(estimator._engine)
    text = json.dumps(header).encode("utf-8")
    return b"".join((MAGIC, struct.pack("<Q", len(text)), text, blob))


def save_model(estimator: Any, path: PathLike, metadata: Optional[Dict[str, Any]] = None) -> None:
    """Write a fitted estimator (and optional JSON-able metadata) to ``path``."""
    data = dumps_model(estimator, metadata)
    tmp = os.fspath(path) + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def loads_model(data: bytes, source: str = "model bytes") -> Tuple[Any, Dict[str, Any]]:
    """Rebuild an estimator from ``dumps_model`` output (or a model file's
    contents); return it and its metadata. ``source`` names the data in errors."""
    from ._preprocess import Preprocessor
    from .classifier import OstrelClassifier
    from .regressor import OstrelRegressor

    name = source
    data = bytes(data)
    not_model = ValueError(f"{name!r} is not an ostrel model file")
    if len(data) < 16 or data[:8] != MAGIC:
        raise not_model
    (length,) = struct.unpack("<Q", data[8:16])
    if 16 + length > len(data):
        raise ValueError(f"{name!r} is truncated: the model header is incomplete")
    try:
        header = json.loads(data[16 : 16 + length].decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        raise not_model from None
    if header.get("format") not in READABLE_FORMATS:
        raise ValueError(
            f"{name!r} has model format {header.get('format')!r}; this version of ostrel "
            f"reads formats {', '.join(map(str, READABLE_FORMATS))}"
        )
    classes = {"OstrelRegressor": OstrelRegressor, "OstrelClassifier": OstrelClassifier}
    cls = classes.get(header.get("estimator"))
    if cls is None:
        raise not_model
    estimator = cls(**_decode_params(header["params"]))
    n_features = int(header["n_features_in"])
    names = header.get("feature_names_in")
    try:
        engine = engine_from_bytes(data[16 + length :])
        if header["format"] == 1:
            pre = Preprocessor.numeric_only(n_features, names)
        else:
            pre = Preprocessor.from_state(header.get("preprocessing"), n_features)
        n_engine = len(engine.feature_importances())  # 0 when no tree was kept
        if n_engine not in (0, pre.n_engine_features):
            raise ValueError(
                f"the engine has {n_engine} features, the preprocessing makes "
                f"{pre.n_engine_features}"
            )
    except ValueError as exc:  # the engine or the preprocessing failed its checks
        raise ValueError(f"{name!r} holds a damaged model: {exc}") from None
    estimator._engine = engine
    estimator._preprocessor = pre
    estimator.n_features_in_ = n_features
    if names is not None:
        estimator.feature_names_in_ = np.asarray(names, dtype=object)
    if "classes" in header:
        estimator.classes_ = _decode_values(header["classes"])
    record = header.get("fit_record")
    if record is not None:
        try:
            estimator._fit_record = {
                "n_iter": int(record["n_iter"]),
                "best_iteration": int(record["best_iteration"]),
                "validation_loss": [float(v) for v in record["validation_loss"]],
            }
        except (KeyError, TypeError, ValueError):
            raise ValueError(f"{name!r} holds a damaged model: bad fit record") from None
    estimator._set_engine_attributes()
    return estimator, header.get("metadata", {})


def load_model(path: PathLike) -> Tuple[Any, Dict[str, Any]]:
    """Read a model file; return the estimator and the metadata saved with it."""
    name = os.fspath(path)
    with open(name, "rb") as fh:
        data = fh.read()
    return loads_model(data, source=name)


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
