"""Default fits of the engine (geometry path) against LightGBM and HGB at theirs.

Every case runs in its own process, so that peak memory (VmHWM, which sees the
C++ allocations) belongs to that case alone; growth_mib is the peak over the
resident size before the fit. Data: synthetic regression at n training rows
and d columns (y = x0 x1 + sin x2 + 0.5 |x3| + 0.1 noise, held-out RMSE on
max(n / 4, 250) further rows), scikit-learn's diabetes (RMSE) and breast
cancer (AUC), 75/25 split.

measure=share: the resampling share of a default ostrel fit on the synthetic
data: a fit with n_rounds = 0 runs only the initial resampling (t0), one with
refit_interval = 0 that and all tree rounds (t1), the default fit all of it
(t2). Tree rounds take about t1 - t0, resampling about t0 + (t2 - t1).

Threads: the peers on one (OMP_NUM_THREADS=1, LightGBM n_jobs=1); ostrel on
the engine's default (all cores).
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

import common

TITLE = "Default fits: geometry path against LightGBM and HGB"
ISOLATED = True
PARAMS = {
    "data": ["synthetic", "diabetes", "breast_cancer"],
    "n": [1000, 5000, 20000],
    "d": [10, 50],
    "lib": ["ostrel", "lightgbm", "hgb"],
    "measure": ["fit", "share"],
}
QUICK = {"n": [1000], "d": [10]}
COLUMNS = ["measure", "data", "n", "d", "lib", "fit_s", "predict_s", "peak_mib", "growth_mib", "score", "note"]


def cases(params: Dict[str, List[Any]], args) -> List[Dict[str, Any]]:
    out = []
    shapes = [(n, d) for d in params["d"] for n in params["n"]]
    if "fit" in params["measure"]:
        for data in params["data"]:
            for n, d in shapes if data == "synthetic" else [(None, None)]:
                out.extend(dict(measure="fit", data=data, n=n, d=d, lib=lib) for lib in params["lib"])
    if "share" in params["measure"] and "ostrel" in params["lib"]:
        out.extend(dict(measure="share", data="synthetic", n=n, d=d, lib="ostrel") for n, d in shapes)
    return out


def load(case: Dict[str, Any]):
    if case["data"] == "synthetic":
        n, d = case["n"], case["d"]
        rng = np.random.default_rng(0)
        n_test = max(n // 4, 250)
        X = rng.uniform(-2, 2, size=(n + n_test, d))
        y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * np.abs(X[:, 3]) + 0.1 * rng.normal(size=n + n_test)
        return X[:n], y[:n], X[n:], y[n:]
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.model_selection import train_test_split

    X, y = (load_diabetes if case["data"] == "diabetes" else load_breast_cancer)(return_X_y=True)
    stratify = y if case["data"] == "breast_cancer" else None
    Xtr, Xte, ytr, yte = train_test_split(X.astype(np.float64), y.astype(np.float64), test_size=0.25,
                                          random_state=0, stratify=stratify)
    return Xtr, ytr, Xte, yte


def _model(lib: str, task: str):
    if lib == "ostrel":
        return common.engine_estimator(task)
    # LightGBM on one thread: its default thread count ignores OMP_NUM_THREADS,
    # and on a shared machine its spinning threads then take seconds.
    return common.peer(lib, task, n_jobs=1)


def _share(Xtr, ytr, repeats: int) -> Dict[str, Any]:
    def fit(**overrides):
        est = common.engine_estimator("regression", **overrides)
        return common.best_of(lambda: est.fit(Xtr, ytr), repeats)[0]

    t0, t1, t2 = fit(n_rounds=0), fit(refit_interval=0), fit()
    resample, trees = t0 + max(t2 - t1, 0.0), max(t1 - t0, 0.0)
    return dict(fit_s=t2, t0_s=t0, t1_s=t1, resample_s=resample, trees_s=trees, share=resample / t2,
                note=f"t0 {t0:.3f}, t1 {t1:.3f}; resampling {resample:.3f} s = {resample / t2:.0%}")


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    classify = case["data"] == "breast_cancer"
    Xtr, ytr, Xte, yte = (np.asfortranarray(a) if a.ndim == 2 else a for a in load(case))
    if case["measure"] == "share":
        return _share(Xtr, ytr, args.repeats)
    model = _model(case["lib"], "binary" if classify else "regression")
    base = common.vm_mib("VmRSS")
    fit_s, _ = common.best_of(lambda: model.fit(Xtr, ytr), args.repeats)
    pred_s, raw = common.best_of(
        lambda: model.predict_proba(Xte)[:, 1] if classify else model.predict(Xte), args.repeats
    )
    if classify:
        from sklearn.metrics import roc_auc_score

        score, note = roc_auc_score(yte, raw), "AUC"
    else:
        score, note = common.rmse(yte, raw), "RMSE"
    if case["lib"] == "ostrel":
        note += f", kept {model.n_init_reduced()} real rows, nm {model.init_noise_modulation():.2f}"
    peak = common.vm_mib("VmHWM")
    return dict(fit_s=fit_s, predict_s=pred_s, peak_mib=peak, growth_mib=peak - base, score=score, note=note)
