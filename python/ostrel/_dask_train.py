"""Data-parallel training of the plain path on a Dask cluster.

The rows stay on the workers: every worker holding training rows gets one
Dask actor (:class:`_dask_chunks._WorkerRows`) for the whole fit, holding
all of that worker's row chunks. The driver (this process) never sees a row:

1. Checks, classes, held-out rows. Every chunk reports its size, its first
   bad cell and its labels; held-out rows are drawn by global row index as
   an in-memory fit draws them (or come as chunks of an eval set).
2. Bins. Exact order statistics of every column across chunks
   (:mod:`_dask_bins`), cut by the engine binner's rules; the base scores
   from exact sums of the targets. Each worker then codes its rows once,
   with the engine's binner, into one native shard.
3. Rounds (:mod:`_dask_grow`). Level by level, one call per worker: the
   worker applies the previous level's decisions and histograms the nodes
   asked for; the engine's level trees merge the histograms exactly, derive
   siblings by exact subtraction and pick splits, seeds and leaf values by
   the in-memory grower's rules. Held-out losses are summed exactly across
   workers and stop the fit by the engine's rule.
4. The model. The trees use the binner's edges as thresholds, like the
   engine's own plain path, so they are installed into an ordinary engine
   estimator and written as an ordinary model file.

Every sum that feeds a decision is exactly rounded, so the model does not
depend on how the rows are spread over workers and chunks; against an
in-memory fit (which adds in row order) it agrees to rounding.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _native
from ._dask_bins import Bins, bracket as _bracket, fit_bins, order_statistics as _order_statistics
from ._dask_chunks import _Chunk, _WorkerRows
from ._dask_grow import Grower, HeldOut

__all__ = ["BadTrainingData", "DistributedFitError", "EarlyStopping", "fit_plain_stopped", "quantile_ranks",
           "_Chunk", "_bracket", "_order_statistics"]

#: The binner's ranks of evenly spaced order statistics (the engine's rule).
quantile_ranks = _native.quantile_ranks

# Called with the round number before every round; tests use it to disturb
# the cluster at a known point of a fit.
_ROUND_HOOK = None

# Seconds between checks that every worker's rows are still there while
# waiting for the workers' answers.
_POLL_SECONDS = 1.0


class DistributedFitError(RuntimeError):
    """A distributed fit failed after it started (e.g. a worker was lost)."""


class BadTrainingData(ValueError):
    """The rows found on the workers cannot be fitted (the message says where)."""


class EarlyStopping:
    """Held-out rows of a fit and its stopping rule: chunks of an eval set
    (``eval_x``, ``eval_y``: futures) or the rows ``draw(n, labels)`` picks
    by global row index (``labels``: the class codes of all rows, or None
    for regression)."""

    def __init__(self, n_iter_no_change: int, tol: float, eval_x: Optional[List[Any]] = None,
                 eval_y: Optional[List[Any]] = None,
                 draw: Optional[Callable[[int, Optional[np.ndarray]], np.ndarray]] = None) -> None:
        self.n_iter_no_change = n_iter_no_change
        self.tol = tol
        self.eval_x = eval_x or []
        self.eval_y = eval_y or []
        self.draw = draw


# -- the workers ------------------------------------------------------------------


class _Cluster:
    """The row actors of a fit, one per worker holding training rows, with
    the workers they live on."""

    def __init__(self, client: Any, x_parts: List[Any], y_parts: List[Any], eval_x: List[Any],
                 eval_y: List[Any]) -> None:
        from distributed import wait

        self.client = client
        wait(x_parts + y_parts + eval_x + eval_y)
        homes = self._first_homes(x_parts)
        eval_homes = self._first_homes(eval_x)
        addresses = sorted(set(homes))
        # Chunk i is the position-th chunk of worker order[i].
        self.order: List[Tuple[int, int]] = []
        train: Dict[str, List[int]] = {a: [] for a in addresses}
        for i, home in enumerate(homes):
            self.order.append((addresses.index(home), len(train[home])))
            train[home].append(i)
        held: Dict[str, List[int]] = {a: [] for a in addresses}
        for i, home in enumerate(eval_homes):
            held[home if home in held else addresses[0]].append(i)
        self.futures = []
        for a in addresses:
            parts: List[Any] = []
            for i in train[a]:
                parts += [x_parts[i], y_parts[i]]
            for i in held[a]:
                parts += [eval_x[i], eval_y[i]]
            self.futures.append(client.submit(_WorkerRows, len(train[a]), *parts, actor=True, pure=False,
                                              workers=[a], allow_other_workers=False))
        self.actors = [f.result() for f in self.futures]
        self.homes = self._homes()

    def _first_homes(self, futures: List[Any]) -> List[str]:
        who = self.client.who_has(futures)
        return [sorted(who.get(f.key, ()))[0] if who.get(f.key) else "" for f in futures]

    def _homes(self) -> List[Tuple[str, ...]]:
        who = self.client.who_has(self.futures)
        return [tuple(sorted(who.get(f.key, ()))) for f in self.futures]

    def check(self) -> None:
        """Raise when a worker holding rows is gone: its rows' state went with
        it. (The scheduler would rebuild the actor elsewhere, without that state.)"""
        lost = [i for i, f in enumerate(self.futures) if f.status != "finished"]
        if not lost:
            homes = self._homes()
            lost = [i for i, (a, b) in enumerate(zip(homes, self.homes)) if a != b]
        if lost:
            chunk = next(i for i, (w, _) in enumerate(self.order) if w == lost[0])
            raise DistributedFitError(
                f"the distributed fit failed: the worker holding training chunk {chunk} was lost"
                + (f" (and {len(lost) - 1} more workers)" if len(lost) > 1 else "")
                + "; the estimator is left unfitted"
            )

    def gather(self, calls: List[Any]) -> List[Any]:
        out = []
        for call in calls:
            while True:
                try:
                    out.append(call.result(timeout=_POLL_SECONDS))
                    break
                except TimeoutError:
                    self.check()
        return out

    def each_worker(self, method: str, *args: Any) -> List[Any]:
        """Call ``method`` of every worker's rows and wait for all the answers."""
        return self.gather([getattr(a, method)(*args) for a in self.actors])

    def each(self, method: str, *args: Any) -> List[Any]:
        """``method`` of every training chunk, in chunk order."""
        per_worker = self.each_worker("each_chunk", method, *args)
        return [per_worker[w][p] for w, p in self.order]

    def each_with(self, method: str, per_chunk: List[Tuple[Any, ...]]) -> List[Any]:
        """``method`` of every training chunk with its own arguments, in chunk order."""
        grouped: List[List[Tuple[Any, ...]]] = [[] for _ in self.actors]
        for (w, _), args in zip(self.order, per_chunk):
            grouped[w].append(args)
        per_worker = self.gather([a.each_chunk_with(method, g) for a, g in zip(self.actors, grouped)])
        return [per_worker[w][p] for w, p in self.order]

    def each_eval(self, method: str, *args: Any) -> List[Any]:
        """``method`` of every eval-set chunk (in no particular order)."""
        return [r for rs in self.each_worker("each_eval_chunk", method, *args) for r in rs]


