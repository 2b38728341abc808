"""The command-line benchmark: k-fold cross-validation of an ostrel estimator
next to scikit-learn's HistGradientBoosting with its defaults (the
``evaluate`` and ``demo`` commands).

Both models see the same folds; each fold's scores and fit times are printed
as a table, then their means.
"""

from __future__ import annotations

import sys
import time
from typing import Any, Callable, Dict, List, Optional, TextIO, Tuple

import numpy as np

from ._cli_data import UsageError, make_estimator
from ._param_table import defaults_of

# Settings of the demo beyond the package defaults (none: the defaults choose
# the round count by k-fold on each training fold).
DEMO_SETTINGS: Dict[str, Any] = {}
DEMO_FOLDS = 5


class _Progress:
    """A one-line progress bar on standard error."""

    def __init__(self, total: int, width: int = 30) -> None:
        self.total, self.width, self.done = total, width, 0
        self.tty = sys.stderr.isatty()

    def step(self, label: str) -> None:
        self.done += 1
        filled = self.width * self.done // self.total
        bar = "#" * filled + "." * (self.width - filled)
        text = f"[{bar}] {self.done}/{self.total} {label}"
        if self.tty:
            sys.stderr.write("\r" + text.ljust(self.width + 40))
            if self.done == self.total:
                sys.stderr.write("\n")
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()


def _baseline(task: str, X: np.ndarray, categorical: Optional[np.ndarray]) -> Any:
    """A maker of HistGradientBoosting with its defaults, and its own categorical
    support for the categorical columns (those of at most 255 levels; more
    levels are passed as their codes)."""
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

    cls: Any = HistGradientBoostingClassifier if task == "classification" else HistGradientBoostingRegressor
    if categorical is None or not categorical.any():
        return lambda: cls(random_state=0)
    from sklearn.compose import ColumnTransformer
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import OrdinalEncoder

    columns = np.flatnonzero(categorical)
    native = [
        k for k, j in enumerate(columns)
        if len({v for v in X[:, j].tolist() if v == v}) <= 255
    ]
    def make() -> Any:
        codes = OrdinalEncoder(
            handle_unknown="use_encoded_value", unknown_value=np.nan, encoded_missing_value=np.nan
        )
        # the encoded columns come first, the others after them
        encode = ColumnTransformer([("categories", codes, columns)], remainder="passthrough")
        return make_pipeline(encode, cls(random_state=0, categorical_features=native))

    return make


def _folds(X: np.ndarray, y: np.ndarray, task: str, folds: int) -> Tuple[Any, Callable, str]:
    """The fold splitter, the score and its name for ``task``, after checking
    that every fold can hold rows (and every class, for classification)."""
    from sklearn.metrics import accuracy_score, r2_score
    from sklearn.model_selection import KFold, StratifiedKFold

    n = X.shape[0]
    if folds < 2:
        raise UsageError(f"--folds must be at least 2, got {folds}")
    if folds > n:
        raise UsageError(f"--folds {folds} is more than the {n} rows")
    if task != "classification":
        return KFold(n_splits=folds, shuffle=True, random_state=0), r2_score, "R2"
    _, counts = np.unique(y, return_counts=True)
    if counts.min() < folds:
        raise UsageError(
            f"the smallest class has {counts.min()} rows, fewer than --folds {folds}"
        )
    return StratifiedKFold(n_splits=folds, shuffle=True, random_state=0), accuracy_score, "accuracy"


def _print_table(results: List[List[float]], score_name: str, out: TextIO) -> None:
    table = np.asarray(results)
    head = f"{'fold':>6}  {'ostrel ' + score_name:>16}  {'fit s':>7}  {'HistGB ' + score_name:>16}  {'fit s':>7}"
    print(head, file=out)
    for fold, (s1, t1, s2, t2) in enumerate(table, start=1):
        print(f"{fold:>6}  {s1:>16.4f}  {t1:>7.2f}  {s2:>16.4f}  {t2:>7.2f}", file=out)
    m = table.mean(axis=0)
    print(f"{'mean':>6}  {m[0]:>16.4f}  {m[1]:>7.2f}  {m[2]:>16.4f}  {m[3]:>7.2f}", file=out)


def cross_validate(
    X: np.ndarray,
    y: np.ndarray,
    task: str,
    settings: Dict[str, Any],
    folds: int,
    out: TextIO,
    categorical: Optional[np.ndarray] = None,
) -> None:
    """Score ostrel with ``settings`` and the baseline on ``folds`` folds and
    print the table to ``out``; progress goes to standard error."""
    splitter, score, score_name = _folds(X, y, task, folds)
    models = (
        ("ostrel", lambda: make_estimator(task, settings)),
        ("HistGradientBoosting", _baseline(task, X, categorical)),
    )
    progress = _Progress(2 * folds)
    results = []
    for fold, (train, test) in enumerate(splitter.split(X, y), start=1):
        row: List[float] = []
        for name, make in models:
            model = make()
            t0 = time.perf_counter()
            model.fit(X[train], y[train])
            seconds = time.perf_counter() - t0
            row += [score(y[test], model.predict(X[test])), seconds]
            progress.step(f"fold {fold} {name}")
        results.append(row)
    _print_table(results, score_name, out)


def demo(out: TextIO) -> None:
    """The demo: the package defaults against the baseline on scikit-learn's
    diabetes data."""
    from sklearn.datasets import load_diabetes

    data = load_diabetes()
    X, y = np.asarray(data.data, dtype=np.float64), np.asarray(data.target, dtype=np.float64)
    settings: Dict[str, Any] = dict(DEMO_SETTINGS)
    print("ostrel demo: diabetes progression (scikit-learn's diabetes dataset), "
          f"{X.shape[0]} rows x {X.shape[1]} features, regression", file=out)
    note = ", ".join(f"{k}={v}" for k, v in settings.items())
    defaults = defaults_of("regressor")
    rate, folds = defaults["learning_rate"], defaults["cv_folds"]
    print(f"settings: {note + ', otherwise ' if note else ''}the package defaults (plain boosting, learning "
          f"rate {rate}, the round count chosen by {folds}-fold cross-validation within each training fold); "
          f"{DEMO_FOLDS}-fold cross-validation against HistGradientBoosting with its defaults", file=out)
    cross_validate(X, y, "regression", settings, DEMO_FOLDS, out)
    print("score: R2 on the held-out fold (1 is perfect, 0 is predicting the mean)", file=out)
