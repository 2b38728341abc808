"""ostrel on a Dask cluster: prediction partition by partition on the workers.

Install with ``pip install ostrel[dask]``. Any fitted ostrel estimator
predicts on a Dask array or a Dask DataFrame and returns the same kind of
collection, lazily, one task per partition::

    from distributed import Client
    import ostrel.dask

    client = Client(cluster)
    model = OstrelRegressor().fit(X_sample, y_sample)       # in memory
    pred = ostrel.dask.predict(model, X_dask)               # lazy Dask array / Series
    proba = ostrel.dask.predict_proba(classifier, df_dask)  # Dask array / DataFrame

The model travels to the workers once, as the bytes of its model file
(``model.save`` writes the same bytes), scattered to every worker; each worker
rebuilds the estimator once per model and predicts its partitions in memory,
so every value equals what the in-memory call gives on the same rows.

Model selection needs nothing from this module: the estimators pickle as
their model bytes, so scikit-learn's ``cross_val_score`` and ``GridSearchCV``
run their fits on the workers under ``joblib.parallel_backend("dask")``.
"""

from __future__ import annotations

import hashlib
import threading
from collections import OrderedDict
from typing import Any, Optional, Tuple

import numpy as np

from ._base import OstrelEstimator
from ._model_file import dumps_model
from ._persistence import loads_model

try:
    import dask.array as da
    import dask.dataframe as dd
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "ostrel.dask needs dask and distributed: pip install 'ostrel[dask]'"
    ) from exc

__all__ = ["predict", "predict_proba", "decision_function", "model_handle", "ModelBytes"]


# -- the model on the workers ---------------------------------------------------

# Estimators rebuilt from model bytes in this process, by digest of the bytes:
# a worker loads a model once, however many of its partitions it predicts.
_CACHE_SIZE = 4
_cache: "OrderedDict[str, Any]" = OrderedDict()
_cache_lock = threading.Lock()


class ModelBytes:
    """A fitted model as the bytes of its model file, with their digest."""

    __slots__ = ("digest", "blob")

    def __init__(self, blob: bytes) -> None:
        self.blob = blob
        self.digest = hashlib.sha256(blob).hexdigest()

    def __getstate__(self) -> Tuple[str, bytes]:
        return self.digest, self.blob

    def __setstate__(self, state: Tuple[str, bytes]) -> None:
        self.digest, self.blob = state


def _estimator_from(handle: ModelBytes) -> Any:

    digest, blob = handle.digest, handle.blob
    with _cache_lock:
        estimator = _cache.get(digest)
        if estimator is not None:
            _cache.move_to_end(digest)
            return estimator
    estimator = loads_model(blob, source="scattered model")[0]
    with _cache_lock:
        _cache[digest] = estimator
        while len(_cache) > _CACHE_SIZE:
            _cache.popitem(last=False)
    return estimator


def _current_client() -> Any:
    try:
        from distributed import get_client
    except ImportError:  # pragma: no cover - dask without distributed
        return None
    try:
        return get_client()
    except ValueError:  # no client in this process: Dask's local schedulers
        return None


def model_handle(estimator: Any, client: Any = None) -> Any:
    """Scatter a fitted estimator's model bytes to every worker.

    Returns what the prediction functions take as ``model``: a future of
    the :class:`ModelBytes` on a cluster, or those bytes themselves when no
    distributed client is running. Reuse it to predict many collections
    without sending the model again.
    """
    from sklearn.utils.validation import check_is_fitted


    if not isinstance(estimator, OstrelEstimator):
        raise TypeError(
            f"expected a fitted OstrelRegressor or OstrelClassifier, got {type(estimator).__name__}"
        )
    check_is_fitted(estimator, "_engine")
    handle = ModelBytes(dumps_model(estimator))
    client = client if client is not None else _current_client()
    if client is None:
        return handle
    return client.scatter(handle, broadcast=True, hash=False)


# -- input ----------------------------------------------------------------------


def _check_columns(estimator: Any, X: Any) -> None:
    """Refuse, before anything runs, columns the model was not fitted on."""
    n_expected = int(estimator.n_features_in_)
    if isinstance(X, dd.DataFrame):
        columns = list(X.columns)
        if len(columns) != n_expected:
            raise ValueError(
                f"X has {len(columns)} columns, but {type(estimator).__name__} was fitted "
                f"with {n_expected}"
            )
        names = getattr(estimator, "feature_names_in_", None)
        if names is not None:
            for j, (seen, given) in enumerate(zip(names, columns)):
                if str(seen) != str(given):
                    raise ValueError(
                        f"X has column {given!r} where the model was fitted with {seen!r} (column {j})"
                    )
        return
    if X.ndim != 2:
        raise ValueError(f"X must be a 2-D Dask array, got {X.ndim} dimension(s)")
    n_columns = X.shape[1]
    if isinstance(n_columns, float) and np.isnan(n_columns):
        raise ValueError(
            "X has unknown chunk sizes along its columns; call X.compute_chunk_sizes() "
            "(or take the array from a DataFrame with to_dask_array(lengths=True))"
        )
    if n_columns != n_expected:
        raise ValueError(
            f"X has {n_columns} columns, but {type(estimator).__name__} was fitted with {n_expected}"
        )


