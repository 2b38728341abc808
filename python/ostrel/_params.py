"""The checks of the estimator parameters, and their command-line text.

The estimators store their parameters unchanged; at fit,
:func:`checked_config` holds every one against its row of the parameter
table (``_param_table``: kind, then choices or range) before anything runs,
and builds the engine's ``OstrelConfig`` from the engine settings among them.
"""

from __future__ import annotations

import numbers
import os
from typing import Any, Mapping, Tuple

from . import _native
from ._metrics import check_metric
from ._param_table import BY_NAME, TABLE, Interval

# Training sets of at least this many rows stop early with early_stopping="auto".
EARLY_STOPPING_AUTO_ROWS = 10_000
# Fits of at least this many rows split by the best split with split_strategy="auto".
BEST_SPLIT_AUTO_ROWS = 100_000


def resolve_split_strategy(value: str, n_rows: int) -> str:
    """The split strategy a fit of ``n_rows`` rows uses: "auto" is "best" from
    BEST_SPLIT_AUTO_ROWS rows on (one random threshold per column misses the
    precise cut points that many rows can resolve), "random" below."""
    if value != "auto":
        return value
    return "best" if n_rows >= BEST_SPLIT_AUTO_ROWS else "random"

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
    """Build an ``OstrelConfig`` from engine settings already checked.

    Parameters
    ----------
    params : mapping
        Values for some or all of the engine settings; missing ones keep the
        engine default.

    Returns
    -------
    OstrelConfig
        A new configuration record.
    """
    cfg = _native.new_config()
    for name, value in params.items():
        setattr(cfg, name, value)
    return cfg


def checked_config(params: Mapping[str, Any]) -> "_native.Config":
    """The engine configuration of estimator parameters ``params`` once every
    one of them passed its check (:func:`check_parameter`), in table order.

    Raises
    ------
    TypeError, ValueError
        One line naming the first refused parameter, its value and what it
        accepts; an unknown name gets the closest known ones.
    """
    for name in params:
        if name not in BY_NAME:
            raise ValueError(unknown_parameter_message(name))
    checked = {p.name: check_parameter(p.name, params[p.name]) for p in TABLE if p.name in params}
    engine = {name: value for name, value in checked.items() if BY_NAME[name].engine}
    if callable(engine.get("loss")):
        engine["loss"] = "squared_error"
    return build_config(engine)


def check_parameter(name: str, value: Any) -> Any:
    """Check ``value`` of parameter ``name`` against its kind and constraint
    in the table; return it as the engine takes it (numbers and flags
    converted to Python's types, everything else unchanged)."""
    param = BY_NAME[name]
    if name == "loss" and callable(value):
        # A loss given by its derivatives (docs/losses.md): the engine's
        # configuration keeps its own loss name, which the fit then ignores.
        return value
    special = _SPECIAL_CHECKS.get(param.kind)
    if special is not None:
        special(value)
        return value
    if param.kind == "float_or_none":
        if value is None:
            return None
        value = _convert(name, "float", value)
    else:
        value = _convert(name, param.kind, value)
    if isinstance(param.constraint, tuple):
        _check_choice(name, value, param.constraint)
    elif isinstance(param.constraint, Interval) and value not in param.constraint:
        raise ValueError(f"parameter {name!r} must be {param.constraint}, got {value!r}")
    return value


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


def _check_early_stopping(value: Any) -> None:
    if not (isinstance(value, (bool, _np_bool())) or (isinstance(value, str) and value in ("auto", "cv"))):
        raise ValueError(f"parameter 'early_stopping' must be 'auto', 'cv', True or False, got {value!r}")


def _check_class_weight(value: Any) -> None:
    """The form of ``class_weight``; whether its labels are classes of y is checked at fit."""
    if value is None or isinstance(value, dict) or (isinstance(value, str) and value == "balanced"):
        return
    error = ValueError if isinstance(value, str) else TypeError
    raise error(f"parameter 'class_weight' must be None, 'balanced' or a dict of label -> weight, got {value!r}")


