"""What early stopping watches: ``eval_metric``.

None watches the fit's own loss (computed by the engine). A name from
:data:`METRICS` (scikit-learn's metric names, its scorer names with their
``neg_`` prefix, and the short names of other boosting libraries) or a
callable ``eval_metric(y_true, y_pred, sample_weight) -> float`` (a loss:
lower is better) replaces it: the engine hands the raw scores of the
held-out rows to :func:`engine_metric`'s function after every round, which
turns them into predictions, scores them and returns a loss (a score that
is better when higher is negated). Early stopping, the k-fold round choice,
``validation_score_`` and the progress log then follow it.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np


def _rmse(y: np.ndarray, p: np.ndarray, w: Any) -> float:
    return float(np.sqrt(np.average((y - p) ** 2, weights=w)))


def _mse(y: np.ndarray, p: np.ndarray, w: Any) -> float:
    return float(np.average((y - p) ** 2, weights=w))


def _mae(y: np.ndarray, p: np.ndarray, w: Any) -> float:
    return float(np.average(np.abs(y - p), weights=w))


def _r2(y: np.ndarray, p: np.ndarray, w: Any) -> float:
    from sklearn.metrics import r2_score

    return float(r2_score(y, p, sample_weight=w))


def _accuracy(codes: np.ndarray, proba: np.ndarray, w: Any) -> float:
    return float(np.average(_labels(proba) == codes, weights=w))


def _auc(codes: np.ndarray, proba: np.ndarray, w: Any) -> float:
    from sklearn.metrics import roc_auc_score

    if proba.shape[1] == 2:
        return float(roc_auc_score(codes, proba[:, 1], sample_weight=w))
    return float(roc_auc_score(codes, proba, sample_weight=w, multi_class="ovr", labels=np.arange(proba.shape[1])))


def _log_loss(codes: np.ndarray, proba: np.ndarray, w: Any) -> float:
    p = np.clip(proba[np.arange(codes.shape[0]), codes], 1e-300, 1.0)
    return float(np.average(-np.log(p), weights=w))


# name -> (function of (targets or class codes, predictions or probabilities,
# weights), higher is better, task).
METRICS: Dict[str, Tuple[Callable[..., float], bool, str]] = {
    "rmse": (_rmse, False, "regression"),
    "root_mean_squared_error": (_rmse, False, "regression"),
    "neg_root_mean_squared_error": (_rmse, False, "regression"),
    "mse": (_mse, False, "regression"),
    "mean_squared_error": (_mse, False, "regression"),
    "neg_mean_squared_error": (_mse, False, "regression"),
    "mae": (_mae, False, "regression"),
    "mean_absolute_error": (_mae, False, "regression"),
    "neg_mean_absolute_error": (_mae, False, "regression"),
    "r2": (_r2, True, "regression"),
    "accuracy": (_accuracy, True, "classification"),
    "auc": (_auc, True, "classification"),
    "roc_auc": (_auc, True, "classification"),
    "log_loss": (_log_loss, False, "classification"),
    "neg_log_loss": (_log_loss, False, "classification"),
}


def check_metric(value: Any) -> None:
    """Refuse an ``eval_metric`` that is neither None, a known name nor callable."""
    if value is None or callable(value):
        return
    if isinstance(value, str) and value in METRICS:
        return
    import difflib

    close = difflib.get_close_matches(str(value), list(METRICS), n=1) if isinstance(value, str) else []
    hint = f"; did you mean {close[0]!r}?" if close else ""
    raise ValueError(
        f"parameter 'eval_metric' must be None, a callable or one of {', '.join(repr(m) for m in METRICS)}, "
        f"got {value!r}{hint}"
    )


def check_task(value: Any, classifier: bool) -> None:
    """Refuse a metric name of the other task."""
    if isinstance(value, str):
        task = METRICS[value][2]
        if (task == "classification") != classifier:
            what = "the classifier" if classifier else "the regressor"
            raise ValueError(f"eval_metric={value!r} is a {task} metric, which {what} cannot watch")


def is_higher_better(value: Any) -> bool:
    return isinstance(value, str) and METRICS[value][1]


def _labels(proba: np.ndarray) -> np.ndarray:
    """The engine's labels of probabilities: the second class at >= 0.5 of
    two, the first most probable class of more."""
    if proba.shape[1] == 2:
        return (proba[:, 1] >= 0.5).astype(np.int64)
    return np.argmax(proba, axis=1)


def predictions(scores: np.ndarray, classifier: bool, log_link: bool) -> np.ndarray:
    """Predictions of raw scores (m, K): the regressor's values, the
    classifier's class probabilities (m, classes)."""
    if not classifier:
        raw = scores[:, 0]
        return np.exp(raw) if log_link else raw
    if scores.shape[1] == 1:
        p = 1.0 / (np.exp(-scores[:, 0]) + 1.0)
        return np.column_stack([1.0 - p, p])
    z = np.exp(scores - scores.max(axis=1, keepdims=True))
    return z / z.sum(axis=1, keepdims=True)


def engine_metric(value: Any, targets: np.ndarray, weights: Optional[np.ndarray], classifier: bool,
                  log_link: bool) -> Optional[Callable[[np.ndarray], float]]:
    """The engine's metric function for rows whose targets (as the engine
    fits them: values, 0/1 labels, or one-hot rows) are ``targets``: raw
    scores (m, K) to a loss, lower is better. None for ``value`` None."""
    if value is None:
        return None
    y = np.asarray(targets)
    if classifier:
        y = np.argmax(y, axis=1) if y.ndim == 2 else y.astype(np.int64)
    w = None if weights is None else np.asarray(weights, dtype=np.float64)
    if isinstance(value, str):
        fn, higher, _ = METRICS[value]
        sign = -1.0 if higher else 1.0
        return lambda scores: sign * fn(y, predictions(np.asarray(scores), classifier, log_link), w)

    def custom(scores: np.ndarray) -> float:
        result = value(y, predictions(np.asarray(scores), classifier, log_link), w)
        try:
            return float(result)
        except (TypeError, ValueError):
            raise TypeError(f"eval_metric must return a number, got {type(result).__name__}") from None

    return custom
