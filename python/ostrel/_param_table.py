"""The table of the estimators' parameters: the one place they are written.

Each row gives a parameter's name, its kind, its default (per estimator where
the two differ), the values it accepts, a one-line description and the group
it is documented in. The estimators' signatures, their docstrings, the
command line's ``--set`` help and ``docs/parameters.md`` derive from it
(``_param_docs``); the checks of ``_params`` read the kinds and constraints.

The engine settings come first, in the engine's own order (the fields of the
native ``OstrelConfig``); a default marked ``own`` is the package's choice
(docs/defaults.md), every other engine default is the engine's. Then the
package's own parameters, then the classifier's.

Parameters of the group "advanced" are research settings: they stay keyword
parameters (so ``get_params``, ``set_params`` and ``clone`` see them) but come
last in the signatures and are documented apart, under "Other Parameters".
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

# Kinds: "int", "float", "bool" and "str" are engine types; the others are the
# package's own: "columns" ("auto", None, names, indices or a boolean mask),
# "auto_bool" ("auto", "cv" or a bool), "int_or_none", "float_or_none" (None
# or a float held against the constraint), "class_weight" and
# "monotonic_cst" (None, a list of -1/0/1 or a dict of column name -> -1/0/1) and
# "interaction_cst" (None, "pairwise", "no_interactions" or groups of columns).

# The estimators; a row without ``only`` belongs to both.
ESTIMATORS = ("regressor", "classifier")

# Documentation groups in the order the signatures and the docs list them.
GROUPS: Tuple[Tuple[str, str], ...] = (
    ("boosting", "Boosting"),
    ("geometry", "Geometry resampling"),
    ("input", "Input and threads"),
    ("stopping", "Early stopping"),
    ("classifier", "Classifier"),
    ("advanced", "Advanced"),
)


@dataclass(frozen=True)
class Interval:
    """The numbers from ``low`` to ``high`` (None: unbounded); ``closed`` says
    which finite ends belong: "both", "left", "right" or "neither". Real
    values must be finite."""

    kind: str
    low: Optional[float] = None
    high: Optional[float] = None
    closed: str = "both"

    def __contains__(self, value: Union[int, float]) -> bool:
        if isinstance(value, float) and not math.isfinite(value):
            return False
        if self.low is not None:
            if value < self.low or (value == self.low and self.closed in ("right", "neither")):
                return False
        if self.high is not None:
            if value > self.high or (value == self.high and self.closed in ("left", "neither")):
                return False
        return True

    def __str__(self) -> str:
        noun = "an integer" if self.kind == "int" else "a number"
        left = "[" if self.closed in ("both", "left") else "("
        right = "]" if self.closed in ("both", "right") else ")"
        if self.low is not None and self.high is not None:
            if self.kind == "int":
                return f"{noun} in {self.low}..{self.high}"
            return f"{noun} in {left}{self.low}, {self.high}{right}"
        if self.kind == "float":
            noun = "a finite number"
        if self.low is not None:
            return f"{noun} {'>=' if left == '[' else '>'} {self.low}"
        if self.high is not None:
            return f"{noun} {'<=' if right == ']' else '<'} {self.high}"
        return noun


POSITIVE = Interval("float", 0, None, closed="neither")
NON_NEGATIVE = Interval("float", 0, None)
FRACTION = Interval("float", 0, 1)  # 0 to 1, both included
NON_NEGATIVE_INT = Interval("int", 0, None)

_SAME = object()


@dataclass(frozen=True)
class Param:
    """One row of the table.

    ``constraint`` is an :class:`Interval`, a tuple of the valid values of a
    choice, or None (any value of the kind). ``more`` continues ``doc`` in the
    docstrings and docs/parameters.md. ``own`` marks an engine setting whose
    package default is not the engine's.
    """

    name: str
    kind: str
    default: Any
    group: str
    doc: str
    constraint: Any = None
    more: str = ""
    engine: bool = False
    own: bool = False
    classifier_default: Any = _SAME
    only: Optional[str] = None
    type_text: str = ""

    @property
    def advanced(self) -> bool:
        return self.group == "advanced"

    def default_for(self, estimator: str) -> Any:
        if estimator == "classifier" and self.classifier_default is not _SAME:
            return self.classifier_default
        return self.default

    def belongs_to(self, estimator: str) -> bool:
        return self.only is None or self.only == estimator


def _engine(name: str, kind: str, default: Any, group: str, doc: str, **rest: Any) -> Param:
    return Param(name, kind, default, group, doc, engine=True, **rest)


# Spellings of the engine's choices: its snake_case names and, where it has
# them, the CamelCase ones.
_REDUCE_METHODS = (
    "variance", "variance_ordered", "VarianceOrdered", "centroid_fps", "CentroidFPS",
    "medoid_fps", "MedoidFPS", "stratified", "Stratified", "orthant_stratified", "OrthantStratified",
)
_GENERATION_STRATEGIES = (
    "epanechnikov", "Epanechnikov", "multivariate_kde", "MultivariateKDE", "bootstrap",
    "BootstrapNoise", "copula", "UnivariateCopula", "auto", "Auto", "simplex_mixup",
    "SimplexMixup", "laplace", "Laplace",
)

TABLE: Tuple[Param, ...] = (
    # -- engine settings, in the engine's order --------------------------------
    _engine("n_rounds", "int", 2000, "boosting",
            "Maximum number of boosting rounds (one tree per class and round for more than two classes).",
            constraint=NON_NEGATIVE_INT, own=True,
            more="Early stopping (on by default) chooses how many are kept; 0 keeps the base score alone."),
    _engine("learning_rate", "float", 0.1, "boosting", "Shrinkage applied to every tree's output.",
            constraint=POSITIVE, own=True),
    _engine("max_depth", "int", 5, "boosting", "Depth limit of each boosting tree.",
            constraint=Interval("int", 1, 29), own=True, classifier_default=4),
    _engine("min_samples_leaf", "int", 5, "boosting", "Minimum number of training rows in a leaf of a boosting tree.",
            constraint=Interval("int", 1, None)),
    _engine("reduce_ratio", "float", 0.7, "geometry",
            "Base fraction of the training rows kept by each geometry resampling; noisier targets keep more.",
            constraint=Interval("float", 0, 1, closed="right")),
    _engine("expand_ratio", "float", 0.0, "geometry",
            "Synthetic rows added at a resampling, as a fraction of the training rows; 0 disables it.",
            constraint=NON_NEGATIVE, more="Used when automatic expansion does not apply."),
    _engine("y_weight", "float", 0.2, "geometry",
            "Weight of the target in the synthetic target that shapes the partitions.", constraint=FRACTION),
    _engine("refit_interval", "int", 20, "geometry",
            "The training set is rebuilt every ``refit_interval`` rounds.",
            more="0 or a negative value rebuilds it only once, before the first round."),
    _engine("auto_noise", "bool", True, "geometry",
            "Estimate how noisy the residual signal is at each resampling and keep more rows the noisier it is.",
            more="Fewer synthetic rows are added then, too."),
    _engine("noise_guard", "bool", True, "advanced",
            "Skip a scheduled rebuild when the last noise estimate is below ``refit_noise_floor``."),
    _engine("refit_noise_floor", "float", 0.05, "advanced", "Threshold of the noise guard.",
            constraint=FRACTION),
    _engine("auto_expand", "bool", True, "geometry",
            "Grow training sets smaller than ``min_train_samples`` with synthetic rows."),
    _engine("min_train_samples", "int", 5000, "geometry", "Size below which automatic expansion applies.",
            constraint=NON_NEGATIVE_INT),
    _engine("bandwidth", "float", -1.0, "advanced",
            "Bandwidth setting of the synthetic-row generators; not greater than 0 means automatic.",
            more="The generators derive their bandwidths from the data, so the value does not change the "
                 "synthetic rows."),
    _engine("pelm_min_samples_leaf", "int", -1, "advanced",
            "Minimum rows per partition; not greater than 0 selects 20."),
    _engine("pelm_n_partitions", "int", -1, "geometry",
            "Number of partitions; not greater than 0 selects 50 and lets the partition model tune itself."),
    _engine("n_bins", "int", 255, "boosting", "Bins per feature of the boosting trees.",
            constraint=Interval("int", 2, 256), own=True, more="Bin codes are one byte."),
    _engine("random_state", "int", 42, "boosting",
            "Base seed; every random choice derives from it, so equal seeds give equal models."),
    _engine("variance_weighted", "bool", True, "advanced",
            "Weight the row selection and generation by local variance."),
    _engine("adaptive_y_weight", "bool", True, "advanced",
            "At each rebuild, scale ``y_weight`` by the correlation between the geometry target and the "
            "current residuals."),
    _engine("blend_cross_term", "bool", False, "advanced", "Add the cross term when blending the partition target."),
    _engine("syn_partition_correct", "bool", False, "advanced",
            "Correct the mean of synthetic targets per partition."),
    _engine("y_geom_coupling", "float", 0.0, "advanced",
            "At rebuilds, blend the geometry target into the partition model's target; 0 disables it.",
            constraint=FRACTION),
    _engine("selective_target", "bool", False, "advanced",
            "At rebuilds, use the selective pairwise target for the partitions."),
    _engine("selective_k_pairs", "int", -1, "advanced",
            "Number of feature pairs of the selective target; not greater than 0 selects the default."),
    _engine("d_geom_threshold", "int", 2**31 - 1, "geometry",
            "Feature count up to which plain boosting (no resampling) is used.", own=True,
            more="With ``1 <= n_features <= d_geom_threshold`` the trees are fitted on the training rows "
                 "directly. ``n_features`` counts the engine's columns, after missing-value indicators and "
                 "encodings are added. The default boosts on the rows at any width (plain boosting won on real "
                 "tables, docs/defaults.md); 0 or negative always takes the geometry path (resampling)."),
    _engine("residual_correct_lambda", "float", 0.0, "advanced",
            "Strength of the per-partition residual correction of synthetic targets; 0 disables it.",
            constraint=NON_NEGATIVE),
    _engine("partitioner", "str", "pelm", "geometry", "Partition method of the geometry model.",
            constraint=("pelm", "dorn", "fastpelm", "fastdorn", "pyramid_dorn"), type_text="str"),
    _engine("reduce_method", "str", "variance", "geometry", "Row selection method of the resampling.",
            constraint=_REDUCE_METHODS, type_text="str",
            more='"variance" (also "variance_ordered"), "centroid_fps", "medoid_fps", "stratified" or '
                 '"orthant_stratified"; the CamelCase spellings are accepted too.'),
    _engine("generation_strategy", "str", "epanechnikov", "geometry", "Generator of the synthetic rows.",
            constraint=_GENERATION_STRATEGIES, type_text="str",
            more='"epanechnikov", "multivariate_kde", "bootstrap", "copula", "simplex_mixup", "laplace" or '
                 '"auto"; the CamelCase spellings are accepted too.'),
    _engine("adaptive_reduce_ratio", "bool", False, "advanced", "Keep more rows when the target is heavy-tailed."),
    _engine("sample_block_n", "int", -1, "advanced",
            "When ``0 < sample_block_n < n_samples``, train on blocks of this many rows of a shuffled order.",
            more="The fit moves to the next block at each rebuild."),
    _engine("leave_last_block_out", "bool", False, "advanced",
            "With block sampling, leave one more block out of every pass."),
    _engine("loss", "str", "squared_error", "boosting", "Regression loss, or a callable giving a loss's derivatives.",
            constraint=("squared_error", "absolute_error", "quantile", "poisson", "gamma", "tweedie", "huber"),
            type_text="str or callable",
            more='"quantile" fits the ``alpha``-quantile of y; "poisson", "gamma" and "tweedie" (for counts, '
                 "positive costs and durations, claims with exact zeros) fit the log of the mean, ``predict`` "
                 "returning its exp, and need y >= 0 with some y > 0 (gamma: y > 0); \"huber\" is squared "
                 "error near the prediction and absolute error beyond ``huber_delta``. Early stopping scores "
                 "held-out rows by the same loss. The formulae are in docs/losses.md. Ignored by the "
                 "classifier (which still refuses other names). A callable ``loss(y_true, raw_score, "
                 "sample_weight) -> (grad, hess)`` (the regressor and the two-class classifier) gives every "
                 "row's first and second derivative of the loss with respect to its raw score, unweighted: "
                 "the fit takes the plain path, Newton-step leaves and the best constant as its start, and "
                 "early stopping needs an ``eval_metric``; ``predict`` (the regressor) returns the raw scores, "
                 "the classifier's probabilities are their sigmoid. A model file saves ``loss=None`` in its "
                 "place and predicts without it (docs/losses.md)."),
    _engine("convergence_tol", "float", 0.0, "advanced",
            "Stop on the relative decrease of the mean absolute gradient between rebuilds; 0 disables it.",
            constraint=NON_NEGATIVE),
    _engine("pos_class_weight", "float", 1.0, "advanced",
            "Binary classification: weight of the gradients of the positive class (``classes_[1]``).",
            constraint=POSITIVE,
            more="Ignored by the regressor and for more than two classes; ``class_weight`` is the everyday way "
                 "to weigh classes."),
    # -- the package's own parameters ------------------------------------------
    Param("missing", "str", "auto", "input", "How missing cells (NaN, None, pandas NA, polars null) are handled.",
          constraint=("auto", "native", "impute", "error"),
          more='"auto": they are accepted at fit and predict, as "native" on plain boosting and as "impute" '
               'on the geometry path. "native": a numeric column\'s missing cells reach the trees as they '
               "are, and every split sends them to the side that fits them better (a column without missing "
               "cells at fit sends them to its heavier side); plain boosting only. \"impute\": a numeric column "
               "with missing cells at fit gets an extra 0/1 column marking them, and its missing cells are "
               "filled with the column's training median; so are the missing cells of any numeric column at "
               'predict. "error" refuses missing cells. Infinite values are always refused. A categorical '
               "column's missing cells are one more level in every mode (docs/missing-values.md)."),
    Param("categorical_features", "columns", "auto", "input", "Columns encoded as categories.",
          type_text='"auto", None, list or boolean mask',
          more='"auto": pandas ``category``, text and boolean columns, polars ``Categorical``, ``Enum``, '
               "``String`` and ``Boolean`` columns, and NumPy columns holding text. A list of column names or "
               "indices, or a boolean mask over the columns, selects them explicitly; None treats no column as "
               "categorical and refuses text. A categorical column with at most ``max_onehot`` levels (a "
               "missing cell counts as one more level) becomes one 0/1 column per level (one column for two "
               "levels); with more levels it becomes its cross-fitted target encoding (one column per class "
               "for more than two classes). Levels not seen at fit are no error: they get no one-hot column, "
               "or the target encoding's prior."),
    Param("max_onehot", "int", 64, "input", "Most levels a categorical column may have to be one-hot encoded.",
          constraint=NON_NEGATIVE_INT,
          more="For the columns the trees do not split by sets of levels (``categorical_splits``)."),
    Param("categorical_splits", "str", "auto", "input", "How the trees split categorical columns.",
          constraint=("auto", "native", "encode"),
          more='"auto": as "native" on plain boosting, as "encode" on the geometry path. "native": a '
               "categorical column of at most 255 levels reaches the trees as one column, and a split sends a "
               "set of its levels left: the node's levels of enough rows ordered by their mean gradient, every "
               "prefix of that order scored (random splits: one prefix drawn); levels of fewer than 20 rows in the "
               "node (or ``min_samples_leaf``), and "
               "levels not seen at fit, go right; missing cells go where the split learned (docs/categorical.md). "
               'Columns of more levels are target encoded. "encode": one-hot columns up to ``max_onehot`` '
               "levels, a target encoding beyond."),
    Param("early_stopping", "auto_bool", "auto", "stopping", "How the number of rounds is chosen.",
          type_text='"auto", "cv" or bool',
          more="True: stop when the loss on held-out rows has not improved for ``n_iter_no_change`` rounds, "
               "and keep the trees up to the best round; the held-out rows are ``eval_set`` when ``fit`` is "
               "given one, otherwise a ``validation_fraction`` share of the training rows (stratified for "
               'classifiers) that the model does not train on. "cv": fit ``cv_folds`` models, each stopped '
               "early on one fold of the training rows, then refit on all rows for the mean of their best "
               'round counts (``cv_best_iterations_``), so no row is lost to validation. "auto": "cv" below '
               "10 000 rows (False below 20 rows per fold), True from 10 000 rows or with an ``eval_set``. "
               "False: all ``n_rounds`` rounds (with an ``eval_set`` the held-out loss is only recorded)."),
    Param("validation_fraction", "float", 0.1, "stopping",
          "Share of the training rows held out for early stopping when no ``eval_set`` is given.",
          constraint=Interval("float", 0, 1, closed="neither")),
    Param("n_iter_no_change", "int", 50, "stopping",
          "Rounds without an improvement of the held-out loss after which the fit stops.",
          constraint=Interval("int", 1, None)),
    Param("tol", "float", 1e-7, "stopping", "Least decrease of the held-out loss that counts as an improvement.",
          constraint=NON_NEGATIVE),
    Param("cv_folds", "int", 3, "stopping", 'Folds of the round-count choice of ``early_stopping="cv"``.',
          constraint=Interval("int", 2, None)),
    Param("eval_metric", "metric", None, "stopping",
          "What early stopping and the k-fold round choice watch on the held-out rows.",
          type_text="str, callable or None",
          more='None: the fit\'s own loss. A name: "rmse", "mse", "mae", "r2" (the regressor), "accuracy", '
               '"auc", "log_loss" (the classifier), or scikit-learn\'s names of these ("mean_squared_error", '
               '"roc_auc", "neg_log_loss", ...): a score such as AUC is watched for a rise. A callable '
               "``eval_metric(y_true, y_pred, sample_weight) -> float`` is a loss (lower is better): "
               "``y_pred`` is what ``predict`` gives for the regressor, the class probabilities for the "
               "classifier, whose ``y_true`` are class indices into ``classes_``. ``validation_score_`` "
               "holds the metric (the negated loss of a callable or a loss metric), and so does "
               "``train_score_`` of a watched fit. Saving a model keeps no callable."),
    Param("warm_start", "bool", False, "boosting",
          "Let ``fit`` of a fitted model add rounds to it instead of starting over.",
          more="With ``warm_start=True`` and a larger ``n_rounds``, ``fit`` keeps the model's preprocessing, "
               "bins, initial score and trees and boosts the rounds after them: on the same rows, the model "
               "fitted in one go, bit for bit. Rows with other columns are refused; so are early stopping, "
               "the geometry path and more than two classes (plain boosting without held-out rows only). "
               "A model loaded from a file or a pickle continues the same way (docs/watching.md)."),
    Param("alpha", "float", 0.9, "boosting", 'Level of ``loss="quantile"``, and the Huber loss\'s share of '
          "quadratic residuals without ``huber_delta``.",
          constraint=Interval("float", 0, 1, closed="neither"), only="regressor",
          more='With ``loss="huber"`` and ``huber_delta=None`` every round\'s threshold is the ``alpha``-quantile '
               "of the absolute residuals of the rows it fits on."),
    Param("huber_delta", "float_or_none", None, "boosting", 'Threshold of ``loss="huber"``; None: by ``alpha``.',
          constraint=POSITIVE, only="regressor", type_text="float or None",
          more="Residuals up to it in size are squared, larger ones count linearly."),
    Param("power", "float", 1.5, "boosting", 'Power of ``loss="tweedie"``.',
          constraint=Interval("float", 1, 2, closed="neither"), only="regressor",
          more="Closer to 1 a Poisson-like count, closer to 2 a Gamma-like amount."),
    Param("leaf_rule", "str", "auto", "boosting", "How a tree's leaf values are set.",
          constraint=("auto", "gradient", "newton"),
          more='"auto": the loss\'s own. For the regressor that is the mean residual (squared error), the '
               "mean sign of the residuals (absolute error), the ``alpha``-quantile of the residuals "
               "(quantile), the median residual plus the mean clipped deviation from it (huber) and the "
               'Newton step (poisson, gamma, tweedie); "gradient" is accepted for squared and absolute error, '
               '"newton" for the log-link losses, where they are that rule, and refused otherwise. For the '
               'classifier, "gradient" is the mean pseudo-residual y - p of the leaf\'s rows, "newton" the '
               "Newton step sum(y - p) / sum(p (1 - p)) (times (K - 1) / K with the softmax loss), and "
               '"auto" "newton" on the plain path, "gradient" on the geometry path (where Newton steps did not '
               "win on the held-back tables, docs/geometry.md)."),
    Param("split_strategy", "str", "auto", "boosting", "How a boosting tree's node picks its split.",
          constraint=("auto", "random", "best"),
          more='"random" draws one split point per column and keeps the column whose draw gains most; "best" '
               'takes the best split over every column and bin; "auto" is "best" for a fit of at least 100 000 '
               'rows and "random" below.'),
    Param("bin_rule", "str", "distinct", "boosting", "Bins of a column with at most ``n_bins`` distinct values.",
          constraint=("quantile", "distinct"),
          more='"distinct" gives every value a bin of its own, so a split can fall between any two; "quantile" '
               "cuts at evenly spaced order statistics, where tied quantiles merge and the largest value always "
               "shares a bin with the one below it. Columns of more values are cut at quantiles either way."),
    Param("monotonic_cst", "monotonic_cst", None, "boosting",
          "Monotone constraint of each column: 1 predictions never fall as it grows, -1 never rise, 0 free.",
          type_text="list or dict of -1/0/1, or None",
          more="A list gives one entry per column of X; a dict maps column names (of a DataFrame) to "
               "directions, the columns it leaves out are free. The regressor's predictions and the two-class "
               "classifier's probability of ``classes_[1]`` follow the directions in every constrained column "
               "with the other columns held fixed (more than two classes are refused). Numeric columns only: a "
               "constraint on a categorical column is an error. A missing cell of a constrained column is "
               "filled with its training median and flagged by an unconstrained 0/1 column, so the monotone "
               "order holds among the observed values while a missing cell may predict above or below it. "
               "See docs/constraints.md."),
    Param("interaction_cst", "interaction_cst", None, "boosting",
          "Groups of columns that may appear together on a path of a boosting tree.",
          type_text='"pairwise", "no_interactions", list of column groups, or None',
          more="A group is a list of column indices or names (names need a DataFrame). A tree node splits "
               "only on a column that shares a group with every column split on above it, so columns that "
               "share no group never interact; columns in no group form one more group. \"pairwise\": "
               "every pair of columns is a group; \"no_interactions\": every column is a group of its own "
               "(an additive model). The columns an encoding or a missing-value marker makes belong to "
               "their column's groups. See docs/constraints.md."),
    Param("n_jobs", "int_or_none", None, "input", "Threads the engine uses for this estimator's fits and predictions.",
          more="None: all cores, or ``OMP_NUM_THREADS`` where that is set (joblib's workers get cores // "
               "workers, so that model selection with n_jobs=-1 runs about one engine thread per core in all); "
               "-1 all cores, -2 all but one, k that many (1 runs on the calling thread); 0 is refused. "
               "Results are identical for every thread count. The engine's thread count is process-wide; it is "
               "set for the duration of each call."),
    Param("importance_type", "str", "gain", "input", "What ``feature_importances_`` measures.",
          constraint=("gain", "split"),
          more='"gain": the split gains of the trees summed per column; "split": how many splits of the trees '
               "test the column. Either way per column of X (the sum over the engine columns its encoding "
               "made) and normalised to sum 1; ``engine_feature_importances_`` gives them per engine column."),
    Param("verbose", "int", 0, "input", "What a fit reports while it runs.",
          constraint=Interval("int", 0, 2),
          more="0: nothing. 1: a line about every tenth of the rounds (and the last), giving the round, the "
               "training and validation losses, the time elapsed and an estimate of the time left; the k-fold "
               "round choice says which fold it fits. 2: a line every round. Where the output is a terminal or a "
               "notebook and tqdm is installed (``pip install \".[progress]\"``), a progress bar with the same "
               "figures instead. Either way ``train_score_`` is recorded (docs/watching.md)."),
    # -- the classifier's own --------------------------------------------------
    Param("class_weight", "class_weight", None, "classifier",
          "Weights of the classes, applied as row weights (multiplied into ``sample_weight``).",
          only="classifier", type_text='dict, "balanced" or None',
          more='A dict maps labels to weights (missing labels weigh 1); "balanced" weighs each class by '
               "``n_samples / (n_classes * count)``."),
    Param("min_hessian", "float", 1e-3, "advanced",
          'With ``leaf_rule="newton"``: the smallest hessian sum a leaf divides by.',
          constraint=NON_NEGATIVE, only="classifier", more="It bounds the steps of nearly pure leaves."),
    Param("noise_every", "int", 1, "advanced",
          "On the geometry path: estimate the noise modulation at every ``noise_every``-th rebuild only.",
          constraint=Interval("int", 1, None),
          more="The rebuilds between reuse the last estimate, which saves its nearest-neighbour scan of the "
               "training rows; the first rebuild of every block estimates. 1 estimates at every rebuild "
               "(docs/geometry.md)."),
    Param("noise_probes", "str", "per_block", "advanced",
          "On the geometry path: where the noise estimate's probe rows and their neighbours come from.",
          constraint=("per_refit", "per_block"),
          more='"per_refit": every estimate draws new probe rows and finds their nearest neighbours; '
               '"per_block": the probes of a block\'s first rebuild and their neighbour lists serve its later '
               "rebuilds too (the whitened rows do not change between them), which spares each later estimate "
               "its nearest-neighbour scan: the same accuracy on the defaults tables in 11 % to 25 % less time "
               '(docs/geometry.md). "per_refit" is the engine\'s own rule.'),
    Param("synthetic_targets", "str", "auto", "advanced",
          "Targets of the synthetic rows at a geometry rebuild.",
          constraint=("auto", "carried", "clipped"), only="classifier",
          more='"carried": the nearest real rows\' pseudo-residuals plus the probabilities at the synthetic '
               'row\'s own scores, which can fall outside [0, 1]; "clipped": the same, clipped into [0, 1] '
               "(with more than two classes, made a distribution across the classes), so that a Newton step "
               'on them stays bounded; "auto": "clipped" with Newton leaves, "carried" with gradient leaves. '
               "Only the geometry path has synthetic rows (docs/geometry.md)."),
    Param("multiclass_loss", "str", "softmax", "classifier", "Loss of more than two classes.",
          constraint=("one_vs_rest", "softmax"), only="classifier",
          more='"one_vs_rest" fits one logistic ensemble per class against the rest, "softmax" the '
               "cross-entropy of the softmax across the classes (one tree per class and round either way). "
               "Probabilities are the softmax of the class scores."),
)

BY_NAME: Dict[str, Param] = {p.name: p for p in TABLE}

# The engine settings in the engine's order.
ENGINE_SETTINGS: Tuple[str, ...] = tuple(p.name for p in TABLE if p.engine)

_GROUP_RANK = {group: rank for rank, (group, _) in enumerate(GROUPS)}


def in_group_order(params: Iterable[Param]) -> List[Param]:
    """``params`` by group (the advanced ones last), in table order within a group."""
    return sorted(params, key=lambda p: _GROUP_RANK[p.group])


def parameters_of(estimator: str) -> List[Param]:
    """The parameters of ``estimator`` in signature order."""
    return in_group_order(p for p in TABLE if p.belongs_to(estimator))


def defaults_of(estimator: str) -> Dict[str, Any]:
    """name -> default of every parameter of ``estimator``, in signature order."""
    return {p.name: p.default_for(estimator) for p in parameters_of(estimator)}
