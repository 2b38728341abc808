"""Default fits on raw real tables: ostrel against LightGBM, XGBoost, HGB and CatBoost.

Every library at its defaults on one thread, tables passed as they come
(text columns as pandas ``category`` for the peers that read categories,
CatBoost told which columns are text), 5-fold CV with fixed seeds. RMSE for
regression, log loss for classification. The tables and their split into a
tuning and a confirmation half are in ``defaults_tables.py``.

Runs append one line per (table, model, fold) to a CSV file, so peers are fitted
once and ostrel settings can be compared later; ``--report`` writes the tables.

    bash benchmarks/run.sh bench_defaults.py --half tuning --models peers
    bash benchmarks/run.sh bench_defaults.py --half tuning --models ostrel --label plain \
        --set d_geom_threshold=100000
    bash benchmarks/run.sh bench_defaults.py --report --half all --label defaults --out defaults.md
"""

from __future__ import annotations

import argparse
import csv
import os
import sys
import time
import warnings
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import defaults_tables  # noqa: E402

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
RUNS = os.path.join(RESULTS, "defaults_runs.csv")
PEERS = ("lightgbm", "xgboost", "hgb", "catboost")
FIELDS = ["table", "half", "task", "model", "label", "fold", "metric", "fit_s", "n_rows"]
N_FOLDS = 5


# ------------------------------------------------------------------ models


def _text_columns(X: pd.DataFrame) -> List[str]:
    return [c for c in X.columns if not pd.api.types.is_numeric_dtype(X[c]) or pd.api.types.is_bool_dtype(X[c])]


def _as_categories(X_train: pd.DataFrame, X_test: pd.DataFrame) -> Tuple[pd.DataFrame, pd.DataFrame]:
    """Text columns as pandas categories with the training rows' levels."""
    X_train, X_test = X_train.copy(), X_test.copy()
    for c in _text_columns(X_train):
        levels = pd.Index(sorted(X_train[c].dropna().astype(str).unique()))
        X_train[c] = pd.Categorical(X_train[c].astype("string"), categories=levels)
        X_test[c] = pd.Categorical(X_test[c].astype("string"), categories=levels)
    return X_train, X_test


def _peer(name: str, task: str, X_train: pd.DataFrame) -> Tuple[Any, Dict[str, Any]]:
    """A peer at its defaults (one thread, fixed seed) and its fit keywords."""
    reg = task == "regression"
    if name == "lightgbm":
        import lightgbm as lgb

        cls = lgb.LGBMRegressor if reg else lgb.LGBMClassifier
        return cls(n_jobs=1, random_state=0, verbose=-1), {}
    if name == "xgboost":
        import xgboost as xgb

        cls = xgb.XGBRegressor if reg else xgb.XGBClassifier
        return cls(n_jobs=1, random_state=0, enable_categorical=True, tree_method="hist"), {}
    if name == "hgb":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingRegressor if reg else HistGradientBoostingClassifier
        return cls(random_state=0, categorical_features="from_dtype"), {}
    if name == "catboost":
        import catboost as cb

        cls = cb.CatBoostRegressor if reg else cb.CatBoostClassifier
        return cls(thread_count=1, random_seed=0, verbose=0, allow_writing_files=False), {
            "cat_features": _text_columns(X_train)
        }
    raise ValueError(f"unknown model {name!r}")


def _catboost_frame(X: pd.DataFrame, text: List[str]) -> pd.DataFrame:
    X = X.copy()
    for c in text:
        X[c] = X[c].astype("string").fillna("<missing>").astype(str)
    return X