def _is_direction(value: Any) -> bool:
    """-1, 0 or 1 (as any number type but a bool: a model file stores a dict's values as reals)."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, _np_bool())) and value in (-1, 0, 1)


def _check_monotonic_cst(value: Any) -> None:
    """The form of ``monotonic_cst``; its length and names are checked against X at fit."""
    if value is None:
        return
    if isinstance(value, dict):
        items = list(value.items())
        if all(isinstance(k, str) and _is_direction(v) for k, v in items):
            return
        bad = next((k, v) for k, v in items if not (isinstance(k, str) and _is_direction(v)))
        raise ValueError(
            f"parameter 'monotonic_cst' maps column names to -1, 0 or 1, got {bad[0]!r}: {bad[1]!r}"
        )
    if not isinstance(value, (str, bytes, set)) and hasattr(value, "__iter__"):
        items = list(value)
        wrong = [v for v in items if not _is_direction(v)]
        if not wrong:
            return
        raise ValueError(f"parameter 'monotonic_cst' entries must be -1, 0 or 1, got {wrong[0]!r}")
    raise TypeError(
        "parameter 'monotonic_cst' must be None, a list of -1/0/1 (one per column) or a dict of "
        f"column name -> -1/0/1, got {value!r}"
    )


def _check_interaction_cst(value: Any) -> None:
    """The form of ``interaction_cst``; its columns are checked against X at fit."""
    if value is None or (isinstance(value, str) and value in ("pairwise", "no_interactions")):
        return
    if not isinstance(value, (str, bytes, dict)) and hasattr(value, "__iter__"):
        groups = list(value)
        if all(not isinstance(g, (str, bytes, dict)) and hasattr(g, "__iter__") for g in groups):
            for group in groups:
                for item in group:
                    if isinstance(item, (bool, _np_bool())) or not isinstance(item, (numbers.Integral, str)):
                        raise ValueError(
                            f"parameter 'interaction_cst' groups hold column indices or names, got {item!r}"
                        )
            return
    error = ValueError if isinstance(value, str) else TypeError
    raise error(
        "parameter 'interaction_cst' must be 'pairwise', 'no_interactions', None or a list of lists of "
        f"column indices or names, got {value!r}"
    )


def _check_choice(name: str, value: Any, valid: Tuple[str, ...]) -> None:
    if not isinstance(value, str):
        raise TypeError(f"parameter {name!r} must be a string, got {value!r}")
    if value not in valid:
        import difflib

        # The same name in another case first ("PELM" -> "pelm"), else the closest spelling.
        same = [v for v in valid if v.lower() == value.lower()]
        close = same or difflib.get_close_matches(value, valid, n=1)
        hint = f"; did you mean {close[0]!r}?" if close else ""
        listed = (
            f"{valid[0]!r} or {valid[1]!r}" if len(valid) == 2
            else "one of " + ", ".join(repr(v) for v in valid)
        )
        raise ValueError(f"parameter {name!r} must be {listed}, got {value!r}{hint}")


def default_engine_threads(cores: int) -> int:
    """The threads of an estimator whose ``n_jobs`` is None: all ``cores``,
    or fewer where the process was told to run fewer threads through
    ``OMP_NUM_THREADS``, as OpenMP libraries (HistGradientBoosting,
    LightGBM) read it. joblib starts each worker of its process backend with
    ``OMP_NUM_THREADS`` at cores // workers, so that model selection with
    ``n_jobs=-1`` around ostrel fits runs about one thread per core in all
    rather than a full team of threads in every worker."""
    value = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    try:
        limit = int(value)
    except ValueError:
        return cores
    return min(cores, limit) if limit > 0 else cores


def resolve_n_jobs(n_jobs: Any, cores: int) -> int:
    """Threads for the engine: None ``default_engine_threads``, -1 all
    ``cores``, k > 0 that many, -k all but k - 1 (at least 1)."""
    if n_jobs is None:
        return default_engine_threads(cores)
    value = _convert("n_jobs", "int", n_jobs)
    if value == 0:
        raise ValueError("parameter 'n_jobs' must not be 0: use None or -1 for all cores, or a count")
    return value if value > 0 else max(1, cores + 1 + value)


# kind -> check of the package's own kinds (the engine's kinds are converted
# and held against their constraint).
_SPECIAL_CHECKS = {
    "columns": _check_column_spec,
    "auto_bool": _check_early_stopping,
    "int_or_none": lambda value: resolve_n_jobs(value, 1),
    "class_weight": _check_class_weight,
    "monotonic_cst": _check_monotonic_cst,
    "interaction_cst": _check_interaction_cst,
    "metric": check_metric,
}


def unknown_parameter_message(name: str) -> str:
    """Message for an unknown parameter name, with the closest known names."""
    import difflib

    close = difflib.get_close_matches(name, list(BY_NAME), n=3)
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
    if name not in BY_NAME:
        raise ValueError(unknown_parameter_message(name))
    if name == "missing":
        return text.strip()
    return _TEXT_PARSERS[BY_NAME[name].kind](name, text)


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


def _parse_monotonic_cst(name: str, text: str) -> Any:
    """``none``, directions separated by commas (``1,0,-1``) or name:direction
    pairs (``size:1,age:-1``)."""
    raw = text.strip()
    if raw.lower() in ("none", ""):
        return None
    parts = [part.strip() for part in raw.split(",")]
    try:
        if all(":" in part for part in parts):
            pairs = [part.rsplit(":", 1) for part in parts]
            return {key.strip(): int(value, 10) for key, value in pairs}
        return [int(part, 10) for part in parts]
    except ValueError:
        raise ValueError(
            f"parameter {name!r} needs none, directions separated by commas (1,0,-1) or "
            f"name:direction pairs (size:1,age:-1), got {text!r}"
        ) from None


def _parse_interaction_cst(name: str, text: str) -> Any:
    """``none``, ``pairwise``, ``no_interactions`` or groups separated by
    semicolons of columns separated by commas (``0,1;2,3`` or ``size,age;wave``)."""
    raw = text.strip()
    if raw.lower() in ("none", ""):
        return None
    if raw in ("pairwise", "no_interactions"):
        return raw
    groups = [[item.strip() for item in group.split(",")] for group in raw.split(";")]
    if any(not item for group in groups for item in group):
        raise ValueError(
            f"parameter {name!r} needs none, pairwise, no_interactions or groups of columns separated by "
            f"semicolons (0,1;2,3 or size,age;wave), got {text!r}"
        )
    return [[int(item) if item.lstrip("-").isdigit() else item for item in group] for group in groups]


# kind -> parser of a command-line value of that kind
_TEXT_PARSERS = {
    "columns": _parse_columns,
    "auto_bool": _parse_auto_bool,
    "bool": _parse_bool,
    "int": _parse_int,
    "int_or_none": _parse_int_or_none,
    "float": _parse_float,
    "str": lambda name, text: text,
    "class_weight": lambda name, text: None if text.strip().lower() == "none" else text.strip(),
    "monotonic_cst": _parse_monotonic_cst,
    "interaction_cst": _parse_interaction_cst,
    "metric": lambda name, text: None if text.strip().lower() == "none" else text.strip(),
}


# The fitted attributes both estimators set, for their docstrings.
FITTED_ATTRIBUTE_DOCS = """\
    n_features_in_ : int
        Number of features seen at fit.
    feature_names_in_ : ndarray of str
        Column names seen at fit; only set when X was a DataFrame with string
        column names.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Importance of each column of X by ``importance_type`` (split gain
        or split count) summed over the trees and over the engine columns
        its encoding made, normalised to sum 1 (all zeros when no tree
        split).
    engine_feature_names_ : ndarray of str
        Names of the engine's columns after the preprocessing, for
        diagnostics: a column's own name, ``name[missing]`` for its
        missing-value indicator, ``name=level`` for one-hot columns
        (``name=<missing>`` for the missing level) and ``name[target]`` or
        ``name[target=class]`` for target encodings. Columns without names
        are called ``x0``, ``x1``, ...
    engine_feature_importances_ : ndarray of shape (n_engine_features,)
        The importance of each engine column by ``importance_type``,
        normalised to sum 1.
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
