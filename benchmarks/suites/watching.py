"""Cost of watching a fit.

On a synthetic table of n rows and 8 columns (plain path, ``rounds``
rounds): the engine's fit without any hook (``_ostrel_cpp``'s own fit,
``bare_s``), the package's engine fit (``ostrel._core.fit``: the same fit
plus the Ctrl-C check, asked at most every 50 ms, ``checked_s``), the same
with a round function that does nothing (``on_round_s``) and with it and the
training rows scored every round as ``verbose`` does (``watched_s``), best
of --repeats (at least 5). The checked fit must equal the bare one bit for
bit (``same``). Many small rounds show a per-round cost best.
"""

from __future__ import annotations

from typing import Any, Dict

import numpy as np

import common

TITLE = "Cost of watching a fit"
PARAMS = {"n": [500, 20000], "rounds": [2000, 300]}
QUICK = {"n": [500], "rounds": [200]}
COLUMNS = ["n", "rounds", "bare_s", "checked_s", "on_round_s", "watched_s", "same"]
D = 8


def cases(params, args):
    # Small tables with many rounds, larger ones with fewer.
    return [dict(n=n, rounds=r) for n, r in zip(params["n"], params["rounds"])]


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    from ostrel import _core

    n = case["n"]
    rng = np.random.default_rng(0)
    X = np.asfortranarray(rng.uniform(-2, 2, (n, D)))
    y = np.sin(X[:, 0]) + 0.5 * X[:, 1] * X[:, 2] + rng.normal(0, 0.3, n)
    rows = min(n, 10_000)

    def engine():
        return common.engine_estimator("regression", n_rounds=case["rounds"], d_geom_threshold=D)

    def bare():
        est = engine()
        est.fit(X, y)
        return est

    def checked(**hooks):
        est = engine()
        _core.fit(est, X, y, **hooks)
        return est

    repeats = max(args.repeats, 5)
    out: Dict[str, Any] = {}
    out["bare_s"], plain = common.best_of(bare, repeats)
    out["checked_s"], hooked = common.best_of(checked, repeats)
    out["on_round_s"], _ = common.best_of(lambda: checked(on_round=lambda *a: False), repeats)
    out["watched_s"], _ = common.best_of(
        lambda: checked(on_round=lambda *a: False, train_X=X[:rows], train_y=y[:rows]), repeats)
    out["same"] = bool(np.array_equal(_core.predict_raw(plain, X), _core.predict_raw(hooked, X)))
    return out
