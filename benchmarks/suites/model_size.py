"""Size of a saved model against the training rows.

One regression model of ``trees`` depth-``depth`` trees on ``n`` synthetic rows
of ``d`` columns, with early stopping off so every model has the same trees:
its engine bytes (compact, the default, and with ``training_data=True``), the
package's model file (``est.save``) and its pickle, against LightGBM's text
model file of as many trees of the same depth. ``path``: plain boosting (the
package's default) or the geometry path (``d_geom_threshold=0``), whose
geometry model is the part that used to grow with the rows. The goal: the
file and the pickle at most 1.5 x LightGBM's text file, and the same within
5 % whatever ``n``.
"""

from __future__ import annotations

import os
import pickle
import tempfile
from typing import Any, Dict, List

import common

TITLE = "Model size against the training rows"
PARAMS = {"path": ["plain", "geometry"], "n": [2000, 20000, 200000], "d": [20], "trees": [1000], "depth": [3]}
QUICK = {"n": [2000, 4000], "trees": [50]}
COLUMNS = ["path", "n", "engine_bytes", "engine_full_bytes", "file_bytes", "pickle_bytes", "lightgbm_bytes",
           "file_ratio", "pickle_ratio"]
NOTES = ["bytes are exact sizes; ratios are against LightGBM's text file of the same number and depth of trees",
         "engine_full_bytes: the engine bytes saved with training_data=True (what every save wrote before)"]


def _file_size(write) -> int:
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model")
        write(path)
        return os.path.getsize(path)


def _ostrel_sizes(case: Dict[str, Any], X, y) -> Dict[str, Any]:
    from ostrel import OstrelRegressor, _native

    threshold = 2**31 - 1 if case["path"] == "plain" else 0
    est = OstrelRegressor(n_rounds=case["trees"], max_depth=case["depth"], early_stopping=False,
                          d_geom_threshold=threshold).fit(X, y)
    assert est.n_iter_ == case["trees"], est.n_iter_
    return {"engine_bytes": len(_native.to_bytes(est._engine)),
            "engine_full_bytes": len(_native.to_bytes(est._engine, training_data=True)),
            "file_bytes": _file_size(est.save),
            "pickle_bytes": len(pickle.dumps(est))}


def _lightgbm_size(case: Dict[str, Any], X, y) -> int:
    import lightgbm as lgb

    peer = lgb.LGBMRegressor(n_estimators=case["trees"], max_depth=case["depth"], num_leaves=2 ** case["depth"],
                             n_jobs=1, verbose=-1, random_state=common.PEER_SEED).fit(X, y)
    return _file_size(peer.booster_.save_model)


def run(case: Dict[str, Any], args) -> Dict[str, Any]:
    X, y = common.synthetic(case["n"], case["d"])
    row = _ostrel_sizes(case, X, y)
    row["lightgbm_bytes"] = _lightgbm_size(case, X, y)
    row["file_ratio"] = row["file_bytes"] / row["lightgbm_bytes"]
    row["pickle_ratio"] = row["pickle_bytes"] / row["lightgbm_bytes"]
    return row


def report(rows: List[Dict[str, Any]], args) -> List[str]:
    lines = common.markdown_table(rows, COLUMNS) + [""]
    for path in sorted({r["path"] for r in rows}):
        of_path = [r for r in rows if r["path"] == path]
        for column in ("file_bytes", "pickle_bytes"):
            sizes = [r[column] for r in of_path]
            spread = max(sizes) / min(sizes) - 1
            ratio = max(r[column.replace("_bytes", "_ratio")] for r in of_path)
            lines.append(f"- {path}: {column} the same within {100 * spread:.1f} % across n (goal 5 %), "
                         f"at most {ratio:.2f} x LightGBM (goal 1.5)")
    return lines
