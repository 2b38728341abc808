"""The geometry fit's cost against LightGBM's fit of the same trees, with the refit options.

The engine's settings (geometry path, 1000 rounds, depth 3, learning rate
0.2, 64 bins) on common.synthetic (d = 20), fitted through ostrel._core.fit
with the options of the package path: ``noise_every`` (the noise modulation
re-estimated at every k-th refit only: ``noiseK``), ``noise_probes="per_block"``
(the estimate's probes and neighbour lists kept for a block's refits:
``probes``) and, for comparison, the plain path of the same trees. LightGBM with 1000 rounds, depth 3 (8 leaves), learning
rate 0.2, its own bins and leaf minimum, as in the ``speed`` suite. Every case
in its own process; RMSE on n / 4 further rows so that a cheaper refit shows
what it costs in accuracy (``seed``: the engine's random_state, 42 its
default; LightGBM keeps its own).
"""

from __future__ import annotations

from typing import Any, Dict, List

import common

TITLE = "Geometry fit cost with the refit options against LightGBM"
ISOLATED = True
PARAMS = {"variant": ["noise1", "noise5", "probes", "plain", "lightgbm"], "threads": [1, "all"], "n": [100_000],
          "seed": [42]}
QUICK = {"threads": [1], "n": [5000]}
COLUMNS = ["variant", "threads", "n", "seed", "fit_s", "rmse", "x_lightgbm"]
D = 20
PEER = dict(rounds=1000, depth=3, lr=0.2, bins=255, min_leaf=20)


def omp_threads(case: Dict[str, Any]) -> int:
    return common.threads(case["threads"])


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    n, threads = case["n"], common.threads(case["threads"])
    X, y = common.synthetic(n, D)
    Xte, yte = common.synthetic(max(n // 4, 1), D, seed=1)
    variant = case["variant"]
    if variant == "lightgbm":
        model = common.matched_peer("lightgbm", "regression", n_jobs=threads, **PEER)
        fit_s, _ = common.best_of(lambda: model.fit(X, y), args.repeats)
        return {"fit_s": fit_s, "rmse": common.rmse(yte, model.predict(Xte))}
    from ostrel import _core

    _core.set_num_threads(threads)
    if variant == "plain":
        options = {"plain": True}
    elif variant == "probes":
        options = {"noise_probes": "per_block"}
    else:
        options = {"noise_every": int(variant[len("noise"):])}

    def fit():
        est = common.engine_estimator("regression", random_state=case["seed"])
        _core.fit(est, X, y, **options)
        return est

    fit_s, est = common.best_of(fit, args.repeats)
    return {"fit_s": fit_s, "rmse": common.rmse(yte, _core.predict_raw(est, Xte))}


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    lgb = {(r["threads"], r["n"], r["seed"]): r["fit_s"] for r in rows if r["variant"] == "lightgbm"}
    for r in rows:
        ref = lgb.get((r["threads"], r["n"], r["seed"]))
        r["x_lightgbm"] = r["fit_s"] / ref if ref else None
    return ["Goal: the geometry fit at most 1.5× LightGBM's fit of the same trees.", ""] + \
        common.markdown_table(rows, COLUMNS)
