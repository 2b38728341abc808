"""The ranker: gradient boosting of scores that order the rows of each query.

Rows come in queries (``group`` sizes or a ``qid`` per row) with graded
relevance labels; the fit boosts a ranking loss computed in the engine
(``_native.ranking_objective``: lambdarank or pairwise) or, as a baseline,
squared error on the labels. The rows are put in a canonical order first
(``_queries``), so the model does not depend on the order they came in.
Early stopping, the k-fold round choice, the progress log and ``score``
use NDCG@k or MAP@k over whole queries. See docs/ranking.md.
"""

from __future__ import annotations

import inspect
import re
from typing import Any, Dict, Optional, Tuple

import numpy as np
from sklearn.base import clone

from . import _native
from ._base import OstrelEstimator, unchanged_if_interrupted
from ._params import checked_config
from ._progress import TRAIN_SCORE_ROWS, check_callbacks
from ._queries import (Queries, canonical_order, held_out_split, query_folds, query_weights, read_queries,
                       row_weights, sample_queries)
from ._validation import read_features, read_sample_weight, regression_target
from .regressor import OstrelRegressor

#: The ranker's losses: NDCG@k lambda gradients, the pairwise logistic loss,
#: squared error on the labels.
RANKING_LOSSES = ("lambdarank", "pairwise", "pointwise")

# Regression parameters the ranker has no use for.
_NOT_RANKER = ("alpha", "huber_delta", "power")
# The ranker's own defaults (chosen on the ranking benchmark suite, docs/ranking.md).
_RANKER_DEFAULTS = {"loss": "lambdarank", "max_depth": 6, "learning_rate": 0.2}
NDCG_AT = 30

#: The ranker's parameters that the regressor and the classifier lack.
RANKER_PARAMETERS = ("ndcg_at",)

_METRIC = re.compile(r"^(ndcg|map)(?:@(\d+))?$")


def _ranker_signature() -> inspect.Signature:
    """The regressor's parameters without the regression-loss ones, with the
    ranker's loss default and its ``ndcg_at`` after ``loss``."""
    params = []
    for p in inspect.signature(OstrelEstimator.__init__).parameters.values():
        if p.name in _NOT_RANKER or p.name == "self":
            continue
        params.append(p.replace(default=_RANKER_DEFAULTS.get(p.name, p.default)))
        if p.name == "loss":
            params.append(inspect.Parameter("ndcg_at", inspect.Parameter.KEYWORD_ONLY, default=NDCG_AT,
                                            annotation=int))
    return inspect.Signature([inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)] + params)


_SIGNATURE = _ranker_signature()


def parse_ranker_value(name: str, text: str) -> int:
    """The value of a command-line ``name=value`` setting of ``RANKER_PARAMETERS``."""
    try:
        return int(text.strip())
    except ValueError:
        raise ValueError(f"parameter {name!r} must be a whole number, got {text.strip()!r}") from None


def _whole_labels(y: np.ndarray, what: str) -> None:
    bad = np.flatnonzero(~((y >= 0) & (y <= 31) & (y == np.floor(y))))
    if bad.size:
        raise ValueError(f"{what} must be relevance labels, whole numbers from 0 to 31, got "
                         f"{what}[{int(bad[0])}] = {float(y[bad[0]])!r}")


