"""Held-out accuracy of ostrel against its peers on 17 bundled real tables.

Five-fold cross-validation (KFold for regression, StratifiedKFold for
classification, shuffled with seed 0) on the tables of
``datasets.REAL_DATA``. Models, all at their package defaults, peers on one
thread with ``random_state=0``: ``ostrel`` (``--set name=value`` changes a
setting), ``lightgbm``, ``xgboost``, ``hgb`` (HistGradientBoosting) and
``hgb_native`` (HGB with its own handling of text columns, as ordinal codes
declared categorical, and of missing values).

input=encoded: within each fold, fitted on the training rows only, text
columns are one-hot encoded (a missing cell is its own level; at most 32
columns per text column, rarer levels pooled) and numeric columns
median-imputed with a 0/1 column marking the missing cells; every model gets
this matrix. input=raw: ostrel gets the raw table instead (text columns and
missing cells as they come); the peers keep the encoded matrix.

RMSE and R² for regression, log loss and accuracy for classification, mean
over folds (± standard deviation in the details). ``--compare FILE.csv`` (a
path, or a name in results/real_data/) adds ostrel's figures against an
earlier run.
"""

from __future__ import annotations

import csv
import functools
import time
from pathlib import Path
from typing import Any, Dict, List

import numpy as np
import pandas as pd

import common
import datasets

TITLE = "Real-data benchmark"
PARAMS = {
    "table": datasets.names(datasets.REAL_DATA),
    "model": ["ostrel", "lightgbm", "xgboost", "hgb"],
    "input": ["encoded"],
    "folds": [5],
    "max_rows": [10_000],
}
QUICK = {"table": ["carseats", "penguins"]}
COLUMNS = ["dataset", "model", "rows", "encoded_columns", "rmse", "logloss", "fit_s"]
TITLES = {"ostrel": "ostrel", "lightgbm": "LightGBM", "xgboost": "XGBoost", "hgb": "HGB", "hgb_native": "HGB native"}
METRICS = {"regression": ("rmse", "r2"), "binary": ("logloss", "accuracy"), "multiclass": ("logloss", "accuracy")}
METRIC_TITLES = {"rmse": "RMSE", "r2": "R²", "logloss": "log-loss", "accuracy": "accuracy"}
MAX_ONEHOT_COLUMNS = 32
FOLD_SEED = 0


def add_arguments(ap) -> None:
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="an ostrel setting")
    ap.add_argument("--label", default="run", help="name of this run, shown in the report")
    ap.add_argument("--compare", help="CSV of an earlier run (a path, or a name in results/real_data/)")


# ------------------------------------------------------------------ encoding


def text_columns(X: pd.DataFrame) -> List[str]:
    return [c for c in X.columns if not pd.api.types.is_numeric_dtype(X[c]) or pd.api.types.is_bool_dtype(X[c])]


def make_encoder(X: pd.DataFrame):
    """One-hot for text columns, median + missing indicator for numeric ones."""
    from sklearn.compose import ColumnTransformer
    from sklearn.impute import SimpleImputer
    from sklearn.preprocessing import OneHotEncoder

    text = text_columns(X)
    numeric = [c for c in X.columns if c not in text]
    onehot = OneHotEncoder(handle_unknown="infrequent_if_exist", max_categories=MAX_ONEHOT_COLUMNS,
                           sparse_output=False, dtype=np.float64)
    impute = SimpleImputer(strategy="median", add_indicator=True, keep_empty_features=True)
    return ColumnTransformer([("text", onehot, text), ("num", impute, numeric)], sparse_threshold=0.0)


def make_native_encoder(X: pd.DataFrame):
    """Ordinal codes for text columns (missing kept as NaN), numbers unchanged; the categorical mask."""
    from sklearn.compose import ColumnTransformer
    from sklearn.preprocessing import OrdinalEncoder

    text = text_columns(X)
    numeric = [c for c in X.columns if c not in text]
    codes = OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=np.nan, encoded_missing_value=np.nan)
    ct = ColumnTransformer([("text", codes, text), ("num", "passthrough", numeric)], sparse_threshold=0.0)
    return ct, np.array([True] * len(text) + [False] * len(numeric), dtype=bool)


