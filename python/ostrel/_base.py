"""Machinery shared by the ostrel estimators.

``OstrelEstimator`` takes the parameters of the parameter table
(``_param_table``) as keyword parameters, checks them and builds the engine
configuration at fit time, reads inputs and maps them through the fitted preprocessing
(``_preprocess``), runs the engine through ``_native``, exposes the geometry
diagnostics and implements pickling (the engine as its model bytes) and
saving (``_model_file``). The public estimators add the task-specific parts.
"""

from __future__ import annotations

import copy
import functools
import inspect
import numbers
import os
from types import SimpleNamespace
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
from sklearn.base import BaseEstimator, is_classifier
from sklearn.utils.validation import check_is_fitted, validate_data

from . import _explain, _metrics, _native, _progress
from ._model_file import save_model
from ._model_state import engine_fault, read_model_file
from ._param_table import defaults_of
from ._params import EARLY_STOPPING_AUTO_ROWS, checked_config, resolve_n_jobs, resolve_split_strategy
from ._preprocess import (
    AUTO_SPLIT_LEVELS,
    MAX_SPLIT_LEVELS,
    Preprocessor,
    resolve_categorical,
    resolve_interaction_cst,
    resolve_monotonic_cst,
)
from ._validation import FeatureTable, read_features, read_init_score, read_sample_weight, relative_weights

# "auto" chooses the round count by k-fold only when every fold holds at least
# this many rows.
AUTO_CV_MIN_FOLD_ROWS = 20

# The regressor's defaults, from the parameter table (the signature below
# lists the names in the table's order; a test holds it to the table).
_R = SimpleNamespace(**defaults_of("regressor"))

_NO_GEOMETRY = (
    "{name} was fitted with plain boosting ({d} features <= d_geom_threshold={t}), "
    "so it has no geometry state; refit with d_geom_threshold=0 to use the geometry path"
)
# Losses without a sound resampling boost on the rows themselves whatever
# d_geom_threshold says.
_PLAIN_ONLY_LOSSES = ("quantile", "gamma")
_NO_GEOMETRY_FOR_LOSS = (
    "{name} was fitted with plain boosting (loss={loss!r} always boosts on the rows themselves), "
    "so it has no geometry state"
)


def unchanged_if_interrupted(fit: Any) -> Any:
    """Decorate a ``fit`` method so that Ctrl-C leaves the estimator as it was
    before the call (fitted or not). The engine stops within a round of the
    signal and raises KeyboardInterrupt; every attribute the fit set or
    dropped comes back, since a fit only ever replaces attributes, never
    changes one in place."""

    @functools.wraps(fit)
    def run(self: Any, *args: Any, **kwargs: Any) -> Any:
        before = dict(self.__dict__)
        try:
            return fit(self, *args, **kwargs)
        except KeyboardInterrupt:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise

    return run


def _store_parameters(estimator: Any, cls: type, values: Dict[str, Any]) -> None:
    """Store every parameter of ``cls.__init__`` on ``estimator`` unchanged,
    under its own name, from the constructor's ``locals()``: scikit-learn's
    ``get_params``, ``set_params`` and ``clone`` read the signature and these
    attributes, and the values are checked at fit, not here."""
    for name in inspect.signature(cls.__init__).parameters:
        if name != "self":
            setattr(estimator, name, values[name])


