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
import math
import threading
from collections import OrderedDict
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np

from . import _dask_geometry, _dask_train, _native
from ._base import OstrelEstimator, unchanged_if_interrupted
from ._progress import check_callbacks
from ._params import resolve_split_strategy
from ._model_file import dumps_model
from ._persistence import fitted_state, loads_model
from ._preprocess import Preprocessor
from ._validation import read_sample_weight, regression_target
from .classifier import OstrelClassifier, _encode_known_labels
from .regressor import OstrelRegressor

try:
    import dask.array as da
    import dask.dataframe as dd
except ImportError as exc:  # pragma: no cover - depends on the environment
    raise ImportError(
        "ostrel.dask needs dask and distributed: pip install 'ostrel[dask]'"
    ) from exc

__all__ = [
    "predict",
    "predict_proba",
    "decision_function",
    "model_handle",
    "ModelBytes",
    "DaskOstrelRegressor",
    "DaskOstrelClassifier",
    "DistributedFitError",
]

DistributedFitError = _dask_train.DistributedFitError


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
    if not isinstance(estimator, OstrelEstimator):
        raise TypeError(
            f"expected a fitted OstrelRegressor or OstrelClassifier, got {type(estimator).__name__}"
        )
    handle = ModelBytes(dumps_model(estimator))  # refuses an unfitted estimator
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


# -- data-parallel training of the plain path -------------------------------------


def _is_dask_collection(X: Any) -> bool:
    return isinstance(X, (da.Array, dd.DataFrame, dd.Series))


def _row_chunks(X: Any, y: Any, numeric_y: bool) -> Tuple[Any, Any, Optional[list]]:
    """X as a 2-D Dask array of one column chunk and y as a 1-D Dask array,
    row-chunked alike; the column names of a DataFrame. Refuses, before
    anything runs, unknown chunk sizes, differently partitioned X and y,
    non-numeric X and (``numeric_y``, regression) non-numeric y."""
    names = None
    if isinstance(X, dd.DataFrame):
        X, y, names = _frame_arrays(X, y)
    if not isinstance(X, da.Array) or not isinstance(y, da.Array):
        raise TypeError(
            "the distributed fit takes a Dask array X and a Dask array y (or a Dask DataFrame and "
            f"Series), got {type(X).__name__} and {type(y).__name__}"
        )
    y = _check_shapes(X, y)
    _check_chunks(X, y)
    _check_dtypes(X, y, numeric_y)
    return X.rechunk({1: -1}), y, names


def _frame_arrays(X: Any, y: Any) -> Tuple[Any, Any, list]:
    """A Dask DataFrame X and Series y as arrays of known chunk sizes, and X's column names."""
    if not isinstance(y, (dd.Series, dd.DataFrame)):
        raise TypeError("with a Dask DataFrame X, y must be a Dask Series")
    if X.npartitions != y.npartitions:
        raise ValueError(
            f"X and y are partitioned differently: {X.npartitions} and {y.npartitions} partitions"
        )
    names = [str(c) for c in X.columns]
    return X.to_dask_array(lengths=True), y.to_dask_array(lengths=True), names


def _check_shapes(X: Any, y: Any) -> Any:
    """Refuse X that is not 2-D and y that is not one value per row; y as 1-D."""
    if X.ndim != 2:
        raise ValueError(f"X must be 2-D, got {X.ndim} dimension(s)")
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise ValueError(f"y must be 1-D, got shape {y.shape}")
    return y


def _check_chunks(X: Any, y: Any) -> None:
    """Refuse unknown chunk sizes and X and y chunked differently along the rows."""
    for what, arr in (("X", X), ("y", y)):
        if any(math.isnan(c) for c in arr.chunks[0]):
            raise ValueError(
                f"{what} has unknown chunk sizes; call {what}.compute_chunk_sizes() (or build the Dask "
                "array from a DataFrame with to_dask_array(lengths=True)) before fitting"
            )
    if math.isnan(X.shape[1]):
        raise ValueError("X has an unknown number of columns")
    if X.chunks[0] != y.chunks[0]:
        raise ValueError(
            f"X and y are partitioned differently: rows per chunk {list(X.chunks[0])[:8]} and "
            f"{list(y.chunks[0])[:8]}; rechunk y like X (y.rechunk(X.chunks[0]))"
        )


