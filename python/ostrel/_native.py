"""The package's one door to native code.

This module alone imports the native modules: ``_ostrel_cpp`` (the engine's
estimator classes and their configuration record) and ``ostrel._core``
(fits with held-out rows or row weights, model bytes, raw scores of the
binary classifier, the engine's thread count, per-row explanations). Everything else in the package
works through the functions here and the methods of the engine objects they
return, so a change of the native surface touches this file only.

It sits at the bottom of the package and imports no other package module.
"""

from __future__ import annotations

import contextlib
from typing import Any, Dict, Iterator, Optional

import numpy as np

import _ostrel_cpp

from . import _core

#: The native module, re-exported as ``ostrel._ostrel_cpp``.
native = _ostrel_cpp

#: The engine's configuration record: one attribute per engine setting.
Config = _ostrel_cpp.OstrelConfig


def new_config() -> Any:
    """A configuration record holding the engine defaults."""
    return _ostrel_cpp.OstrelConfig()


def new_regressor(cfg: Any) -> Any:
    """An unfitted regression engine."""
    return _ostrel_cpp.CppOstrelRegressor(cfg)


def new_binary_classifier(cfg: Any) -> Any:
    """An unfitted two-class engine (log-odds of the second class)."""
    return _ostrel_cpp.CppOstrelClassifier(cfg)


def new_multiclass_classifier(cfg: Any) -> Any:
    """An unfitted engine of one ensemble per class."""
    return _ostrel_cpp.CppOstrelMulticlassClassifier(cfg)


def is_multiclass(engine: Any) -> bool:
    """Whether ``engine`` is the multiclass engine (one ensemble per class)."""
    return isinstance(engine, _ostrel_cpp.CppOstrelMulticlassClassifier)


def engine_kind(engine: Any) -> str:
    """"regressor", "binary" or "multiclass"."""
    if isinstance(engine, _ostrel_cpp.CppOstrelRegressor):
        return "regressor"
    return "multiclass" if is_multiclass(engine) else "binary"


def fit(
    engine: Any,
    X: np.ndarray,
    y: np.ndarray,
    class_weights: Optional[np.ndarray] = None,
    **options: Any,
) -> Any:
    """Fit ``engine`` on the engine matrix ``X`` and target ``y``.

    ``options`` are the keywords of a fit with held-out rows or row weights
    (``sample_weight``, ``X_val``, ``y_val``, ``sample_weight_val``, ``tol``,
    ``n_iter_no_change``) and the engine's fit options (``leaf_rule``:
    "gradient" or "newton"; ``min_hessian``; ``multiclass_loss``:
    "one_vs_rest" or "softmax"; ``plain``; ``split_strategy``: "random" or
    "best"; ``bin_rule``: "quantile" or "distinct"; ``resume_from``; the
    per-row offsets ``init_score``, ``init_score_val``, ``train_init_score``), all passed on to
    ``ostrel._core.fit``; with held-out rows the result is the record of
    the held-out loss per round. Without options the engine fits on its own
    and the result is None.
    """
    if not options:
        engine.fit(X, y, *(() if class_weights is None else (class_weights,)))
        return None
    if class_weights is not None:
        options["class_weights"] = class_weights
    return _core.fit(engine, X, y, **options)


def raw_scores(engine: Any, X: np.ndarray) -> np.ndarray:
    """Raw scores: one logit per class of a multiclass engine, the raw score
    of a single-output engine (the log-odds of the two-class one)."""
    if isinstance(engine, _ostrel_cpp.CppOstrelMulticlassClassifier):
        return np.asarray(engine.predict_raw(X))
    return np.asarray(_core.predict_raw(engine, X))


def rounds_kept(engine: Any) -> int:
    """The rounds a fitted engine kept (its learners per output)."""
    return int(_core.rounds_kept(engine))


def round_scores(engine: Any, X: np.ndarray, start: int, end: int, scores: Optional[np.ndarray] = None) -> np.ndarray:
    """Raw scores (n, K) of the learners of rounds [start, end), added to
    ``scores`` (n, K) or to every output's initial score, in round order as
    prediction adds them: rounds [0, k) give the raw scores of the model
    fitted with k rounds, bit for bit, and so does adding one round at a
    time. ValueError for a range outside 0 <= start <= end <= rounds kept."""
    return np.asarray(_core.round_scores(engine, X, int(start), int(end), scores))


