"""The model file: its frame, its JSON header and writing it.

A model file written by ``save`` is a frame sealed by a checksum::

    MAGIC (8 bytes) | header length (u64) | header (UTF-8 JSON)
        | engine length (u64) | engine bytes | CRC-32 of everything before it (u32)

(integers little endian). The header holds the estimator class, its
parameters and the fitted state that lives on the Python side (labels, feature
names, the preprocessing's imputation values, indicator columns and category
encodings); the rest of the fitted state is read back from the engine. No
pickled Python objects are involved, so reading a model file never runs code
from it.

The checksum is verified before any byte of the file is interpreted, so a
damaged file is refused whole: no single changed byte and no burst of up to 32
changed bits gets past CRC-32, and the two lengths must add up to the file's
size, which refuses a truncated file or one with bytes appended.

This module knows the estimators only by their attributes, so the estimators
can save themselves through it; turning a file back into an estimator is
``_persistence``'s work, on top of the estimator classes.

The last byte of the magic numbers the frame. Formats 1 and 2 were written in
frame 1, without lengths for the engine bytes and without a checksum, and
still load: format 2 added the preprocessing, and a file of format 1 loads as a
model of numeric columns without imputation values. Format 3 is the first in
the sealed frame 2.
"""

from __future__ import annotations

import json
import os
import struct
import tempfile
import zlib
from typing import Any, Dict, Optional, Tuple, Union

import numpy as np
from sklearn.utils.validation import check_is_fitted

from . import _native
from ._version import __version__

MAGIC = b"OSTRELM\x02"
# Format 4 is format 3 for a model whose trees place missing cells
# themselves (its engine bytes are of the engine's format 3, its
# preprocessing passes them on); a model without that is written as format 3,
# which earlier versions read.
FORMAT_VERSION = 4
READABLE_FORMATS = (1, 2, 3, 4)
# The frame (the magic's last byte) each format is written in.
FRAME_OF_FORMAT = {1: 1, 2: 1, 3: 2, 4: 2}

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
        if callable(value):
            # A file holds no code: a callable eval_metric is saved as None.
            out[name] = None
        elif isinstance(value, np.ndarray):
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
        "format": FORMAT_VERSION if estimator._preprocessor.native_missing else 3,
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
        if record.get("train_loss"):
            header["fit_record"]["train_loss"] = [float(v) for v in record["train_loss"]]
    if hasattr(estimator, "classes_"):
        header["classes"] = encode_values(estimator.classes_)
    blob = _native.to_bytes(estimator._engine, training_data=training_data)
    text = json.dumps(header).encode("utf-8")
    return seal(text, blob)


def save_model(
    estimator: Any, path: PathLike, metadata: Optional[Dict[str, Any]] = None, *, training_data: bool = False
) -> None:
    """Write a fitted estimator (and optional JSON-able metadata) to ``path``."""
    data = dumps_model(estimator, metadata, training_data=training_data)
    write_atomically(path, data)


def _new_file_mode() -> int:
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def write_atomically(path: PathLike, data: bytes) -> None:
    """Write ``data`` to ``path`` whole or not at all.

    The bytes go to a new temporary file beside ``path``, are flushed to the
    disk, and only then replace ``path`` in one rename: a reader sees the old
    file or the new one, never half of one, and a write that fails (a full
    disk, a read-only folder) leaves ``path`` as it was and no temporary file
    behind. Concurrent writers each have a temporary file of their own.

    Raises
    ------
    OSError
        Of the type the system raised, its message naming ``path`` and the fault.
    """
    target = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(target))
    tmp = None
    try:
        fd, tmp = tempfile.mkstemp(prefix=os.path.basename(target) + ".", suffix=".tmp", dir=folder)
        with os.fdopen(fd, "wb") as fh:
            # mkstemp makes the file private; give it the mode any new file gets.
            os.fchmod(fh.fileno(), _new_file_mode())
            fh.write(data)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp, target)
        tmp = None
    except OSError as exc:
        reason = exc.strerror or str(exc)
        raise type(exc)(exc.errno, f"could not write the model file {target!r}: {reason}") from None
    finally:
        if tmp is not None:
            try:
                os.unlink(tmp)
            except OSError:
                pass