def _fit_predict(model_name: str, task: str, settings: Dict[str, Any], X_tr: pd.DataFrame, y_tr: np.ndarray,
                 X_te: pd.DataFrame, classes: np.ndarray) -> Tuple[np.ndarray, float]:
    """Predictions on the test rows (values, or probabilities in ``classes`` order) and fit seconds."""
    if model_name == "ostrel":
        import ostrel

        cls = ostrel.OstrelRegressor if task == "regression" else ostrel.OstrelClassifier
        model = cls(n_jobs=1, **settings)
        fit_kw: Dict[str, Any] = {}
        A_tr, A_te = X_tr, X_te
        y_fit: Any = y_tr
    else:
        model, fit_kw = _peer(model_name, task, X_tr)
        if model_name == "catboost":
            text = fit_kw["cat_features"]
            A_tr, A_te = _catboost_frame(X_tr, text), _catboost_frame(X_te, text)
        else:
            A_tr, A_te = _as_categories(X_tr, X_te)
        # Label codes for every peer (XGBoost needs 0..K-1).
        y_fit = y_tr if task == "regression" else np.searchsorted(classes, y_tr)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(A_tr, y_fit, **fit_kw)
    fit_s = time.perf_counter() - start
    if task == "regression":
        return np.asarray(model.predict(A_te), dtype=float), fit_s
    proba = np.asarray(model.predict_proba(A_te), dtype=float)
    seen = np.asarray(model.classes_)
    if model_name != "ostrel":
        seen = classes[seen.astype(int)]
    out = np.zeros((len(A_te), len(classes)))
    out[:, np.searchsorted(classes, seen.astype(str))] = proba
    return out, fit_s


def _metric(task: str, y_te: np.ndarray, pred: np.ndarray, classes: np.ndarray) -> float:
    if task == "regression":
        return float(np.sqrt(np.mean((y_te - pred) ** 2)))
    p = np.clip(pred, 1e-15, 1.0)
    p = p / p.sum(axis=1, keepdims=True)
    idx = np.searchsorted(classes, y_te)
    return float(-np.mean(np.log(p[np.arange(len(y_te)), idx])))


def _folds(task: str, y: np.ndarray):
    from sklearn.model_selection import KFold, StratifiedKFold

    if task == "regression":
        return KFold(N_FOLDS, shuffle=True, random_state=0).split(np.zeros(len(y)))
    return StratifiedKFold(N_FOLDS, shuffle=True, random_state=0).split(np.zeros(len(y)), y)


# --------------------------------------------------------------------- runs


def run_table(name: str, models: List[str], label: str, settings: Dict[str, Any], writer: Any) -> None:
    table = defaults_tables.load(name)
    y = table.y.to_numpy()
    classes = np.unique(y.astype(str)) if table.task != "regression" else np.empty(0)
    for model_name in models:
        scores, secs = [], []
        for fold, (tr, te) in enumerate(_folds(table.task, y)):
            X_tr, X_te = table.X.iloc[tr].reset_index(drop=True), table.X.iloc[te].reset_index(drop=True)
            pred, fit_s = _fit_predict(model_name, table.task, settings, X_tr, y[tr], X_te, classes)
            m = _metric(table.task, y[te], pred, classes)
            scores.append(m)
            secs.append(fit_s)
            writer.writerow({"table": name, "half": defaults_tables.HALF[name], "task": table.task,
                             "model": model_name, "label": label if model_name == "ostrel" else "defaults",
                             "fold": fold, "metric": repr(m), "fit_s": f"{fit_s:.4f}", "n_rows": len(y)})
        print(f"{name:>16} {model_name:>9} {label if model_name == 'ostrel' else '':>16} "
              f"{np.mean(scores):.5g}  fit {np.sum(secs):7.2f} s", flush=True)


def parse_settings(pairs: List[str]) -> Dict[str, Any]:
    from ostrel._params import parse_value

    out: Dict[str, Any] = {}
    for pair in pairs:
        key, _, text = pair.partition("=")
        out[key] = parse_value(key, text)
    return out


# ------------------------------------------------------------------- report


def load_runs(path: str = RUNS) -> pd.DataFrame:
    runs = pd.read_csv(path)
    runs["metric"] = runs["metric"].astype(float)
    # A later run of the same (table, model, label) replaces an earlier one.
    return runs.drop_duplicates(["table", "model", "label", "fold"], keep="last")


