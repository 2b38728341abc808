"""Where the geometry path helps: a controlled study on synthetic tables of known truth.

Data factors (a balanced fraction of the full design, ``scenarios()``): rows
n in 200 .. 50 000, columns d in 2 .. 100 (at most four informative), noise
none / moderate / heavy, task regression or binary with 50 %, 10 % or 1 %
positives, a smooth additive or an interaction-heavy signal, uniform or
clustered inputs. Method factors, one at a time around the package defaults
(``METHODS``): path (plain / geometry), synthetic expansion (on / off),
reduction (default ratio / none), refit interval (5 / 20 / 100), leaf rule
(gradient / Newton, classifier), y-weight of the partition target (0 / 0.2
/ 0.6).

Every scenario is drawn ``repeats`` times (training rows and 4 000 test rows
from seed ``rep``); the score is measured against the truth, so it has no
label noise of its own: RMSE of the prediction against f(x) for regression,
the expected log loss -[p log q + (1 - p) log(1 - q)] under the true
probability p for the classifier. ``--report`` writes the ratios to the
plain default per scenario with their spread over the repeats, and the plots
of docs/geometry.md.

  run.py geometry_study                          # every scenario and method
  run.py geometry_study -p scenario=0,1 -p method=plain,geom
  run.py geometry_study --report                 # tables and plots from results/geometry/
"""

from __future__ import annotations

import itertools
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from typing import Any, Dict, List, Tuple

import numpy as np

import common
from suites import geometry_report

TITLE = "Where the geometry path helps: synthetic tables of known truth"
RESULTS = "geometry"

N_LEVELS = (200, 1000, 5000, 50_000)
D_LEVELS = (2, 10, 100)
NOISE_LEVELS = ("none", "moderate", "heavy")
TASK_LEVELS = ("regression", "binary50", "binary10", "binary1")
SIGNAL_LEVELS = ("smooth", "interaction")
INPUT_LEVELS = ("uniform", "clustered")
N_SCENARIOS = 24
N_TEST = 4000

GEOM = {"d_geom_threshold": 0}
NOEXP = {**GEOM, "auto_expand": False}
# name -> (package settings, applies to the classifier only)
METHODS: Dict[str, Tuple[Dict[str, Any], bool]] = {
    "plain": ({}, False),
    "plain_gradient": ({"leaf_rule": "gradient"}, True),
    "geom": (GEOM, False),
    "geom_newton": ({**GEOM, "leaf_rule": "newton"}, True),
    "geom_noexp": (NOEXP, False),
    "geom_noexp_newton": ({**NOEXP, "leaf_rule": "newton"}, True),
    "geom_noreduce": ({**NOEXP, "reduce_ratio": 1.0}, False),
    "geom_refit5": ({**NOEXP, "refit_interval": 5}, False),
    "geom_refit100": ({**NOEXP, "refit_interval": 100}, False),
    "geom_yw0": ({**NOEXP, "y_weight": 0.0}, False),
    "geom_yw06": ({**NOEXP, "y_weight": 0.6}, False),
}
# From 50 000 rows: the path, the leaf rule and reduction only (time).
LARGE_METHODS = ("plain", "plain_gradient", "geom", "geom_newton", "geom_noreduce")
EXPANSION_ROWS = 5000  # auto_expand applies below it: above, geom == geom_noexp

PARAMS = {"scenario": ["all"], "method": ["all"], "repeats": [3], "workers": [3]}
QUICK = {"scenario": [0], "method": ["plain", "geom"], "repeats": [1], "workers": [1]}
COLUMNS = ["scenario", "method", "rep", "score", "fit_s"]
FIELDS = ["scenario", "n", "d", "noise", "task", "signal", "inputs", "method", "rep", "score", "fit_s",
          "rounds", "noise_modulation"]


# ---------------------------------------------------------------- design


