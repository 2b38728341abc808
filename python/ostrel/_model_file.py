"""The model file: its frame, its JSON header and writing it.

A model file written by ``save`` is::

    MAGIC (8 bytes) | header length (8 bytes, little endian) | header (UTF-8 JSON) | engine bytes

The header holds the estimator class, its parameters and the fitted state
that lives on the Python side (labels, feature names, the preprocessing's
imputation values, indicator columns and category encodings); the rest of the
fitted state is read back from the engine. No pickled Python objects are
involved, so reading a model file never runs code from it.

This module knows the estimators only by their attributes, so the estimators
can save themselves through it; turning a file back into an estimator is
``_persistence``'s work, on top of the estimator classes.

Format 2 added the preprocessing; a file of format 1 loads as a model of
numeric columns without imputation values.
"""

from __future__ import annotations

import json
import os
import struct
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _native
from ._version import __version__

MAGIC = b"OSTRELM\x01"
FORMAT_VERSION = 2
READABLE_FORMATS = (1, 2)

PathLike = Union[str, "os.PathLike[str]"]


# -- labels and parameters in JSON --------------------------------------------


def encode_values(values: np.ndarray) -> Dict[str, Any]:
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


def decode_values(data: Dict[str, Any]) -> np.ndarray:
    dtype = data["dtype"]
    if dtype == "str":
        return np.asarray(data["values"], dtype=str)
    if dtype == "object":
        return np.asarray(data["values"], dtype=object)
    return np.asarray(data["values"], dtype=np.dtype(dtype))


def encode_params(params: Dict[str, Any]) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for name, value in params.items():
        if isinstance(value, np.ndarray):
            out[name] = {"__array__": encode_values(value)}
        elif isinstance(value, (list, tuple)):
            out[name] = [v.item() if isinstance(v, np.generic) else v for v in value]
        elif isinstance(value, dict):
            keys = np.asarray(list(value.keys()))
            out[name] = {
                "__class_weight__": encode_values(keys),
                "weights": [float(v) for v in value.values()],
            }
        elif isinstance(value, np.generic):
            out[name] = value.item()
        else:
            out[name] = value
    return out


def decode_params(params: Dict[str, Any]) -> Dict[str, Any]:
    out = {}
    for name, value in params.items():
        if isinstance(value, dict) and "__class_weight__" in value:
            keys = decode_values(value["__class_weight__"]).tolist()
            out[name] = dict(zip(keys, value["weights"]))
        elif isinstance(value, dict) and "__array__" in value:
            out[name] = decode_values(value["__array__"])
        else:
            out[name] = value
    return out


# -- model files ----------------------------------------------------------------


def dumps_model(
    estimator: Any, metadata: Optional[Dict[str, Any]] = None, *, training_data: bool = False
) -> bytes:
    """The bytes of the model file of a fitted estimator (what ``save`` writes);
    ``training_data`` keeps the engine's training data (see ``_native.to_bytes``)."""
    check_is_fitted(estimator, "_engine")
    header: Dict[str, Any] = {
        "format": FORMAT_VERSION,
        "ostrel_version": __version__,
        # A subclass may save as the estimator it fits (the Dask estimators
        # save as the in-memory ones, whose loading rebuilds them).
        "estimator": getattr(type(estimator), "_saved_as", type(estimator).__name__),
        "params": encode_params(estimator.get_params(deep=False)),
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
        if "cv_best_iterations" in record:
            header["fit_record"]["cv_best_iterations"] = [int(v) for v in record["cv_best_iterations"]]
    if hasattr(estimator, "classes_"):
        header["classes"] = encode_values(estimator.classes_)
    blob = _native.to_bytes(estimator._engine, training_data=training_data)
    text = json.dumps(header).encode("utf-8")
    return b"".join((MAGIC, struct.pack("<Q", len(text)), text, blob))


def save_model(
    estimator: Any, path: PathLike, metadata: Optional[Dict[str, Any]] = None, *, training_data: bool = False
) -> None:
    """Write a fitted estimator (and optional JSON-able metadata) to ``path``."""
    data = dumps_model(estimator, metadata, training_data=training_data)
    tmp = os.fspath(path) + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(data)
    os.replace(tmp, path)


def split_model_bytes(data: bytes, name: str) -> Tuple[Dict[str, Any], bytes]:
    """Split model-file bytes into the header and the engine bytes; ``name``
    names the data in errors.

    Raises
    ------
    ValueError
        When the data are not a model file, are truncated or have a format this
        version does not read.
    """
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
    return header, data[16 + length :]
