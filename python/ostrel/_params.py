"""The estimator parameters: engine settings and input preprocessing.

Every setting of the native ``OstrelConfig`` is a keyword-only constructor
parameter of the estimators, with the same name and default. The estimators
store the values unchanged; :func:`build_config` turns them into an
``OstrelConfig`` at fit time and is the one place where their types are
checked. The parameters in ``PACKAGE_PARAMS`` belong to the package: they
shape the engine's input (missing values, categorical columns) and how a fit
is run (early stopping on held-out rows), and are checked by
:func:`check_package_params`.
"""

from __future__ import annotations

import numbers
from typing import Any, Dict, Mapping, Tuple

from . import _native

# name -> (kind, default), in the engine's registration order.
PARAMS: Dict[str, Tuple[str, Any]] = {
    "n_rounds": ("int", 1000),
    "learning_rate": ("float", 0.2),
    "max_depth": ("int", 3),
    "min_samples_leaf": ("int", 5),
    "reduce_ratio": ("float", 0.7),
    "expand_ratio": ("float", 0.0),
    "y_weight": ("float", 0.2),
    "refit_interval": ("int", 20),
    "auto_noise": ("bool", True),
    "noise_guard": ("bool", True),
    "refit_noise_floor": ("float", 0.05),
    "auto_expand": ("bool", True),
    "min_train_samples": ("int", 5000),
    "bandwidth": ("float", -1.0),
    "pelm_min_samples_leaf": ("int", -1),
    "pelm_n_partitions": ("int", -1),
    "n_bins": ("int", 64),
    "random_state": ("int", 42),
    "variance_weighted": ("bool", True),
    "adaptive_y_weight": ("bool", True),
    "blend_cross_term": ("bool", False),
    "syn_partition_correct": ("bool", False),
    "y_geom_coupling": ("float", 0.0),
    "selective_target": ("bool", False),
    "selective_k_pairs": ("int", -1),
    "d_geom_threshold": ("int", 0),
    "residual_correct_lambda": ("float", 0.0),
    "partitioner": ("str", "pelm"),
    "reduce_method": ("str", "variance"),
    "generation_strategy": ("str", "epanechnikov"),
    "adaptive_reduce_ratio": ("bool", False),
    "sample_block_n": ("int", -1),
    "leave_last_block_out": ("bool", False),
    "loss": ("str", "squared_error"),
    "convergence_tol": ("float", 0.0),
    "pos_class_weight": ("float", 1.0),
}

# d_geom_threshold of the package's defaults: plain boosting at any width.
PLAIN_AT_ANY_WIDTH = 2**31 - 1

# The package's defaults where they differ from the engine's, chosen on real
# tables (docs/defaults.md); every other engine setting keeps the engine's.
REGRESSOR_DEFAULTS: Dict[str, Any] = {
    "n_rounds": 2000,
    "learning_rate": 0.1,
    "max_depth": 5,
    "n_bins": 255,
    "d_geom_threshold": PLAIN_AT_ANY_WIDTH,
}
CLASSIFIER_DEFAULTS: Dict[str, Any] = dict(REGRESSOR_DEFAULTS, max_depth=4)

# name -> (kind, default) of the parameters read by the preprocessing. The kind
# "columns" is "auto", None, a list of column names or indices, or a boolean mask.
PACKAGE_PARAMS: Dict[str, Tuple[str, Any]] = {
    "missing": ("str", "auto"),
    "categorical_features": ("columns", "auto"),
    "max_onehot": ("int", 64),
    "early_stopping": ("auto_bool", "auto"),
    "validation_fraction": ("float", 0.1),
    "n_iter_no_change": ("int", 50),
    "tol": ("float", 1e-7),
    "cv_folds": ("int", 3),
    "split_strategy": ("str", "random"),
    "bin_rule": ("str", "distinct"),
    "n_jobs": ("int_or_none", None),
}

# name -> (kind, default) of the classifier's own parameters of the fit.
CLASSIFIER_PARAMS: Dict[str, Tuple[str, Any]] = {
    "leaf_rule": ("str", "auto"),
    "min_hessian": ("float", 1e-3),
    "multiclass_loss": ("str", "softmax"),
}

