"""The regressor's losses against LightGBM and HGB with the same loss, on real tables of each kind.

Five-fold cross-validation (KFold, shuffled with seed 0) on bundled tables
whose target suits the loss: counts for ``poisson``, costs with exact zeros
for ``tweedie`` (power 1.5), positive durations and prices for ``gamma``,
heavy-tailed targets for ``huber``, any regression for ``quantile`` (levels
0.1 and 0.9). Within each fold the columns are encoded on the training rows
only (one-hot text columns, median-imputed numbers with a missing marker, as
in the real_data suite); every model gets that matrix.

Models at their defaults apart from the loss: ``ostrel`` (both paths: its
default and, with ``--set``, any setting), ``lightgbm`` (one thread) and
``hgb`` (HistGradientBoosting; it has no Tweedie or Huber loss). Huber's
delta is the same for every model in a fold: the 0.9-quantile of
|y - median(y)| of the training rows.

Figures: the loss's own mean deviance on the held-out rows (Poisson, Gamma
and Tweedie deviance, Huber loss, pinball loss), mean over folds; for
quantile also the share of held-out targets at or below the prediction
(the coverage, goal: within 2 points of the level).
"""

from __future__ import annotations

import functools
import time
from typing import Any, Dict, List

import numpy as np

import common
import datasets
from suites.real_data import make_encoder

TITLE = "Losses against LightGBM and HGB"
# (table, loss, level): tables of datasets.py, some with their raw target.
CASES = [
    ("doctorcontacts", "poisson", None),
    ("ofp", "poisson", None),
    ("medexp_cost", "tweedie", None),
    ("fair", "tweedie", None),
    ("medpar", "gamma", None),
    ("diamonds", "gamma", None),
    ("nox", "huber", None),
    ("forbes", "huber", None),
    ("concrete", "quantile", 0.1),
    ("concrete", "quantile", 0.9),
    ("wage", "quantile", 0.1),
    ("wage", "quantile", 0.9),
]
PARAMS = {
    "case": [f"{t}:{loss}" + ("" if level is None else f":{level}") for t, loss, level in CASES],
    "model": ["ostrel", "lightgbm", "hgb"],
    "folds": [5],
    "max_rows": [10_000],
}
QUICK = {"case": ["medpar:gamma", "concrete:quantile:0.9"], "folds": [2]}
COLUMNS = ["case", "model", "deviance", "coverage", "fit_s"]
FOLD_SEED = 0
TWEEDIE_POWER = 1.5
# Raw targets of tables whose catalogue entry transforms or lacks them.
EXTRA = [datasets.Spec("medexp_cost", "regression", "Ecdat/MedExp", "med")]
# The peers' names of each loss (None: the peer has no such loss).
LIGHTGBM = {"poisson": "poisson", "tweedie": "tweedie", "gamma": "gamma", "huber": "huber", "quantile": "quantile"}
HGB = {"poisson": "poisson", "gamma": "gamma", "quantile": "quantile"}


def add_arguments(ap) -> None:
    ap.add_argument("--set", action="append", default=[], metavar="NAME=VALUE", help="an ostrel setting")


@functools.lru_cache(maxsize=2)
def prepared(name: str, n_folds: int, max_rows: int):
    from sklearn.model_selection import KFold

    spec = datasets.find(datasets.REAL_DATA + datasets.DEFAULTS + EXTRA, name)
    t = datasets.load(spec, max_rows or None)
    folds = list(KFold(n_folds, shuffle=True, random_state=FOLD_SEED).split(t.X))
    encoded = []
    for train, test in folds:
        enc = make_encoder(t.X)
        encoded.append((np.asarray(enc.fit_transform(t.X.iloc[train]), float),
                        np.asarray(enc.transform(t.X.iloc[test]), float)))
    return t, folds, encoded


def huber_delta(y: np.ndarray) -> float:
    return float(np.quantile(np.abs(y - np.median(y)), 0.9))


def huber_loss(y: np.ndarray, pred: np.ndarray, delta: float) -> float:
    r = np.abs(y - pred)
    return float(np.mean(np.where(r <= delta, 0.5 * r * r, delta * (r - 0.5 * delta))))


