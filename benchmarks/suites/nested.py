"""Nested parallelism: model selection over joblib's workers around
estimators that run threads of their own.

``cross_val_score`` (5 folds) and ``GridSearchCV`` (4 settings x 3 folds)
with the outer ``n_jobs`` at 1 or -1 (all cores, joblib's process workers)
around an ostrel estimator whose ``n_jobs`` is left at None (the package's
choice: ``ostrel``), set to -1 (all cores in every worker, what None meant
before it followed joblib's limit: ``ostrel_all_cores``) or to 1
(``ostrel_n_jobs_1``), and around
HistGradientBoosting at its defaults (``hgb``) for the convention of OpenMP
threads under joblib. Per case: the wall time and the peak count of threads of this
process and its workers together (sampled every 20 ms), against the cores
this process may run on. The table is synthetic, ``n`` rows x 10 columns.

Each case runs in a fresh process (no worker pool or engine threads left from
an earlier case) without ``OMP_NUM_THREADS``, so that joblib gives its
workers their share (cores // workers) as it does in a user's session.
"""

from __future__ import annotations

import os
import threading
import time
from typing import Any, Dict

import numpy as np

TITLE = "Nested parallelism: model selection around threaded fits"
ISOLATED = True
PARAMS = {
    "model": ["ostrel", "ostrel_all_cores", "ostrel_n_jobs_1", "hgb"],
    "selection": ["cross_val_score", "grid_search"],
    "outer": [1, -1],
    "n": [20000],
}
QUICK = {"n": [3000], "selection": ["cross_val_score"]}
COLUMNS = ["model", "selection", "outer", "n", "cores", "seconds", "peak_threads", "score"]


class _ThreadPeak:
    """The largest thread count of this process and its children while running."""

    def __init__(self) -> None:
        import psutil

        self._me = psutil.Process()
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _count(self) -> int:
        total = self._me.num_threads()
        for child in self._me.children(recursive=True):
            try:
                total += child.num_threads()
            except Exception:  # a worker that ended between the listing and the count
                pass
        return total

    def _sample(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, self._count())
            time.sleep(0.02)

    def __enter__(self) -> "_ThreadPeak":
        self._thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self._stop.set()
        self._thread.join()


def _estimator(model: str):
    if model.startswith("ostrel"):
        from ostrel import OstrelRegressor

        n_jobs = {"ostrel": None, "ostrel_all_cores": -1, "ostrel_n_jobs_1": 1}[model]
        return OstrelRegressor(n_rounds=200, early_stopping=False, n_jobs=n_jobs)
    from sklearn.ensemble import HistGradientBoostingRegressor

    return HistGradientBoostingRegressor(max_iter=200, early_stopping=False)


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    # Before any OpenMP runtime loads: the isolated run sets a limit of one.
    os.environ.pop("OMP_NUM_THREADS", None)
    from joblib import cpu_count
    from sklearn.model_selection import GridSearchCV, cross_val_score

    n = case["n"]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 10))
    y = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + rng.normal(0, 0.3, n)
    est = _estimator(case["model"])
    outer = int(case["outer"])
    if case["selection"] == "cross_val_score":
        def work():
            return float(np.mean(cross_val_score(est, X, y, cv=5, n_jobs=outer)))
    else:
        grid = {"learning_rate": [0.05, 0.1], "max_depth": [3, 5]}

        def work():
            return float(GridSearchCV(est, grid, cv=3, n_jobs=outer).fit(X, y).best_score_)

    with _ThreadPeak() as peak:
        start = time.perf_counter()
        score = work()
        seconds = time.perf_counter() - start
    return {"cores": cpu_count(), "seconds": round(seconds, 2), "peak_threads": peak.peak, "score": round(score, 4)}
