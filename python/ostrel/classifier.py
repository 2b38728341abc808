"""The classifier: any labels, two classes or more."""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any, Dict, Iterator, Optional, Union

import numpy as np
from sklearn.base import ClassifierMixin
from sklearn.utils.class_weight import compute_class_weight

from . import _native
from ._base import OstrelEstimator, _store_parameters, unchanged_if_interrupted
from ._progress import check_callbacks
from ._param_docs import parameter_docs
from ._param_table import defaults_of
from ._params import FITTED_ATTRIBUTE_DOCS
from ._validation import classification_target, read_init_score, read_sample_weight, unit_scale

# The classifier's defaults, from the parameter table.
_C = SimpleNamespace(**defaults_of("classifier"))


class OstrelClassifier(ClassifierMixin, OstrelEstimator):
    __doc__ = (
        """Geometry-aware gradient boosting for classification.

    Labels may be of any sortable type (integers, strings, booleans). Two
    classes train one ensemble on the log-odds of the second class; more
    classes train one ensemble per class on a shared training set (resampled
    from the data's geometry on the geometry path, ``d_geom_threshold=0``)
    with softmax probabilities.

"""
        + parameter_docs("classifier")
        + """
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The sorted class labels; the columns of ``predict_proba`` follow
        this order.
"""
        + FITTED_ATTRIBUTE_DOCS
        + """
    See Also
    --------
    OstrelRegressor : The regressor.

    Examples
    --------
    >>> from sklearn.datasets import load_breast_cancer
    >>> from ostrel import OstrelClassifier
    >>> X, y = load_breast_cancer(return_X_y=True)
    >>> model = OstrelClassifier(n_rounds=100).fit(X, y)
    >>> model.predict_proba(X[:2]).shape
    (2, 2)
    """
    )

    def __init__(
        self,
        *,
        n_rounds: int = _C.n_rounds,
        learning_rate: float = _C.learning_rate,
        max_depth: int = _C.max_depth,
        min_samples_leaf: int = _C.min_samples_leaf,
        n_bins: int = _C.n_bins,
        random_state: int = _C.random_state,
        loss: str = _C.loss,
        warm_start: bool = _C.warm_start,
        leaf_rule: str = _C.leaf_rule,
        split_strategy: str = _C.split_strategy,
        bin_rule: str = _C.bin_rule,
        monotonic_cst: Any = _C.monotonic_cst,
        interaction_cst: Any = _C.interaction_cst,
        reduce_ratio: float = _C.reduce_ratio,
        expand_ratio: float = _C.expand_ratio,
        y_weight: float = _C.y_weight,
        refit_interval: int = _C.refit_interval,
        auto_noise: bool = _C.auto_noise,
        auto_expand: bool = _C.auto_expand,
        min_train_samples: int = _C.min_train_samples,
        pelm_n_partitions: int = _C.pelm_n_partitions,
        d_geom_threshold: int = _C.d_geom_threshold,
        partitioner: str = _C.partitioner,
        reduce_method: str = _C.reduce_method,
        generation_strategy: str = _C.generation_strategy,
        missing: str = _C.missing,
        categorical_features: Any = _C.categorical_features,
        max_onehot: int = _C.max_onehot,
        categorical_splits: str = _C.categorical_splits,
        n_jobs: Optional[int] = _C.n_jobs,
        importance_type: str = _C.importance_type,
        verbose: int = _C.verbose,
        early_stopping: Any = _C.early_stopping,
        validation_fraction: float = _C.validation_fraction,
        n_iter_no_change: int = _C.n_iter_no_change,
        tol: float = _C.tol,
        cv_folds: int = _C.cv_folds,
        eval_metric: Any = _C.eval_metric,
        class_weight: Optional[Union[str, Dict[Any, float]]] = _C.class_weight,
        multiclass_loss: str = _C.multiclass_loss,
        noise_guard: bool = _C.noise_guard,
        refit_noise_floor: float = _C.refit_noise_floor,
        bandwidth: float = _C.bandwidth,
        pelm_min_samples_leaf: int = _C.pelm_min_samples_leaf,
        variance_weighted: bool = _C.variance_weighted,
        adaptive_y_weight: bool = _C.adaptive_y_weight,
        blend_cross_term: bool = _C.blend_cross_term,
        syn_partition_correct: bool = _C.syn_partition_correct,
        y_geom_coupling: float = _C.y_geom_coupling,
        selective_target: bool = _C.selective_target,
        selective_k_pairs: int = _C.selective_k_pairs,
        residual_correct_lambda: float = _C.residual_correct_lambda,
        adaptive_reduce_ratio: bool = _C.adaptive_reduce_ratio,
        sample_block_n: int = _C.sample_block_n,
        leave_last_block_out: bool = _C.leave_last_block_out,
        convergence_tol: float = _C.convergence_tol,
        pos_class_weight: float = _C.pos_class_weight,
        min_hessian: float = _C.min_hessian,
        noise_every: int = _C.noise_every,
        noise_probes: str = _C.noise_probes,
        synthetic_targets: str = _C.synthetic_targets,
    ) -> None:
        _store_parameters(self, OstrelClassifier, locals())

    def _leaf_rule(self, n_features: int) -> str:
        """"auto": Newton steps on the plain path; gradient steps on the
        geometry path, where Newton steps (on clipped synthetic targets) won
        on the tuning half of the defaults tables but lost on the
        confirmation half (docs/geometry.md)."""
        if self.leaf_rule == "auto":
            return "gradient" if self._uses_geometry(n_features) else "newton"
        return self.leaf_rule

    def _engine_fit_options(self, engine: Any, n_features: int, n_rows: int) -> Dict[str, Any]:
        options = super()._engine_fit_options(engine, n_features, n_rows)
        newton = self._leaf_rule(n_features) == "newton"
        if newton:
            options.update(leaf_rule="newton", min_hessian=float(self.min_hessian))
        clipped = self.synthetic_targets == "clipped" or (self.synthetic_targets == "auto" and newton)
        if clipped and self._uses_geometry(n_features):
            options["synthetic_targets"] = "clipped"
        if _native.is_multiclass(engine):
            if self.multiclass_loss != "one_vs_rest":
                options["multiclass_loss"] = self.multiclass_loss
            if not self._uses_geometry(n_features):
                # The multiclass engine itself always resamples; d_geom_threshold
                # means the same for it as for the other estimators.
                options["plain"] = True
        return options

    def _forget_fit(self) -> None:
        """As for every estimator, and the classes of the fit too."""
        super()._forget_fit()
        self.__dict__.pop("classes_", None)

    @unchanged_if_interrupted
    def fit(self, X: Any, y: Any, sample_weight: Any = None, eval_set: Any = None,
            callbacks: Any = None, init_model: Any = None, init_score: Any = None,
            eval_init_score: Any = None) -> "OstrelClassifier":
        """Fit the model.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Training features, at least two rows. Missing cells and
            categorical columns are handled as set by ``missing`` and
            ``categorical_features``; infinite values are refused.
        y : array-like of shape (n_samples,)
            Class labels; at least two distinct ones.
        sample_weight : array-like of shape (n_samples,), optional
            Non-negative weights of the rows, multiplied by ``class_weight``
            as in scikit-learn: the initial score, the trees' splits and leaf
            values and the held-out loss are weighted. Rows of weight 0 take
            no part in the fit.
        eval_set : (X_val, y_val) or (X_val, y_val, sample_weight_val), optional
            Held-out rows for early stopping (see ``early_stopping``); the
            model never trains on them, and their labels must be among those
            of y. Without it, early stopping holds out a stratified
            ``validation_fraction`` of the training rows.

        callbacks : list of callable, optional
            Each called after every round of the fit with a
            :class:`ostrel.RoundInfo` (the round, the training and validation
            losses so far, the time elapsed); one that returns True ends the
            fit after that round, keeping what early stopping would keep. The
            k-fold round choice's fold models call none of them. See
            docs/watching.md.
        init_model : OstrelClassifier or path, optional
            A fitted two-class model (or the path of its model file) to
            continue: this fit keeps its preprocessing, bins, classes,
            initial score and trees and adds rounds up to ``n_rounds`` on X,
            as ``warm_start`` does (plain path, ``early_stopping=False``, no
            ``class_weight``, the same ``n_bins``).
        init_score : array-like of shape (n_samples,) or (n_samples, n_classes), optional
            A fixed offset of each row's raw score (log-odds with two
            classes, one logit per class with more): the model learns on top
            of it, starting at the best constant given the offsets. Predict
            with ``predict_proba(X, init_score=...)``. Boosts on the rows
            themselves whatever ``d_geom_threshold`` says.
        eval_init_score : array-like, optional
            The offsets of the eval_set rows (0 without it).

        Returns
        -------
        self : OstrelClassifier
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
        classes, encoded = classification_target(y, table.n_rows, type(self).__name__)
        self._check_constraints(table, categorical, classes.shape[0])
        class_weights = self._class_weights(classes, encoded)
        weights = read_sample_weight(sample_weight, table.n_rows)
        if self.class_weight is not None:
            # As in scikit-learn: each row's weight times its class's weight.
            weights = (1.0 if weights is None else weights) * unit_scale(class_weights)[encoded]
        offsets = read_init_score(init_score, table.n_rows, 1 if classes.shape[0] == 2 else classes.shape[0])
        table, encoded, weights, offsets = self._drop_weightless(table, encoded, weights, offsets)
        self._fit_read_rows(table, categorical, encoded, weights, eval_set, callbacks, offsets, eval_init_score,
                            classes=classes, class_weights=class_weights)
        return self

    def _fit_rows(self, table: Any, categorical: Any, encoded: np.ndarray, weights: Any, mode: str,
                  eval_set: Any = None, held_rows: Any = None, offsets: Any = None, eval_init_score: Any = None,
                  *, classes: np.ndarray, class_weights: np.ndarray) -> None:
        """Preprocess the read rows (class codes ``encoded``) and fit the engine
        (see ``_fit_read_rows``)."""
        binary = classes.shape[0] == 2
        target_type = "binary" if binary else "multiclass"
        held_X = held_codes = held_w = held_o = None
        if held_rows is not None:
            matrix = self._preprocess_fit(table, categorical, encoded, target_type, classes)
            held_table, held_codes, held_w, held_o = held_rows
            held_X = self._preprocessor.transform(held_table)
        elif eval_set is not None:
            X_val, y_val, w_val = self._eval_set_parts(eval_set)
            matrix = self._preprocess_fit(table, categorical, encoded, target_type, classes)
            held_X = self._eval_set_matrix(X_val)
            held_codes = _encode_known_labels(y_val, classes, held_X.shape[0])
            held_w = read_sample_weight(w_val, held_X.shape[0], "eval_set sample_weight")
            if self.class_weight is not None:
                held_w = (1.0 if held_w is None else held_w) * unit_scale(class_weights)[held_codes]
            held_o = read_init_score(eval_init_score, held_X.shape[0], 1 if binary else classes.shape[0],
                                     "eval_init_score", "eval_set X")
        elif mode == "held":
            (table, encoded, weights, offsets), (held_table, held_codes, held_w, held_o) = self._held_split(
                table, encoded, weights, offsets, stratify=encoded)
            matrix = self._preprocess_fit(table, categorical, encoded, target_type, classes)
            held_X = self._preprocessor.transform(held_table)
        else:
            matrix = self._preprocess_fit(table, categorical, encoded, target_type, classes)
        stop = mode == "held"
        if binary:
            held = None if held_X is None else (held_X, held_codes.astype(np.float64), held_w, held_o)
            engine = _native.new_binary_classifier(self._make_config())
            self._fit_engine(engine, matrix, encoded.astype(np.float64), held, stop, sample_weight=weights,
                             offsets=offsets)
        else:
            k = classes.shape[0]
            held = None if held_X is None else (held_X, _one_hot(held_codes, k), held_w, held_o)
            engine = _native.new_multiclass_classifier(self._make_config())
            self._fit_engine(engine, matrix, _one_hot(encoded, k), held, stop, class_weights=np.ones(k),
                             sample_weight=weights, offsets=offsets)
        self.classes_ = classes
        self._set_engine_attributes()

    def _continued_target(self, y: Any, n_rows: int, how: str) -> np.ndarray:
        """0/1 labels of ``y`` by the fitted classes; another label is refused.
        (Class weights apply only through the fitted model: a continued fit
        takes ``sample_weight`` as given.)"""
        if self.class_weight is not None:
            raise ValueError(f"{how} continues a fit without class_weight: set class_weight=None")
        classes, encoded = classification_target(y, n_rows, type(self).__name__)
        unknown = [c for c in classes.tolist() if c not in set(self.classes_.tolist())]
        if unknown:
            raise ValueError(f"y has the label {unknown[0]!r}, which is not among the fitted classes "
                             f"{self.classes_.tolist()!r}")
        codes = np.searchsorted(self.classes_, classes)[encoded]
        return codes.astype(np.float64)

    def _new_engine(self) -> Any:
        return _native.new_binary_classifier(self._make_config())

    def _class_weights(self, classes: np.ndarray, encoded: np.ndarray) -> np.ndarray:
        cw = self.class_weight
        if cw is None:
            return np.ones(classes.shape[0])
        if isinstance(cw, dict):
            unknown = [k for k in cw if k not in set(classes.tolist())]
            if unknown:
                raise ValueError(
                    f"class_weight has labels that are not in y: {unknown!r}; "
                    f"the classes are {classes.tolist()!r}"
                )
        weights = compute_class_weight(cw, classes=classes, y=classes[encoded])
        weights = np.asarray(weights, dtype=np.float64)
        if not (np.all(np.isfinite(weights)) and np.all(weights > 0)):
            raise ValueError(f"class weights must be positive finite numbers, got {weights.tolist()}")
        return weights

    def _engine_has_geometry(self) -> bool:
        if self.classes_.shape[0] > 2:
            # A plain multiclass fit, or a model of the data-parallel fit
            # (ostrel.dask), has trees only, and no partitions.
            return _native.geometry_state(self._engine)["n_partitions"] > 0
        return super()._engine_has_geometry()

    def decision_function(self, X: Any, iteration_range: Any = None, init_score: Any = None) -> np.ndarray:
        """Raw scores of the ensembles.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        iteration_range : (start, end), optional
            Use only the trees of rounds ``start`` to ``end - 1`` (the
            initial scores always): ``(0, k)`` gives what the same model
            fitted with ``k`` rounds gives. Default: every round kept.
        init_score : array-like of shape (n_samples,) or (n_samples, n_classes), optional
            The rows' offsets of the raw scores, as the model was fitted with
            (``fit(..., init_score=...)``); 0 without it.

        Returns
        -------
        ndarray of shape (n_samples,) or (n_samples, n_classes)
            With two classes, the log-odds of ``classes_[1]`` (positive
            favours it); with more, one logit per class.
        """
        matrix = self._validate_predict_X(X)
        if iteration_range is not None or init_score is not None:
            return self._decision_of(self._range_scores(matrix, iteration_range, init_score))
        with self._engine_threads():
            return _native.raw_scores(self._engine, matrix)

    def predict_proba(self, X: Any, iteration_range: Any = None, init_score: Any = None) -> np.ndarray:
        """Class probabilities.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        iteration_range, init_score : optional
            As for :meth:`decision_function`.

        Returns
        -------
        ndarray of shape (n_samples, n_classes)
            One column per class in the order of ``classes_``; rows sum to 1.
        """
        matrix = self._validate_predict_X(X)
        if iteration_range is not None or init_score is not None:
            scores = self._range_scores(matrix, iteration_range, init_score)
            return _native.class_probabilities(self._engine, scores)
        with self._engine_threads():
            return np.asarray(self._engine.predict_proba(matrix))

    def predict(self, X: Any, iteration_range: Any = None, init_score: Any = None) -> np.ndarray:
        """Predict class labels.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        iteration_range, init_score : optional
            As for :meth:`decision_function`.

        Returns
        -------
        ndarray of shape (n_samples,)
            Labels from ``classes_``: with two classes ``classes_[1]`` when
            its probability is at least 0.5, otherwise the most probable
            class.
        """
        matrix = self._validate_predict_X(X)
        if iteration_range is not None or init_score is not None:
            proba = _native.class_probabilities(self._engine, self._range_scores(matrix, iteration_range, init_score))
            return self._labels_of(proba)
        with self._engine_threads():
            return self.classes_[np.asarray(self._engine.predict(matrix))]

    def staged_decision_function(self, X: Any, init_score: Any = None) -> Iterator[np.ndarray]:
        """Raw scores after each round, as a generator: stage ``k``
        (counting from 1) is ``decision_function(X, iteration_range=(0, k))``,
        what the same model fitted with ``k`` rounds gives (``init_score``:
        as for :meth:`decision_function`)."""
        for scores in self._staged_scores(X, init_score):
            yield self._decision_of(scores)

    def staged_predict_proba(self, X: Any, init_score: Any = None) -> Iterator[np.ndarray]:
        """Class probabilities after each round, as a generator (stages as
        :meth:`staged_decision_function`)."""
        for scores in self._staged_scores(X, init_score):
            yield _native.class_probabilities(self._engine, scores)

    def staged_predict(self, X: Any, init_score: Any = None) -> Iterator[np.ndarray]:
        """Labels after each round, as a generator (stages as
        :meth:`staged_decision_function`)."""
        for scores in self._staged_scores(X, init_score):
            yield self._labels_of(_native.class_probabilities(self._engine, scores))

    def _decision_of(self, scores: np.ndarray) -> np.ndarray:
        """decision_function's shape of raw scores (n, K): one column of log-odds is (n,)."""
        return scores[:, 0] if self.classes_.shape[0] == 2 else scores

    def _labels_of(self, proba: np.ndarray) -> np.ndarray:
        """Labels by the engine's rule: the second class at probability
        >= 0.5 of two, otherwise the first most probable class."""
        if self.classes_.shape[0] == 2:
            return self.classes_[(proba[:, 1] >= 0.5).astype(np.int64)]
        return self.classes_[np.argmax(proba, axis=1)]


def _one_hot(codes: np.ndarray, k: int) -> np.ndarray:
    out = np.zeros((codes.shape[0], k), dtype=np.float64)
    out[np.arange(codes.shape[0]), codes] = 1.0
    return out


def _encode_known_labels(y: Any, classes: np.ndarray, n_rows: int) -> np.ndarray:
    """Codes of the eval_set labels; a label not seen in y is refused."""
    labels = np.asarray(y, dtype=object if classes.dtype.kind == "O" else None).ravel()
    if labels.shape[0] != n_rows:
        raise ValueError(f"eval_set y has {labels.shape[0]} labels, but eval_set X has {n_rows} rows")
    known = {label: i for i, label in enumerate(classes.tolist())}
    codes = np.empty(n_rows, dtype=np.int64)
    for i, label in enumerate(labels.tolist()):
        code = known.get(label)
        if code is None:
            raise ValueError(
                f"eval_set y has the label {label!r} (row {i}), which is not among the classes of y "
                f"{classes.tolist()!r}"
            )
        codes[i] = code
    return codes