# The valid values of the parameters that choose among a few: the names the
# engine documents (its snake_case and CamelCase spellings where it has both)
# and the package's own. The engine reads unknown text of some of its settings
# as the default; the estimators refuse it.
CHOICES: Dict[str, Tuple[str, ...]] = {
    "partitioner": ("pelm", "dorn", "fastpelm", "fastdorn", "pyramid_dorn"),
    "reduce_method": (
        "variance", "variance_ordered", "VarianceOrdered", "centroid_fps", "CentroidFPS",
        "medoid_fps", "MedoidFPS", "stratified", "Stratified", "orthant_stratified",
        "OrthantStratified",
    ),
    "generation_strategy": (
        "epanechnikov", "Epanechnikov", "multivariate_kde", "MultivariateKDE", "bootstrap",
        "BootstrapNoise", "copula", "UnivariateCopula", "auto", "Auto", "simplex_mixup",
        "SimplexMixup", "laplace", "Laplace",
    ),
    "loss": ("squared_error", "absolute_error"),
    "missing": ("auto", "error"),
    "split_strategy": ("random", "best"),
    "bin_rule": ("quantile", "distinct"),
    "leaf_rule": ("auto", "gradient", "newton"),
    "multiclass_loss": ("one_vs_rest", "softmax"),
}

# Training sets of at least this many rows stop early with early_stopping="auto".
EARLY_STOPPING_AUTO_ROWS = 10_000

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1

_KIND_TEXT = {
    "int": "an integer",
    "float": "a real number",
    "bool": "True or False",
    "str": "a string",
}


def _convert(name: str, kind: str, value: Any) -> Any:
    """Return ``value`` as the engine type of parameter ``name`` or raise."""
    bad = TypeError(
        f"parameter {name!r} must be {_KIND_TEXT[kind]}, got {value!r} "
        f"of type {type(value).__name__}"
    )
    if kind == "bool":
        if isinstance(value, (bool, _np_bool())):
            return bool(value)
        raise bad
    if kind == "str":
        if isinstance(value, str):
            return value
        raise bad
    if isinstance(value, (bool, _np_bool())):
        # True/False would pass as 1/0 silently; almost always a mistake.
        raise bad
    if kind == "int":
        if not isinstance(value, numbers.Integral):
            raise bad
        value = int(value)
        if not _INT32_MIN <= value <= _INT32_MAX:
            raise ValueError(
                f"parameter {name!r} must fit in a 32-bit signed integer, got {value}"
            )
        return value
    # float
    if not isinstance(value, numbers.Real):
        raise bad
    return float(value)


def _np_bool() -> type:
    import numpy as np

    return np.bool_


def build_config(params: Mapping[str, Any]) -> "_native.Config":
    """Build an ``OstrelConfig`` from estimator parameters.

    Parameters
    ----------
    params : mapping
        Values for some or all of the engine settings; missing ones keep the
        engine default.

    Returns
    -------
    OstrelConfig
        A new configuration record.

    Raises
    ------
    TypeError
        When a value has the wrong type; the message names the parameter.
    ValueError
        When an unknown name is given or an integer does not fit 32 bits.
    """
    cfg = _native.new_config()
    for name, value in params.items():
        if name not in PARAMS:
            raise ValueError(unknown_parameter_message(name))
        kind, _ = PARAMS[name]
        setattr(cfg, name, _convert(name, kind, value))
    return cfg


def checked_config(engine: Mapping[str, Any], package: Mapping[str, Any]) -> "_native.Config":
    """The engine configuration of ``engine`` once every estimator parameter
    passed its checks: types first, then the choices, then the package's own
    parameters ``package`` (all of them)."""
    cfg = build_config(engine)
    check_engine_choices(engine)
    check_package_params(package)
    return cfg


def check_engine_choices(params: Mapping[str, Any]) -> None:
    """Refuse engine settings of ``params`` that name no documented choice.

    Raises
    ------
    TypeError, ValueError
        Naming the parameter, the value and the valid values.
    """
    for name in CHOICES:
        if name in PARAMS and name in params:
            _check_choice(name, params[name])


def check_package_params(params: Mapping[str, Any]) -> None:
    """Check the types and values of the preprocessing parameters.

    Whether a ``categorical_features`` entry names a column of X is checked
    later, against X.

    Raises
    ------
    TypeError, ValueError
        Naming the parameter.
    """
    _check_choice("missing", params["missing"])
    value = _convert("max_onehot", "int", params["max_onehot"])
    if value < 0:
        raise ValueError(f"parameter 'max_onehot' must be 0 or more, got {value}")
    check_early_stopping_params(params)
    _check_choice("split_strategy", params["split_strategy"])
    _check_choice("bin_rule", params["bin_rule"])
    resolve_n_jobs(params["n_jobs"], 1)
    _check_column_spec(params["categorical_features"])