def _check_dtypes(X: Any, y: Any, numeric_y: bool) -> None:
    if X.dtype.kind not in "biuf":
        raise TypeError(f"the distributed fit takes numeric X, got dtype {X.dtype}")
    if numeric_y and y.dtype.kind not in "biuf":
        raise TypeError(
            f"y must hold numbers for regression, got dtype {y.dtype}; use DaskOstrelClassifier for class labels"
        )


def _engine_factory(cfg: Any) -> Callable[[int], Any]:
    """A new engine for a number of classes (0: regression) with configuration cfg."""

    def new_engine(n_classes: int) -> Any:
        if n_classes > 2:
            return _native.new_multiclass_classifier(cfg)
        return _native.new_binary_classifier(cfg) if n_classes == 2 else _native.new_regressor(cfg)

    return new_engine


def _chunk_rows(client: Any, X: Any, y: Any) -> _dask_geometry.ChunkRows:
    """The non-empty row chunks of X and y, computed on the workers and kept there."""
    x_parts = client.compute(list(X.to_delayed().ravel()))
    y_parts = client.compute(list(y.to_delayed().ravel()))
    keep = [i for i, c in enumerate(X.chunks[0]) if c > 0]
    return _dask_geometry.ChunkRows(
        client, [x_parts[i] for i in keep], [y_parts[i] for i in keep], [int(X.chunks[0][i]) for i in keep]
    )


def _on_cluster(fit: Callable[[], Any]) -> Any:
    """``fit()``, with a failure of the cluster under it as a DistributedFitError."""
    try:
        return fit()
    except (ValueError, TypeError, DistributedFitError):
        raise  # bad data or parameters, found on the workers or here
    except Exception as exc:  # the cluster failed under the fit
        raise DistributedFitError(
            f"the distributed fit failed ({type(exc).__name__}: {exc}); a worker holding training "
            "rows may have been lost. The estimator is left unfitted."
        ) from exc


def _train(client: Any, X: Any, y: Any, est: Any, classification: bool,
           stopping: Optional[_dask_train.EarlyStopping], on_round: Any = None) -> Tuple[Any, Optional[np.ndarray], Any]:
    """Fit the engine of the plain path as ``est`` asks on the cluster's
    chunks of X and y, each round reported to ``on_round`` (or None); the
    engine, the classes and the fit record (None without held-out rows)."""
    cfg = est._make_config()
    rows = _chunk_rows(client, X, y)
    return _on_cluster(
        lambda: _dask_train.fit_plain_stopped(
            client, rows.x_parts, rows.y_parts, cfg=cfg, classification=classification,
            new_engine=_engine_factory(cfg), stopping=stopping,
            split_strategy=resolve_split_strategy(est.split_strategy, sum(int(c) for c in X.chunks[0])),
            bin_rule=est.bin_rule, on_round=on_round, **_leaf_options(est, int(X.shape[1])),
        )
    )


def _leaf_options(est: Any, d: int) -> Dict[str, Any]:
    """The classifier's leaf rule ("auto" is Newton steps on the plain path),
    its least hessian and its loss for more than two classes."""
    if not isinstance(est, OstrelClassifier):
        return {}
    return dict(leaf_rule=est._leaf_rule(d), min_hessian=float(est.min_hessian), multiclass_loss=est.multiclass_loss)


def _eval_chunks(client: Any, eval_set: Any, d: int, classification: bool) -> Tuple[list, list]:
    """The non-empty row chunks of an eval_set of Dask collections (futures
    of X and y chunks), checked like the training collections."""
    if not (isinstance(eval_set, (tuple, list)) and len(eval_set) in (2, 3)):
        raise ValueError("eval_set must be a pair (X_val, y_val) or a triple (X_val, y_val, sample_weight_val)")
    if len(eval_set) == 3:
        raise ValueError("the distributed fit of the plain path takes no eval_set sample weights")
    if not (_is_dask_collection(eval_set[0]) and _is_dask_collection(eval_set[1])):
        raise TypeError("the distributed fit of the plain path takes an eval_set of Dask collections, got "
                        f"{type(eval_set[0]).__name__} and {type(eval_set[1]).__name__}")
    X_val, y_val, _ = _row_chunks(eval_set[0], eval_set[1], numeric_y=not classification)
    if int(X_val.shape[1]) != d:
        raise ValueError(f"eval_set X has {X_val.shape[1]} columns, but X has {d}")
    rows = _chunk_rows(client, X_val, y_val)
    if not rows.x_parts:
        raise ValueError("eval_set X has no rows")
    return rows.x_parts, rows.y_parts