@functools.lru_cache(maxsize=2)
def prepared(name: str, n_folds: int, max_rows: int):
    """The table, its folds and every fold's encoded matrices (shared by the models of a table)."""
    from sklearn.model_selection import KFold, StratifiedKFold

    t = datasets.load(datasets.find(datasets.REAL_DATA, name), max_rows or None)
    if t.task == "regression":
        folds = list(KFold(n_folds, shuffle=True, random_state=FOLD_SEED).split(t.X))
    else:
        folds = list(StratifiedKFold(n_folds, shuffle=True, random_state=FOLD_SEED).split(t.X, t.y))
    encoded = []
    for train, test in folds:
        Xtr, Xte = t.X.iloc[train], t.X.iloc[test]
        enc = make_encoder(t.X)
        nenc, mask = make_native_encoder(t.X)
        encoded.append({"encoded": (np.asarray(enc.fit_transform(Xtr), float), np.asarray(enc.transform(Xte), float)),
                        "native": (np.asarray(nenc.fit_transform(Xtr), float), np.asarray(nenc.transform(Xte), float)),
                        "cat_mask": mask})
    return t, folds, encoded


# -------------------------------------------------------------------- models


def make_model(name: str, task: str, settings: Dict[str, Any], cat_mask=None):
    if name == "ostrel":
        return common.package_estimator(task, **settings)
    if name == "hgb_native":
        return common.peer("hgb", task, categorical_features=cat_mask)
    return common.peer(name, task)


def scores(task: str, y_true, pred, proba, n_classes: int) -> Dict[str, float]:
    from sklearn.metrics import accuracy_score, log_loss, mean_squared_error, r2_score

    if task == "regression":
        return {"rmse": float(np.sqrt(mean_squared_error(y_true, pred))), "r2": float(r2_score(y_true, pred))}
    return {"logloss": float(log_loss(y_true, proba, labels=np.arange(n_classes))),
            "accuracy": float(accuracy_score(y_true, pred))}


def fold_inputs(case, t, enc, train, test):
    if case["model"] == "ostrel" and case["input"] == "raw":
        return t.X.iloc[train], t.X.iloc[test]
    return enc["native" if case["model"] == "hgb_native" else "encoded"]


def predict(model, name: str, t, Xte, test, classes, y_codes):
    """Predictions, probabilities in the common class order (or None) and the true values."""
    if t.task == "regression":
        return np.asarray(model.predict(Xte), dtype=float), None, t.y.iloc[test].to_numpy(dtype=float)
    proba = np.asarray(model.predict_proba(Xte), dtype=float)
    seen = list(model.classes_)
    order = [seen.index(c) for c in classes] if name == "ostrel" else [seen.index(i) for i in range(len(classes))]
    proba = proba[:, order]
    proba /= proba.sum(axis=1, keepdims=True)  # XGBoost's float32 probabilities, renormalised in float64
    return proba.argmax(axis=1), proba, y_codes[test]


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    t, folds, encoded = prepared(case["table"], case["folds"], case["max_rows"])
    name, settings = case["model"], common.parse_settings(args.set)
    classes = list(np.unique(t.y.to_numpy())) if t.task != "regression" else []
    y_codes = np.searchsorted(np.asarray(classes, dtype=object), t.y.to_numpy()) if classes else None
    out: Dict[str, Any] = dict(label=args.label, dataset=t.name, task=t.task, rows=len(t.X), columns=t.X.shape[1],
                               encoded_columns=encoded[0]["encoded"][0].shape[1], fit_s=0.0, predict_s=0.0)
    per_fold = []
    for (train, test), enc in zip(folds, encoded):
        Xtr, Xte = fold_inputs(case, t, enc, train, test)
        model = make_model(name, t.task, settings, enc["cat_mask"])
        ytr = (t.y.iloc[train].to_numpy(dtype=float) if t.task == "regression"
               else t.y.iloc[train].to_numpy() if name == "ostrel" else y_codes[train])
        start = time.perf_counter()
        try:
            model.fit(Xtr, ytr)
        except Exception as exc:  # e.g. a setting the package refuses
            return {**out, "error": f"{type(exc).__name__}: {str(exc).splitlines()[0][:160]}"}
        middle = time.perf_counter()
        pred, proba, y_true = predict(model, name, t, Xte, test, classes, y_codes)
        out["fit_s"] += middle - start
        out["predict_s"] += time.perf_counter() - middle
        per_fold.append(scores(t.task, y_true, pred, proba, len(classes)))
    for m in METRICS[t.task]:
        vals = np.array([f[m] for f in per_fold])
        out[m], out[m + "_sd"] = float(vals.mean()), float(vals.std(ddof=1)) if len(vals) > 1 else 0.0
    return out


# ------------------------------------------------------------------- report


def fmt(v, metric: str) -> str:
    if v is None or (isinstance(v, float) and not np.isfinite(v)):
        return "–"
    if metric == "rmse" and abs(v) >= 1:
        return f"{v:.4g}"
    return f"{v:.4f}"