def class_probabilities(engine: Any, scores: np.ndarray) -> np.ndarray:
    """Class probabilities of a classifier engine's raw scores (n, K) by its
    own rule (the sigmoid of the log-odds, or the softmax of the logits):
    the same values as its ``predict_proba`` gives from the same scores."""
    return np.asarray(_core.class_probabilities(engine, scores))


def to_bytes(engine: Any, training_data: bool = False) -> bytes:
    """The engine's model bytes (the engine's model format).

    They hold what prediction, ``to_z`` and ``apply`` of new rows need, and
    nothing that grows with the training rows. With ``training_data`` they
    also keep the geometry model's training rows and the training rows'
    scores, so that the training-data diagnostics (``X_z``,
    ``partition_ids``, ``train_predictions``) come back; without it a loaded
    geometry model refuses them with RuntimeError.
    """
    return bytes(_core.dumps(engine, training_data=bool(training_data)))


def from_bytes(blob: bytes) -> Any:
    """A fitted engine rebuilt from :func:`to_bytes` output; damaged bytes raise ValueError."""
    return _core.loads(blob)


def geometry_state(engine: Any) -> Dict[str, Any]:
    """What ``engine`` holds of its geometry state: ``training_data`` (False
    only for a geometry model loaded from bytes saved without it) and
    ``n_partitions`` (its geometry model's partition count, 0 without one)."""
    return dict(_core.geometry_state(engine))


def default_num_threads() -> int:
    """The thread count the engine uses when nobody set one (the cores)."""
    return int(_core.default_num_threads())


@contextlib.contextmanager
def num_threads(wanted: int) -> Iterator[None]:
    """Run the enclosed engine work on ``wanted`` threads, then restore the setting."""
    before = int(_core.get_num_threads())
    if wanted != before:
        _core.set_num_threads(wanted)
    try:
        yield
    finally:
        if wanted != before:
            _core.set_num_threads(before)


# -- the data-parallel fit's native pieces --------------------------------------


def merge_exact(offsets: list, terms: list) -> np.ndarray:
    """Merge per-chunk exact-sum term lists cell by cell and round each cell once."""
    return np.asarray(_core.merge_exact(offsets, terms))


def level_histograms(
    codes: np.ndarray, node: np.ndarray, g: np.ndarray, wanted: np.ndarray, n_wanted: int, slots: int
) -> dict:
    """One chunk's counts and exact-sum terms for a tree level (see ``_dask_train``)."""
    return dict(_core.level_histograms(codes, node, g, wanted, int(n_wanted), int(slots)))


#: The losses of a data-parallel fit, by the engine's numbers.
SHARD_LOSSES = {"squared_error": 0, "absolute_error": 1, "logistic": 2, "softmax": 3}


def quantile_count(distinct: int, n_bins: int) -> int:
    """How many quantiles the binner cuts a column of ``distinct`` distinct
    values at (counted up to n_bins + 1); 0 for a binary column."""
    return int(_core.quantile_count(int(distinct), int(n_bins)))


def quantile_ranks(z: int, n: int) -> list:
    """Ranks of the z + 1 evenly spaced order statistics of n values (the binner's)."""
    return [int(r) for r in _core.quantile_ranks(int(z), int(n))]


def quantile_edges(order_stats: np.ndarray) -> np.ndarray:
    """A column's quantile edges from its order statistics at ``quantile_ranks``."""
    return np.asarray(_core.quantile_edges(np.asarray(order_stats, dtype=np.float64).tolist()), dtype=np.float64)


def bin_codes(X: np.ndarray, edges: list, is_binary: list, n_bins: int) -> np.ndarray:
    """Rows coded by fitted edges (one byte per cell), as the engine's binner codes them."""
    return np.asarray(_core.bin_codes(np.asfortranarray(X, dtype=np.float64), edges, list(is_binary), int(n_bins)))


def median_rank(n: int) -> int:
    """The rank of the target's order statistic the absolute error starts from."""
    return int(_core.median_rank(int(n)))


def initial_scores(loss: str, target_sums: list, n: int, median: float) -> list:
    """Every output's starting score from its targets' exact sums over n rows
    (and, for the absolute error, the target's statistic of ``median_rank``)."""
    return [float(v) for v in _core.initial_scores(SHARD_LOSSES[loss], list(target_sums), int(n), float(median))]