def _new_engine(cfg: Any, n_classes: int) -> Any:
    return _engine_factory(cfg)(n_classes)


def _eval_set_rows(client: Any, eval_set: Any, d: int, classification: bool) -> Callable[[Any], Any]:
    """The rows of an eval_set (Dask collections or arrays) gathered here, as
    held-out rows once the classes are known."""
    if not (isinstance(eval_set, (tuple, list)) and len(eval_set) in (2, 3)):
        raise ValueError("eval_set must be a pair (X_val, y_val) or a triple (X_val, y_val, sample_weight_val)")
    parts = [v.to_dask_array(lengths=True) if isinstance(v, (dd.DataFrame, dd.Series)) else v for v in eval_set]
    parts = [client.compute(v).result() if _is_dask_collection(v) else v for v in parts]
    X_val = np.asarray(parts[0], dtype=np.float64)
    if X_val.ndim != 2 or X_val.shape[1] != d or X_val.shape[0] < 1:
        raise ValueError(f"eval_set X must have {d} columns and at least one row, got shape {X_val.shape}")
    if not np.isfinite(X_val).all():
        raise ValueError("eval_set X contains a missing or infinite value")
    m = X_val.shape[0]
    w_val = read_sample_weight(parts[2] if len(parts) == 3 else None, m, "eval_set sample_weight")

    def held_out(targets: Any) -> Any:
        if classification:
            labels = targets.classes[_encode_known_labels(parts[1], targets.classes, m)]
        else:
            labels = regression_target(parts[1], m, "eval_set")
        return _dask_geometry.HeldOut(X_val, targets(labels), w_val, stop=True)

    return held_out