# -- the frame ------------------------------------------------------------------

_PREFIX = MAGIC[:7]
_U64 = struct.Struct("<Q")
_U32 = struct.Struct("<I")
# magic, header length, engine length, checksum
_SEALED_OVERHEAD = len(MAGIC) + 2 * _U64.size + _U32.size


def seal(header: bytes, engine: bytes) -> bytes:
    """The sealed frame of a header's JSON text and the engine bytes."""
    body = b"".join((MAGIC, _U64.pack(len(header)), header, _U64.pack(len(engine)), engine))
    return body + _U32.pack(zlib.crc32(body))


def split_model_bytes(data: bytes, name: str) -> Tuple[Dict[str, Any], bytes]:
    """Split model-file bytes into the header and the engine bytes; ``name``
    names the data in errors.

    Raises
    ------
    ValueError
        When the data are not a model file, are damaged or truncated, or have a
        format this version does not read.
    """
    data = bytes(data)
    if len(data) < len(MAGIC) or data[:7] != _PREFIX:
        raise ValueError(f"{name!r} is not an ostrel model file")
    frame = data[7]
    if frame == MAGIC[7]:
        text, blob = _open_sealed(data, name)
    elif frame == 1:
        text, blob = _open_unsealed(data, name)
    else:
        raise ValueError(
            f"{name!r} is damaged, or was written by a newer version of ostrel: "
            f"it has model frame {frame}; this version reads frames 1 and 2"
        )
    header = _parse_header(text, name)
    _check_format(header.get("format"), frame, name)
    return header, blob


def _open_sealed(data: bytes, name: str) -> Tuple[bytes, bytes]:
    """The header text and the engine bytes of a sealed frame, once its
    checksum and its lengths hold."""
    if len(data) < _SEALED_OVERHEAD:
        raise ValueError(f"{name!r} is damaged: it is truncated to {len(data)} bytes")
    (expected,) = _U32.unpack(data[-4:])
    found = zlib.crc32(data[:-4])
    if found != expected:
        raise ValueError(
            f"{name!r} is damaged: its checksum is {expected:#010x}, its contents give {found:#010x}"
        )
    (n_header,) = _U64.unpack(data[8:16])
    end = len(data) - _U32.size
    engine_at = 16 + n_header + _U64.size
    if engine_at > end or engine_at + _U64.unpack(data[engine_at - 8 : engine_at])[0] != end:
        raise ValueError(f"{name!r} is damaged: its lengths do not add up to its {len(data)} bytes")
    return data[16 : engine_at - 8], data[engine_at:end]


def _open_unsealed(data: bytes, name: str) -> Tuple[bytes, bytes]:
    """The header text and the engine bytes of a frame without checksum
    (formats 1 and 2)."""
    if len(data) < 16:
        raise ValueError(f"{name!r} is not an ostrel model file")
    (n_header,) = _U64.unpack(data[8:16])
    if 16 + n_header > len(data):
        raise ValueError(f"{name!r} is truncated: the model header is incomplete")
    return data[16 : 16 + n_header], data[16 + n_header :]


def _parse_header(text: bytes, name: str) -> Dict[str, Any]:
    try:
        header = json.loads(text.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError):
        header = None
    if not isinstance(header, dict):
        raise ValueError(f"{name!r} is not an ostrel model file")
    return header


def _check_format(version: Any, frame: int, name: str) -> None:
    """Refuse a format this version does not read, and one in the wrong frame
    (a sealed file whose frame byte was changed reads as unsealed)."""
    if version not in READABLE_FORMATS:
        raise ValueError(
            f"{name!r} has model format {version!r}; this version of ostrel "
            f"reads formats {', '.join(map(str, READABLE_FORMATS))}"
        )
    if FRAME_OF_FORMAT[version] != frame:
        raise ValueError(f"{name!r} is damaged: a file of format {version} cannot have model frame {frame}")
