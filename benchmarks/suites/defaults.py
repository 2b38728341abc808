"""Default fits on raw real tables: ostrel against LightGBM, XGBoost, HGB and CatBoost.

Every library at its defaults on one thread, tables passed as they come
(text columns as pandas ``category`` for the peers that read categories,
CatBoost told which columns are text), 5-fold CV with seed 0. RMSE for
regression, log loss for classification. The 44 tables and their split into
a tuning and a confirmation half are ``datasets.DEFAULTS`` and ``HALF``.

A run writes one CSV line per (table, model, fold), so the peers run once and
ostrel settings are compared later: ``--report`` reads every CSV in
results/defaults/ (in name order; a later line of the same table, model,
label and fold replaces an earlier one) and writes the tables of one label.

  run.py defaults -p half=tuning -p model=peers                 # the peers, once
  run.py defaults -p half=tuning --label depth6 --set max_depth=6
  run.py defaults --report -p half=confirmation --label after --baseline before
"""

from __future__ import annotations

import time
import warnings
from typing import Any, Dict, List, Tuple

import numpy as np
import pandas as pd

import common
import datasets

TITLE = "Default fits on raw real tables"
PARAMS = {"half": ["tuning"], "table": ["all"], "model": ["ostrel"]}
QUICK = {"table": ["diabetes"], "model": ["ostrel", "lightgbm"]}
COLUMNS = ["table", "model", "label", "fold", "metric", "fit_s"]
FIELDS = ["table", "half", "task", "model", "label", "fold", "metric", "fit_s", "n_rows"]
PEERS = ("lightgbm", "xgboost", "hgb", "catboost")
N_FOLDS = 5
MAX_ROWS = 15_000


def add_arguments(ap) -> None:
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="an ostrel setting")
    ap.add_argument("--label", default="defaults", help="name of the ostrel settings in the CSV")
    ap.add_argument("--report", action="store_true", help="write the tables of --label from the CSV files")
    ap.add_argument("--baseline", default="", help="with --report: the label to compare against")


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    models = [m for name in params["model"] for m in (PEERS if name == "peers" else [name])]
    tables = [t for name in params["table"] for half in params["half"]
              for t in (datasets.names(datasets.DEFAULTS, half) if name == "all" else [name])]
    return [dict(table=t, model=m) for t in dict.fromkeys(tables) for m in models]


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


def _as_text(X: pd.DataFrame, text: List[str]) -> pd.DataFrame:
    X = X.copy()
    for c in text:
        X[c] = X[c].astype("string").fillna("<missing>").astype(str)
    return X


def _peer(name: str, task: str, X_tr: pd.DataFrame, X_te: pd.DataFrame):
    """A peer at its defaults (one thread, seed 0), its fit keywords and its inputs."""
    if name == "catboost":
        text = _text_columns(X_tr)
        return common.peer(name, task), {"cat_features": text}, _as_text(X_tr, text), _as_text(X_te, text)
    overrides = {"xgboost": dict(enable_categorical=True, tree_method="hist"),
                 "hgb": dict(categorical_features="from_dtype")}.get(name, {})
    return (common.peer(name, task, **overrides), {}) + _as_categories(X_tr, X_te)


def fit_predict(name: str, task: str, settings: Dict[str, Any], X_tr, y_tr, X_te, classes) -> Tuple[np.ndarray, float]:
    """Predictions on the test rows (values, or probabilities in ``classes`` order) and fit seconds."""
    if name == "ostrel":
        model, fit_kw, A_tr, A_te, y_fit = common.package_estimator(task, n_jobs=1, **settings), {}, X_tr, X_te, y_tr
    else:
        model, fit_kw, A_tr, A_te = _peer(name, task, X_tr, X_te)
        y_fit = y_tr if task == "regression" else np.searchsorted(classes, y_tr)  # XGBoost needs 0..K-1
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(A_tr, y_fit, **fit_kw)
    fit_s = time.perf_counter() - start
    if task == "regression":
        return np.asarray(model.predict(A_te), dtype=float), fit_s
    proba = np.asarray(model.predict_proba(A_te), dtype=float)
    seen = np.asarray(model.classes_)
    if name != "ostrel":
        seen = classes[seen.astype(int)]
    out = np.zeros((len(A_te), len(classes)))
    out[:, np.searchsorted(classes, seen.astype(str))] = proba
    return out, fit_s


def metric(task: str, y_te: np.ndarray, pred: np.ndarray, classes: np.ndarray) -> float:
    if task == "regression":
        return common.rmse(y_te, pred)
    p = np.clip(pred, 1e-15, 1.0)
    p = p / p.sum(axis=1, keepdims=True)
    return float(-np.mean(np.log(p[np.arange(len(y_te)), np.searchsorted(classes, y_te)])))


def folds(task: str, y: np.ndarray):
    from sklearn.model_selection import KFold, StratifiedKFold

    if task == "regression":
        return KFold(N_FOLDS, shuffle=True, random_state=0).split(np.zeros(len(y)))
    return StratifiedKFold(N_FOLDS, shuffle=True, random_state=0).split(np.zeros(len(y)), y)


def run(case: Dict[str, Any], args) -> List[Dict[str, Any]]:
    table = datasets.load(datasets.find(datasets.DEFAULTS, case["table"]), MAX_ROWS)
    name, settings = case["model"], common.parse_settings(args.set)
    y = table.y.to_numpy()
    classes = np.unique(y.astype(str)) if table.task != "regression" else np.empty(0)
    rows = []
    for fold, (tr, te) in enumerate(folds(table.task, y)):
        X_tr, X_te = table.X.iloc[tr].reset_index(drop=True), table.X.iloc[te].reset_index(drop=True)
        pred, fit_s = fit_predict(name, table.task, settings, X_tr, y[tr], X_te, classes)
        rows.append({"table": table.name, "half": datasets.HALF[table.name], "task": table.task, "model": name,
                     "label": args.label if name == "ostrel" else "defaults", "fold": fold,
                     "metric": metric(table.task, y[te], pred, classes), "fit_s": round(fit_s, 4),
                     "n_rows": len(y)})
    return rows