def deviance(loss: str, y: np.ndarray, pred: np.ndarray, level, delta: float) -> float:
    from sklearn.metrics import mean_gamma_deviance, mean_pinball_loss, mean_poisson_deviance, mean_tweedie_deviance

    if loss == "poisson":
        return float(mean_poisson_deviance(y, pred))
    if loss == "gamma":
        return float(mean_gamma_deviance(y, pred))
    if loss == "tweedie":
        return float(mean_tweedie_deviance(y, pred, power=TWEEDIE_POWER))
    if loss == "huber":
        return huber_loss(y, pred, delta)
    return float(mean_pinball_loss(y, pred, alpha=level))


def make_model(name: str, loss: str, level, delta: float, settings: Dict[str, Any]):
    if name == "ostrel":
        own = {"loss": loss}
        if loss == "quantile":
            own["alpha"] = level
        if loss == "huber":
            own["huber_delta"] = delta
        if loss == "tweedie":
            own["power"] = TWEEDIE_POWER
        return common.package_estimator("regression", **{**own, **settings})
    if name == "lightgbm":
        extra = {"quantile": {"alpha": level}, "huber": {"alpha": delta},
                 "tweedie": {"tweedie_variance_power": TWEEDIE_POWER}}.get(loss, {})
        return common.peer("lightgbm", "regression", objective=LIGHTGBM[loss], **extra)
    if HGB.get(loss) is None:
        return None
    extra = {"quantile": level} if loss == "quantile" else {}
    return common.peer("hgb", "regression", loss=HGB[loss], **extra)


def parse_case(text: str):
    parts = text.split(":")
    return parts[0], parts[1], float(parts[2]) if len(parts) > 2 else None


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    table, loss, level = parse_case(case["case"])
    t, folds, encoded = prepared(table, case["folds"], case["max_rows"])
    settings = common.parse_settings(args.set)
    y_all = t.y.to_numpy(dtype=float)
    out: Dict[str, Any] = dict(table=table, loss=loss, rows=len(t.X), fit_s=0.0)
    dev: List[float] = []
    cover: List[float] = []
    for (train, test), (Xtr, Xte) in zip(folds, encoded):
        ytr, yte = y_all[train], y_all[test]
        delta = huber_delta(ytr)
        model = make_model(case["model"], loss, level, delta, settings)
        if model is None:
            return {**out, "error": f"{case['model']} has no {loss} loss"}
        start = time.perf_counter()
        try:
            model.fit(Xtr, ytr)
        except Exception as exc:  # a loss the build does not know yet, a refused target
            return {**out, "error": f"{type(exc).__name__}: {str(exc).splitlines()[0][:160]}"}
        out["fit_s"] += time.perf_counter() - start
        pred = np.asarray(model.predict(Xte), dtype=float)
        dev.append(deviance(loss, yte, pred, level, delta))
        if loss == "quantile":
            cover.append(float(np.mean(yte <= pred)))
    out["deviance"], out["deviance_sd"] = float(np.mean(dev)), float(np.std(dev, ddof=1)) if len(dev) > 1 else 0.0
    if cover:
        out["coverage"] = float(np.mean(cover))
    return out


# ------------------------------------------------------------------- report


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    models = [m for m in PARAMS["model"] if any(r["model"] == m for r in rows)]
    by = {(r["case"], r["model"]): r for r in rows}
    head = ["case", *(f"{m} deviance" for m in models), "ostrel / lightgbm", f"coverage ({', '.join(models)})"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for case in dict.fromkeys(r["case"] for r in rows):
        cells = [case]
        values = {}
        for m in models:
            r = by.get((case, m), {})
            values[m] = None if r.get("error") else r.get("deviance")
            cells.append("–" if values[m] is None else f"{values[m]:.4g} ± {r.get('deviance_sd', 0.0):.2g}")
        o, lg = values.get("ostrel"), values.get("lightgbm")
        cells.append("–" if o is None or lg is None or lg == 0 else f"{o / lg:.3f}")
        cov = [by.get((case, m), {}).get("coverage") for m in models]
        cells.append(", ".join("–" if c is None else f"{c:.3f}" for c in cov) if "quantile" in case else "")
        lines.append("| " + " | ".join(cells) + " |")
    errors = [f"- {r['case']} / {r['model']}: {r['error']}" for r in rows if r.get("error")]
    settings = ", ".join(args.set) or "none"
    return [*lines, "", f"ostrel settings beyond the loss: {settings}", *(["", "Not run:", *errors] if errors else [])]
