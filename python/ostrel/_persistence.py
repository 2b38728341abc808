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

from ._model_file import PathLike, decode_params, split_model_bytes
from ._model_state import fitted_state, header_fitted_state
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
    estimator._adopt_engine(**header_fitted_state(header, blob, source))
    return estimator, header.get("metadata", {})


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