def _before_round(cluster: _Cluster) -> Callable[[int], None]:
    def before(r: int) -> None:
        if _ROUND_HOOK is not None:
            _ROUND_HOOK(r)
        cluster.check()

    return before


# -- the fit ----------------------------------------------------------------------


def fit_plain_stopped(
    client: Any,
    x_parts: List[Any],
    y_parts: List[Any],
    *,
    cfg: Any,
    classification: bool,
    new_engine: Callable[[int], Any],
    stopping: Optional[EarlyStopping],
    split_strategy: str = "random",
    bin_rule: str = "quantile",
    leaf_rule: str = "gradient",
    min_hessian: float = 1e-3,
    multiclass_loss: str = "one_vs_rest",
    on_round: Optional[Callable[[int, float, float], bool]] = None,
) -> Tuple[Any, Optional[np.ndarray], Optional[Dict[str, Any]]]:
    """Fit an engine of ``new_engine(number of classes)`` (0 for regression)
    on the chunks, binning by ``bin_rule``, splitting by ``split_strategy``
    and setting leaves by ``leaf_rule`` ("gradient" or "newton", with
    ``min_hessian``) as the in-memory fit does, more than two classes by
    ``multiclass_loss``, with held-out rows scored
    every round (``stopping``, or None for none) and each round reported to
    ``on_round`` (the engine's round function, or None); return it, the classes (or
    None) and the fit record (None without held-out rows). Raises ValueError
    for bad data and DistributedFitError when the cluster fails."""
    eval_x = stopping.eval_x if stopping else []
    eval_y = stopping.eval_y if stopping else []
    chunks = _Cluster(client, x_parts, y_parts, eval_x, eval_y)
    sizes, d, classes = _read_rows(chunks, classification)
    loss = _shard_loss(cfg, classes, multiclass_loss)
    n_held = _hold_out(chunks, sizes, classes, stopping)
    chunks.each("set_target", classes)
    if eval_x:
        chunks.each_eval("set_target", classes)
    if n_held is not None:
        sizes = [s - h for s, h in zip(sizes, n_held)]
    n = sum(sizes)
    bins = fit_bins(chunks, sizes, d, int(cfg.n_bins), with_median=loss == "absolute_error", bin_rule=bin_rule)
    bases = _native.initial_scores(loss, _target_sums(chunks), n, bins.target_median or 0.0)
    pos_weight = float(cfg.pos_class_weight) if classification and len(bases) == 1 else 1.0
    newton = leaf_rule == "newton"
    held_rows = sum(chunks.each_worker("make_shard", bins.edges, bins.is_binary, int(cfg.n_bins), bases, loss,
                                       pos_weight, float(cfg.learning_rate), newton))
    held = None if stopping is None else HeldOut(held_rows, stopping.n_iter_no_change, stopping.tol)
    leaves = dict(leaf_rule=leaf_rule, loss=loss, min_hessian=min_hessian)
    trees = Grower(chunks, cfg, n, bins.edges, len(bases), held, _before_round(chunks), split_strategy, leaves,
                   on_round=on_round).grow()
    record = None if held is None else held.fit_record(len(trees[0]))
    return _install_model(new_engine, classes, cfg, n, bases, bins, trees), classes, record