def summary(runs: pd.DataFrame, label: str, half: str, baseline: str = "") -> Tuple[pd.DataFrame, Dict[str, Any]]:
    """Per table: mean metric of ostrel (``label``) and each peer, ostrel's rank
    of five, and the fit-time ratio to LightGBM."""
    rows = []
    for name in defaults_tables.names(half):
        t = runs[runs.table == name]
        ost = t[(t.model == "ostrel") & (t.label == label)]
        if len(ost) < N_FOLDS:
            continue
        row: Dict[str, Any] = {"table": name, "task": ost.task.iloc[0], "half": defaults_tables.HALF[name],
                               "rows": int(ost.n_rows.iloc[0]), "ostrel": ost.metric.mean(),
                               "ostrel_fit_s": ost.fit_s.sum()}
        for peer in PEERS:
            p = t[t.model == peer]
            row[peer] = p.metric.mean() if len(p) == N_FOLDS else np.nan
            row[f"{peer}_fit_s"] = p.fit_s.sum() if len(p) == N_FOLDS else np.nan
        if baseline:
            b = t[(t.model == "ostrel") & (t.label == baseline)]
            row["baseline"] = b.metric.mean() if len(b) == N_FOLDS else np.nan
        rows.append(row)
    df = pd.DataFrame(rows)
    if df.empty:
        return df, {}
    scores = df[["ostrel", *PEERS]].to_numpy()
    best = np.nanmin(scores, axis=1)
    df["rank"] = [1 + int(np.sum(r[1:] < r[0])) for r in scores]
    df["vs_best"] = df.ostrel / best
    df["vs_lightgbm"] = df.ostrel / df.lightgbm
    df["time_vs_lightgbm"] = df.ostrel_fit_s / df.lightgbm_fit_s
    stats = {
        "tables": len(df),
        "ge_lightgbm": int(np.sum(df.ostrel <= df.lightgbm)),
        "within_half_percent_of_best": int(np.sum(df.vs_best <= 1.005)),
        "last": int(np.sum(df["rank"] == 5)),
        "mean_rank": float(df["rank"].mean()),
        "median_time_ratio": float(df.time_vs_lightgbm.median()),
    }
    return df, stats


def _fmt(v: float) -> str:
    return "" if not np.isfinite(v) else f"{v:.4g}"


def report_markdown(runs: pd.DataFrame, label: str, half: str, baseline: str = "") -> str:
    df, stats = summary(runs, label, half, baseline)
    if df.empty:
        return f"no complete ostrel run labelled {label!r}\n"
    out = [f"### ostrel `{label}` on the {half} half" + (f" (before: `{baseline}`)" if baseline else ""), ""]
    out.append(f"- ostrel ≥ LightGBM on {stats['ge_lightgbm']} / {stats['tables']}; best or within 0.5 % of "
               f"the best of five on {stats['within_half_percent_of_best']}; last on {stats['last']}; "
               f"mean rank {stats['mean_rank']:.2f}; median fit time {stats['median_time_ratio']:.2f}× LightGBM")
    out.append("")
    head = "| table | task | rows | ostrel |" + (" before |" if baseline else "") + \
        " LightGBM | XGBoost | HGB | CatBoost | rank | / best | fit × LightGBM |"
    out += [head, "|" + "---|" * (head.count("|") - 1)]
    for _, r in df.iterrows():
        cells = [r.table, r.task, str(r.rows), _fmt(r.ostrel)]
        if baseline:
            cells.append(_fmt(r.baseline))
        cells += [_fmt(r[p]) for p in PEERS]
        cells += [str(r["rank"]), f"{r.vs_best:.3f}", f"{r.time_vs_lightgbm:.1f}"]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out) + "\n"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--half", default="tuning", choices=["tuning", "confirmation", "all"])
    ap.add_argument("--tables", default="", help="comma-separated table names (default: the half)")
    ap.add_argument("--models", default="ostrel", help="ostrel, peers, or a comma-separated list")
    ap.add_argument("--label", default="defaults", help="name of the ostrel settings in the CSV")
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="an ostrel setting")
    ap.add_argument("--runs", default=RUNS, help="CSV file the runs are appended to")
    ap.add_argument("--report", action="store_true", help="print (or --out) the tables of a label")
    ap.add_argument("--baseline", default="", help="with --report: the label to compare against")
    ap.add_argument("--out", default="", help="with --report: write into results/ under this name")
    args = ap.parse_args()
    if args.report:
        text = report_markdown(load_runs(args.runs), args.label, args.half, args.baseline)
        if args.out:
            with open(os.path.join(RESULTS, args.out), "w") as fh:
                fh.write(text)
        print(text)
        return
    models = list(PEERS) if args.models == "peers" else args.models.split(",")
    names = args.tables.split(",") if args.tables else defaults_tables.names(args.half)
    settings = parse_settings(args.set)
    new = not os.path.exists(args.runs)
    with open(args.runs, "a", newline="") as fh:
        writer = csv.DictWriter(fh, fieldnames=FIELDS)
        if new:
            writer.writeheader()
        for name in names:
            run_table(name, models, args.label, settings, writer)
            fh.flush()


if __name__ == "__main__":
    main()