def _allowed(n: int, d: int, task: str) -> bool:
    # At least 20 positives in the training rows; 50 000 x 100 costs too long.
    rate = {"regression": 0.5, "binary50": 0.5, "binary10": 0.1, "binary1": 0.01}[task]
    return n * rate >= 20 and not (n >= 50_000 and d >= 100)


def scenarios() -> List[Dict[str, Any]]:
    """N_SCENARIOS rows of the full design, chosen greedily so that every pair
    of factors' level combinations is as evenly covered as the constraints let
    it (a balanced fraction); seeded, so the same list every run."""
    names = ("n", "d", "noise", "task", "signal", "inputs")
    levels = (N_LEVELS, D_LEVELS, NOISE_LEVELS, TASK_LEVELS, SIGNAL_LEVELS, INPUT_LEVELS)
    full = [dict(zip(names, row)) for row in itertools.product(*levels) if _allowed(row[0], row[1], row[3])]
    rng = np.random.default_rng(8)
    rng.shuffle(full)
    pairs = list(itertools.combinations(names, 2))
    counts: Dict[Tuple, int] = {}
    main: Dict[Tuple, int] = {}
    chosen: List[Dict[str, Any]] = []
    for _ in range(N_SCENARIOS):
        def cost(row):
            c = sum((main.get((f, row[f]), 0) + 1) ** 2 * 10 for f in names)
            return c + sum((counts.get((a, row[a], b, row[b]), 0) + 1) ** 2 for a, b in pairs)
        best = min(full, key=cost)
        full.remove(best)
        chosen.append(best)
        for f in names:
            main[(f, best[f])] = main.get((f, best[f]), 0) + 1
        for a, b in pairs:
            counts[(a, best[a], b, best[b])] = counts.get((a, best[a], b, best[b]), 0) + 1
    return [dict(s, scenario=i) for i, s in enumerate(chosen)]


def methods_for(s: Dict[str, Any]) -> List[str]:
    names = LARGE_METHODS if s["n"] >= 50_000 else tuple(METHODS)
    out = [m for m in names if s["task"] != "regression" or not METHODS[m][1]]
    if s["n"] >= EXPANSION_ROWS:  # no automatic expansion: the same fits
        out = [m for m in out if m not in ("geom_noexp", "geom_noexp_newton")]
    return out


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    every = scenarios()
    picked = every if params["scenario"] == ["all"] else [every[int(i)] for i in params["scenario"]]
    out = []
    for s in picked:
        for m in methods_for(s):
            if params["method"] != ["all"] and m not in params["method"]:
                continue
            for rep in range(int(params["repeats"][0])):
                out.append(dict(s, method=m, rep=rep))
    return out


# ------------------------------------------------------------------ data


def truth(X: np.ndarray, signal: str) -> np.ndarray:
    """The noise-free signal f(x) of unit scale, from the first (at most four) columns."""
    x = [X[:, j] if j < X.shape[1] else np.zeros(len(X)) for j in range(4)]
    if signal == "smooth":
        f = np.sin(1.5 * x[0]) + 0.5 * x[1] ** 2 + 0.8 * np.tanh(x[2]) + 0.4 * x[3]
    else:
        f = x[0] * x[1] + np.sign(x[2]) * x[3] + 0.5 * x[0] * x[2] * x[3] + np.where(x[1] > 0, x[0], -x[0])
    return f / 1.5


def draw_inputs(rng: np.random.Generator, n: int, d: int, inputs: str, centres: np.ndarray) -> np.ndarray:
    if inputs == "uniform":
        return rng.uniform(-2, 2, size=(n, d))
    which = rng.integers(0, len(centres), size=n)
    return centres[which] + 0.35 * rng.normal(size=(n, d))


SLOPE = {"none": 6.0, "moderate": 1.5, "heavy": 0.5}  # classifier: logit = SLOPE * (f - c)
SIGMA = {"none": 0.0, "moderate": 0.5, "heavy": 1.5}  # regression: y = f + SIGMA e