def _check_column_spec(spec: Any) -> None:
    """``categorical_features``: "auto", None, or a list of names, of indices or of booleans."""
    if spec is None or (isinstance(spec, str) and spec == "auto"):
        return
    if not isinstance(spec, (str, bytes, dict, set)) and hasattr(spec, "__iter__"):
        items = list(spec)
        bools = [isinstance(v, (bool, _np_bool())) for v in items]
        if all(bools) or all(isinstance(v, str) for v in items):
            return
        if all(isinstance(v, numbers.Integral) and not b for v, b in zip(items, bools)):
            return
    raise TypeError(
        "parameter 'categorical_features' must be 'auto', None, a list of column names or "
        f"indices, or a boolean mask, got {spec!r}"
    )


def _check_choice(name: str, value: Any) -> None:
    valid = CHOICES[name]
    if not isinstance(value, str):
        raise TypeError(f"parameter {name!r} must be a string, got {value!r}")
    if value not in valid:
        import difflib

        close = difflib.get_close_matches(value, valid, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        listed = (
            f"{valid[0]!r} or {valid[1]!r}" if len(valid) == 2
            else "one of " + ", ".join(repr(v) for v in valid)
        )
        raise ValueError(f"parameter {name!r} must be {listed}, got {value!r}{hint}")


def check_classifier_params(params: Mapping[str, Any]) -> None:
    """Check the classifier's own fit parameters (leaf_rule, min_hessian, multiclass_loss)."""
    _check_choice("leaf_rule", params["leaf_rule"])
    _check_choice("multiclass_loss", params["multiclass_loss"])
    floor = _convert("min_hessian", "float", params["min_hessian"])
    if not (floor >= 0.0 and floor != float("inf")):
        raise ValueError(f"parameter 'min_hessian' must be a finite number >= 0, got {floor!r}")


def resolve_n_jobs(n_jobs: Any, cores: int) -> int:
    """Threads for the engine: None or -1 all ``cores``, k > 0 that many, -k
    all but k - 1 (at least 1)."""
    if n_jobs is None:
        return cores
    value = _convert("n_jobs", "int", n_jobs)
    if value == 0:
        raise ValueError("parameter 'n_jobs' must not be 0: use None or -1 for all cores, or a count")
    return value if value > 0 else max(1, cores + 1 + value)


def check_early_stopping_params(params: Mapping[str, Any]) -> None:
    """Check early_stopping, validation_fraction, n_iter_no_change and tol."""
    es = params["early_stopping"]
    if not (isinstance(es, (bool, _np_bool())) or (isinstance(es, str) and es in ("auto", "cv"))):
        raise ValueError(f"parameter 'early_stopping' must be 'auto', 'cv', True or False, got {es!r}")
    folds = _convert("cv_folds", "int", params["cv_folds"])
    if folds < 2:
        raise ValueError(f"parameter 'cv_folds' must be 2 or more, got {folds}")
    fraction = _convert("validation_fraction", "float", params["validation_fraction"])
    if not 0.0 < fraction < 1.0:
        raise ValueError(f"parameter 'validation_fraction' must be between 0 and 1 (exclusive), got {fraction!r}")
    patience = _convert("n_iter_no_change", "int", params["n_iter_no_change"])
    if patience < 1:
        raise ValueError(f"parameter 'n_iter_no_change' must be 1 or more, got {patience}")
    tol = _convert("tol", "float", params["tol"])
    if not (tol >= 0.0 and tol != float("inf")):
        raise ValueError(f"parameter 'tol' must be a finite number >= 0, got {tol!r}")


def unknown_parameter_message(name: str) -> str:
    """Message for an unknown parameter name, with the closest known names."""
    import difflib

    close = difflib.get_close_matches(name, list(PARAMS) + list(PACKAGE_PARAMS) + list(CLASSIFIER_PARAMS), n=3)
    hint = f"; did you mean {', '.join(repr(c) for c in close)}?" if close else ""
    return f"unknown parameter {name!r}{hint}"


def parse_value(name: str, text: str) -> Any:
    """Parse the text of a command-line ``name=value`` setting.

    Integers are written in decimal, reals in any form ``float`` accepts,
    booleans as true/false, yes/no, on/off or 1/0 (any case), and strings as
    they are. ``categorical_features`` is ``auto``, ``none`` or column names
    separated by commas (returned as a list of names).

    Raises
    ------
    ValueError
        For an unknown name or a text that is not a value of the parameter's
        type; the message names the parameter.
    """
    for table in (PACKAGE_PARAMS, CLASSIFIER_PARAMS, PARAMS):
        if name in table:
            kind, _ = table[name]
            break
    else:
        raise ValueError(unknown_parameter_message(name))
    if name == "missing":
        return text.strip()
    return _TEXT_PARSERS[kind](name, text)


_TRUE_WORDS = ("true", "yes", "on", "1")
_FALSE_WORDS = ("false", "no", "off", "0")


def _parse_bool(name: str, text: str, also: str = "") -> Any:
    low = text.strip().lower()
    if low in _TRUE_WORDS:
        return True
    if low in _FALSE_WORDS:
        return False
    raise ValueError(f"parameter {name!r} needs {also}true or false, got {text!r}")


def _parse_auto_bool(name: str, text: str) -> Any:
    low = text.strip().lower()
    if low in ("auto", "cv"):
        return low
    return _parse_bool(name, text, also="auto, cv, ")


def _parse_int(name: str, text: str) -> int:
    try:
        value = int(text.strip(), 10)
    except ValueError:
        raise ValueError(f"parameter {name!r} needs an integer, got {text!r}") from None
    return _convert(name, "int", value)


def _parse_int_or_none(name: str, text: str) -> Any:
    if text.strip().lower() in ("none", ""):
        return None
    return _parse_int(name, text)


def _parse_float(name: str, text: str) -> float:
    try:
        return float(text.strip())
    except ValueError:
        raise ValueError(f"parameter {name!r} needs a number, got {text!r}") from None


def _parse_columns(name: str, text: str) -> Any:
    raw = text.strip()
    if raw.lower() == "auto":
        return "auto"
    if raw.lower() in ("none", ""):
        return None
    names = [part.strip() for part in raw.split(",")]
    if any(not part for part in names):
        raise ValueError(
            f"parameter {name!r} needs auto, none or column names separated by commas, "
            f"got {text!r}"
        )
    return names


# kind -> parser of a command-line value of that kind
_TEXT_PARSERS = {
    "columns": _parse_columns,
    "auto_bool": _parse_auto_bool,
    "bool": _parse_bool,
    "int": _parse_int,
    "int_or_none": _parse_int_or_none,
    "float": _parse_float,
    "str": lambda name, text: text,
}


# The "Parameters" section shared by the estimators' docstrings.
PARAMETER_DOCS = """\
    n_rounds : int, default=2000
        Maximum number of boosting rounds (one tree per round, one tree per
        class and round for more than two classes). Early stopping (on by
        default) chooses how many are kept.
    learning_rate : float, default=0.1
        Shrinkage applied to every tree's output.
    max_depth : int, default=5 (regressor) or 4 (classifier)
        Depth limit of each boosting tree.
    min_samples_leaf : int, default=5
        Minimum number of training rows in a leaf of a boosting tree.
    reduce_ratio : float, default=0.7
        Base fraction of the training rows kept by each geometry resampling;
        noisier targets keep more.
    expand_ratio : float, default=0.0
        Synthetic rows added at a resampling, as a fraction of the training
        rows, when automatic expansion does not apply; 0 disables it.
    y_weight : float, default=0.2
        Weight of the target in the synthetic target that shapes the
        partitions.
    refit_interval : int, default=20
        The training set is rebuilt every ``refit_interval`` rounds; 0 or a
        negative value rebuilds it only once, before the first round.
    auto_noise : bool, default=True
        Estimate how noisy the residual signal is at each resampling and keep
        more rows (and add fewer synthetic ones) the noisier it is.
    noise_guard : bool, default=True
        Skip a scheduled rebuild when the last noise estimate is below
        ``refit_noise_floor``.
    refit_noise_floor : float, default=0.05
        Threshold of the noise guard.
    auto_expand : bool, default=True
        Grow training sets smaller than ``min_train_samples`` with synthetic
        rows.
    min_train_samples : int, default=5000
        Size below which automatic expansion applies.
    bandwidth : float, default=-1.0
        Bandwidth setting of the synthetic-row generators; not greater than 0
        means automatic.
    pelm_min_samples_leaf : int, default=-1
        Minimum rows per partition; not greater than 0 selects 20.
    pelm_n_partitions : int, default=-1
        Number of partitions; not greater than 0 selects 50 and lets the
        partition model tune itself.
    n_bins : int, default=255
        Bins per feature of the boosting trees (at most 256).
    random_state : int, default=42
        Base seed; every random choice derives from it, so equal seeds give
        equal models.
    variance_weighted : bool, default=True
        Weight the row selection and generation by local variance.
    adaptive_y_weight : bool, default=True
        At each rebuild, scale ``y_weight`` by the correlation between the
        geometry target and the current residuals.
    blend_cross_term : bool, default=False
        Add the cross term when blending the partition target.
    syn_partition_correct : bool, default=False
        Correct the mean of synthetic targets per partition.
    y_geom_coupling : float, default=0.0
        At rebuilds, blend the geometry target into the partition model's
        target; 0 disables it.
    selective_target : bool, default=False
        At rebuilds, use the selective pairwise target for the partitions.
    selective_k_pairs : int, default=-1
        Number of feature pairs of the selective target.
    d_geom_threshold : int, default=2147483647
        Feature count up to which plain boosting (no resampling) is used:
        with ``1 <= n_features <= d_geom_threshold`` the trees are fitted on
        the training rows directly. ``n_features`` counts the engine's
        columns, after missing-value indicators and encodings are added.
        The default boosts on the rows at any width (plain boosting won on
        real tables, docs/defaults.md); 0 or negative always takes the
        geometry path (resampling).
    residual_correct_lambda : float, default=0.0
        Strength of the per-partition residual correction of synthetic
        targets; 0 disables it.
    partitioner : str, default="pelm"
        Partition method: "pelm", "dorn", "fastpelm", "fastdorn" or
        "pyramid_dorn".
    reduce_method : str, default="variance"
        Row selection method of the resampling: "variance" (also
        "variance_ordered"), "centroid_fps", "medoid_fps", "stratified" or
        "orthant_stratified"; the CamelCase spellings are accepted too.
    generation_strategy : str, default="epanechnikov"
        Generator of the synthetic rows: "epanechnikov", "multivariate_kde",
        "bootstrap", "copula", "simplex_mixup", "laplace" or "auto"; the
        CamelCase spellings are accepted too.
    adaptive_reduce_ratio : bool, default=False
        Keep more rows when the target is heavy-tailed.
    sample_block_n : int, default=-1
        When ``0 < sample_block_n < n_samples``, train on blocks of this many
        rows of a shuffled order, moving to the next block at each rebuild.
    leave_last_block_out : bool, default=False
        With block sampling, leave one more block out of every pass.
    loss : str, default="squared_error"
        Regression loss: "squared_error" or "absolute_error". Ignored by the
        classifier (which still refuses other names).
    convergence_tol : float, default=0.0
        Early stopping on the relative decrease of the mean absolute gradient
        between rebuilds; not greater than 0 disables it.
    pos_class_weight : float, default=1.0
        Binary classification: weight of the gradients of the positive class
        (the second entry of ``classes_``). Ignored by the regressor and for
        more than two classes.
    missing : {"auto", "error"}, default="auto"
        "auto": missing cells (NaN, None, pandas NA, polars null) are
        accepted at fit and predict. A numeric column with missing cells at
        fit gets an extra 0/1 column marking them, and its missing cells are
        filled with the column's training median; so are the missing cells
        of any numeric column at predict. "error" refuses missing cells.
        Infinite values are always refused.
    categorical_features : "auto", None, list or boolean mask, default="auto"
        Columns encoded as categories. "auto": pandas ``category``, text and
        boolean columns, polars ``Categorical``, ``Enum``, ``String`` and
        ``Boolean`` columns, and NumPy columns holding text. A list of column
        names or indices, or a boolean mask over the columns, selects them
        explicitly; None treats no column as categorical and refuses text.
        A categorical column with at most ``max_onehot`` levels (a missing
        cell counts as one more level) becomes one 0/1 column per level (one
        column for two levels); with more levels it becomes its cross-fitted
        target encoding (one column per class for more than two classes).
        Levels not seen at fit are no error: they get no one-hot column, or
        the target encoding's prior.
    max_onehot : int, default=64
        Most levels a categorical column may have to be one-hot encoded.
    early_stopping : "auto", "cv", bool, default="auto"
        How the number of rounds is chosen. True: stop when the loss on
        held-out rows has not improved for ``n_iter_no_change`` rounds, and
        keep the trees up to the best round; the held-out rows are
        ``eval_set`` when ``fit`` is given one, otherwise a
        ``validation_fraction`` share of the training rows (stratified for
        classifiers) that the model does not train on. "cv": fit
        ``cv_folds`` models, each stopped early on one fold of the training
        rows, then refit on all rows for the mean of their best round
        counts (``cv_best_iterations_``), so no row is lost to validation.
        "auto": "cv" below 10 000 rows (False below 20 rows per fold), True
        from 10 000 rows or with an ``eval_set``. False: all ``n_rounds`` rounds (with an ``eval_set``
        the held-out loss is only recorded).
    validation_fraction : float, default=0.1
        Share of the training rows held out for early stopping when no
        ``eval_set`` is given.
    n_iter_no_change : int, default=50
        Rounds without an improvement of the held-out loss after which the
        fit stops.
    tol : float, default=1e-7
        Least decrease of the held-out loss that counts as an improvement.
    cv_folds : int, default=3
        Folds of the round-count choice of ``early_stopping="cv"``.
    split_strategy : {"random", "best"}, default="random"
        How a boosting tree's node picks its split: "random" draws one
        split point per column and keeps the column whose draw gains most;
        "best" takes the best split over every column and bin.
    bin_rule : {"quantile", "distinct"}, default="distinct"
        Bins of a column with at most ``n_bins`` distinct values: "distinct"
        gives every value a bin of its own, so a split can fall between any
        two; "quantile" cuts at evenly spaced order statistics, where tied
        quantiles merge and the largest value always shares a bin with the
        one below it. Columns of more values are cut at quantiles either way.
    n_jobs : int or None, default=None
        Threads the engine uses for this estimator's fits and predictions:
        None or -1 all cores, -2 all but one, k that many (1 runs on the
        calling thread). Results are identical for every thread count. The
        engine's thread count is process-wide; it is set for the duration
        of each call.
"""


# The fitted attributes both estimators set, for their docstrings.
FITTED_ATTRIBUTE_DOCS = """\
    n_features_in_ : int
        Number of features seen at fit.
    feature_names_in_ : ndarray of str
        Column names seen at fit; only set when X was a DataFrame with string
        column names.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Split gain per column of X summed over the trees and over the engine
        columns its encoding made, normalised to sum 1 (all zeros when no
        tree split).
    engine_feature_names_ : ndarray of str
        Names of the engine's columns after the preprocessing, for
        diagnostics: a column's own name, ``name[missing]`` for its
        missing-value indicator, ``name=level`` for one-hot columns
        (``name=<missing>`` for the missing level) and ``name[target]`` or
        ``name[target=class]`` for target encodings. Columns without names
        are called ``x0``, ``x1``, ...
    engine_feature_importances_ : ndarray of shape (n_engine_features,)
        The split gain of each engine column, normalised to sum 1.
    categorical_features_ : ndarray of int
        Indices of the columns treated as categorical.
    n_iter_ : int
        Number of boosting rounds run (trees per class with more than two
        classes); fewer than ``n_rounds`` when the fit stopped early.
    best_iteration_ : int
        Number of rounds whose trees are kept: the round with the best
        held-out loss when early stopping was on, otherwise ``n_iter_``.
    validation_score_ : ndarray of float
        Negated held-out loss (higher is better) of the base score and after
        every round run; empty without held-out rows.
    cv_best_iterations_ : ndarray of int
        With ``early_stopping="cv"`` (and "auto" below 10 000 rows): the best
        round count of each fold's model; the model is refitted on all rows
        for their rounded mean. Not set otherwise.
    convergence_round_ : int or None
        Round at which ``convergence_tol`` ended the fit, None when it did not.
    uses_geometry_ : bool
        Whether the fit used geometry resampling (always with more than two
        classes; see ``d_geom_threshold`` otherwise).
    partition_ids_ : ndarray of int32 of shape (n_samples,) or None
        Partition of every training row in the final partition model.
    n_partitions_ : int
        Number of partitions of the final partition model (0 without one).
    noise_modulation_ : float or None
        Noise estimate of the last resampling, from 0 (noise) to 1 (clean
        signal); it scales how many rows are kept and added.
    initial_noise_modulation_ : float or None
        Noise estimate of the first resampling.
    n_initial_kept_ : int or None
        Number of real rows kept by the first resampling.
"""
