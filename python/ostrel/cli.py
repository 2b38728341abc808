"""The ``ostrel`` command-line tool.

Subcommands::

    ostrel train DATA.csv --target COL [--task auto|regression|classification]
                 [--set name=value ...] --out MODEL
    ostrel predict MODEL DATA.csv [--out PRED.csv] [--proba]
    ostrel evaluate DATA.csv --target COL [--folds 5] [--task ...] [--set ...]
    ostrel demo

Without arguments it runs ``demo``. Errors in the input are reported as one
line on standard error with a non-zero exit status.

Empty cells (and ``NA``, ``nan``, ``null``, ``?`` ...) are missing values.
Feature columns that are not all numbers are categorical unless
``--set categorical_features=...`` says otherwise (``none``, or a list of
column names, read as text).
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, TextIO

import numpy as np

from ._csv import CsvError, Table, read_csv
from ._model_file import save_model
from ._params import PACKAGE_PARAMS, PARAMS, build_config, check_package_params, parse_value
from ._persistence import load_model
from ._version import __version__
from .classifier import OstrelClassifier
from .regressor import OstrelRegressor

# Integer targets with at most this many distinct values are treated as
# class labels by --task auto.
AUTO_MAX_CLASSES = 20

# Settings of the demo beyond the package defaults (none: the defaults choose
# the round count by k-fold on each training fold).
DEMO_SETTINGS: Dict[str, Any] = {}
DEMO_FOLDS = 5


class UsageError(Exception):
    """Bad command-line use; reported as one line."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line, no usage dump
        raise UsageError(f"{message} (see '{self.prog} --help')")