def _value(row, metric: str):
    return row.get(metric) if row and not row.get("error") else None


def _ratio_cell(vals: Dict[str, Any], peers: List[str]) -> str:
    """ostrel's figure over the best peer's."""
    peer_vals = [vals[m] for m in peers if vals[m] is not None]
    if vals["ostrel"] is None or not peer_vals:
        return "–"
    return f"{vals['ostrel'] / min(peer_vals):.3f}"


def _group_table(rows, tables, models, metric: str) -> List[str]:
    peers = [m for m in models if m != "ostrel"]
    ratio = "ostrel" in models and bool(peers)
    head = ["dataset", "rows", "columns raw → encoded"] + [TITLES[m] for m in models]
    head += ["ostrel / best peer"] if ratio else []
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["--:"] * (len(head) - 1)) + "|"]
    by_key = {(r["dataset"], r["model"]): r for r in rows}
    for t in tables:
        encoded = next(r for r in rows if r["dataset"] == t.name)["encoded_columns"]
        vals = {m: _value(by_key.get((t.name, m)), metric) for m in models}
        cells = [t.name, str(t.rows), f"{t.columns} → {encoded}"]
        cells += ["error" if vals[m] is None else fmt(vals[m], metric) for m in models]
        cells += [_ratio_cell(vals, peers)] if ratio else []
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def _details(rows) -> List[str]:
    lines = ["## Details (mean ± sd over folds; fit and predict seconds summed over folds)", "",
             "| dataset | task | model | metric 1 | metric 2 | fit s | predict s |", "|---|---|---|--:|--:|--:|--:|"]
    for r in rows:
        title = TITLES[r["model"]]
        if r.get("error"):
            lines.append(f"| {r['dataset']} | {r['task']} | {title} | error: {r['error']} | | | |")
            continue
        cells = [f"{METRIC_TITLES[m]} {fmt(r[m], m)} ± {fmt(r[m + '_sd'], m)}" for m in METRICS[r["task"]]]
        lines.append(f"| {r['dataset']} | {r['task']} | {title} | {cells[0]} | {cells[1]} "
                     f"| {r['fit_s']:.2f} | {r['predict_s']:.2f} |")
    return lines + [""]


def compare_table(path: Path, rows) -> List[str]:
    """ostrel's figures now against an earlier run's CSV."""
    with open(path, newline="") as fh:
        old = {r["dataset"]: r for r in csv.DictReader(fh) if r["model"] == "ostrel" and not r.get("error")}
    old_label = next(iter(old.values()))["label"] if old else path.name
    lines = [f"## ostrel against {old_label} (`{path.name}`)", "",
             "| dataset | metric | before | now | change |", "|---|---|--:|--:|--:|"]
    for r in rows:
        if r["model"] != "ostrel" or r.get("error") or r["dataset"] not in old:
            continue
        for m in METRICS[r["task"]]:
            b, a = float(old[r["dataset"]][m]), float(r[m])
            change = f"{(a - b) / abs(b) * 100:+.1f} %" if b != 0 else "–"
            lines.append(f"| {r['dataset']} | {METRIC_TITLES[m]} | {fmt(b, m)} | {fmt(a, m)} | {change} |")
    return lines + [""]


def report(rows, args) -> List[str]:
    from types import SimpleNamespace

    models = list(dict.fromkeys(r["model"] for r in rows))
    tables = [SimpleNamespace(name=r["dataset"], task=r["task"], rows=r["rows"], columns=r["columns"])
              for r in {r["dataset"]: r for r in rows}.values()]
    lines = [f"Run: {args.label}; ostrel settings: {common.parse_settings(args.set) or 'package defaults'}; "
             f"peers at their defaults, `random_state=0`, one thread", ""]
    for group, title, metric in [(("regression",), "Regression: RMSE (lower is better)", "rmse"),
                                 (("binary", "multiclass"), "Classification: log-loss (lower is better)", "logloss")]:
        chosen = [t for t in tables if t.task in group]
        if chosen:
            lines += [f"## {title}", ""] + _group_table(rows, chosen, models, metric)
    lines += _details(rows)
    if args.compare:
        path = Path(args.compare)
        lines += compare_table(path if path.exists() else common.RESULTS / "real_data" / path, rows)
    lines += ["## Datasets", ""]
    for s in datasets.REAL_DATA:
        if any(t.name == s.name for t in tables):
            lines.append(f"- {s.name}: {s.task}; {s.source}. {datasets.DESCRIPTIONS[s.name]}")
    return lines