def _shard_loss(cfg: Any, classes: Optional[np.ndarray], multiclass_loss: str) -> str:
    """The workers' loss: the regressor's, the logistic loss of two classes
    (or of every class, one-vs-rest), or the softmax loss across them."""
    if classes is None:
        return "absolute_error" if cfg.loss == "absolute_error" else "squared_error"
    return "softmax" if classes.shape[0] > 2 and multiclass_loss == "softmax" else "logistic"


# -- the rows: checks, classes, held-out rows -------------------------------------


def _read_rows(chunks: _Cluster, classification: bool) -> Tuple[List[int], int, Optional[np.ndarray]]:
    """The rows of every chunk, the number of columns and the classes (None
    for regression); raises BadTrainingData for rows that cannot be fitted."""
    desc = chunks.each("describe", classification)
    _check_cells(desc)
    sizes = [a_desc["n"] for a_desc in desc]
    n = sum(sizes)
    if n < 2:
        raise BadTrainingData(f"a fit needs at least 2 rows, got {n}")
    classes = None
    if classification:
        classes = np.unique(np.concatenate([a_desc["labels"] for a_desc in desc]))
        if classes.shape[0] < 2:
            raise BadTrainingData(
                f"a classifier needs at least two classes, y has {classes.shape[0]}: {classes.tolist()}"
            )
    return sizes, desc[0]["d"], classes


def _check_cells(desc: List[Dict[str, Any]], what: str = "") -> None:
    """Refuse the first missing or infinite cell and the first missing label,
    named by its row in the whole data."""
    offset = 0
    for a_desc in desc:
        if a_desc["bad_x"] is not None:
            r, c = a_desc["bad_x"]
            raise BadTrainingData(f"{what}X contains a missing or infinite value at row {offset + r}, column {c}")
        if a_desc["bad_y"] is not None:
            raise BadTrainingData(f"{what}y contains a missing or infinite value at row {offset + a_desc['bad_y']}")
        if a_desc.get("missing_label") is not None:
            raise BadTrainingData(
                f"{what}y contains a missing label (None or NaN) at row {offset + a_desc['missing_label']}; "
                "drop those rows first"
            )
        offset += a_desc["n"]


def _hold_out(chunks: _Cluster, sizes: List[int], classes: Optional[np.ndarray],
              stopping: Optional[EarlyStopping]) -> Optional[List[int]]:
    """Check the eval set's chunks, or set aside the rows ``stopping.draw``
    picks by global row index; the held-out rows of every training chunk."""
    if stopping is None:
        return None
    if stopping.eval_x:
        desc = chunks.each_eval("describe", classes is not None)
        _check_cells(desc, "eval_set ")
        if classes is not None:
            seen = np.unique(np.concatenate([a["labels"] for a in desc]))
            unknown = np.setdiff1d(seen, classes)
            if unknown.shape[0]:
                raise BadTrainingData(f"eval_set y has the label {unknown[0]!r}, which is not among the classes of y")
        return None
    n = sum(sizes)
    labels = None
    if classes is not None:
        labels = np.searchsorted(classes, np.concatenate(chunks.each("labels")))
    held = np.asarray(stopping.draw(n, labels), dtype=np.int64)
    starts = np.concatenate(([0], np.cumsum(sizes)))
    per_chunk = [held[(held >= a) & (held < b)] - a for a, b in zip(starts[:-1], starts[1:])]
    chunks.each_with("hold_out", [(rows,) for rows in per_chunk])
    return [int(rows.shape[0]) for rows in per_chunk]


# -- base scores and the model ----------------------------------------------------


def _target_sums(chunks: _Cluster) -> List[float]:
    """The exactly rounded sum of every output's targets."""
    parts = chunks.each("target_terms")
    return [
        float(_native.merge_exact([p[t]["node_sum_offsets"] for p in parts], [p[t]["node_sum_terms"] for p in parts])[0])
        for t in range(len(parts[0]))
    ]


def _install_model(
    new_engine: Callable[[int], Any],
    classes: Optional[np.ndarray],
    cfg: Any,
    n: int,
    bases: List[float],
    bins: Bins,
    trees: List[List[Dict[str, Any]]],
) -> Any:
    """A new engine holding the grown trees, as the engine's plain path leaves it."""
    edge_lists = [np.asarray(e).tolist() for e in bins.edges]
    n_bins = int(cfg.n_bins)
    lr = float(cfg.learning_rate)
    if classes is not None and classes.shape[0] > 2:
        engine = new_engine(classes.shape[0])
        _native.install_plain_multiclass(engine, n, bases, n_bins, edge_lists, bins.is_binary, trees, lr)
    else:
        engine = new_engine(0 if classes is None else 2)
        _native.install_plain_model(engine, n, bases[0], n_bins, edge_lists, bins.is_binary, trees[0], lr)
    return engine