def table(s: Dict[str, Any], rep: int):
    """Training rows, their labels, test rows and the truth there (f or p)."""
    rng = np.random.default_rng(1000 * s["scenario"] + rep)
    centres = rng.uniform(-2, 2, size=(8, s["d"]))
    X = draw_inputs(rng, s["n"] + N_TEST, s["d"], s["inputs"], centres)
    f = truth(X, s["signal"])
    if s["task"] == "regression":
        y = f + SIGMA[s["noise"]] * rng.normal(size=len(f))
        target = f
    else:
        rate = {"binary50": 0.5, "binary10": 0.1, "binary1": 0.01}[s["task"]]
        slope = SLOPE[s["noise"]]
        # The offset that gives the wanted share of positives on these rows.
        lo, hi = f.min() - 20 / slope, f.max() + 20 / slope
        for _ in range(60):
            c = 0.5 * (lo + hi)
            share = np.mean(1 / (1 + np.exp(-slope * (f - c))))
            lo, hi = (c, hi) if share > rate else (lo, c)
        target = 1 / (1 + np.exp(-slope * (f - c)))
        y = (rng.uniform(size=len(f)) < target).astype(int)
    n = s["n"]
    return np.asfortranarray(X[:n]), y[:n], np.asfortranarray(X[n:]), target[n:]


def score(task: str, target: np.ndarray, pred: np.ndarray) -> float:
    if task == "regression":
        return common.rmse(target, pred)
    q = np.clip(pred, 1e-15, 1 - 1e-15)
    return float(-np.mean(target * np.log(q) + (1 - target) * np.log(1 - q)))


def fit_one(case: Dict[str, Any]) -> Dict[str, Any]:
    X, y, X_te, target = table(case, case["rep"])
    task = "regression" if case["task"] == "regression" else "binary"
    model = common.package_estimator(task, n_jobs=1, **METHODS[case["method"]][0])
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X, y)
    fit_s = time.perf_counter() - start
    pred = model.predict(X_te) if task == "regression" else model.predict_proba(X_te)[:, 1]
    nm = getattr(model, "initial_noise_modulation_", None)
    return {"score": score(case["task"], target, pred), "fit_s": round(fit_s, 4),
            "rounds": int(getattr(model, "n_iter_", 0) or 0), "noise_modulation": nm}


def _fit_row(case: Dict[str, Any]) -> Dict[str, Any]:
    return {**case, **fit_one(case)}


def standalone(params: Dict[str, List[Any]], args) -> bool:
    """Runs the cases on ``workers`` processes of one engine thread each (or
    writes the report with --report) and writes the CSV itself."""
    if args.report:
        write_report()
        return True
    todo = cases(params, args)
    workers = int(params["workers"][0])
    rows = []
    start = time.perf_counter()
    # Largest first, so that the long fits do not come last.
    todo.sort(key=lambda c: -c["n"] * max(c["d"], 10))
    with ProcessPoolExecutor(workers) as pool:
        for row in pool.map(_fit_row, todo):
            rows.append(row)
            print("  ".join(f"{k}={common.fmt(row.get(k))}" for k in COLUMNS), flush=True)
    minutes = (time.perf_counter() - start) / 60
    if args.no_write or (args.quick and not args.write):
        return True
    st = common.stamp()
    path = common.result_path(RESULTS, st, ".csv")
    common.write_csv(path, rows, FIELDS)
    lines = common.header(TITLE, st, "python benchmarks/run.py geometry_study", [f"total time: {minutes:.1f} min"])
    path.with_suffix(".md").write_text("\n".join(lines + report_lines(rows)) + "\n", encoding="utf-8")
    print(f"wrote {path}")
    return True


def add_arguments(ap) -> None:
    ap.add_argument("--report", action="store_true", help="tables and plots from every CSV in results/geometry/")


# ------------------------------------------------------------------- report

report_lines = geometry_report.study_lines
write_report = geometry_report.write_report
