"""The ``ostrel`` command-line tool.

Subcommands::

    ostrel train DATA.csv --target COL [--task auto|regression|classification|ranking [--group-column COL]]
                 [--set name=value ...] --out MODEL
    ostrel predict MODEL DATA.csv [--out PRED.csv] [--proba]
    ostrel explain MODEL DATA.csv [--out CONTRIB.csv] [--plot SUMMARY.png] [--class LABEL]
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
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

import numpy as np

from ._benchmark import cross_validate, demo
from ._cli_data import (
    AUTO_MAX_CLASSES,
    Training,
    UsageError,
    check_settings,
    decide_task as _decide_task,
    make_estimator,
    parse_settings,
)
from ._csv import CsvError, Table, read_csv
from ._model_file import save_model
from ._param_docs import set_help
from ._persistence import load_model
from ._version import __version__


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

    def add_model_options(p: argparse.ArgumentParser, ranking: bool = False) -> None:
        p.add_argument("data", metavar="DATA.csv", help="CSV file with a header line")
        p.add_argument("--target", required=True, metavar="COL", help="name of the target column")
        p.add_argument(
            "--task",
            choices=["auto", "regression", "classification"] + (["ranking"] if ranking else []),
            default="auto",
            help="auto: classification for text targets or integer targets with at most "
            f"{AUTO_MAX_CLASSES} distinct values, otherwise regression"
            + ("; ranking: relevance labels (whole numbers 0 to 31) within the queries of --group-column"
               if ranking else ""),
        )
        if ranking:
            p.add_argument("--group-column", metavar="COL",
                           help="with --task ranking: the column holding each row's query id (not a feature)")
        p.add_argument(
            "--set",
            action="append",
            default=[],
            metavar="NAME=VALUE",
            help=set_help(),
        )

    p = sub.add_parser("train", help="train a model and save it")
    add_model_options(p, ranking=True)
    p.add_argument("--out", required=True, metavar="MODEL", help="where to write the model")

    p = sub.add_parser("predict", help="predict with a saved model")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--out", metavar="PRED.csv", help="output file (default: standard output)")
    p.add_argument("--proba", action="store_true", help="write class probabilities")

    p = sub.add_parser("explain", help="each column's contribution to each prediction (SHAP values)")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--out", metavar="CONTRIB.csv", help="output file (default: standard output)")
    p.add_argument("--plot", metavar="SUMMARY.png", help="also draw the contributions summary to this image")
    p.add_argument(
        "--class", dest="class_label", metavar="LABEL",
        help="with more than two classes: the class whose contributions --plot draws (default: the first)",
    )

    p = sub.add_parser("evaluate", help="k-fold cross-validation against HistGradientBoosting")
    add_model_options(p)
    p.add_argument("--folds", type=int, default=5, metavar="K", help="number of folds (default 5)")

    sub.add_parser("demo", help="evaluate on the diabetes dataset shipped with scikit-learn")
    return parser


# -- commands --------------------------------------------------------------------


def _cmd_train(args: argparse.Namespace) -> int:
    settings = parse_settings(args.set)
    data = Training(args.data, args.target, args.task, settings, group_column=args.group_column)
    task = data.task
    model = make_estimator(task, data.settings)
    t0 = time.perf_counter()
    model.fit(data.X, data.y, **({"qid": data.qid} if task == "ranking" else {}))
    seconds = time.perf_counter() - t0
    save_model(model, args.out, {"target": args.target, "features": data.features, "task": task})
    extra = f", classes {', '.join(map(str, model.classes_))}" if task == "classification" else ""
    print(
        f"trained {type(model).__name__} ({task}{extra}) on {data.describe()}: "
        f"{model.n_iter_} rounds in {seconds:.2f} s; saved to {args.out}"
    )
    return 0


def _cmd_predict(args: argparse.Namespace) -> int:
    model, X, _ = _model_and_rows(args.model, args.data)
    header, rows = _prediction_rows(model, X, args.proba)
    _write_output(args.out, header, rows, "predictions")
    return 0


def _model_and_rows(model_path: str, data_path: str) -> Tuple[Any, np.ndarray, List[str]]:
    """The saved model, the feature rows of the CSV file as it reads them
    and the names of those features."""
    model, meta = _load_model_file(model_path)
    table = read_csv(data_path)
    features = _feature_names(model, meta, table, data_path)
    kinds = model._preprocessor.column_kinds()
    if len(kinds) != len(features):
        raise CsvError(f"{model_path}: the model's columns do not match its feature list")
    text = {name for name, kind in zip(features, kinds) if kind == "text"}
    return model, table.features(features, text_columns=text, missing=model.missing), features


def _write_output(out: Optional[str], header: List[str], rows: List[List[str]], what: str) -> None:
    if out:
        with open(out, "w", newline="") as fh:
            _write_rows(fh, header, rows)
        print(f"wrote {len(rows)} {what} to {out}", file=sys.stderr)
    else:
        _write_rows(sys.stdout, header, rows)


def _cmd_explain(args: argparse.Namespace) -> int:
    model, X, features = _model_and_rows(args.model, args.data)
    phi = model.predict_contributions(X)
    names = features + ["expected_value"]
    if phi.ndim == 3:  # one block of columns per class
        header = [f"{c}:{name}" for c in model.classes_ for name in names]
        phi = phi.reshape(phi.shape[0], -1)
    else:
        header = names
    _write_output(args.out, header, [[repr(v) for v in row] for row in phi.tolist()], "rows of contributions")
    if args.plot:
        _plot_summary(model, X, args.plot, args.class_label)
    return 0


def _plot_summary(model: Any, X: np.ndarray, path: str, class_label: Optional[str]) -> None:
    from . import plot

    output = None
    classes = getattr(model, "classes_", None)
    if classes is not None and len(classes) > 2:
        labels = [str(c) for c in classes]
        if class_label is not None and class_label not in labels:
            raise UsageError(f"--class {class_label!r} is not a class of the model (classes: {', '.join(labels)})")
        output = classes[labels.index(class_label) if class_label is not None else 0]
    ax = plot.contributions(model, X, output=output)
    ax.figure.savefig(path, dpi=100, bbox_inches="tight")
    plot._pyplot().close(ax.figure)
    print(f"drew the contributions summary to {path}", file=sys.stderr)


def _load_model_file(path: str) -> Tuple[Any, Dict[str, Any]]:
    try:
        return load_model(path)
    except FileNotFoundError:
        raise CsvError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise CsvError(f"{path}: is a directory, not a model file") from None


def _feature_names(model: Any, meta: Dict[str, Any], table: Table, data: str) -> List[str]:
    """The model's feature columns: those saved with it, its column names, or
    else every column of the file but the target."""
    features = meta.get("features")
    if features is None and hasattr(model, "feature_names_in_"):
        features = [str(n) for n in model.feature_names_in_]
    if features is None:
        target = meta.get("target")
        features = [n for n in table.names if n != target]
        if len(features) != model.n_features_in_:
            raise CsvError(
                f"{data}: the model expects {model.n_features_in_} feature columns, "
                f"the file has {len(features)}"
            )
    return features


def _prediction_rows(model: Any, X: np.ndarray, proba: bool) -> Tuple[List[str], List[List[str]]]:
    """The header and the text rows of the predictions (or class probabilities)."""
    if proba:
        if not hasattr(model, "predict_proba"):
            raise UsageError("--proba needs a classification model; this one is a regressor")
        header = [f"proba_{c}" for c in model.classes_]
        return header, [[repr(v) for v in row] for row in model.predict_proba(X).tolist()]
    pred = model.predict(X)
    return ["prediction"], [
        [repr(float(v)) if isinstance(v, (float, np.floating)) else str(v)] for v in pred.tolist()
    ]


def _write_rows(fh: TextIO, header: List[str], rows: List[List[str]]) -> None:
    writer = csv.writer(fh, lineterminator="\n")
    writer.writerow(header)
    writer.writerows(rows)


def _cmd_evaluate(args: argparse.Namespace) -> int:
    settings = parse_settings(args.set)
    data = Training(args.data, args.target, args.task, settings)
    print(
        f"{args.data}: {data.describe()}; target {args.target!r} "
        f"({data.task}), {args.folds}-fold cross-validation"
    )
    check_settings(data.task, data.settings)
    cross_validate(data.X, data.y, data.task, data.settings, args.folds, sys.stdout, data.categorical)
    return 0


def _cmd_demo(args: argparse.Namespace) -> int:
    demo(sys.stdout)
    return 0


COMMANDS = {
    "train": _cmd_train,
    "predict": _cmd_predict,
    "explain": _cmd_explain,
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
        command-line mistakes, 130 when interrupted (Ctrl-C).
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
    except (CsvError, ValueError, TypeError, OSError, RuntimeError, ImportError) as exc:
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
