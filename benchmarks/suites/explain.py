"""Per-row contributions (exact path-dependent Shapley values) against LightGBM.

A default engine regressor is fitted on synthetic regression rows
(common.synthetic, d = 20); LightGBM is fitted on the same rows with the same
number of rounds, depth, learning rate and leaf minimum (depth-wise trees of
2^depth leaves), and both explain the same n rows: ostrel through
ostrel._core.contributions, LightGBM through predict(..., pred_contrib=True).
Times are wall-clock seconds of the explanation alone, best of --repeats.
Threads: ostrel through ostrel._core.set_num_threads, LightGBM through
num_threads; "all" is the process's cores. Each case runs in its own process.

The fits differ (their trees are their own), so the comparison is of the
work per tree and row at equal tree count and depth; the note gives the
leaves the trees actually have, which bound the explanation's cost.
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

import common

TITLE = "Per-row contributions against LightGBM's pred_contrib"
ISOLATED = True
PARAMS = {"lib": ["ostrel", "lightgbm"], "threads": [1, "all"], "n": [10_000], "train_n": [10_000]}
QUICK = {"threads": [1], "n": [500], "train_n": [2000]}
COLUMNS = ["lib", "threads", "n", "trees", "explain_s", "note"]
D = 20


def omp_threads(case: Dict[str, Any]) -> int:
    return common.threads(case["threads"])


def _ostrel(case: Dict[str, Any], X, y, Xe, repeats: int) -> Dict[str, Any]:
    from ostrel import _core

    est = common.engine_estimator("regression")
    est.fit(X, y)
    _core.set_num_threads(common.threads(case["threads"]))
    explain_s, phi = common.best_of(lambda: _core.contributions(est, Xe), repeats)
    raw = np.asarray(_core.predict_raw(est, Xe))
    err = float(np.max(np.abs(phi[:, 0, :].sum(axis=1) - raw) / np.maximum(1.0, np.abs(raw))))
    trees = _core.tree_arrays(est)["trees"][0]
    leaves = np.mean([np.sum(t["features"] < 0) for t in trees])
    return {"trees": len(trees), "explain_s": explain_s, "leaves": leaves,
            "note": f"{leaves:.1f} leaves per tree; row sums off the raw scores by at most {err:.1e} (relative)"}


def _lightgbm(case: Dict[str, Any], X, y, Xe, repeats: int) -> Dict[str, Any]:
    cfg = common.engine_config()
    model = common.matched_peer("lightgbm", "regression", n_jobs=common.threads(case["threads"]),
                                **common.matched_to(cfg))
    model.fit(X, y)
    threads = common.threads(case["threads"])
    explain_s, phi = common.best_of(lambda: model.predict(Xe, pred_contrib=True, num_threads=threads), repeats)
    assert phi.shape == (len(Xe), D + 1)
    trees = model.booster_.num_trees()
    leaves = np.mean([t["num_leaves"] for t in model.booster_.dump_model()["tree_info"]])
    return {"trees": trees, "explain_s": explain_s, "leaves": leaves, "note": f"{leaves:.1f} leaves per tree"}


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    X, y = common.synthetic(case["train_n"], D)
    Xe, _ = common.synthetic(case["n"], D, seed=1)
    explain = _ostrel if case["lib"] == "ostrel" else _lightgbm
    return explain(case, X, y, Xe, args.repeats)


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    """The rows, with ostrel's time over LightGBM's at the same threads and rows."""
    lgb = {(r["threads"], r["n"]): r for r in rows if r["lib"] == "lightgbm"}
    for r in rows:
        ref = lgb.get((r["threads"], r["n"]))
        r["x_lightgbm"] = r["explain_s"] / ref["explain_s"] if ref and r.get("explain_s") else None
    lines = ["Goal: contributions in at most 1.0× LightGBM's time at the same threads.", ""]
    return lines + common.markdown_table(rows, COLUMNS[:-1] + ["x_lightgbm", "note"])