class _DaskFitMixin:
    """fit on Dask collections; the result is the in-memory estimator's model."""

    def _check_distributed_params(self, d: int) -> None:
        """The plain path's driver grows the engine's own trees (either bin
        rule, split strategy and leaf rule; one-vs-rest or softmax classes)."""
        if self.early_stopping == "cv":
            raise ValueError("the distributed fit has no early stopping by cross-validation: set early_stopping=True "
                             "(a validation_fraction of the rows, or an eval_set), 'auto' or False")
        if self.monotonic_cst is not None or self.interaction_cst is not None:
            raise ValueError(
                "the distributed fit has no monotone or interaction constraints: set monotonic_cst=None and "
                "interaction_cst=None"
            )
        if not isinstance(self, OstrelClassifier) and self.loss not in ("squared_error", "absolute_error"):
            raise ValueError(f"the distributed fit of the plain path supports loss='squared_error' or "
                             f"'absolute_error', got {self.loss!r}")
        block = int(self.sample_block_n)
        if block > 0:
            raise ValueError("the distributed fit trains on all rows: sample_block_n must be <= 0")
        if getattr(self, "class_weight", None) is not None:
            raise ValueError("the distributed classifier takes no class_weight")

    def _gathers_plain_fit(self, d: int, n: int) -> bool:
        """Whether a plain-path fit runs as the engine's own fit on rows
        gathered to one worker (the block-sampled driver, which gathers at
        most one block of the default size), giving exactly the in-memory
        model: when the data-parallel driver lacks a setting the fit asks for
        (another loss, constraints, class weights) and the rows fit in one
        block. False when the data-parallel driver
        takes the fit; with more rows its refusal stands."""
        try:
            self._check_distributed_params(d)
        except ValueError as exc:
            limit = _dask_geometry.DEFAULT_BLOCK_ROWS
            if n > limit or int(self.sample_block_n) > 0:
                raise ValueError(
                    f"{exc} (a fit of at most {limit} rows takes any setting: its rows are gathered to one worker; "
                    f"this one has {n})"
                ) from None
            return True
        return False

    def _check_geometry_params(self) -> None:
        """What the geometry path's cluster fit cannot do (the rest is the engine's fit)."""
        if not isinstance(self, OstrelClassifier) and self.loss not in ("squared_error", "absolute_error"):
            raise ValueError(f"the distributed fit supports loss='squared_error' or 'absolute_error', "
                             f"got {self.loss!r}")
        if self.early_stopping == "cv":
            raise ValueError(
                "the distributed fit chooses no round count by cross-validation: use early_stopping=True "
                "(a validation_fraction of the rows) or pass an eval_set"
            )
        if self.monotonic_cst is not None:
            raise ValueError("the distributed fit has no monotone constraints: set monotonic_cst=None")
        if getattr(self, "class_weight", None) is not None:
            raise ValueError("the distributed classifier takes no class_weight")

    @unchanged_if_interrupted
    def _fit_dask(self, X: Any, y: Any, client: Any, classification: bool, eval_set: Any = None,
                  callbacks: Any = None) -> Any:
        self._make_config()  # parameter errors first, a fitted model kept
        callbacks = check_callbacks(callbacks)
        self._forget_fit()
        X, y, names = _row_chunks(X, y, numeric_y=not classification)
        d = int(X.shape[1])
        geometry = self._uses_geometry(d) or self._gathers_plain_fit(d, int(X.shape[0]))
        if geometry:
            self._check_geometry_params()
        if client is None:
            client = _current_client()
        if client is None:
            raise ValueError("the distributed fit needs a distributed Client (distributed.Client(cluster))")
        # The fitted model as an ordinary model file, loaded the usual way:
        # this estimator holds what loading that file gives.
        local = (OstrelClassifier if classification else OstrelRegressor)(**self.get_params())
        # The engine's own fit of gathered rows on the plain path is the
        # in-memory one, whose trees place missing cells.
        gathered_plain = geometry and not self._uses_geometry(d)
        local._preprocessor = Preprocessor.numeric_only(d, names, native=gathered_plain)
        # The log and the callbacks hear the fit's rounds as in memory
        # (without a training curve: the rows stay on the workers).
        local._callbacks = callbacks
        watch = local._round_watch()
        try:
            if geometry:
                fit = self._train_geometry(local, client, X, y, classification, eval_set, watch)
                engine, classes, record = fit.engine, fit.classes, fit.record
            else:
                stopping = self._plain_stopping(client, X, eval_set, classification)
                engine, classes, record = _train(client, X, y, self, classification, stopping, watch)
        except BaseException:
            if watch is not None:
                watch.close()
            raise
        if watch is not None:
            kept = _native.rounds_kept(engine)
            watch.close(record if record is not None else {"n_iter": kept, "best_iteration": kept})
        del local._callbacks
        local._adopt_engine(engine, local._preprocessor, d, feature_names=names, classes=classes, fit_record=record)
        self._adopt_engine(**fitted_state(dumps_model(local), source="distributed fit"))
        return self

    def _plain_stopping(self, client: Any, X: Any, eval_set: Any,
                        classification: bool) -> Optional[_dask_train.EarlyStopping]:
        """The held-out rows of a plain-path fit, as the in-memory fit takes
        them: an eval_set (Dask collections; scored every round, stopping
        only when early stopping is on), else with early stopping a
        validation_fraction of the rows drawn by global row index. None for
        none ('auto' on few rows means none: the cluster runs no k-fold)."""
        mode = self._early_stopping_mode(int(X.shape[0]), eval_set)
        if eval_set is None and mode != "held":
            return None
        if classification and float(self.pos_class_weight) != 1.0:
            raise ValueError("the distributed fit scores held-out rows with pos_class_weight=1 only")
        rule = dict(n_iter_no_change=int(self.n_iter_no_change) if mode == "held" else 0, tol=float(self.tol))
        if eval_set is not None:
            eval_x, eval_y = _eval_chunks(client, eval_set, int(X.shape[1]), classification)
            return _dask_train.EarlyStopping(eval_x=eval_x, eval_y=eval_y, **rule)
        return _dask_train.EarlyStopping(draw=lambda n, labels: self._validation_split(n, stratify=labels)[1], **rule)

    def _train_geometry(self, local: Any, client: Any, X: Any, y: Any, classification: bool, eval_set: Any,
                        on_round: Any = None) -> Any:
        """The geometry path on the cluster's chunks (ostrel._dask_geometry)."""
        rows = _chunk_rows(client, X, y)
        held = None if eval_set is None else _eval_set_rows(client, eval_set, int(X.shape[1]), classification)
        return _on_cluster(lambda: _dask_geometry.fit_geometry(local, rows, classification, _new_engine, held,
                                                               on_round))

    def to_local(self) -> Any:
        """The fitted model as an in-memory estimator (the class ``ostrel.load`` gives)."""
        return loads_model(dumps_model(self), source="distributed fit")[0]

    def predict(self, X: Any) -> Any:
        """Predictions of a Dask collection on the cluster (lazy, see
        :func:`ostrel.dask.predict`), or of rows in memory as the in-memory
        estimator predicts them."""
        if _is_dask_collection(X):
            return predict(self, X)
        return super().predict(X)


