"""Speed and memory of the engine against LightGBM (and HGB on the plain path).

Synthetic regression (common.synthetic, d = 20). Every case runs in its own
process (its own peak memory); times are wall-clock seconds, best of
--repeats. Threads: ostrel through ostrel._core.set_num_threads, the peers
through n_jobs / OMP_NUM_THREADS; "all" is the process's cores.

Cases:
  geometry   default engine fit on n rows; LightGBM with 1000 rounds, depth 3
             (8 leaves), learning rate 0.2, its own bins and leaf minimum, and
             at its defaults (default_fit_s). ostrel's resampling share: a fit
             with n_rounds = 0 (t0), one with refit_interval = 0 (t1) and the
             default fit; the resampling takes about t0 + (fit - t1).
  plain      plain path (d_geom_threshold = d), 200 rounds, 64 bins, the
             engine's depth, learning rate and leaf minimum; LightGBM and HGB
             at the same settings; RMSE on n / 4 further rows.
  multiclass K = 10 classes of multiclass_n rows, the engine's defaults; LightGBM's
             multiclass objective at matched settings.
  predict    prediction of n rows with the 1000 trees of the geometry fit and
             with LightGBM's 1000-round model (best of max(repeats, 3)).
  memory     peak resident memory (VmHWM, whole process: interpreter, NumPy, X
             and the fit) of a default fit on all cores at each memory_n,
             against a budget of 4 x (size of X) + 200 MiB.
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

import common

TITLE = "Speed and memory against LightGBM"
ISOLATED = True
PARAMS = {
    "case": ["geometry", "plain", "multiclass", "predict", "memory"],
    "lib": ["ostrel", "lightgbm", "hgb"],
    "threads": [1, "all"],
    "n": [100_000],
    "multiclass_n": [5000],
    "memory_n": [200_000, 1_000_000],
}
QUICK = {"threads": [1], "n": [5000], "multiclass_n": [500], "memory_n": [20_000]}
COLUMNS = ["case", "lib", "threads", "rows", "fit_s", "predict_s", "rmse", "note"]
D = 20
K = 10
GEOMETRY_PEER = dict(rounds=1000, depth=3, lr=0.2, bins=255, min_leaf=20)
PLAIN = dict(d_geom_threshold=D, n_rounds=200, n_bins=64)


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    out = []
    for case in params["case"]:
        libs = {"plain": ["ostrel", "lightgbm", "hgb"], "memory": ["ostrel"]}.get(case, ["ostrel", "lightgbm"])
        sizes = {"memory": params["memory_n"], "multiclass": params["multiclass_n"]}.get(case, params["n"])
        thread_counts = ["all"] if case == "memory" else params["threads"]
        for t in thread_counts:
            for lib in params["lib"]:
                if lib in libs:
                    out.extend(dict(case=case, lib=lib, threads=t, rows=n) for n in sizes)
    return out


def omp_threads(case: Dict[str, Any]) -> int:
    return common.threads(case["threads"])


def _engine(threads: int):
    from ostrel import _core

    _core.set_num_threads(threads)


def _ostrel(case: Dict[str, Any], X, y, Xte, yte, repeats: int) -> Dict[str, Any]:
    kind = case["case"]
    if kind != "memory":  # the memory case keeps the engine's default threads (all cores)
        _engine(common.threads(case["threads"]))
    est = common.engine_estimator("regression", **(PLAIN if kind == "plain" else {}))
    before = common.vm_mib("VmRSS")
    fit_s, _ = common.best_of(lambda: est.fit(X, y), repeats)
    out: Dict[str, Any] = {"fit_s": fit_s}
    if kind == "geometry":
        t0, _ = common.best_of(lambda: common.engine_estimator("regression", n_rounds=0).fit(X, y), repeats)
        t1, _ = common.best_of(lambda: common.engine_estimator("regression", refit_interval=0).fit(X, y), repeats)
        share = (t0 + fit_s - t1) / fit_s
        out.update(t0_s=t0, t1_s=t1, resampling_share=share, note=f"resampling ~{share:.0%} (t0 {t0:.2f}, t1 {t1:.2f})")
    elif kind == "predict":
        out["predict_s"], _ = common.best_of(lambda: est.predict(X), max(repeats, 3))
    elif kind == "plain":
        out["rmse"] = common.rmse(yte, est.predict(Xte))
    elif kind == "memory":
        peak, x_mib = common.vm_mib("VmHWM"), X.nbytes / 2 ** 20
        budget = 4 * x_mib + 200
        out.update(peak_mib=peak, before_mib=before, x_mib=x_mib, budget_mib=budget, within_budget=peak <= budget,
                   note=f"peak {peak:.0f} MiB (before the fit {before:.0f}), budget 4 X + 200 = {budget:.0f} MiB")
    return out


def _peer(case: Dict[str, Any], X, y, Xte, yte, repeats: int) -> Dict[str, Any]:
    kind, lib, n_jobs = case["case"], case["lib"], common.threads(case["threads"])
    cfg = common.engine_config(**(PLAIN if kind == "plain" else {}))
    settings = GEOMETRY_PEER if kind in ("geometry", "predict") else common.matched_to(cfg)
    task = "multiclass" if kind == "multiclass" else "regression"
    extra = {"objective": "multiclass"} if kind == "multiclass" else {}
    if kind == "plain" and lib == "lightgbm":
        extra = {"min_child_weight": 0.0}
    model = common.matched_peer(lib, task, n_jobs=n_jobs, **settings, **extra)
    if lib == "hgb":
        from threadpoolctl import threadpool_limits

        threadpool_limits(limits=n_jobs)
    fit_s, _ = common.best_of(lambda: model.fit(X, y), repeats)
    out: Dict[str, Any] = {"fit_s": fit_s}
    if kind == "geometry":
        default = common.peer("lightgbm", task, n_jobs=n_jobs)
        out["default_fit_s"], _ = common.best_of(lambda: default.fit(X, y), repeats)
        out["note"] = f"1000 rounds depth 3 lr 0.2; at its defaults {out['default_fit_s']:.2f} s"
    elif kind == "predict":
        out["predict_s"], _ = common.best_of(lambda: model.predict(X, num_threads=n_jobs), max(repeats, 3))
    elif kind == "plain":
        out["rmse"] = common.rmse(yte, model.predict(Xte))
    return out


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    n = case["rows"]
    if case["case"] == "memory":
        import _ostrel_cpp  # noqa: F401  only the engine module: the process holds little else
    X, y = common.synthetic(n, D)
    Xte, yte = common.synthetic(max(n // 4, 1), D, seed=1) if case["case"] == "plain" else (None, None)
    if case["case"] == "multiclass":
        y = common.quantile_classes(y, K)
        if case["lib"] == "ostrel":
            _engine(common.threads(case["threads"]))
            est = common.engine_estimator("multiclass")
            fit_s, _ = common.best_of(lambda: est.fit(X, common.one_hot(y, K), np.ones(K)), args.repeats)
            return {"fit_s": fit_s}
    run_lib = _ostrel if case["lib"] == "ostrel" else _peer
    return run_lib(case, X, y, Xte, yte, args.repeats)


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    """The rows, with each fit's and prediction's time over LightGBM's in the same case and threads."""
    lgb = {(r["case"], r["threads"], r["rows"]): r for r in rows if r["lib"] == "lightgbm"}
    for r in rows:
        ref = lgb.get((r["case"], r["threads"], r["rows"]))
        key = "predict_s" if r["case"] == "predict" else "fit_s"
        r["x_lightgbm"] = r[key] / ref[key] if ref and r.get(key) else None
    lines = ["Goals: geometry fit ≤ 2× LightGBM, plain and multiclass ≤ 1×, prediction ≤ 0.6×, "
             "resampling ≤ 30 % of the geometry fit; memory within budget.", ""]
    return lines + common.markdown_table(rows, COLUMNS[:-1] + ["x_lightgbm", "note"])
