"""The command-line tool's inputs: ``--set`` settings, a training table read
as features and target, and the estimator the task calls for.

Errors in the input raise :class:`~ostrel._csv.CsvError` or
:class:`UsageError` with a message meant for the user.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Sequence

import numpy as np

from ._csv import CsvError, Table, read_csv
from ._param_table import BY_NAME
from ._params import parse_value
from .classifier import OstrelClassifier
from .ranker import RANKER_PARAMETERS, OstrelRanker, parse_ranker_value
from .regressor import OstrelRegressor

# Integer targets with at most this many distinct values are treated as
# class labels by --task auto.
AUTO_MAX_CLASSES = 20


class UsageError(Exception):
    """Bad command-line use; reported as one line."""


def parse_settings(items: Sequence[str]) -> Dict[str, Any]:
    """The estimator parameters of the ``--set NAME=VALUE`` items."""
    settings: Dict[str, Any] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name.strip():
            raise UsageError(f"--set needs NAME=VALUE, got {item!r}")
        name = name.strip()
        settings[name] = parse_ranker_value(name, value) if name in RANKER_PARAMETERS else parse_value(name, value)
    return settings


def decide_task(table: Table, target: str, task: str) -> str:
    """The task of ``--task``; "auto" picks classification for text targets and
    integer targets of few distinct values."""
    if task != "auto":
        return task
    if not table.is_numeric(target):
        return "classification"
    values = table.numeric(target)
    values = values[np.isfinite(values)]
    distinct = np.unique(values)
    if np.all(values == np.round(values)) and distinct.size <= AUTO_MAX_CLASSES:
        return "classification"
    return "regression"


def _lines(rows: Sequence[int]) -> str:
    shown = ", ".join(str(i + 2) for i in rows[:5])
    more = f" and {len(rows) - 5} more" if len(rows) > 5 else ""
    return f"line{'s' if len(rows) > 1 else ''} {shown}{more}"


def read_target(table: Table, target: str, task: str) -> np.ndarray:
    """The target column for ``task``: floats for regression; integer,
    real or text labels for classification."""
    cells = table.columns[target]
    missing = table.missing_rows(target)
    if missing.size:
        raise CsvError(
            f"{table.path}: the target column {target!r} has {missing.size} missing "
            f"value{'s' if missing.size > 1 else ''} ({_lines(missing.tolist())}); "
            "drop those rows or fill in the target"
        )
    if task in ("regression", "ranking"):
        if not table.is_numeric(target):
            raise CsvError(
                f"{table.path}: the target column {target!r} is not numeric; "
                "use --task classification for class labels"
            )
        return table.numeric(target)
    if table.is_numeric(target):
        values = table.numeric(target)
        if np.all(values == np.round(values)):
            return values.astype(np.int64)
        return values
    return np.asarray([c.strip() for c in cells], dtype=object)


class Training:
    """A training table read for an estimator."""

    def __init__(self, data: str, target: str, task: str, settings: Dict[str, Any],
                 group_column: Optional[str] = None) -> None:
        table = read_csv(data)
        table.require([target])
        if (task == "ranking") != (group_column is not None):
            raise UsageError("--task ranking and --group-column go together: the queries' column ranks the rows")
        self.qid = None
        if group_column is not None:
            table.require([group_column])
            if group_column == target:
                raise UsageError(f"--group-column {group_column!r} is the target column")
            if table.missing_rows(group_column).size:
                raise CsvError(f"{data}: the query column {group_column!r} has missing values")
            self.qid = (table.numeric(group_column) if table.is_numeric(group_column)
                        else np.asarray([c.strip() for c in table.columns[group_column]], dtype=object))
        features = [n for n in table.names if n not in (target, group_column)]
        if not features:
            raise CsvError(f"{data}: there are no feature columns besides the target {target!r}")
        spec = settings.get("categorical_features", BY_NAME["categorical_features"].default)
        text = self._text_columns(table, target, features, spec)
        missing = settings.get("missing", BY_NAME["missing"].default)
        X = table.features(features, text_columns=set(text), missing=missing)
        for name in features:  # a column without a value says nothing
            if table.missing_rows(name).size == table.n_rows:
                raise CsvError(f"{data}: column {name!r} has no values; drop it")
        self.task = decide_task(table, target, task)
        self.y = read_target(table, target, self.task)
        self.table, self.features, self.X, self.text_columns = table, features, X, text
        # The estimator sees no column names: categorical columns go by index.
        self.settings = dict(settings)
        if spec not in ("auto", None):
            self.settings["categorical_features"] = [features.index(n) for n in text]
        self.categorical = np.array([n in text for n in features], dtype=bool)

    @staticmethod
    def _text_columns(table: Table, target: str, features: Sequence[str], spec: Any) -> list:
        """The feature columns read as text (categorical) under ``spec``."""
        if spec == "auto":
            return [n for n in features if not table.is_numeric(n)]
        if spec is None:
            return []
        table.require(spec)
        if target in spec:
            raise UsageError(f"categorical_features lists the target column {target!r}")
        return list(spec)

    def describe(self) -> str:
        parts = [f"{self.X.shape[0]} rows x {self.X.shape[1]} features"]
        if self.text_columns:
            parts.append(f"categorical: {', '.join(self.text_columns)}")
        with_missing = [
            n for n in self.features if self.table.missing_rows(n).size
        ]
        if with_missing:
            parts.append(f"missing values in {', '.join(with_missing)}")
        return "; ".join(parts)


def make_estimator(task: str, settings: Dict[str, Any]) -> Any:
    settings = dict(settings)
    if task == "ranking":
        return OstrelRanker(**settings)
    if task == "regression":
        if "class_weight" in settings:
            raise UsageError("class_weight applies to classification only")
        return OstrelRegressor(**settings)
    return OstrelClassifier(**settings)


def check_settings(task: str, settings: Dict[str, Any]) -> None:
    """Fail on bad parameter values before any fit runs."""
    make_estimator(task, settings)._make_config()
