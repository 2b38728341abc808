"""Explanations of a fitted estimator.

Per-row contributions and interaction values are the engine's exact
path-dependent TreeSHAP over the fitted trees and their training covers
(``_native.contributions`` / ``_native.interactions``), in raw-score space:
a row's contributions plus the expected value (the last column) sum to its
raw score. The engine explains its own columns; the user's columns get the
sums over the engine columns their preprocessing made (``fold_matrix`` of
the preprocessing), which is exact because Shapley values add up.

The same trees become the dictionary model that ``shap.TreeExplainer``
reads (:func:`shap_model`), and give the importances by split count next to
the engine's split gains (:func:`importances`).

The estimators reach this module through their public methods
(``predict_contributions``, ``predict_interactions``, ``shap_model``,
``feature_importances_``); ``ostrel.plot`` draws what it returns.
"""

from __future__ import annotations

from typing import Any, Dict, List

import numpy as np

from . import _native

COLUMNS = ("input", "engine")
IMPORTANCE_TYPES = ("gain", "split")


def _check_choice(name: str, value: Any, choices: tuple) -> str:
    if not isinstance(value, str) or value not in choices:
        wanted = " or ".join(repr(c) for c in choices)
        raise ValueError(f"{name} must be {wanted}, got {value!r}")
    return value


def _fold_with_bias(estimator: Any) -> np.ndarray:
    """The preprocessing's fold matrix with one more row and column that
    carries the expected value (the bias column) across unchanged."""
    fold = estimator._preprocessor.fold_matrix()
    out = np.zeros((fold.shape[0] + 1, fold.shape[1] + 1), dtype=np.float64)
    out[:-1, :-1] = fold
    out[-1, -1] = 1.0
    return out


def _single_output(estimator: Any) -> bool:
    """Whether the engine has one output (regressor, binary classifier)."""
    return not _native.is_multiclass(estimator._engine)


def contributions(estimator: Any, X: Any, columns: str = "input", rounds: Any = None) -> np.ndarray:
    """Per-row contributions of each column plus the expected value (last).

    Shape (n, d + 1) for one output, (n, K, d + 1) for K classes; ``d`` is
    ``n_features_in_`` with ``columns="input"`` and the engine column count
    with ``columns="engine"``. ``rounds`` (start, end): only the trees of
    those rounds; None: all.
    """
    _check_choice("columns", columns, COLUMNS)
    matrix = estimator._validate_predict_X(X)
    start, end = (0, None) if rounds is None else rounds
    with estimator._engine_threads():
        phi = np.asarray(_native.contributions(estimator._engine, matrix, start, end), dtype=np.float64)
    if columns == "input":
        phi = phi @ _fold_with_bias(estimator)
    return phi[:, 0, :] if _single_output(estimator) else phi


def interactions(estimator: Any, X: Any, columns: str = "input") -> np.ndarray:
    """Per-row interaction values: (n, d + 1, d + 1) for one output,
    (n, K, d + 1, d + 1) for K classes; row ``i`` of a matrix sums to the
    contribution of column ``i``, the last row and column hold the expected
    value in their corner."""
    _check_choice("columns", columns, COLUMNS)
    matrix = estimator._validate_predict_X(X)
    with estimator._engine_threads():
        phi = np.asarray(_native.interactions(estimator._engine, matrix), dtype=np.float64)
    if columns == "input":
        fold = _fold_with_bias(estimator)
        phi = np.einsum("nkij,ia,jb->nkab", phi, fold, fold, optimize=True)
    return phi[:, 0] if _single_output(estimator) else phi


def shap_model(estimator: Any) -> Dict[str, Any]:
    """The fitted trees as the dictionary model of ``shap.TreeExplainer``.

    One dictionary per tree with the node arrays shap reads (``x <=
    threshold`` goes left; a missing value goes to ``children_default``, the
    side each split learned) and ``values`` of shape (n_nodes, K) with
    the learning rate applied; a tree of class ``k`` has its values in
    column ``k`` and zeros elsewhere. ``base_offset`` holds the base scores.
    Features index the engine columns (``engine_feature_names_``).

    Raises
    ------
    ValueError
        For a model with splits on sets of levels, which thresholds cannot
        describe (``predict_contributions`` explains those exactly).
    """
    arrays = _native.tree_arrays(estimator._engine)
    outputs: List[List[Dict[str, Any]]] = arrays["trees"]
    if any(c is not None for per_output in outputs for tree in per_output for c in tree["categories"]):
        raise ValueError(
            "shap_model describes splits by thresholds, and this model splits categorical columns by sets of "
            "levels; use predict_contributions (exact Shapley values), or categorical_splits='encode'"
        )
    k_outputs = len(outputs)
    trees = []
    for k, per_output in enumerate(outputs):
        for tree in per_output:
            values = np.zeros((len(tree["values"]), k_outputs), dtype=np.float64)
            values[:, k] = np.asarray(tree["values"], dtype=np.float64) * float(tree["learning_rate"])
            trees.append(
                {
                    "children_left": np.asarray(tree["children_left"], dtype=np.int32),
                    "children_right": np.asarray(tree["children_right"], dtype=np.int32),
                    "children_default": np.asarray(tree["children_default"], dtype=np.int32),
                    "features": np.asarray(tree["features"], dtype=np.int32),
                    "thresholds": np.asarray(tree["thresholds"], dtype=np.float64),
                    "values": values,
                    "node_sample_weight": np.asarray(tree["covers"], dtype=np.float64),
                }
            )
    base = np.asarray(arrays["base_scores"], dtype=np.float64).reshape(-1)
    return {"trees": trees, "base_offset": base if k_outputs > 1 else float(base[0])}


def _normalised(values: np.ndarray) -> np.ndarray:
    total = values.sum()
    return values / total if total > 0 else values


def importances(estimator: Any, kind: str, columns: str) -> np.ndarray:
    """Importances of ``kind`` ("gain": the split gains of the trees summed
    per column; "split": how many splits test the column) per engine or
    user column, non-negative and summing to 1 (all zeros without splits)."""
    _check_choice("importance_type", kind, IMPORTANCE_TYPES)
    _check_choice("columns", columns, COLUMNS)
    pre = estimator._preprocessor
    if kind == "gain":
        raw = np.asarray(estimator._engine.feature_importances(), dtype=np.float64)
        if raw.size == 0:  # no tree was kept
            raw = np.zeros(pre.n_engine_features)
    else:
        # splits of every output's trees
        raw = np.asarray(_native.tree_arrays(estimator._engine)["split_counts"], dtype=np.float64).sum(axis=0)
    engine = _normalised(raw)
    return engine if columns == "engine" else engine @ pre.fold_matrix()