def new_shard(codes: np.ndarray, targets: np.ndarray, bases: list, loss: str, pos_weight: float,
              learning_rate: float, newton: bool = False) -> Any:
    """A worker's rows for a data-parallel fit: codes (n x d), targets (n x
    outputs), every output's starting score. Moved by level decisions, it
    returns histograms of the nodes asked for (and, for ``newton`` leaves,
    the leaves' exact sums of hessians)."""
    return _core.ShardRows(np.ascontiguousarray(codes, dtype=np.uint8), np.asfortranarray(targets, dtype=np.float64),
                           np.asarray(bases, dtype=np.float64), SHARD_LOSSES[loss], float(pos_weight),
                           float(learning_rate), bool(newton))


def new_level_tree(cfg: Any, round_: int, outputs: int, k: int, n_rows: int, d: int, slots: int,
                   split_strategy: str = "random", leaf_rule: str = "gradient", loss: str = "squared_error",
                   min_hessian: float = 1e-3) -> Any:
    """Output k's tree of round ``round_``, grown level by level from the
    workers' histograms by the engine's rules (splits, seeds, leaf values:
    the mean pseudo-residual, or with ``leaf_rule="newton"`` the loss's
    Newton step from the workers' leaf sums once the tree is grown)."""
    return _core.LevelTree(cfg, int(round_), int(outputs), int(k), int(n_rows), int(d), int(slots), split_strategy,
                           leaf_rule, SHARD_LOSSES[loss], float(min_hessian))


def new_loss_tracker(n_iter_no_change: int, tol: float) -> Any:
    """The engine's running best of held-out losses and its stopping rule."""
    return _core.LossTracker(int(n_iter_no_change), float(tol))


def install_plain_model(
    engine: Any,
    n_train: int,
    base_prediction: float,
    n_bins: int,
    edges: list,
    is_binary: list,
    trees: list,
    learning_rate: float,
) -> None:
    """Make the unfitted ``engine`` a fitted plain-path model of these bins and trees."""
    _core.install_plain_model(
        engine, int(n_train), float(base_prediction), int(n_bins), edges, is_binary, trees, float(learning_rate)
    )


def install_plain_multiclass(
    engine: Any,
    n_train: int,
    bases: list,
    n_bins: int,
    edges: list,
    is_binary: list,
    class_trees: list,
    learning_rate: float,
) -> None:
    """Make the unfitted multiclass ``engine`` a fitted plain-path model: one
    initial logit and one tree list (in round order) per class."""
    _core.install_plain_multiclass(
        engine, int(n_train), [float(b) for b in bases], int(n_bins), edges, is_binary, class_trees,
        float(learning_rate),
    )


def fit_plain_multiclass(engine: Any, X: np.ndarray, Y: np.ndarray, class_weights: np.ndarray) -> None:
    """Fit the multiclass ``engine``'s one-vs-rest ensembles on the rows
    themselves, without resampling (the data-parallel fit's in-memory twin)."""
    _core.fit_plain_multiclass(engine, X, Y, class_weights)


# -- explanations -----------------------------------------------------------------


def gathered_rows(n: int, edges: list, is_binary: list, n_bins: int, fetch: Any, n_classes: int = 0) -> Any:
    """Training rows that come to a fit one block at a time (see :func:`fit_gathered`):
    ``n`` rows whose bin edges (``edges``, ``is_binary``, fitted with ``n_bins``)
    were computed on all of them elsewhere; ``fetch(rows)`` returns the rows of
    those global row numbers (an int32 array), in that order, as a pair
    (X rows, targets), the targets one-hot with ``n_classes`` > 0."""
    return _core.GatheredRows(n, edges, is_binary, n_bins, fetch, n_classes=n_classes)


def fit_gathered(engine: Any, rows: Any, class_weights: Optional[np.ndarray] = None, **options: Any) -> Any:
    """Fit ``engine`` on :func:`gathered_rows` with block sampling: the
    in-memory fit of the same rows with the same configuration. ``options``
    as for :func:`fit`; returns the fit's record."""
    if class_weights is not None:
        options["class_weights"] = class_weights
    return _core.fit(engine, rows, None, **options)


def bin_edges(X: np.ndarray, n_bins: int, bin_rule: str = "quantile") -> Any:
    """The engine binner's (edges, is_binary) of the columns of a matrix in memory."""
    return _core.bin_edges(np.asarray(X, dtype=np.float64), int(n_bins), bin_rule)


