"""The package's fits and predictions against LightGBM's, as a user runs them.

Every case runs in a fresh process (its own peak memory); times are
wall-clock seconds, best of --repeats; "all" threads is the process's cores.
Synthetic regression (common.synthetic, d = 20).

Cases:
  matched   OstrelRegressor and LGBMRegressor on n rows at the same settings:
            depth 5 (LightGBM: 32 leaves), 255 bins, learning rate 0.1, 300
            rounds, at least 20 rows a leaf, no early stopping. split=random
            (ostrel's one random split per column) against LightGBM's
            extra_trees=True, split=best against its own splits. Test RMSE on
            50 000 further rows.
  predict   prediction of 100 000 rows with the matched random-split models
            (300 trees each), one thread.
  large     default fits of large_n rows: OstrelRegressor() against
            LGBMRegressor at its defaults, early-stopped (50 rounds) on a 10 %
            hold-out, learning rate 0.1, up to 5000 rounds; test RMSE on
            200 000 further rows and the fit's peak extra memory (VmHWM, reset
            just before the fit, over the resident size then; X itself is
            already resident).
"""

from __future__ import annotations

from typing import Any, Dict, List

import common

TITLE = "The package's fits against LightGBM"
ISOLATED = True
PARAMS = {
    "case": ["matched", "predict", "large"],
    "split": ["random", "best"],
    "lib": ["ostrel", "lightgbm"],
    "threads": [1, "all"],
    "n": [200_000],
    "large_n": [1_000_000],
}
QUICK = {"n": [5000], "large_n": [20_000], "threads": [1]}
COLUMNS = ["case", "split", "lib", "threads", "rows", "fit_s", "predict_s", "rounds", "rmse", "peak_extra_mib"]
D = 20
MATCHED = dict(rounds=300, depth=5, lr=0.1, bins=255, min_leaf=20)
PREDICT_ROWS = 100_000


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    out = []
    for case in params["case"]:
        for lib in params["lib"]:
            if case == "matched":
                out += [dict(case=case, split=s, lib=lib, threads=t, rows=n) for s in params["split"]
                        for t in params["threads"] for n in params["n"]]
            elif case == "predict":
                out += [dict(case=case, split="random", lib=lib, threads=1, rows=n) for n in params["n"]]
            else:
                out += [dict(case=case, split="default", lib=lib, threads="all", rows=n) for n in params["large_n"]]
    return out


def omp_threads(case: Dict[str, Any]) -> int:
    return common.threads(case["threads"])


def _matched_model(lib: str, split: str, threads: int):
    m = MATCHED
    if lib == "ostrel":
        from ostrel import OstrelRegressor

        return OstrelRegressor(n_rounds=m["rounds"], max_depth=m["depth"], n_bins=m["bins"], learning_rate=m["lr"],
                               min_samples_leaf=m["min_leaf"], split_strategy=split, early_stopping=False,
                               n_jobs=threads)
    extra = {"extra_trees": True} if split == "random" else {}
    return common.matched_peer("lightgbm", "regression", n_jobs=threads, **m, **extra)


def _large(case: Dict[str, Any], X, y, Xte, yte) -> Dict[str, Any]:
    threads = common.threads(case["threads"])
    # The libraries are imported first: neither their modules nor the peak of
    # making X count as the fit's memory.
    if case["lib"] == "ostrel":
        from ostrel import OstrelRegressor
    else:
        import lightgbm as lgb
        from sklearn.model_selection import train_test_split
    common.reset_peak_memory()
    before = common.vm_mib("VmRSS")
    if case["lib"] == "ostrel":
        model = OstrelRegressor(n_jobs=threads)
        fit_s, _ = common.best_of(lambda: model.fit(X, y), 1)
        rounds = model.n_iter_
    else:
        X_tr, X_va, y_tr, y_va = train_test_split(X, y, test_size=0.1, random_state=0)
        model = common.peer("lightgbm", "regression", n_jobs=threads, n_estimators=5000, learning_rate=0.1)
        stop = [lgb.early_stopping(50, verbose=False)]
        fit_s, _ = common.best_of(lambda: model.fit(X_tr, y_tr, eval_set=[(X_va, y_va)], callbacks=stop), 1)
        rounds = model.best_iteration_
    peak = common.vm_mib("VmHWM") - before
    return {"fit_s": fit_s, "rounds": rounds, "rmse": common.rmse(yte, model.predict(Xte)), "peak_extra_mib": peak}


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    n = case["rows"]
    X, y = common.synthetic(n, D)
    if case["case"] == "large":
        Xte, yte = common.synthetic(200_000, D, seed=1)
        return _large(case, X, y, Xte, yte)
    threads = common.threads(case["threads"])
    model = _matched_model(case["lib"], case["split"], threads)
    fit_s, _ = common.best_of(lambda: model.fit(X, y), args.repeats)
    if case["case"] == "predict":
        X_new, _ = common.synthetic(PREDICT_ROWS, D, seed=2)
        kwargs = {} if case["lib"] == "ostrel" else {"num_threads": threads}
        predict_s, _ = common.best_of(lambda: model.predict(X_new, **kwargs), max(args.repeats, 3))
        return {"fit_s": fit_s, "predict_s": predict_s}
    Xte, yte = common.synthetic(50_000, D, seed=1)
    return {"fit_s": fit_s, "rmse": common.rmse(yte, model.predict(Xte))}


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    """The rows, with each time over LightGBM's in the same case, split and threads."""
    lgb = {(r["case"], r["split"], r["threads"], r["rows"]): r for r in rows if r["lib"] == "lightgbm"}
    for r in rows:
        ref = lgb.get((r["case"], r["split"], r["threads"], r["rows"]))
        key = "predict_s" if r["case"] == "predict" else "fit_s"
        r["x_lightgbm"] = r[key] / ref[key] if ref and r.get(key) else None
        if r["case"] == "large" and ref:
            r["rmse_x_lightgbm"] = r["rmse"] / ref["rmse"]
            r["memory_x_lightgbm"] = r["peak_extra_mib"] / ref["peak_extra_mib"]
    lines = ["Goals: matched fits ≤ 1× LightGBM at 1 thread and all cores; prediction ≤ 0.5×; the large default "
             "fit ≤ 1× LightGBM early-stopped's time with test RMSE within 1 % and peak extra memory ≤ 1×.", ""]
    return lines + common.markdown_table(rows, COLUMNS + ["x_lightgbm", "rmse_x_lightgbm", "memory_x_lightgbm"])