def _build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="ostrel",
        description="Geometry-aware gradient boosting on CSV files.",
        epilog="Without a command, runs 'ostrel demo'.",
    )
    parser.add_argument("--version", action="version", version=f"ostrel {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)

    def add_model_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("data", metavar="DATA.csv", help="CSV file with a header line")
        p.add_argument("--target", required=True, metavar="COL", help="name of the target column")
        p.add_argument(
            "--task",
            choices=["auto", "regression", "classification"],
            default="auto",
            help="auto: classification for text targets or integer targets with at most "
            f"{AUTO_MAX_CLASSES} distinct values, otherwise regression",
        )
        p.add_argument(
            "--set",
            action="append",
            default=[],
            metavar="NAME=VALUE",
            help="an estimator parameter, e.g. --set n_rounds=300, --set missing=error or "
            "--set categorical_features=city,zone (auto: columns that are not all numbers; "
            "none); repeatable",
        )

    p = sub.add_parser("train", help="train a model and save it")
    add_model_options(p)
    p.add_argument("--out", required=True, metavar="MODEL", help="where to write the model")

    p = sub.add_parser("predict", help="predict with a saved model")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--out", metavar="PRED.csv", help="output file (default: standard output)")
    p.add_argument("--proba", action="store_true", help="write class probabilities")

    p = sub.add_parser("evaluate", help="k-fold cross-validation against HistGradientBoosting")
    add_model_options(p)
    p.add_argument("--folds", type=int, default=5, metavar="K", help="number of folds (default 5)")

    sub.add_parser("demo", help="evaluate on the diabetes dataset shipped with scikit-learn")
    return parser


# -- data ------------------------------------------------------------------------


def _parse_settings(items: Sequence[str]) -> Dict[str, Any]:
    settings: Dict[str, Any] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name.strip():
            raise UsageError(f"--set needs NAME=VALUE, got {item!r}")
        name = name.strip()
        if name == "class_weight":
            settings[name] = None if value.strip().lower() == "none" else value.strip()
            continue
        settings[name] = parse_value(name, value)
    return settings


def _decide_task(table: Table, target: str, task: str) -> str:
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


def _target(table: Table, target: str, task: str) -> np.ndarray:
    cells = table.columns[target]
    missing = table.missing_rows(target)
    if missing.size:
        raise CsvError(
            f"{table.path}: the target column {target!r} has {missing.size} missing "
            f"value{'s' if missing.size > 1 else ''} ({_lines(missing.tolist())}); "
            "drop those rows or fill in the target"
        )
    if task == "regression":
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


class _Training:
    """A training table read for an estimator."""

    def __init__(self, data: str, target: str, task: str, settings: Dict[str, Any]) -> None:
        table = read_csv(data)
        table.require([target])
        features = [n for n in table.names if n != target]
        if not features:
            raise CsvError(f"{data}: there are no feature columns besides the target {target!r}")
        spec = settings.get("categorical_features", "auto")
        if spec == "auto":
            text = [n for n in features if not table.is_numeric(n)]
        elif spec is None:
            text = []
        else:
            table.require(spec)
            if target in spec:
                raise UsageError(f"categorical_features lists the target column {target!r}")
            text = list(spec)
        missing = settings.get("missing", "auto")
        X = table.features(features, text_columns=set(text), missing=missing)
        for name in features:  # a column without a value says nothing
            if table.missing_rows(name).size == table.n_rows:
                raise CsvError(f"{data}: column {name!r} has no values; drop it")
        self.task = _decide_task(table, target, task)
        self.y = _target(table, target, self.task)
        self.table, self.features, self.X, self.text_columns = table, features, X, text
        # The estimator sees no column names: categorical columns go by index.
        self.settings = dict(settings)
        if spec not in ("auto", None):
            self.settings["categorical_features"] = [features.index(n) for n in text]
        self.categorical = np.array([n in text for n in features], dtype=bool)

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


def _make_estimator(task: str, settings: Dict[str, Any]) -> Any:
    settings = dict(settings)
    if task == "regression":
        if "class_weight" in settings:
            raise UsageError("class_weight applies to classification only")
        return OstrelRegressor(**settings)
    return OstrelClassifier(**settings)


# -- commands --------------------------------------------------------------------


def _cmd_train(args: argparse.Namespace) -> int:
    settings = _parse_settings(args.set)
    data = _Training(args.data, args.target, args.task, settings)
    task = data.task
    model = _make_estimator(task, data.settings)
    t0 = time.perf_counter()
    model.fit(data.X, data.y)
    seconds = time.perf_counter() - t0
    save_model(model, args.out, {"target": args.target, "features": data.features, "task": task})
    extra = f", classes {', '.join(map(str, model.classes_))}" if task == "classification" else ""
    print(
        f"trained {type(model).__name__} ({task}{extra}) on {data.describe()}: "
        f"{model.n_iter_} rounds in {seconds:.2f} s; saved to {args.out}"
    )
    return 0


def _cmd_predict(args: argparse.Namespace) -> int:
    try:
        model, meta = load_model(args.model)
    except FileNotFoundError:
        raise CsvError(f"{args.model}: no such file") from None
    except IsADirectoryError:
        raise CsvError(f"{args.model}: is a directory, not a model file") from None
    table = read_csv(args.data)
    features = meta.get("features")
    if features is None and hasattr(model, "feature_names_in_"):
        features = [str(n) for n in model.feature_names_in_]
    if features is None:
        target = meta.get("target")
        features = [n for n in table.names if n != target]
        if len(features) != model.n_features_in_:
            raise CsvError(
                f"{args.data}: the model expects {model.n_features_in_} feature columns, "
                f"the file has {len(features)}"
            )
    kinds = model._preprocessor.column_kinds()
    if len(kinds) != len(features):
        raise CsvError(f"{args.model}: the model's columns do not match its feature list")
    text = {name for name, kind in zip(features, kinds) if kind == "text"}
    X = table.features(features, text_columns=text, missing=model.missing)
    if args.proba:
        if not hasattr(model, "predict_proba"):
            raise UsageError("--proba needs a classification model; this one is a regressor")
        header = [f"proba_{c}" for c in model.classes_]
        rows = model.predict_proba(X).tolist()
        rows = [[repr(v) for v in row] for row in rows]
    else:
        header = ["prediction"]
        pred = model.predict(X)
        rows = [[repr(float(v)) if isinstance(v, (float, np.floating)) else str(v)] for v in pred.tolist()]
    if args.out:
        with open(args.out, "w", newline="") as fh:
            _write_rows(fh, header, rows)
        print(f"wrote {len(rows)} predictions to {args.out}", file=sys.stderr)
    else:
        _write_rows(sys.stdout, header, rows)
    return 0


def _write_rows(fh: TextIO, header: List[str], rows: List[List[str]]) -> None:
    writer = csv.writer(fh, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)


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


def _evaluate(
    X: np.ndarray,
    y: np.ndarray,
    task: str,
    settings: Dict[str, Any],
    folds: int,
    out: TextIO,
    categorical: Optional[np.ndarray] = None,
) -> None:
    from sklearn.metrics import accuracy_score, r2_score
    from sklearn.model_selection import KFold, StratifiedKFold

    n = X.shape[0]
    if folds < 2:
        raise UsageError(f"--folds must be at least 2, got {folds}")
    if folds > n:
        raise UsageError(f"--folds {folds} is more than the {n} rows")
    if task == "classification":
        _, counts = np.unique(y, return_counts=True)
        if counts.min() < folds:
            raise UsageError(
                f"the smallest class has {counts.min()} rows, fewer than --folds {folds}"
            )
        splitter: Any = StratifiedKFold(n_splits=folds, shuffle=True, random_state=0)
        score, score_name = accuracy_score, "accuracy"
    else:
        splitter = KFold(n_splits=folds, shuffle=True, random_state=0)
        score, score_name = r2_score, "R2"
    baseline = _baseline(task, X, categorical)

    progress = _Progress(2 * folds)
    results = []
    for fold, (train, test) in enumerate(splitter.split(X, y), start=1):
        row = []
        for name, make in (
            ("ostrel", lambda: _make_estimator(task, settings)),
            ("HistGradientBoosting", baseline),
        ):
            model = make()
            t0 = time.perf_counter()
            model.fit(X[train], y[train])
            seconds = time.perf_counter() - t0
            row += [score(y[test], model.predict(X[test])), seconds]
            progress.step(f"fold {fold} {name}")
        results.append(row)

    table = np.asarray(results)
    head = f"{'fold':>6}  {'ostrel ' + score_name:>16}  {'fit s':>7}  {'HistGB ' + score_name:>16}  {'fit s':>7}"
    print(head, file=out)
    for fold, (s1, t1, s2, t2) in enumerate(table, start=1):
        print(f"{fold:>6}  {s1:>16.4f}  {t1:>7.2f}  {s2:>16.4f}  {t2:>7.2f}", file=out)
    m = table.mean(axis=0)
    print(f"{'mean':>6}  {m[0]:>16.4f}  {m[1]:>7.2f}  {m[2]:>16.4f}  {m[3]:>7.2f}", file=out)


def _cmd_evaluate(args: argparse.Namespace) -> int:
    settings = _parse_settings(args.set)
    data = _Training(args.data, args.target, args.task, settings)
    print(
        f"{args.data}: {data.describe()}; target {args.target!r} "
        f"({data.task}), {args.folds}-fold cross-validation"
    )
    _check_settings(data.task, data.settings)
    _evaluate(data.X, data.y, data.task, data.settings, args.folds, sys.stdout, data.categorical)
    return 0


def _check_settings(task: str, settings: Dict[str, Any]) -> None:
    """Fail on bad parameter values before any fold runs."""
    build_config({k: v for k, v in settings.items() if k in PARAMS})
    check_package_params(
        {k: settings.get(k, default) for k, (_, default) in PACKAGE_PARAMS.items()}
    )
    _make_estimator(task, settings)


def _cmd_demo(args: argparse.Namespace) -> int:
    from sklearn.datasets import load_diabetes

    data = load_diabetes()
    X, y = np.asarray(data.data, dtype=np.float64), np.asarray(data.target, dtype=np.float64)
    settings: Dict[str, Any] = dict(DEMO_SETTINGS)
    print("ostrel demo: diabetes progression (scikit-learn's diabetes dataset), "
          f"{X.shape[0]} rows x {X.shape[1]} features, regression")
    note = ", ".join(f"{k}={v}" for k, v in settings.items())
    print(f"settings: {note + ', otherwise ' if note else ''}the package defaults (plain boosting, learning "
          "rate 0.1, the round count chosen by 3-fold cross-validation within each training fold); "
          f"{DEMO_FOLDS}-fold cross-validation against HistGradientBoosting with its defaults")
    _evaluate(X, y, "regression", settings, DEMO_FOLDS, sys.stdout)
    print("score: R2 on the held-out fold (1 is perfect, 0 is predicting the mean)")
    return 0


COMMANDS = {
    "train": _cmd_train,
    "predict": _cmd_predict,
    "evaluate": _cmd_evaluate,
    "demo": _cmd_demo,
}


def _one_line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the tool; return the exit status.

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments without the program name; ``sys.argv[1:]`` by default.
        An empty list runs the demo.

    Returns
    -------
    int
        0 on success, 1 when the input or the model is unusable, 2 for
        command-line mistakes.
    """
    args_list = list(sys.argv[1:] if argv is None else argv)
    if not args_list:
        args_list = ["demo"]
    try:
        args = _build_parser().parse_args(args_list)
        if args.command is None:
            args = _build_parser().parse_args(["demo"])
        status = COMMANDS[args.command](args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:  # the reader went away, e.g. piped into head
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except UsageError as exc:
        print(f"ostrel: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    except (CsvError, ValueError, TypeError, OSError, RuntimeError) as exc:
        print(f"ostrel: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("ostrel: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # never show a traceback to the user
        print(f"ostrel: internal error: {type(exc).__name__}: {_one_line(exc)}", file=sys.stderr)
        return 1


def console_main() -> None:
    """Entry of the ``ostrel`` console script and of ``python -m ostrel``."""
    raise SystemExit(main())