class DaskOstrelRegressor(_DaskFitMixin, OstrelRegressor):
    """OstrelRegressor trained on a Dask cluster.

    The plain path (``d_geom_threshold >= n_features``) trains data-parallel:
    the rows stay on the workers; the bins are exact order statistics across
    workers and every histogram is an exactly rounded sum, so the model does
    not depend on the number of workers or the partitioning, and agrees with
    ``OstrelRegressor(d_geom_threshold >= n_features, early_stopping=False)``
    fitted in memory on the same rows up to the order of summation.

    The geometry path (``d_geom_threshold < n_features``) trains through block
    sampling: the bins come from all rows on the workers, and the engine's
    own block-sampled fit runs in this process, each block of
    ``sample_block_n`` rows (default: min(n, 100 000)) gathered by global row
    number when the fit moves to it. The model is, to the byte, the one
    ``OstrelRegressor`` fits in memory with the same ``sample_block_n``, with
    early stopping on a ``validation_fraction`` or an ``eval_set`` too.

    Both need numeric input without missing values, and take no sample
    weights.

    The fitted estimator saves, pickles and predicts like an OstrelRegressor
    (``ostrel.load`` of its file gives one); ``predict`` of a Dask collection
    runs on the cluster (``ostrel.dask.predict``).
    """

    _saved_as = "OstrelRegressor"

    def fit(self, X: Any, y: Any, client: Any = None, eval_set: Any = None,  # type: ignore[override]
            callbacks: Any = None) -> "DaskOstrelRegressor":
        """Fit on a Dask array (or DataFrame) X and a Dask array (or Series) y
        chunked alike, with ``client`` or the current distributed client.
        ``eval_set`` (the geometry path): held-out rows (X_val, y_val[,
        sample_weight_val]) as Dask collections or arrays, gathered here.
        ``callbacks`` and ``verbose`` as in memory (docs/watching.md), with
        no training curve (``train_loss`` stays empty)."""
        return self._fit_dask(X, y, client, classification=False, eval_set=eval_set, callbacks=callbacks)


class DaskOstrelClassifier(_DaskFitMixin, OstrelClassifier):
    """OstrelClassifier trained on a Dask cluster, data-parallel.

    As :class:`DaskOstrelRegressor`, for the logistic loss. With two classes
    the model is the in-memory plain-path fit's; with more it is the
    multiclass engine's one-vs-rest ensembles (one tree per class per round,
    class priors as initial logits) fitted on the rows themselves, without
    the geometry resampling the in-memory multiclass fit always runs: the
    in-memory twin of that fit is the engine's plain one-vs-rest fit
    (``ostrel._native.fit_plain_multiclass``). The result saves, loads and
    predicts like any OstrelClassifier. On the geometry path the model is the
    in-memory ``OstrelClassifier``'s with the same ``sample_block_n`` (two
    or more classes). ``class_weight`` is not supported (``pos_class_weight``
    is, for two classes).
    """

    _saved_as = "OstrelClassifier"

    def fit(self, X: Any, y: Any, client: Any = None, eval_set: Any = None,  # type: ignore[override]
            callbacks: Any = None) -> "DaskOstrelClassifier":
        """Fit on a Dask array (or DataFrame) X and labels y chunked alike
        (``eval_set`` and ``callbacks`` as for :meth:`DaskOstrelRegressor.fit`)."""
        return self._fit_dask(X, y, client, classification=True, eval_set=eval_set, callbacks=callbacks)

    def predict_proba(self, X: Any) -> Any:
        if _is_dask_collection(X):
            return predict_proba(self, X)
        return super().predict_proba(X)

    def decision_function(self, X: Any) -> Any:
        if _is_dask_collection(X):
            return decision_function(self, X)
        return super().decision_function(X)
