"""The regressor."""

from __future__ import annotations

from typing import Any, Dict, Iterator

import numpy as np
from sklearn.base import RegressorMixin

from . import _native
from ._base import OstrelEstimator, unchanged_if_interrupted
from ._progress import check_callbacks
from ._param_docs import parameter_docs
from ._params import FITTED_ATTRIBUTE_DOCS
from ._validation import read_init_score, read_sample_weight, regression_target

# The losses whose raw scores are logs of the predicted means, with the
# sign their targets must have ("> 0" also refuses zeros).
LOG_LINK_LOSSES = {"poisson": ">= 0", "gamma": "> 0", "tweedie": ">= 0"}

# The leaf rules besides "auto" that each loss accepts: those that are its
# own rule.
_LEAF_RULES = {"squared_error": ("gradient",), "absolute_error": ("gradient",), "quantile": (), "huber": (),
               "poisson": ("newton",), "gamma": ("newton",), "tweedie": ("newton",)}


def check_loss_target(loss: str, y: np.ndarray, what: str, training: bool = True) -> None:
    """Refuse targets ``y`` (named ``what``) outside the domain of ``loss``;
    ``training`` targets need some above 0 besides, for the log of their
    mean to start from."""
    sign = LOG_LINK_LOSSES.get(loss)
    if sign is None:
        return
    bad = np.flatnonzero(~(y > 0) if sign == "> 0" else ~(y >= 0))
    if bad.size:
        raise ValueError(f"loss={loss!r} needs {what} {sign}, got {what}[{bad[0]}] = {float(y[bad[0]])!r}")
    if training and not np.any(y > 0):
        raise ValueError(f"loss={loss!r} needs some {what} > 0 to start from, got none")