class OstrelRanker(OstrelRegressor):
    """Gradient boosting for learning to rank.

    ``fit(X, y, group=... | qid=...)`` learns a score per row from graded
    relevance labels (whole numbers from 0 to 31) so that, within each
    query, better rows score higher. ``predict`` gives the scores; ``score``
    the mean NDCG@``ndcg_at`` over queries.

    Parameters
    ----------
    loss : {"lambdarank", "pairwise", "pointwise"}, default="lambdarank"
        "lambdarank": LambdaMART, each pair of rows of different labels
        weighted by the change of NDCG@``ndcg_at`` its swap makes, gains
        2^label - 1; "pairwise": the pairwise logistic loss over every such
        pair; "pointwise": squared error on the labels (a baseline). The
        first two take Newton leaves with the lambdas' hessians.
    ndcg_at : int, default=30
        The truncation k of lambdarank's NDCG@k, and the k of the metric
        early stopping and ``score`` use unless ``eval_metric`` says another.
    max_depth : int, default=6
        As for the regressor, whose default is 5.
    learning_rate : float, default=0.2
        As for the regressor, whose default is 0.1.
    eval_metric : str or None, default=None
        What early stopping, the k-fold round choice, ``validation_score_``
        and the progress log follow: "ndcg", "map", "ndcg@K" or "map@K";
        None is "ndcg" at ``ndcg_at``. Means over queries, weighted by the
        query weights.

    The other parameters are those of :class:`OstrelRegressor` (without
    ``alpha``, ``huber_delta`` and ``power``). ``warm_start`` and
    ``sample_block_n`` do not apply; the fit keeps to the plain path.
    ``score`` is the mean NDCG@``ndcg_at`` (or ``eval_metric``) over queries.

    Examples
    --------
    >>> import numpy as np
    >>> from ostrel import OstrelRanker
    >>> rng = np.random.default_rng(0)
    >>> X = rng.normal(size=(300, 4))
    >>> y = np.clip(np.round(X[:, 0] + 1.5), 0, 3)
    >>> model = OstrelRanker(n_rounds=50).fit(X, y, group=[30] * 10)
    >>> model.predict(X[:3]).shape
    (3,)
    """

    def __init__(self, **params: Any) -> None:
        for name, p in _SIGNATURE.parameters.items():
            if name == "self":
                continue
            setattr(self, name, params.pop(name, p.default))
        if params:
            raise TypeError(f"OstrelRanker got an unexpected keyword argument {next(iter(params))!r}")

    __init__.__signature__ = _SIGNATURE  # type: ignore[attr-defined]

    # -- configuration -------------------------------------------------------

    def _metric(self) -> Tuple[str, int]:
        """The ranking metric watched and scored: ("ndcg" or "map", k)."""
        metric = self.eval_metric
        if metric is None:
            return "ndcg", int(self.ndcg_at)
        match = _METRIC.match(metric) if isinstance(metric, str) else None
        if match is None or (match.group(2) is not None and int(match.group(2)) < 1):
            raise ValueError(f"parameter 'eval_metric' of OstrelRanker must be None, 'ndcg', 'map', 'ndcg@K' or "
                             f"'map@K' (K >= 1), got {metric!r}")
        return match.group(1), int(match.group(2)) if match.group(2) else int(self.ndcg_at)

    def _make_config(self) -> Any:
        params = self._fit_params()
        loss, ndcg_at = params.pop("loss"), params.pop("ndcg_at")
        if not (isinstance(loss, str) and loss in RANKING_LOSSES):
            raise ValueError(f"parameter 'loss' of OstrelRanker must be one of "
                             f"{', '.join(repr(v) for v in RANKING_LOSSES)}, got {loss!r}")
        if isinstance(ndcg_at, bool) or not isinstance(ndcg_at, (int, np.integer)) or ndcg_at < 1:
            raise ValueError(f"parameter 'ndcg_at' must be a whole number >= 1, got {ndcg_at!r}")
        self._metric()
        for name, ok in (("warm_start", not self.warm_start), ("leaf_rule", self.leaf_rule == "auto"),
                         ("sample_block_n", int(self.sample_block_n) <= 0)):
            if not ok:
                raise ValueError(f"parameter {name!r} does not apply to OstrelRanker, got {getattr(self, name)!r}")
        params.update(loss="squared_error", eval_metric=None)
        return checked_config(params)

    def _engine_fit_options(self, engine: Any, n_features: int, n_rows: int) -> Dict[str, Any]:
        # The regressor's loss options do not apply: the loss is the objective.
        return OstrelEstimator._engine_fit_options(self, engine, n_features, n_rows)

    def _fit_objective(self, engine: Any, target: np.ndarray, sample_weight: Any, held: bool) -> Any:
        if self.loss == "pointwise":
            return None
        return _native.ranking_objective(self._fit_queries.sizes(), self.loss, int(self.ndcg_at))

    # -- metrics ---------------------------------------------------------------

    def _query_metric(self, y: np.ndarray, weights: Any, queries: Queries) -> Any:
        """The engine metric of rows sorted by query: raw scores to the
        negated weighted mean of the ranking metric over queries."""
        name, k = self._metric()
        sizes, per_query = queries.sizes(), query_weights(weights, queries)
        y = np.asarray(y, dtype=np.float64)
        return lambda scores: -float(np.average(_native.ranking_metric(name, y, np.asarray(scores)[:, 0], sizes, k),
                                                weights=per_query))

    def _held_metric(self, held: Tuple[Any, ...]) -> Any:
        return self._query_metric(held[1], held[2], held[3])

    def _train_score_rows(self, matrix: np.ndarray, target: np.ndarray, sample_weight: Any,
                          offsets: Any = None) -> Dict[str, Any]:
        """Whole queries of the training rows, at most about ``TRAIN_SCORE_ROWS``
        rows; their queries ride along under ``train_queries`` (a ranker's fit
        takes no offsets)."""
        queries = self._fit_queries
        rows = sample_queries(queries, TRAIN_SCORE_ROWS, int(self.random_state) % (2**32))
        weights = None if sample_weight is None else np.asarray(sample_weight)[rows]
        return {"train_X": np.asarray(matrix)[rows], "train_y": np.asarray(target)[rows], "train_w": weights,
                "train_queries": queries.take(rows)}

    def _train_metric(self, rows: Dict[str, Any]) -> Any:
        return self._query_metric(rows["train_y"], rows["train_w"], rows.pop("train_queries"))

    def _watched_measure(self) -> Tuple[str, float]:
        name, k = self._metric()
        return f"{name}@{k}", -1.0

    # -- fitting -------------------------------------------------------------

    def _split_qid_column(self, X: Any, qid: Any, fitting: bool) -> Tuple[Any, Any]:
        """``qid`` naming a column of a DataFrame X: that column's values, and X without it."""
        if isinstance(qid, str) and hasattr(X, "columns"):
            if qid not in list(X.columns):
                raise ValueError(f"qid={qid!r} names no column of X")
            if fitting:
                self._qid_column = qid
            ids = np.asarray(X[qid])
            return (X.drop(columns=[qid]) if hasattr(X, "iloc") else X.drop(qid)), ids
        return X, qid

    def _drop_qid_column(self, X: Any) -> Any:
        name = self.__dict__.get("_qid_column")
        if name is not None and hasattr(X, "columns") and name in list(X.columns):
            return X.drop(columns=[name]) if hasattr(X, "iloc") else X.drop(name)
        return X

    def _read_ranking_rows(self, X: Any, y: Any, group: Any, qid: Any, sample_weight: Any,
                           what: str = "") -> Tuple[Any, np.ndarray, Any, Queries]:
        """Rows of X (read), labels, per-row weights and queries, sorted by query."""
        table = read_features(X, what=f"{what}X", min_samples=1)
        labels = regression_target(y, table.n_rows, type(self).__name__)
        _whole_labels(labels, f"{what}y")
        queries = read_queries(group, qid, table.n_rows, what)
        weights = read_sample_weight(row_weights(sample_weight, queries, table.n_rows), table.n_rows,
                                     f"{what}sample_weight")
        query_weights(weights, queries, f"{what}sample_weight")
        order = canonical_order(queries, labels, table)
        return (table.take(order), labels[order], None if weights is None else weights[order],
                queries.take(order))

    @unchanged_if_interrupted
    def fit(self, X: Any, y: Any, group: Any = None, qid: Any = None, sample_weight: Any = None,
            eval_set: Any = None, eval_group: Any = None, eval_qid: Any = None,
            callbacks: Any = None) -> "OstrelRanker":
        """Fit the ranker.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Training features (missing cells and text columns as for the
            regressor).
        y : array-like of shape (n_samples,)
            Relevance labels: whole numbers from 0 to 31, higher is better.
        group : array-like of int, optional
            The size of each query: the first ``group[0]`` rows are the
            first query, and so on (rows of a query contiguous).
        qid : array-like of shape (n_samples,) or str, optional
            The query id of every row, rows in any order; or the name of a
            column of the DataFrame X holding them (dropped from the
            features). Give ``group`` or ``qid``.
        sample_weight : array-like, optional
            A weight per query: one per query (in query order), or one per
            row, equal within each query. Queries of weight 0 take no part.
        eval_set : (X_val, y_val) or (X_val, y_val, sample_weight_val), optional
            Held-out queries for early stopping, with ``eval_group`` or
            ``eval_qid``.
        callbacks : list of callable, optional
            As for :meth:`OstrelRegressor.fit`.

        Returns
        -------
        self : OstrelRanker
        """
        self._make_config()
        callbacks = check_callbacks(callbacks)
        self._forget_fit()
        self.__dict__.pop("_qid_column", None)
        X, qid = self._split_qid_column(X, qid, fitting=True)
        table, labels, weights, queries = self._read_ranking_rows(X, y, group, qid, sample_weight)
        if table.n_rows < 2:
            raise ValueError(f"a fit needs at least 2 rows, got {table.n_rows}")
        if weights is not None and not (weights > 0).all():
            keep = np.flatnonzero(weights > 0)
            if keep.size < 2:
                raise ValueError(f"sample_weight leaves {keep.size} row with a positive weight; a fit needs at least 2")
            table, labels, weights, queries = table.take(keep), labels[keep], weights[keep], queries.take(keep)
        # The column count and names, and the categorical columns, as the regressor reads them.
        _, categorical = self._read_fit_X(X)
        self._check_constraints(table, categorical)
        self._fit_read_rows(table, categorical, labels, weights, eval_set, callbacks, queries=queries,
                            eval_queries=(eval_group, eval_qid))
        return self

    def _early_stopping_mode(self, n_rows: int, eval_set: Any) -> str:
        mode = super()._early_stopping_mode(n_rows, eval_set)
        queries = self.__dict__.get("_mode_queries")
        if mode == "cv" and self.early_stopping == "auto" and queries is not None and queries < 2 * int(self.cv_folds):
            return "off"  # too few queries to choose a round count on
        return mode

    def _fit_read_rows(self, table: Any, categorical: np.ndarray, target: np.ndarray, weights: Any, eval_set: Any,
                       callbacks: Any = None, **task: Any) -> None:
        self._mode_queries = task["queries"].n_queries
        try:
            super()._fit_read_rows(table, categorical, target, weights, eval_set, callbacks, **task)
        finally:
            self.__dict__.pop("_mode_queries", None)

    def _choose_rounds(self, table: Any, categorical: np.ndarray, target: np.ndarray, weights: Any,
                       offsets: Any = None, queries: Optional[Queries] = None, eval_queries: Any = None) -> list:
        """The best round count of each of ``cv_folds`` models, each fitted on
        the other folds' queries and stopped early on its own fold's (a
        ranker's fit takes no offsets: ``offsets`` is None)."""
        k = int(self.cv_folds)
        best = []
        part = (lambda a, r: None if a is None else a[r])  # noqa: E731
        for fold, (train, held) in enumerate(query_folds(queries, k, int(self.random_state) % (2**32)), start=1):
            model = clone(self).set_params(early_stopping=True)
            model._n_fit_rows = table.n_rows
            model._fold = (fold, k)
            model._fit_rows(table.take(train), categorical, target[train], part(weights, train), "held",
                            held_rows=(table.take(held), target[held], part(weights, held), queries.take(held)),
                            queries=queries.take(train))
            best.append(int(model.best_iteration_))
        return best

    def _ranking_eval_set(self, eval_set: Any, eval_queries: Any) -> Tuple[Any, ...]:
        """The held-out rows of ``eval_set``, sorted by query, through the fitted preprocessing."""
        X_val, y_val, w_val = self._eval_set_parts(eval_set)
        group, qid = eval_queries if eval_queries is not None else (None, None)
        X_val, qid = self._split_qid_column(X_val, qid, fitting=False)
        table, labels, weights, queries = self._read_ranking_rows(X_val, y_val, group, qid, w_val, "eval_")
        if table.n_columns != self.n_features_in_:
            raise ValueError(f"eval_set X has {table.n_columns} columns, but X has {self.n_features_in_}")
        table.check_values(self.missing)
        return self._preprocessor.transform(table), labels, weights, queries

    def _fit_rows(self, table: Any, categorical: Any, target: np.ndarray, weights: Any, mode: str,
                  eval_set: Any = None, held_rows: Any = None, offsets: Any = None, eval_init_score: Any = None,
                  queries: Optional[Queries] = None, eval_queries: Any = None) -> None:
        """Preprocess the rows (sorted by query) and fit the engine (a
        ranker's fit takes no offsets: ``offsets`` is None)."""
        held = None
        if held_rows is not None or eval_set is not None:
            matrix = self._preprocess_fit(table, categorical, target, "continuous")
            if held_rows is not None:
                held_table, held_y, held_w, held_q = held_rows
                held = (self._preprocessor.transform(held_table), held_y, held_w, held_q)
            else:
                held = self._ranking_eval_set(eval_set, eval_queries)
        elif mode == "held":
            train, out = held_out_split(queries, float(self.validation_fraction), int(self.random_state) % (2**32))
            matrix = self._preprocess_fit(table.take(train), categorical, target[train], "continuous")
            held = (self._preprocessor.transform(table.take(out)), target[out],
                    None if weights is None else weights[out], queries.take(out))
            target, queries = target[train], queries.take(train)
            weights = None if weights is None else weights[train]
        else:
            matrix = self._preprocess_fit(table, categorical, target, "continuous")
        self._fit_queries = queries
        try:
            self._fit_engine(_native.new_regressor(self._make_config()), matrix, target, held, mode == "held",
                             sample_weight=weights)
        finally:
            self.__dict__.pop("_fit_queries", None)
        self._set_engine_attributes()

    # -- prediction ----------------------------------------------------------

    def _validate_predict_X(self, X: Any) -> np.ndarray:
        return super()._validate_predict_X(self._drop_qid_column(X))

    def predict(self, X: Any, iteration_range: Any = None) -> np.ndarray:
        """The ranking score of every row (higher ranks first within its query).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit (a ``qid`` column named at
            fit may stay in; it is dropped).
        iteration_range : (start, end), optional
            As for :meth:`OstrelRegressor.predict`.

        Returns
        -------
        ndarray of float64, shape (n_samples,)
        """
        return super().predict(X, iteration_range=iteration_range)

    def score(self, X: Any, y: Any, group: Any = None, qid: Any = None, sample_weight: Any = None) -> float:
        """The mean NDCG@``ndcg_at`` (or the ``eval_metric``) over the queries
        of X, weighted by ``sample_weight`` (per query)."""
        X, qid = self._split_qid_column(X, qid, fitting=False)
        scores = self.predict(X)
        table_n = scores.shape[0]
        labels = regression_target(y, table_n, type(self).__name__)
        _whole_labels(labels, "y")
        queries = read_queries(group, qid, table_n)
        weights = read_sample_weight(row_weights(sample_weight, queries, table_n), table_n)
        order = np.argsort(queries.codes, kind="stable")
        metric = self._query_metric(labels[order], None if weights is None else weights[order], queries.take(order))
        return -metric(scores[order][:, None])