def _prepare(estimator: Any, X: Any, method: str) -> Any:
    from sklearn.utils.validation import check_is_fitted

    if not isinstance(X, (da.Array, dd.DataFrame)):
        raise TypeError(
            f"X must be a Dask array or a Dask DataFrame, got {type(X).__name__}; "
            f"for data in memory call the estimator's own {method}"
        )
    if not hasattr(estimator, method):
        raise AttributeError(f"{type(estimator).__name__} has no {method}")
    check_is_fitted(estimator, "_engine")
    _check_columns(estimator, X)
    if isinstance(X, da.Array) and len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})  # a task predicts whole rows
    return X


# -- per-partition work -----------------------------------------------------------


def _predict_block(block: Any, handle: ModelBytes, method: str) -> np.ndarray:
    estimator = _estimator_from(handle)
    if block.shape[0] == 0:
        return _empty_result(estimator, method)
    return np.asarray(getattr(estimator, method)(block))


def _predict_frame(part: Any, handle: ModelBytes, method: str) -> Any:
    import pandas as pd

    estimator = _estimator_from(handle)
    if len(part) == 0:
        values = _empty_result(estimator, method)
    else:
        values = np.asarray(getattr(estimator, method)(part))
    if values.ndim == 1:
        return pd.Series(values, index=part.index, name=method)
    return pd.DataFrame(values, index=part.index, columns=_output_columns(estimator, method))


def _empty_result(estimator: Any, method: str) -> np.ndarray:
    width = _output_width(estimator, method)
    dtype = _output_dtype(estimator, method)
    return np.empty((0,) if width is None else (0, width), dtype=dtype)


def _output_width(estimator: Any, method: str) -> Optional[int]:
    """Columns of the result, or None for one value per row."""
    classes = getattr(estimator, "classes_", None)
    if method == "predict_proba":
        return len(classes)
    if method == "decision_function" and classes is not None and len(classes) > 2:
        return len(classes)
    return None


def _output_dtype(estimator: Any, method: str) -> np.dtype:
    if method == "predict" and hasattr(estimator, "classes_"):
        return np.asarray(estimator.classes_).dtype
    return np.dtype(np.float64)


def _output_columns(estimator: Any, method: str) -> list:
    return np.asarray(estimator.classes_).tolist()


def _run(estimator: Any, X: Any, method: str, model: Any) -> Any:
    X = _prepare(estimator, X, method)
    handle = model if model is not None else model_handle(estimator)
    width = _output_width(estimator, method)
    dtype = _output_dtype(estimator, method)
    if isinstance(X, da.Array):
        if width is None:
            return X.map_blocks(
                _predict_block, handle, method, drop_axis=1, dtype=dtype, meta=np.empty((0,), dtype)
            )
        return X.map_blocks(
            _predict_block,
            handle,
            method,
            chunks=(X.chunks[0], (width,)),
            dtype=dtype,
            meta=np.empty((0, width), dtype),
        )
    import pandas as pd

    if dtype.kind == "U":
        dtype = np.dtype(object)  # pandas holds text as objects
    if width is None:
        meta = pd.Series(np.empty(0, dtype=dtype), name=method)
    else:
        meta = pd.DataFrame(
            np.empty((0, width), dtype=dtype), columns=_output_columns(estimator, method)
        )
    return X.map_partitions(_predict_frame, handle, method, meta=meta)


# -- public functions -------------------------------------------------------------


def predict(estimator: Any, X: Any, model: Any = None) -> Any:
    """Predict a Dask collection with a fitted ostrel estimator.

    Parameters
    ----------
    estimator : OstrelRegressor or OstrelClassifier
        A fitted estimator.
    X : dask.array.Array of shape (n_samples, n_features) or dask.dataframe.DataFrame
        Rows to predict, with the columns seen at fit. An array split along
        its columns is rechunked to whole rows.
    model : optional
        The result of :func:`model_handle` for this estimator, to reuse a
        model already scattered; by default the model is scattered now.

    Returns
    -------
    dask.array.Array or dask.dataframe.Series
        Lazy predictions, one per row, partitioned like ``X`` (same index
        for a DataFrame). Equal to ``estimator.predict`` on the same rows.
    """
    return _run(estimator, X, "predict", model)


def predict_proba(estimator: Any, X: Any, model: Any = None) -> Any:
    """Class probabilities of a Dask collection (classifiers).

    Returns a Dask array of shape (n_samples, n_classes), or a Dask
    DataFrame with one column per class (named by ``classes_``) for a Dask
    DataFrame. See :func:`predict` for the parameters.
    """
    return _run(estimator, X, "predict_proba", model)


def decision_function(estimator: Any, X: Any, model: Any = None) -> Any:
    """Raw scores of a Dask collection (classifiers): log-odds of the second
    class for two classes, one column per class for more. See :func:`predict`."""
    return _run(estimator, X, "decision_function", model)