class OstrelRegressor(RegressorMixin, OstrelEstimator):
    __doc__ = (
        """Geometry-aware gradient boosting for regression.

    Each round fits a shallow binned tree to the residuals of the training
    rows. On the geometry path (``d_geom_threshold=0``) the training set is
    rebuilt from the geometry of the data before the first round and every
    ``refit_interval`` rounds instead: a partition model keeps a
    representative subset of every region and adds synthetic rows where data
    is scarce (docs/geometry.md says where that helps).

"""
        + parameter_docs("regressor")
        + """
    Attributes
    ----------
"""
        + FITTED_ATTRIBUTE_DOCS
        + """    geometry_correlation_trace_ : list of float
        Absolute correlation between the geometry target and the residuals
        at each rebuild (empty with ``adaptive_y_weight=False``).
    effective_y_weight_trace_ : list of float
        ``y_weight`` times that correlation at each rebuild.

    See Also
    --------
    OstrelClassifier : The classifier.

    Examples
    --------
    >>> from sklearn.datasets import load_diabetes
    >>> from ostrel import OstrelRegressor
    >>> X, y = load_diabetes(return_X_y=True)
    >>> model = OstrelRegressor(n_rounds=200, learning_rate=0.05).fit(X, y)
    >>> model.predict(X[:3]).shape
    (3,)
    """
    )

    @unchanged_if_interrupted
    def fit(self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None,
            callbacks: Any = None, init_model: Any = None, init_score: Any = None,
            eval_init_score: Any = None) -> "OstrelRegressor":
        """Fit the model.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Training features, at least two rows. Missing cells and
            categorical columns are handled as set by ``missing`` and
            ``categorical_features``; infinite values are refused.
        y : array-like of shape (n_samples,)
            Target values, finite; >= 0 with some > 0 for ``loss="poisson"``
            and ``"tweedie"``, > 0 for ``"gamma"`` (so are those of
            ``eval_set``, save that they may all be 0).
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative weights of the rows: the initial score, the trees'
            splits and leaf values and the held-out loss are weighted. Rows
            of weight 0 take no part in the fit.
        eval_set : (X_val, y_val) or (X_val, y_val, sample_weight_val), optional
            Held-out rows for early stopping (see ``early_stopping``); the
            model never trains on them. Without it, early stopping holds out
            ``validation_fraction`` of the training rows.

        callbacks : list of callable, optional
            Each called after every round of the fit with a
            :class:`ostrel.RoundInfo` (the round, the training and validation
            losses so far, the time elapsed); one that returns True ends the
            fit after that round, keeping what early stopping would keep. The
            k-fold round choice's fold models call none of them. See
            docs/watching.md.
        init_model : OstrelRegressor or path, optional
            A fitted model (or the path of its model file) to continue: this
            fit keeps its preprocessing, bins, initial score and trees and adds
            rounds up to ``n_rounds`` on X, as ``warm_start`` does (plain
            path, ``early_stopping=False``, the same ``loss`` and ``n_bins``).
        init_score : array-like of shape (n_samples,), optional
            A fixed offset of each row's raw score (such as log exposure for
            ``loss="poisson"``): the model learns on top of it, starting at
            the loss's best constant given the offsets. Predict with
            ``predict(X, init_score=...)``. Boosts on the rows themselves
            whatever ``d_geom_threshold`` says.
        eval_init_score : array-like of shape (n_eval,), optional
            The offsets of the eval_set rows (0 without it).

        Returns
        -------
        self : OstrelRegressor
            The fitted estimator.

        Raises
        ------
        ValueError, TypeError
            When a parameter or the data is invalid; the message says which.
        """
        self._make_config()  # parameter errors first, a fitted model kept
        callbacks = check_callbacks(callbacks)
        if init_model is not None:
            self._fit_from(init_model, X, y, sample_weight, callbacks, init_score)
            return self
        if self._continues():
            self._fit_more(X, y, sample_weight, callbacks, init_score)
            return self
        self._forget_fit()
        table, categorical = self._read_fit_X(X)
        target = regression_target(y, table.n_rows, type(self).__name__)
        check_loss_target(self.loss, target, "y")
        self._check_constraints(table, categorical)
        weights = read_sample_weight(sample_weight, table.n_rows)
        offsets = read_init_score(init_score, table.n_rows, 1)
        table, target, weights, offsets = self._drop_weightless(table, target, weights, offsets)
        self._fit_read_rows(table, categorical, target, weights, eval_set, callbacks, offsets, eval_init_score)
        return self

    def _fit_rows(self, table: Any, categorical: Any, target: np.ndarray, weights: Any, mode: str,
                  eval_set: Any = None, held_rows: Any = None, offsets: Any = None,
                  eval_init_score: Any = None) -> None:
        """Preprocess the read rows and fit the engine (see ``_fit_read_rows``)."""
        held = None
        if eval_set is not None or held_rows is not None:
            matrix = self._preprocess_fit(table, categorical, target, "continuous")
            if held_rows is not None:
                held_table, held_y, held_w, held_o = held_rows
                held = (self._preprocessor.transform(held_table), held_y, held_w, held_o)
            else:
                X_val, y_val, w_val = self._eval_set_parts(eval_set)
                held_X = self._eval_set_matrix(X_val)
                held_y = regression_target(y_val, held_X.shape[0], "eval_set")
                check_loss_target(self.loss, held_y, "eval_set y", training=False)
                held = (held_X, held_y, read_sample_weight(w_val, held_X.shape[0], "eval_set sample_weight"),
                        read_init_score(eval_init_score, held_X.shape[0], 1, "eval_init_score", "eval_set X"))
        elif mode == "held":
            (table, target, weights, offsets), (held_table, held_y, held_w, held_o) = self._held_split(
                table, target, weights, offsets)
            matrix = self._preprocess_fit(table, categorical, target, "continuous")
            held = (self._preprocessor.transform(held_table), held_y, held_w, held_o)
        else:
            matrix = self._preprocess_fit(table, categorical, target, "continuous")
        self._fit_engine(
            _native.new_regressor(self._make_config()), matrix, target, held, mode == "held", sample_weight=weights,
            offsets=offsets,
        )
        self._set_engine_attributes()

    def _continued_target(self, y: Any, n_rows: int, how: str) -> np.ndarray:
        target = regression_target(y, n_rows, type(self).__name__)
        check_loss_target(self.loss, target, "y")
        return target

    def _new_engine(self) -> Any:
        return _native.new_regressor(self._make_config())

    def _make_config(self) -> "_native.Config":
        """As for every estimator, once ``leaf_rule`` is one the loss has."""
        config = super()._make_config()
        if callable(self.loss):
            # Its leaves are Newton steps whatever leaf_rule says (docs/losses.md).
            return config
        if self.leaf_rule not in ("auto",) + _LEAF_RULES[self.loss]:
            accepted = " or ".join(repr(r) for r in ("auto",) + _LEAF_RULES[self.loss])
            raise ValueError(
                f"leaf_rule={self.leaf_rule!r} does not apply to loss={self.loss!r}, whose leaf values are its own: "
                f"use leaf_rule={accepted}"
            )
        return config

    def _engine_fit_options(self, engine: Any, n_features: int, n_rows: int) -> Dict[str, Any]:
        """As for every estimator, and the loss with its parameters when it is
        none of the engine configuration's own two."""
        options = super()._engine_fit_options(engine, n_features, n_rows)
        if not callable(self.loss) and self.loss not in ("squared_error", "absolute_error"):
            options.update(loss=self.loss, alpha=float(self.alpha), power=float(self.power))
            if self.huber_delta is not None:
                options["huber_delta"] = float(self.huber_delta)
        return options

    def _engine_has_geometry(self) -> bool:
        """As for every estimator, save that a loss that keeps to the plain
        path (quantile) leaves no geometry state whatever d_geom_threshold says."""
        return super()._engine_has_geometry() and _native.geometry_state(self._engine)["n_partitions"] > 0

    def _set_engine_attributes(self) -> None:
        super()._set_engine_attributes()
        # The link of the loss fitted, whatever set_params changes later.
        self._log_link = self.loss in LOG_LINK_LOSSES
        self.geometry_correlation_trace_ = list(self._engine.rho_trace())
        self.effective_y_weight_trace_ = list(self._engine.yw_eff_trace())

    def predict(self, X: Any, iteration_range: Any = None, init_score: Any = None) -> np.ndarray:
        """Predict target values.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        iteration_range : (start, end), optional
            Use only the trees of rounds ``start`` to ``end - 1`` (the
            initial score always): ``(0, k)`` predicts what the same model
            fitted with ``k`` rounds predicts. Default: every round kept.
        init_score : array-like of shape (n_samples,), optional
            The rows' offsets of the raw score, as the model was fitted with
            (``fit(..., init_score=...)``); 0 without it.

        Returns
        -------
        ndarray of float64, shape (n_samples,)
            Predictions: the raw scores, or their exp for the log-link
            losses ("poisson", "gamma", "tweedie"), whose raw scores are
            logs of the predicted means.
        """
        matrix = self._validate_predict_X(X)
        if iteration_range is not None or init_score is not None:
            return self._from_raw(self._range_scores(matrix, iteration_range, init_score)[:, 0])
        with self._engine_threads():
            raw = np.asarray(self._engine.predict(matrix))
        return self._from_raw(raw)

    def staged_predict(self, X: Any, init_score: Any = None) -> Iterator[np.ndarray]:
        """Predictions after each round, as a generator.

        Stage ``k`` (counting from 1) is ``predict(X, iteration_range=(0, k))``,
        the prediction of the same model fitted with ``k`` rounds; each stage
        adds one round's trees to the previous one.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        init_score : array-like of shape (n_samples,), optional
            As for :meth:`predict`.

        Yields
        ------
        ndarray of float64, shape (n_samples,)
        """
        for scores in self._staged_scores(X, init_score):
            yield self._from_raw(scores[:, 0])

    def _from_raw(self, raw: np.ndarray) -> np.ndarray:
        """Predictions of raw scores: exp of them for the log-link losses."""
        return np.exp(raw) if self.__dict__.get("_log_link", False) else raw