# ------------------------------------------------------------------- report


def load_runs() -> pd.DataFrame:
    files = sorted((common.RESULTS / "defaults").glob("*.csv"))
    runs = pd.concat([pd.read_csv(f) for f in files], ignore_index=True)
    runs["metric"] = runs["metric"].astype(float)
    return runs.drop_duplicates(["table", "model", "label", "fold"], keep="last")


def summary(runs: pd.DataFrame, label: str, half: str, baseline: str = "") -> Tuple[pd.DataFrame, Dict[str, Any]]:
    """Per table: mean metric of ostrel (``label``) and each peer, ostrel's rank
    of five, and the fit-time ratio to LightGBM."""
    def mean_of(t, **match):
        sel = t[np.logical_and.reduce([t[k] == v for k, v in match.items()])]
        return (sel.metric.mean(), sel.fit_s.sum()) if len(sel) == N_FOLDS else (np.nan, np.nan)

    rows = []
    for name in datasets.names(datasets.DEFAULTS, half):
        t = runs[runs.table == name]
        ost, ost_s = mean_of(t, model="ostrel", label=label)
        if not np.isfinite(ost):
            continue
        row = {"table": name, "task": t.task.iloc[0], "rows": int(t.n_rows.iloc[0]), "ostrel": ost, "ostrel_fit_s": ost_s}
        for peer in PEERS:
            row[peer], row[f"{peer}_fit_s"] = mean_of(t, model=peer)
        if baseline:
            row["baseline"] = mean_of(t, model="ostrel", label=baseline)[0]
        rows.append(row)
    df = pd.DataFrame(rows)
    if df.empty:
        return df, {}
    scores = df[["ostrel", *PEERS]].to_numpy()
    df["rank"] = [1 + int(np.sum(r[1:] < r[0])) for r in scores]
    df["vs_best"] = df.ostrel / np.nanmin(scores, axis=1)
    df["time_vs_lightgbm"] = df.ostrel_fit_s / df.lightgbm_fit_s
    stats = {"tables": len(df), "ge_lightgbm": int(np.sum(df.ostrel <= df.lightgbm)),
             "within_half_percent_of_best": int(np.sum(df.vs_best <= 1.005)), "last": int(np.sum(df["rank"] == 5)),
             "mean_rank": float(df["rank"].mean()), "median_time_ratio": float(df.time_vs_lightgbm.median())}
    return df, stats


def _fmt(v: float) -> str:
    return "" if not np.isfinite(v) else f"{v:.4g}"


def report_markdown(runs: pd.DataFrame, label: str, half: str, baseline: str = "") -> List[str]:
    df, stats = summary(runs, label, half, baseline)
    if df.empty:
        return [f"no complete ostrel run labelled {label!r}"]
    out = [f"### ostrel `{label}` on the {half} half" + (f" (before: `{baseline}`)" if baseline else ""), "",
           f"- ostrel ≥ LightGBM on {stats['ge_lightgbm']} / {stats['tables']}; best or within 0.5 % of the best "
           f"of five on {stats['within_half_percent_of_best']}; last on {stats['last']}; mean rank "
           f"{stats['mean_rank']:.2f}; median fit time {stats['median_time_ratio']:.2f}× LightGBM", ""]
    head = "| table | task | rows | ostrel |" + (" before |" if baseline else "") + \
        " LightGBM | XGBoost | HGB | CatBoost | rank | / best | fit × LightGBM |"
    out += [head, "|" + "---|" * (head.count("|") - 1)]
    for _, r in df.iterrows():
        cells = [r.table, r.task, str(r.rows), _fmt(r.ostrel)] + ([_fmt(r.baseline)] if baseline else [])
        cells += [_fmt(r[p]) for p in PEERS] + [str(r["rank"]), f"{r.vs_best:.3f}", f"{r.time_vs_lightgbm:.1f}"]
        out.append("| " + " | ".join(cells) + " |")
    return out


def standalone(params: Dict[str, List[Any]], args) -> bool:
    """``--report``: the tables of a label from every run so far (no fits)."""
    if not args.report:
        return False
    halves = params["half"][0]
    body = report_markdown(load_runs(), args.label, halves, args.baseline)
    if args.no_write:
        print("\n".join(body))
        return True
    command = f"python benchmarks/run.py defaults --report -p half={halves} --label {args.label}" + \
        (f" --baseline {args.baseline}" if args.baseline else "")
    md, csv_path = common.write_results("defaults", TITLE + ": report", command, [], body,
                                        ["per-fold figures: the CSV files of results/defaults/"])
    csv_path.unlink()  # a report adds no runs: the CSV files hold runs only
    print(f"wrote {md}")
    return True


def report(rows, args) -> List[str]:
    means = []
    for key in dict.fromkeys((r["table"], r["model"]) for r in rows):
        sub = [r for r in rows if (r["table"], r["model"]) == key]
        means.append({"table": key[0], "model": key[1], "label": sub[0]["label"],
                      "metric": float(np.mean([r["metric"] for r in sub])), "fit_s": sum(r["fit_s"] for r in sub)})
    return (["Mean over the folds (RMSE or log loss) and summed fit seconds; per-fold lines in the CSV beside this "
             "file; tables against the peers: `--report`.", ""]
            + common.markdown_table(means, ["table", "model", "label", "metric", "fit_s"]))