def contributions(engine: Any, X: np.ndarray, start: int = 0, end: Optional[int] = None) -> np.ndarray:
    """Exact path-dependent Shapley contributions of ``engine``'s raw scores.

    ``X`` holds engine rows (n, d). Returns float64 (n, K, d + 1): K = 1 for
    the regressor and the binary classifier (log-odds), the class count for
    the multiclass classifier (one logit per class). ``[i, k, f]`` is feature
    ``f``'s contribution to row ``i``'s output ``k``; ``[i, k, d]`` is the
    expected value: the base score plus, over the output's trees, the
    learning rate times the tree's cover-weighted mean leaf value (the same
    for every row). Each ``[i, k, :]`` sums to the raw score of
    :func:`raw_scores` within 1e-9 relative. Results do not depend on the
    engine's thread count.

    The value of a feature set S is the tree's output with the features in S
    following the row and every other split sending the row down both
    sides, weighted by the children's covers (training rows, or their weight
    sum on weighted fits). Rows follow the engine's rule: left when
    ``x <= threshold``; NaN goes right.

    Raises ValueError for a model whose trees hold no covers (a model file
    saved before trees kept them, or trees installed without them): "this
    model's trees hold no covers (...); refit it to explain it".
    RuntimeError before a fit; ValueError for rows of another column count.

    ``start``, ``end``: only the trees of rounds [start, end) (``end`` None:
    every round kept); the expected value then holds the base score and
    those trees' means, and each row sums to :func:`round_scores` of that
    range.
    """
    return np.asarray(_core.contributions(engine, X, start=int(start), end=None if end is None else int(end)))


def interactions(engine: Any, X: np.ndarray) -> np.ndarray:
    """Exact path-dependent Shapley interaction values of ``engine``'s raw scores.

    Returns float64 (n, K, d + 1, d + 1): ``[i, k, a, b]`` for ``a != b`` is
    half the interaction of features ``a`` and ``b`` (symmetric, so the pair's
    whole interaction is ``[a, b] + [b, a]``); ``[i, k, a, a]`` is the main
    effect of ``a``; ``[i, k, d, d]`` is the expected value and the rest of
    the last row and column is 0. ``[i, k, a, :].sum()`` equals
    ``contributions(engine, X)[i, k, a]`` (and the last row sums to the
    expected value). Errors as :func:`contributions`.
    """
    return np.asarray(_core.interactions(engine, X))


def tree_arrays(engine: Any) -> Dict[str, Any]:
    """The fitted trees of ``engine`` as NumPy arrays.

    Returns a dict:

    - ``base_scores``: float64 (K,), each output's initial raw score;
    - ``learning_rate``: the configured learning rate (float);
    - ``n_features``: d, the engine columns;
    - ``split_counts``: int64 (K, d), splits on each column over the output's trees;
    - ``trees``: one list per output (K), one dict per tree in fitting order:
      ``children_left``, ``children_right`` (int32, -1 at leaves),
      ``features`` (int32, -1 at leaves), ``thresholds`` (float64; a row goes
      left when ``x <= threshold``, exactly the engine's routing; 0 at
      leaves), ``children_default`` (int32: where a NaN goes, always the
      right child; -1 at leaves), ``values`` (float64: a leaf's value, a
      branch's cover-weighted mean of its leaves; *without* the learning
      rate), ``covers`` (float64: training rows, or their weight sum, that
      reached the node), and ``learning_rate`` (the tree's own, float).

    A tree's raw-score addition is ``learning_rate * values[leaf]``. The trees
    hold no per-node gain, so there is no split-gain array (per-column gain
    importances are the engine's ``feature_importances``). Raises ValueError
    for trees without covers, RuntimeError before a fit.
    """
    return dict(_core.tree_arrays(engine))


def ranking_objective(query_sizes: np.ndarray, loss: str, ndcg_at: int) -> Any:
    """The engine's ranking loss over queries of ``query_sizes`` rows (rows of
    a query contiguous, queries in row order), which :func:`fit` takes as its
    ``objective`` and boosts without calling into Python."""
    return _core.RankingObjective(np.asarray(query_sizes, dtype=np.int64).tolist(), loss, int(ndcg_at))


def ranking_metric(metric: str, y: np.ndarray, scores: np.ndarray, query_sizes: np.ndarray, k: int) -> np.ndarray:
    """Per-query "ndcg" (NDCG@k) or "map" (AP@k) of ``scores`` against labels ``y``."""
    return np.asarray(_core.ranking_metric(metric, np.asarray(y, dtype=np.float64),
                                           np.asarray(scores, dtype=np.float64),
                                           np.asarray(query_sizes, dtype=np.int64).tolist(), int(k)))