class OstrelEstimator(BaseEstimator):
    """Base class of the ostrel estimators; not meant to be used directly."""

    def __init__(
        self,
        *,
        n_rounds: int = _R.n_rounds,
        learning_rate: float = _R.learning_rate,
        max_depth: int = _R.max_depth,
        min_samples_leaf: int = _R.min_samples_leaf,
        n_bins: int = _R.n_bins,
        random_state: int = _R.random_state,
        loss: str = _R.loss,
        warm_start: bool = _R.warm_start,
        alpha: float = _R.alpha,
        huber_delta: Optional[float] = _R.huber_delta,
        power: float = _R.power,
        leaf_rule: str = _R.leaf_rule,
        split_strategy: str = _R.split_strategy,
        bin_rule: str = _R.bin_rule,
        monotonic_cst: Any = _R.monotonic_cst,
        interaction_cst: Any = _R.interaction_cst,
        reduce_ratio: float = _R.reduce_ratio,
        expand_ratio: float = _R.expand_ratio,
        y_weight: float = _R.y_weight,
        refit_interval: int = _R.refit_interval,
        auto_noise: bool = _R.auto_noise,
        auto_expand: bool = _R.auto_expand,
        min_train_samples: int = _R.min_train_samples,
        pelm_n_partitions: int = _R.pelm_n_partitions,
        d_geom_threshold: int = _R.d_geom_threshold,
        partitioner: str = _R.partitioner,
        reduce_method: str = _R.reduce_method,
        generation_strategy: str = _R.generation_strategy,
        missing: str = _R.missing,
        categorical_features: Any = _R.categorical_features,
        max_onehot: int = _R.max_onehot,
        categorical_splits: str = _R.categorical_splits,
        n_jobs: Optional[int] = _R.n_jobs,
        importance_type: str = _R.importance_type,
        verbose: int = _R.verbose,
        early_stopping: Any = _R.early_stopping,
        validation_fraction: float = _R.validation_fraction,
        n_iter_no_change: int = _R.n_iter_no_change,
        tol: float = _R.tol,
        cv_folds: int = _R.cv_folds,
        eval_metric: Any = _R.eval_metric,
        noise_guard: bool = _R.noise_guard,
        refit_noise_floor: float = _R.refit_noise_floor,
        bandwidth: float = _R.bandwidth,
        pelm_min_samples_leaf: int = _R.pelm_min_samples_leaf,
        variance_weighted: bool = _R.variance_weighted,
        adaptive_y_weight: bool = _R.adaptive_y_weight,
        blend_cross_term: bool = _R.blend_cross_term,
        syn_partition_correct: bool = _R.syn_partition_correct,
        y_geom_coupling: float = _R.y_geom_coupling,
        selective_target: bool = _R.selective_target,
        selective_k_pairs: int = _R.selective_k_pairs,
        residual_correct_lambda: float = _R.residual_correct_lambda,
        adaptive_reduce_ratio: bool = _R.adaptive_reduce_ratio,
        sample_block_n: int = _R.sample_block_n,
        leave_last_block_out: bool = _R.leave_last_block_out,
        convergence_tol: float = _R.convergence_tol,
        pos_class_weight: float = _R.pos_class_weight,
        noise_every: int = _R.noise_every,
        noise_probes: str = _R.noise_probes,
    ) -> None:
        _store_parameters(self, OstrelEstimator, locals())

    # -- configuration -------------------------------------------------------

    def _fit_params(self) -> Dict[str, Any]:
        """Every parameter as this fit uses it: the refit after a k-fold round
        choice runs the folds' round count."""
        params = {name: getattr(self, name) for name in self._get_param_names()}
        record = self._cv_record()
        if record is not None:
            params["n_rounds"] = record["n_iter"]
        return params

    def _cv_record(self) -> Any:
        """While the refit after a k-fold round choice runs: its fit record
        (the folds' best round counts and their rounded mean); None otherwise."""
        best = self.__dict__.get("_cv_best")
        if best is None:
            return None
        rounds = int(round(float(np.mean(best))))
        return {"n_iter": rounds, "best_iteration": rounds, "validation_loss": [], "cv_best_iterations": best}

    def _make_config(self) -> "_native.Config":
        """The engine configuration, once every parameter passed its check."""
        config = checked_config(self._fit_params())
        _metrics.check_task(self.eval_metric, is_classifier(self))
        return config

    def _uses_geometry(self, n_features: int) -> bool:
        t = int(self.d_geom_threshold)
        return not (t >= 1 and 1 <= n_features <= t)

    # -- input ---------------------------------------------------------------

    def _forget_fit(self) -> None:
        """Drop the fitted model: a fit that fails leaves the estimator unfitted
        rather than holding the previous model next to the new parameters.
        The column names go too: a fit on data without names sets none."""
        self.__dict__.pop("_engine", None)
        self.__dict__.pop("_preprocessor", None)
        self.__dict__.pop("_fit_record", None)
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.pop("n_features_in_", None)
        self.__dict__.pop("cv_best_iterations_", None)
        self.__dict__.pop("_columns_seen", None)

    # -- continued training --------------------------------------------------

    def _continues(self) -> bool:
        """Whether this fit adds rounds to the fitted model (``warm_start``)."""
        return bool(self.warm_start) and hasattr(self, "_engine")

    def _fit_from(self, init_model: Any, X: Any, y: Any, sample_weight: Any, callbacks: List[Any],
                  init_score: Any) -> None:
        """Continue ``init_model`` (a fitted estimator of this kind or the path
        of its model file): its model with its preprocessing and bins, then
        rounds up to ``n_rounds`` as ``warm_start`` adds them. A refusal or a
        failure leaves this estimator unfitted, as any failed fit."""
        self._forget_fit()
        try:
            self._adopt_engine(**self._init_model_state(init_model))
            self._fit_more(X, y, sample_weight, callbacks, init_score, how="init_model")
        except BaseException:
            self._forget_fit()
            raise

    def _init_model_state(self, init_model: Any) -> Dict[str, Any]:
        """The fitted state of ``init_model`` as ``_adopt_engine`` takes it (a
        copy of its engine), once it is a model this estimator can continue."""
        if isinstance(init_model, (str, os.PathLike)):
            kind, params, state = read_model_file(init_model)
        elif isinstance(init_model, OstrelEstimator):
            check_is_fitted(init_model, "_engine")
            params = init_model.get_params(deep=False)
            state = {
                "engine": _native.from_bytes(_native.to_bytes(init_model._engine, training_data=True)),
                "preprocessor": copy.deepcopy(init_model._preprocessor),
                "n_features": init_model.n_features_in_,
                "feature_names": getattr(init_model, "feature_names_in_", None),
                "classes": getattr(init_model, "classes_", None),
                "fit_record": copy.deepcopy(init_model.__dict__.get("_fit_record")),
            }
            kind = "OstrelClassifier" if is_classifier(init_model) else "OstrelRegressor"
        else:
            raise TypeError(f"init_model must be a fitted ostrel estimator or the path of a model file, "
                            f"got {type(init_model).__name__}")
        mine = "OstrelClassifier" if is_classifier(self) else "OstrelRegressor"
        if kind != mine:
            raise ValueError(f"init_model is a fitted {kind}, which a {mine} cannot continue")
        # The raw scores and the bins of its trees mean what they meant. (A
        # model file keeps loss=None for a callable loss.)
        for name in ("loss", "n_bins"):
            theirs, ours = params.get(name), getattr(self, name)
            same = theirs is ours or (theirs is None and callable(ours)) or (
                not callable(theirs) and not callable(ours) and theirs == ours)
            if not same:
                raise ValueError(f"init_model was fitted with {name}={theirs!r}; continue it with the same "
                                 f"{name}, got {name}={ours!r}")
        return state

    def _fit_more(self, X: Any, y: Any, sample_weight: Any, callbacks: List[Any], init_score: Any = None,
                  how: str = "warm_start") -> None:
        """Boost rounds ``rounds kept .. n_rounds - 1`` on top of the fitted
        model with its preprocessing and bins (``how`` names the way the fit
        continues in refusals). A refusal or a failure leaves the fitted
        model as it was."""
        if self.early_stopping is not False:
            raise ValueError(
                f"{how} adds rounds to a fit without early stopping: set early_stopping=False, "
                f"got early_stopping={self.early_stopping!r}"
            )
        # The engine's own state: a model continued from elsewhere
        # (init_model) may have taken another path than this estimator would.
        geometry = _native.geometry_state(self._engine)["n_partitions"] > 0
        if geometry or _native.is_multiclass(self._engine):
            raise ValueError(
                f"{how} continues plain boosting of the regressor or of two classes; this model was fitted "
                + ("on the geometry path" if geometry else "with more than two classes")
            )
        kept, wanted = _native.rounds_kept(self._engine), int(self.n_rounds)
        if wanted < kept:
            raise ValueError(f"{how} adds rounds: n_rounds={wanted} is below the {kept} rounds fitted")
        if wanted == kept:
            return
        table = read_features(X, min_samples=2)
        # The fitted columns: their count and names must be those of X.
        validate_data(self, X, reset=False, skip_check_array=True)
        table.check_values(self.missing)
        target = self._continued_target(y, table.n_rows, how)
        weights = read_sample_weight(sample_weight, table.n_rows)
        offsets = read_init_score(init_score, table.n_rows, 1)
        table, target, weights, offsets = self._drop_weightless(table, target, weights, offsets)
        weights = self._engine_weights(weights)  # as the first fit's
        matrix = self._preprocessor.transform(table)
        before = dict(self.__dict__)
        self._resume_from, self._callbacks, self._n_fit_rows = self._engine, callbacks, table.n_rows
        try:
            self._fit_engine(self._new_engine(), matrix, target, sample_weight=weights, offsets=offsets)
            self._set_engine_attributes()
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(before)
            raise
        finally:
            for name in ("_resume_from", "_callbacks", "_n_fit_rows"):
                self.__dict__.pop(name, None)

    def _engine_weights(self, weights: Optional[np.ndarray]) -> Optional[np.ndarray]:
        """The sample weights as the engine gets them: on a relative scale
        (``relative_weights``), except for a loss given as a callable, which
        is handed the weights as the caller gave them."""
        if weights is None or callable(self.loss):
            return weights
        return relative_weights(weights)

    def _continued_target(self, y: Any, n_rows: int, how: str) -> np.ndarray:
        """The engine's targets of ``y`` for a continued fit (``how``: as in ``_fit_more``)."""
        raise NotImplementedError

    def _new_engine(self) -> Any:
        """A new engine of this estimator's kind and parameters."""
        raise NotImplementedError

    # -- held-out rows -------------------------------------------------------

    def _early_stopping_mode(self, n_rows: int, eval_set: Any) -> str:
        """How this fit stops: "held" (held-out rows scored every round),
        "cv" (round count chosen by internal k-fold, then a refit on all
        rows) or "off"."""
        es = self.early_stopping
        if isinstance(es, str):
            if eval_set is not None or (es == "auto" and n_rows >= EARLY_STOPPING_AUTO_ROWS):
                return "held"
            if es == "auto" and n_rows < AUTO_CV_MIN_FOLD_ROWS * int(self.cv_folds):
                return "off"  # folds too small to choose a round count on
            return "cv"
        return "held" if es else "off"

    def _fit_read_rows(self, table: FeatureTable, categorical: np.ndarray, target: np.ndarray, weights: Any,
                       eval_set: Any, callbacks: Any = None, offsets: Any = None, eval_init_score: Any = None,
                       **task: Any) -> None:
        """Fit on rows already read and checked: ``target`` holds the
        regression targets or the class codes, ``task`` what the classifier
        adds; ``callbacks`` (checked) hear every round of the final fit;
        ``offsets`` (n, K) or None the rows' init_score, ``eval_init_score``
        that of the eval_set rows as given.
        Chooses the round count first when the fit stops that way
        (``_choose_rounds``). A failure leaves the estimator unfitted."""
        mode = self._early_stopping_mode(table.n_rows, eval_set)
        # "auto" settings go by the rows given to fit, also for the fold
        # models and the refit of a k-fold round choice.
        self._n_fit_rows = table.n_rows
        self._callbacks = callbacks or []
        self.__dict__.update(self.__dict__.pop("_columns_seen", {}))
        weights = self._engine_weights(weights)
        try:
            if eval_init_score is not None and (eval_set is None or offsets is None):
                raise ValueError("eval_init_score offsets the eval_set rows of a fit with init_score: "
                                 "pass eval_set and init_score with it")
            if mode == "cv":
                # The refit runs the folds' rounds (_fit_params) and keeps
                # their record like an early-stopping one (_fit_engine).
                self._cv_best = self._choose_rounds(table, categorical, target, weights, offsets, **task)
                mode = "off"
            self._fit_rows(table, categorical, target, weights, mode, eval_set, offsets=offsets,
                           eval_init_score=eval_init_score, **task)
        except BaseException:
            self._forget_fit()
            raise
        finally:
            self.__dict__.pop("_cv_best", None)
            self.__dict__.pop("_n_fit_rows", None)
            self.__dict__.pop("_callbacks", None)

    def _choose_rounds(self, table: FeatureTable, categorical: np.ndarray, target: np.ndarray, weights: Any,
                       offsets: Any = None, **task: Any) -> List[int]:
        """Best round count of each of ``cv_folds`` models, each fitted on the
        other folds' rows and stopped early on its own fold's. A fold none of
        whose rows can be scored (a classifier's fold whose every class is
        missing from the other folds) chooses nothing; when no fold can, no
        round count can be chosen, and the fit is refused in one line."""
        from sklearn.base import clone
        from sklearn.model_selection import KFold, StratifiedKFold

        seed = int(self.random_state) % (2**32)
        k = int(self.cv_folds)
        if table.n_rows < 2 * k:
            raise ValueError(
                f"early_stopping chooses the round count by {k}-fold cross-validation, which needs at least "
                f"{2 * k} rows, got {table.n_rows}; use early_stopping=False or fewer cv_folds"
            )
        rows = np.zeros(table.n_rows)
        classifier = is_classifier(self)
        if classifier and np.bincount(target).min() >= k:
            splits = StratifiedKFold(k, shuffle=True, random_state=seed).split(rows, target)
        else:
            splits = KFold(k, shuffle=True, random_state=seed).split(rows)
        part = (lambda a, r: None if a is None else a[r])  # noqa: E731
        best = []
        for fold, (train, held) in enumerate(splits, start=1):
            if classifier:
                # Held-out rows of a class the fold's training rows lack are not scored.
                held = held[np.isin(target[held], target[train])]
                if held.shape[0] == 0:
                    continue
            model = clone(self).set_params(early_stopping=True)
            model._n_fit_rows = table.n_rows
            model._fold = (fold, k)  # what the progress log says
            # Each fold's rows keep their own offsets.
            model._fit_rows(table.take(train), categorical, target[train], part(weights, train), "held",
                            held_rows=(table.take(held), target[held], part(weights, held), part(offsets, held)),
                            offsets=part(offsets, train), **task)
            best.append(int(model.best_iteration_))
        if not best:
            raise ValueError(
                f"early_stopping={self.early_stopping!r} chooses the round count by {k}-fold cross-validation, "
                f"but no fold holds a row of a class that the other folds have (y has {np.unique(target).size} "
                f"classes in {table.n_rows} rows); use early_stopping=False to fit n_rounds rounds"
            )
        return best

    def _validation_split(self, n_rows: int, stratify: Any = None) -> Tuple[np.ndarray, np.ndarray]:
        """Rows to train on and rows to hold out, each in their original order."""
        from sklearn.model_selection import train_test_split

        rows = np.arange(n_rows)
        seed = int(self.random_state) % (2**32)
        try:
            train, held = train_test_split(
                rows, test_size=float(self.validation_fraction), random_state=seed, stratify=stratify
            )
        except ValueError:
            if stratify is None:
                raise
            # A class too small to be split both ways: hold out at random.
            train, held = train_test_split(
                rows, test_size=float(self.validation_fraction), random_state=seed
            )
        if train.shape[0] < 2:
            raise ValueError(
                f"early stopping holds out {held.shape[0]} of {n_rows} rows, leaving "
                f"{train.shape[0]} to train on; use more rows, a smaller validation_fraction "
                "or early_stopping=False"
            )
        return np.sort(train), np.sort(held)


    def _eval_set_matrix(self, X_val: Any) -> np.ndarray:
        """The held-out rows of eval_set through the fitted preprocessing; a
        table with other columns than X is refused in one line."""
        table = read_features(X_val, what="eval_set X", min_samples=1)
        if table.n_columns != self.n_features_in_:
            raise ValueError(
                f"eval_set X has {table.n_columns} columns, but X has {self.n_features_in_}"
            )
        names = getattr(self, "feature_names_in_", None)
        if names is not None and table.names is not None:
            for j, (seen, given) in enumerate(zip(names, table.names)):
                if str(seen) != str(given):
                    raise ValueError(
                        f"eval_set X has column {given!r} where X has {seen!r} (column {j})"
                    )
        table.check_values(self.missing)
        return self._preprocessor.transform(table)

    def _engine_threads(self) -> Any:
        """A context that runs the enclosed engine work on ``n_jobs`` threads."""
        return _native.num_threads(resolve_n_jobs(self.n_jobs, _native.default_num_threads()))

    def _fit_engine(
        self,
        engine: Any,
        matrix: np.ndarray,
        target: np.ndarray,
        held: Any = None,
        stop: bool = False,
        class_weights: Any = None,
        sample_weight: Any = None,
        offsets: Any = None,
    ) -> None:
        """Fit ``engine``; with held-out rows ``held`` = (matrix, target,
        weights or None, offsets or None) their loss is recorded every round,
        and with ``stop`` the fit stops early and keeps the trees up to the
        best round. ``offsets``: the training rows' init_score (n, K) or None."""
        with self._engine_threads():
            record = self._run_fit(engine, matrix, target, held, stop, class_weights, sample_weight, offsets)
        self._engine = engine
        cv = self._cv_record()
        if cv is not None and record is not None:
            # A watched refit: the folds' choice with the refit's own rounds and training curve.
            cv.update(n_iter=record["n_iter"], best_iteration=record["best_iteration"],
                      train_loss=record.get("train_loss", []))
        self._fit_record = cv if cv is not None else record

    def _run_fit(
        self,
        engine: Any,
        matrix: np.ndarray,
        target: np.ndarray,
        held: Any,
        stop: bool,
        class_weights: Any,
        sample_weight: Any,
        offsets: Any = None,
    ) -> Any:
        """Fit ``engine``; the early-stopping record, or None without held-out rows."""
        kwargs: Dict[str, Any] = {}
        if offsets is not None:
            # Offsets boost on the rows themselves: resampled rows have none.
            kwargs.update(init_score=offsets, plain=True)
            if held is not None and held[3] is not None:
                kwargs["init_score_val"] = held[3]
        if sample_weight is not None:
            kwargs["sample_weight"] = sample_weight
        if held is not None:
            kwargs.update(X_val=held[0], y_val=held[1], tol=float(self.tol))
            kwargs["n_iter_no_change"] = int(self.n_iter_no_change) if stop else 0
            if held[2] is not None:
                kwargs["sample_weight_val"] = held[2]
        n_rows = self.__dict__.get("_n_fit_rows", matrix.shape[0])
        kwargs.update(self._engine_fit_options(engine, matrix.shape[1], n_rows))
        if offsets is not None:
            kwargs["plain"] = True
        objective = self._fit_objective(engine, target, sample_weight, held is not None)
        if objective is not None:
            kwargs["objective"] = objective
        metric = None if held is None else self._held_metric(held)
        if metric is not None:
            kwargs["eval_metric"] = metric
        resume_from = self.__dict__.get("_resume_from")
        if resume_from is not None:
            kwargs["resume_from"] = resume_from
        watch = self._round_watch()
        if watch is None:
            result = _native.fit(engine, matrix, target, class_weights, **kwargs)
            return result if held is not None else None
        rows = self._train_score_rows(matrix, target, sample_weight, offsets)
        metric = self._train_metric(rows)
        kwargs.update(rows, on_round=watch)
        if metric is not None:
            kwargs["train_metric"] = metric
        try:
            result = _native.fit(engine, matrix, target, class_weights, **kwargs)
        except BaseException:
            watch.close()
            raise
        watch.close(result)
        return result

    def _fit_objective(self, engine: Any, target: np.ndarray, sample_weight: Any, held: bool) -> Any:
        """The engine objective of this fit in place of the engine's own loss, or None."""
        return self._objective(engine, target, sample_weight, held) if callable(self.loss) else None

    def _metric_of_rows(self, targets: np.ndarray, weights: Any) -> Any:
        """The engine metric of ``eval_metric`` for rows of these targets, or None."""
        log_link = getattr(self, "loss", None) in ("poisson", "gamma", "tweedie")
        return _metrics.engine_metric(self.eval_metric, targets, weights, is_classifier(self), log_link)

    def _held_metric(self, held: Tuple[Any, ...]) -> Any:
        """What the held-out rows ``held`` (matrix, targets, weights) are scored by in place of the loss, or None."""
        return self._metric_of_rows(held[1], held[2])

    def _train_metric(self, rows: Dict[str, Any]) -> Any:
        """The same for the training rows of the training curve (``_train_score_rows``)."""
        return self._metric_of_rows(rows["train_y"], rows["train_w"])

    def _objective(self, engine: Any, target: np.ndarray, sample_weight: Any, held: bool) -> Any:
        """The engine's objective of a callable ``loss``: the user's
        derivatives, given the fit's weights, as float arrays."""
        if _native.is_multiclass(engine):
            raise ValueError("a callable loss applies to the regressor and to two classes, not to more classes")
        if held and self.eval_metric is None:
            raise ValueError(
                "loss is a callable, which gives no loss value for early stopping to watch: set eval_metric, "
                "or early_stopping=False"
            )
        loss, n = self.loss, target.shape[0]
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)

        def objective(y: np.ndarray, raw: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
            result = loss(y, raw, weights if y.shape[0] == n else None)
            if not (isinstance(result, tuple) and len(result) == 2):
                raise TypeError(f"loss must return a pair (grad, hess), got {type(result).__name__}")
            return np.asarray(result[0], dtype=np.float64), np.asarray(result[1], dtype=np.float64)

        return objective

    def _round_watch(self) -> Optional[_progress.RoundWatch]:
        """The round function of this fit, or None when nobody watches it
        (``verbose=0``, no callbacks): the engine then calls nothing."""
        callbacks = self.__dict__.get("_callbacks") or []
        if not (int(self.verbose) or callbacks):
            return None
        n_rounds = int(self._fit_params()["n_rounds"])
        return _progress.RoundWatch(n_rounds, int(self.verbose), callbacks, fold=self.__dict__.get("_fold"),
                                    measure=self._watched_measure())

    def _watched_measure(self) -> Tuple[str, float]:
        """The name of what the progress log shows, and the sign that turns its
        recorded value (lower is better) into the value shown."""
        metric = self.eval_metric
        name = (metric if isinstance(metric, str) else "metric") if metric is not None else "loss"
        return name, -1.0 if _metrics.is_higher_better(metric) else 1.0

    def _train_score_rows(self, matrix: np.ndarray, target: np.ndarray, sample_weight: Any,
                          offsets: Any = None) -> Dict[str, Any]:
        """The training rows whose loss is recorded every round (``train_score_``):
        all of them, or a seeded sample of ``_progress.TRAIN_SCORE_ROWS``,
        with their offsets."""
        n = matrix.shape[0]
        rows = slice(None)
        if n > _progress.TRAIN_SCORE_ROWS:
            rng = np.random.default_rng(int(self.random_state) % (2**32))
            rows = np.sort(rng.choice(n, _progress.TRAIN_SCORE_ROWS, replace=False))
        weights = None if sample_weight is None else np.asarray(sample_weight)[rows]
        sample = {"train_X": np.asarray(matrix)[rows], "train_y": np.asarray(target)[rows], "train_w": weights}
        if offsets is not None:
            sample["train_init_score"] = offsets[rows]
        return sample

    def _engine_fit_options(self, engine: Any, n_features: int, n_rows: int) -> Dict[str, Any]:
        """The engine's fit options this estimator asks for on a fit of
        ``n_rows`` rows, defaults left out (a fit with default options is the
        fit without them)."""
        # The smaller child of each split is histogrammed from its rows, the
        # larger one by subtraction from its parent: about half the work.
        options: Dict[str, Any] = {"histograms": "subtract"}
        if self._uses_geometry(n_features):
            if int(self.noise_every) != 1:
                options["noise_every"] = int(self.noise_every)
            if self.noise_probes != "per_refit":  # the engine's own rule is the option's default
                options["noise_probes"] = self.noise_probes
        split_strategy = resolve_split_strategy(self.split_strategy, n_rows)
        if split_strategy != "random":
            options["split_strategy"] = split_strategy
        if self.bin_rule != "quantile":
            options["bin_rule"] = self.bin_rule
        directions = self._preprocessor.engine_directions(self.monotonic_cst)
        if directions is not None:
            options["monotonic_cst"] = directions
        groups = self._preprocessor.engine_groups(self.interaction_cst)
        if groups is not None:
            options["interaction_cst"] = groups
        categorical = self._preprocessor.engine_categorical()
        if categorical is not None:
            options["categorical_features"] = categorical
        if self._preprocessor.native_missing or categorical is not None:
            options["missing_values"] = True
        return options

    @staticmethod
    def _drop_weightless(table: FeatureTable, target: np.ndarray, weights: Any,
                         offsets: Any = None) -> Tuple[FeatureTable, np.ndarray, Any, Any]:
        """Rows of weight 0 take no part in the fit: not in the preprocessing,
        the bins or the geometry, and not in the trees (their offsets go with them)."""
        if weights is None or (weights > 0).all():
            return table, target, weights, offsets
        keep = np.flatnonzero(weights > 0)
        if keep.shape[0] < 2:
            raise ValueError(
                f"sample_weight leaves {keep.shape[0]} row with a positive weight; a fit needs at least 2"
            )
        return table.take(keep), target[keep], weights[keep], (None if offsets is None else offsets[keep])

    def _held_split(self, table: FeatureTable, target: np.ndarray, weights: Any, offsets: Any,
                    stratify: Any = None) -> Tuple[Tuple[Any, ...], Tuple[Any, ...]]:
        """The rows to train on and the rows early stopping holds out, each as
        (table, target, weights, offsets), the offsets following their rows."""
        train, out = self._validation_split(table.n_rows, stratify=stratify)
        part = (lambda a, r: None if a is None else a[r])  # noqa: E731
        return ((table.take(train), target[train], part(weights, train), part(offsets, train)),
                (table.take(out), target[out], part(weights, out), part(offsets, out)))

    def _eval_set_parts(self, eval_set: Any) -> Tuple[Any, Any, Any]:
        if not (isinstance(eval_set, (tuple, list)) and len(eval_set) in (2, 3)):
            raise ValueError("eval_set must be a pair (X_val, y_val) or a triple (X_val, y_val, sample_weight_val)")
        return eval_set[0], eval_set[1], (eval_set[2] if len(eval_set) == 3 else None)

    def _read_fit_X(self, X: Any) -> Tuple[FeatureTable, np.ndarray]:
        """Read and check the training features; records the column names and count.

        Returns the features and the mask of the categorical columns.
        """
        table = read_features(X, min_samples=2)
        table.check_values(self.missing)
        categorical = resolve_categorical(self.categorical_features, table)
        # n_features_in_ and feature_names_in_ (DataFrames only), as
        # scikit-learn records them; they are set once the fit is under way
        # (_fit_read_rows), so that a target or weights refused before it
        # leave no trace of this X.
        validate_data(self, X, reset=True, skip_check_array=True)
        self._columns_seen = {
            name: self.__dict__.pop(name) for name in ("n_features_in_", "feature_names_in_") if name in self.__dict__
        }
        return table, categorical

    def _check_constraints(self, table: FeatureTable, categorical: np.ndarray, n_classes: int = 0) -> None:
        """Refuse ``monotonic_cst`` or ``interaction_cst`` that does not fit
        the training columns, and monotone constraints of a classifier of
        more than two classes, before anything is fitted."""
        resolve_interaction_cst(self.interaction_cst, table.n_columns, table.names, table.what)
        directions = resolve_monotonic_cst(self.monotonic_cst, table.n_columns, table.names, categorical, table.what)
        if directions is not None and n_classes > 2:
            raise ValueError(
                f"monotonic_cst applies to the regressor and to two classes, but y has {n_classes} classes: "
                "the class probabilities of more classes cannot all be monotone"
            )

    def _preprocess_fit(
        self,
        table: FeatureTable,
        categorical: np.ndarray,
        y: np.ndarray,
        target_type: str,
        class_names: Any = None,
    ) -> np.ndarray:
        """Fit the preprocessing on the training rows; return the engine's matrix.

        ``y`` is the regression target or the class codes. Afterwards
        :meth:`_preprocess_transform` maps other rows (validation rows,
        rows to predict) the same way.
        """
        def fit(missing: str, split_levels: int) -> Tuple[Preprocessor, np.ndarray]:
            return Preprocessor.fit(
                table,
                y,
                categorical=categorical,
                max_onehot=int(self.max_onehot),
                target_type=target_type,
                class_names=class_names,
                random_state=int(self.random_state),
                n_threads=resolve_n_jobs(self.n_jobs, _native.default_num_threads()),
                missing=missing,
                split_levels=split_levels,
            )

        # Missing cells stay NaN for the trees to place, and categorical
        # columns stay one column of levels for the trees to split by sets,
        # save on the geometry path (it measures distances between rows),
        # where missing cells are filled and marked and levels encoded.
        missing = "impute" if self.missing == "impute" else "native"
        split_levels = {"auto": AUTO_SPLIT_LEVELS, "native": MAX_SPLIT_LEVELS, "encode": 0}[self.categorical_splits]
        if int(self.d_geom_threshold) < 1 and "native" not in (self.missing, self.categorical_splits):
            # The geometry path at any width: no need to try the plain path's columns first.
            missing, split_levels = "impute", 0
        pre, matrix = fit(missing, split_levels)
        if self._uses_geometry(pre.n_engine_features) and (pre.native_missing or pre.engine_categorical()):
            for name, value in (("missing", self.missing), ("categorical_splits", self.categorical_splits)):
                if value == "native":
                    raise ValueError(
                        f"{name}='native' needs plain boosting, and this fit takes the geometry path "
                        f"({pre.n_engine_features} features > d_geom_threshold={self.d_geom_threshold}); "
                        f"use {name}='auto'"
                    )
            pre, matrix = fit("impute", 0)
        self._preprocessor = pre
        return matrix

    def _preprocess_transform(self, X: Any, what: str = "X") -> np.ndarray:
        """Check rows against the fitted columns and map them to the engine's matrix."""
        table = read_features(X, what=what, min_samples=1)
        # Feature count and names must match those seen at fit.
        validate_data(self, X, reset=False, skip_check_array=True)
        table.check_values(self.missing)
        return self._preprocessor.transform(table)

    def _validate_predict_X(self, X: Any) -> np.ndarray:
        check_is_fitted(self, "_engine")
        return self._preprocess_transform(X)

    # -- fitted state --------------------------------------------------------

    def _adopt_engine(
        self,
        engine: Any,
        preprocessor: Preprocessor,
        n_features: int,
        feature_names: Any = None,
        classes: Any = None,
        fit_record: Any = None,
    ) -> "OstrelEstimator":
        """Become the estimator of a fitted ``engine``: take it with the fitted
        state kept on the Python side (the preprocessing, the column count and
        names, the classes, the early-stopping record) and derive the public
        fitted attributes. What is not given is not held. Returns self."""
        self._engine = engine
        self._preprocessor = preprocessor
        self.n_features_in_ = n_features
        names = None if feature_names is None else np.asarray(feature_names, dtype=object)
        for name, value in (("feature_names_in_", names), ("classes_", classes), ("_fit_record", fit_record)):
            if value is None:
                self.__dict__.pop(name, None)
            else:
                setattr(self, name, value)
        self._set_engine_attributes()
        return self

    def _set_engine_attributes(self) -> None:
        """Derive the public fitted attributes from the engine and the preprocessing."""
        engine = self._engine
        pre = self._preprocessor
        self.engine_feature_names_ = np.asarray(pre.engine_feature_names, dtype=object)
        self.categorical_features_ = np.flatnonzero(pre.categorical_mask())
        round_ = int(engine.convergence_round())
        self.convergence_round_ = round_ if round_ >= 0 else None
        record = getattr(self, "_fit_record", None)
        if record is not None:
            self.n_iter_ = int(record["n_iter"])
            self.best_iteration_ = int(record["best_iteration"])
            self.validation_score_ = -np.asarray(record["validation_loss"], dtype=np.float64)
            self.train_score_ = -np.asarray(record.get("train_loss", []), dtype=np.float64)
            if "cv_best_iterations" in record:
                self.cv_best_iterations_ = np.asarray(record["cv_best_iterations"], dtype=np.int64)
        else:
            # The stopping round fits no tree, so it equals the number of trees.
            self.n_iter_ = round_ if round_ >= 0 else max(int(self._fit_params()["n_rounds"]), 0)
            self.best_iteration_ = self.n_iter_
            self.validation_score_ = np.empty(0)
            self.train_score_ = np.empty(0)
        self.uses_geometry_ = self._engine_has_geometry()
        if self.uses_geometry_:
            geometry = _native.geometry_state(engine)
            if geometry["training_data"]:
                self.partition_ids_ = np.asarray(engine.partition_ids())
                self.n_partitions_ = (
                    int(self.partition_ids_.max()) + 1 if self.partition_ids_.size else 0
                )
            else:
                # Saved without its training data: no ids of the training rows.
                self.__dict__.pop("partition_ids_", None)
                self.n_partitions_ = int(geometry["n_partitions"])
            self.noise_modulation_ = float(engine.last_noise_modulation())
            self.initial_noise_modulation_ = float(engine.init_noise_modulation())
            self.n_initial_kept_ = int(engine.n_init_reduced())
        else:
            self.partition_ids_ = None
            self.n_partitions_ = 0
            self.noise_modulation_ = None
            self.initial_noise_modulation_ = None
            self.n_initial_kept_ = None

    def _engine_has_geometry(self) -> bool:
        # A fit that keeps to the plain path whatever d_geom_threshold says
        # (a callable loss) leaves no partitions.
        return (self._uses_geometry(self._preprocessor.n_engine_features)
                and _native.geometry_state(self._engine)["n_partitions"] > 0)

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "_engine")

    def __sklearn_tags__(self):  # noqa: D105 - scikit-learn protocol
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = self.missing != "error"
        tags.input_tags.sparse = False
        tags.non_deterministic = False
        return tags

    # -- part of the ensemble ------------------------------------------------

    def _round_range(self, iteration_range: Any) -> Tuple[int, int]:
        """The rounds [start, end) of ``iteration_range``; None: every round kept."""
        kept = _native.rounds_kept(self._engine)
        if iteration_range is None:
            return 0, kept
        if not (isinstance(iteration_range, (tuple, list)) and len(iteration_range) == 2 and all(
                isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in iteration_range)):
            raise TypeError(f"iteration_range must be a pair (start, end) of round numbers, got {iteration_range!r}")
        start, end = int(iteration_range[0]), int(iteration_range[1])
        if not 0 <= start <= end <= kept:
            raise ValueError(
                f"iteration_range must satisfy 0 <= start <= end <= {kept} (the rounds this model kept), "
                f"got ({start}, {end})"
            )
        return start, end

    def _n_outputs(self) -> int:
        """The raw scores per row: one, or one per class of more than two."""
        return len(self.classes_) if _native.is_multiclass(self._engine) else 1

    def _start_scores(self, matrix: np.ndarray, init_score: Any) -> Optional[np.ndarray]:
        """Each row's start (n, K): the initial scores plus its ``init_score``,
        added as the fit added them; None without offsets."""
        offsets = read_init_score(init_score, matrix.shape[0], self._n_outputs())
        if offsets is None:
            return None
        return _native.round_scores(self._engine, matrix, 0, 0) + offsets

    def _range_scores(self, matrix: np.ndarray, iteration_range: Any, init_score: Any = None) -> np.ndarray:
        """Raw scores (n, K) of the initial scores (plus ``init_score``) and
        the rounds of ``iteration_range``: rounds (0, k) give what the model
        fitted with k rounds gives, bit for bit."""
        start, end = self._round_range(iteration_range)
        with self._engine_threads():
            return _native.round_scores(self._engine, matrix, start, end, self._start_scores(matrix, init_score))

    def _staged_scores(self, X: Any, init_score: Any = None) -> Iterator[np.ndarray]:
        """Raw scores (n, K) after each round kept, one round added at a time:
        stage k equals the scores of the model fitted with k rounds. The
        rows are read once; the engine works only while a stage is asked for."""
        matrix = np.asfortranarray(self._validate_predict_X(X), dtype=np.float64)
        kept = _native.rounds_kept(self._engine)
        scores = self._start_scores(matrix, init_score)
        for k in range(kept):
            with self._engine_threads():
                scores = _native.round_scores(self._engine, matrix, k, k + 1, scores)
            yield scores.copy()

    # -- explanations --------------------------------------------------------

    @property
    def feature_importances_(self) -> np.ndarray:
        """Importance of each column of X by ``importance_type``, summed over
        the engine columns its encoding made; non-negative and summing to 1
        (all zeros when no tree split)."""
        check_is_fitted(self, "_engine")
        return _explain.importances(self, self.importance_type, "input")

    @property
    def engine_feature_importances_(self) -> np.ndarray:
        """Importance of each engine column (``engine_feature_names_``) by
        ``importance_type``; non-negative and summing to 1."""
        check_is_fitted(self, "_engine")
        return _explain.importances(self, self.importance_type, "engine")

    def predict_contributions(self, X: Any, columns: str = "input", iteration_range: Any = None) -> np.ndarray:
        """Each column's contribution to each row's raw score (exact SHAP values).

        The engine computes the exact Shapley values of the trees'
        path-dependent value function (TreeSHAP, weighting every branch by
        the training rows that reached it). A row's contributions plus the
        expected value sum to its raw score: ``predict`` of the regressor,
        ``decision_function`` of the classifier (log-odds with two classes,
        one logit per class with more).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        columns : {"input", "engine"}, default="input"
            "input": one column per column of X; the engine columns its
            preprocessing made (missing-value indicator, one-hot levels,
            target encodings) are summed into it. "engine": one column per
            engine column, in the order of ``engine_feature_names_``.
        iteration_range : (start, end), optional
            Explain only the trees of rounds ``start`` to ``end - 1``: the
            expected value then holds the base score and those trees' mean
            outputs, and a row's contributions plus it sum to the raw score
            with the same ``iteration_range``. Default: every round kept.

        Returns
        -------
        ndarray of shape (n_samples, n_columns + 1) or (n_samples, n_classes, n_columns + 1)
            The contributions, the expected value (the same for every row)
            last; one block per class with more than two classes.
        """
        check_is_fitted(self, "_engine")
        return _explain.contributions(self, X, columns, self._round_range(iteration_range))

    def predict_interactions(self, X: Any, columns: str = "input") -> np.ndarray:
        """Exact SHAP interaction values of each pair of columns, per row.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows with the features seen at fit.
        columns : {"input", "engine"}, default="input"
            As in :meth:`predict_contributions`, folded on both axes.

        Returns
        -------
        ndarray of shape (n_samples, d + 1, d + 1) or (n_samples, n_classes, d + 1, d + 1)
            Symmetric matrices whose row ``i`` sums to the contribution of
            column ``i``; the diagonal holds the main effects, the last row
            and column the expected value (in their corner).
        """
        check_is_fitted(self, "_engine")
        return _explain.interactions(self, X, columns)

    def shap_model(self) -> Dict[str, Any]:
        """The fitted trees as the dictionary model ``shap.TreeExplainer`` reads.

        ``shap.TreeExplainer(model.shap_model())`` explains the engine
        columns: pass it ``model.engine_matrix(X)``, and it gives
        ``predict_contributions(X, columns="engine")``.

        Returns
        -------
        dict
            ``trees``: one dictionary per tree (``children_left``,
            ``children_right``, ``children_default``, ``features``,
            ``thresholds`` where ``x <= threshold`` goes left, ``values`` of
            shape (n_nodes, n_outputs) with the learning rate applied,
            ``node_sample_weight``: the training covers); ``base_offset``:
            the base score (one per class with more than two classes).
        """
        check_is_fitted(self, "_engine")
        return _explain.shap_model(self)

    def engine_matrix(self, X: Any) -> np.ndarray:
        """The rows of X as the engine sees them (the columns of
        ``engine_feature_names_``), for tools that read the engine's trees
        such as ``shap.TreeExplainer(model.shap_model())``."""
        return self._validate_predict_X(X)

    # -- geometry diagnostics -----------------------------------------------

    def _require_geometry(self) -> None:
        check_is_fitted(self, "_engine")
        if not self.uses_geometry_:
            d = self._preprocessor.n_engine_features
            name = type(self).__name__
            loss = getattr(self, "loss", None)
            if self._uses_geometry(d) and loss in _PLAIN_ONLY_LOSSES:
                raise RuntimeError(_NO_GEOMETRY_FOR_LOSS.format(name=name, loss=loss))
            raise RuntimeError(_NO_GEOMETRY.format(name=name, d=d, t=self.d_geom_threshold))

    def transform_whitened(self, X: Any) -> np.ndarray:
        """Map rows to the whitened coordinates of the fitted partition model.

        The partition model standardises the features (and decorrelates
        them) before it splits the space; this returns the rows in those
        coordinates.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows to map, with the features seen at fit.

        Returns
        -------
        ndarray of shape (n_samples, n_whitened)
            The whitened coordinates.

        Raises
        ------
        RuntimeError
            When the model was fitted with plain boosting (no geometry state).
        """
        matrix = self._validate_predict_X(X)
        self._require_geometry()
        with self._engine_threads():
            return np.asarray(self._engine.to_z(matrix))

    def apply(self, X: Any) -> np.ndarray:
        """Return the partition of the fitted partition model each row falls in.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Rows to map.

        Returns
        -------
        ndarray of int32, shape (n_samples,)
            Partition ids, 0 to ``n_partitions_ - 1``.

        Raises
        ------
        RuntimeError
            When the model was fitted with plain boosting (no geometry state).
        """
        matrix = self._validate_predict_X(X)
        self._require_geometry()
        with self._engine_threads():
            return np.asarray(self._engine.apply(matrix))

    # -- pickling and saving -------------------------------------------------

    # A pickle holds the model, not the training data: compact engine bytes
    # and none of the per-training-row attributes.
    _TRAINING_DATA_ATTRIBUTES = ("partition_ids_",)

    def __getstate__(self) -> Dict[str, Any]:
        state = super().__getstate__()
        if "_engine" in state:
            state = dict(state)
            state["_engine"] = _native.to_bytes(state["_engine"])
            for name in self._TRAINING_DATA_ATTRIBUTES:
                state.pop(name, None)
        return state

    def __deepcopy__(self, memo: Dict[int, Any]) -> "OstrelEstimator":
        # A copy in memory keeps everything, the training data included.
        new = type(self).__new__(type(self))
        memo[id(self)] = new
        for name, value in self.__dict__.items():
            if name == "_engine":
                value = _native.from_bytes(_native.to_bytes(value, training_data=True))
            else:
                value = copy.deepcopy(value, memo)
            new.__dict__[name] = value
        return new

    def __getattr__(self, name: str) -> Any:
        # Only reached when the attribute is missing.
        if name in type(self)._TRAINING_DATA_ATTRIBUTES and self.__dict__.get("uses_geometry_"):
            raise AttributeError(
                f"{name} is not kept by a pickle or by a model file saved without its training data; "
                f"save the model with save(path, training_data=True) to keep {name}"
            )
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def __setstate__(self, state: Dict[str, Any]) -> None:
        if isinstance(state.get("_engine"), (bytes, bytearray)):
            state = dict(state)
            try:
                engine = _native.from_bytes(bytes(state["_engine"]))
                fault = engine_fault(engine, state["_preprocessor"], state.get("classes_"))
            except (KeyError, AttributeError, TypeError):
                fault = "its fitted state is incomplete"
            except ValueError as exc:
                fault = str(exc)
            if fault is not None:
                raise ValueError(f"the pickled {type(self).__name__} holds a damaged model: {fault}")
            state["_engine"] = engine
        super().__setstate__(state)

    def save(self, path: Union[str, "os.PathLike[str]"], training_data: bool = False) -> None:
        """Write the fitted model to a file.

        The file holds the parameters, the fitted labels and feature names
        and the engine's model; read it back with :func:`ostrel.load`. It
        contains no pickled Python objects, so loading a file runs no code.
        Its size does not grow with the training rows.

        Parameters
        ----------
        path : str or path-like
            Destination; an existing file is replaced.
        training_data : bool, default=False
            Also keep the geometry model's training data (its whitened rows
            and ``partition_ids_``), which a model saved without it does not
            have once loaded. ``predict``, ``to_z`` and ``apply`` of any rows
            work either way.
        """
        save_model(self, path, training_data=training_data)
