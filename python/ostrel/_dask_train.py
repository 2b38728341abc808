"""Data-parallel training of the plain path on a Dask cluster.

The rows stay on the workers: every row chunk of the training data lives in
a Dask actor (:class:`_Chunk`) for the whole fit, with its bin codes, its
raw scores and the node of each row. The driver (this process) holds the
trees being grown and never sees a row:

1. Bins. Each column's bin edges are exact order statistics of the whole
   column, found without a sort of all rows: every chunk sends a strided
   sample of its sorted column, the driver picks for every wanted rank two
   sample values that provably bracket it, and one more pass returns the
   values inside each bracket and the count below it. The edges therefore
   equal those a single-machine fit computes on the same rows.
2. A round. Chunks compute their rows' pseudo-residuals; then, level by
   level, every chunk returns the histograms (count, sum of the
   pseudo-residuals and of their squares per node, column and bin) of its
   rows. Sums travel as exact term lists (``ostrel._core``), merged and
   rounded once on the driver, so every histogram cell is the correctly
   rounded sum of its rows whatever their spreading over workers and chunks.
   The driver chooses the splits with the engine's random strategy and seeds,
   sends them back, and at the last level the leaf values; chunks move their
   rows and update their scores.
3. The model. The driver's trees use the binner's edges as thresholds, like
   the engine's own plain path, so they are installed into an ordinary
   engine estimator and written as an ordinary model file.

Against a single-machine fit the only difference is the order of summation
(the engine adds in row order, here sums are exactly rounded), so models
agree to rounding; between different spreadings of the same rows they are
identical to the byte.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import _native

_MASK64 = (1 << 64) - 1
_LCG_MUL = 6364136223846793005
_LCG_INC = 1442695040888963407
# Histogram slots of one column: codes are one byte.
_MAX_SLOTS = 256
# Values per column each chunk samples for the order statistics.
_SAMPLES_PER_CHUNK = 1024

# Called with the round number before every round; tests use it to disturb
# the cluster at a known point of a fit.
_ROUND_HOOK = None


class DistributedFitError(RuntimeError):
    """A distributed fit failed after it started (e.g. a worker was lost)."""


class BadTrainingData(ValueError):
    """The rows found on the workers cannot be fitted (the message says where)."""


# -- the rows on a worker -------------------------------------------------------


class _Chunk:
    """One row chunk of the training data, kept on a worker for a whole fit."""

    def __init__(self, X: np.ndarray, y: np.ndarray) -> None:
        self.X = np.asarray(X, dtype=np.float64)
        self.y_raw = np.asarray(y)
        self.n = int(self.X.shape[0])
        self.sorted: Optional[np.ndarray] = None

    # Checks and summaries, before any bins exist.

    def describe(self, labels: bool) -> Dict[str, Any]:
        """Row and column counts, the first non-finite cell of X and, with
        ``labels`` (classification), the label values, else the first
        non-finite target."""
        out: Dict[str, Any] = {"n": self.n, "d": int(self.X.shape[1])}
        bad = np.argwhere(~np.isfinite(self.X))
        out["bad_x"] = None if bad.shape[0] == 0 else (int(bad[0, 0]), int(bad[0, 1]))
        if labels:
            missing = np.flatnonzero(pd.isna(self.y_raw))
            out["missing_label"] = None if missing.shape[0] == 0 else int(missing[0])
            out["labels"] = np.unique(self.y_raw) if missing.shape[0] == 0 else None
            out["bad_y"] = None
            return out
        y = np.asarray(self.y_raw, dtype=np.float64)
        bad_y = np.flatnonzero(~np.isfinite(y))
        out["bad_y"] = None if bad_y.shape[0] == 0 else int(bad_y[0])
        return out

    def set_target(self, classes: Optional[np.ndarray]) -> None:
        """The targets as one column per output: the value (regression), the
        indicator of the second class (two classes) or of every class."""
        if classes is None:
            y = np.asarray(self.y_raw, dtype=np.float64)[:, None]
        elif classes.shape[0] == 2:
            y = (self.y_raw == classes[1]).astype(np.float64)[:, None]
        else:
            y = (self.y_raw[:, None] == classes[None, :]).astype(np.float64)
        self.y = np.ascontiguousarray(y.T)  # outputs x rows
        del self.y_raw

    def samples(self, n_bins: int, with_y: bool) -> List[Dict[str, Any]]:
        """Sort every column (and the target, ``with_y``) for the order
        statistics; per column, a strided sample of the sorted values and its
        smallest n_bins + 1 distinct values."""
        if with_y:
            self.sorted = np.column_stack((self.X, self.y[0]))
            self.sorted.sort(axis=0)
        else:
            self.sorted = np.sort(self.X, axis=0)
        stride = max(1, -(-self.n // _SAMPLES_PER_CHUNK))
        out = []
        for j in range(self.sorted.shape[1]):
            col = self.sorted[:, j]
            distinct = col[np.concatenate(([True], col[1:] != col[:-1]))]  # chunks hold rows
            out.append({"sample": col[::stride].copy(), "stride": stride, "smallest": distinct[: n_bins + 1]})
        return out

    def brackets(self, wanted: Dict[int, Tuple[np.ndarray, np.ndarray]]) -> Dict[int, Any]:
        """Per column and bracket [lo, hi]: the rows below lo, the rows equal
        to lo, and the values strictly between lo and hi (tied values travel
        as counts, so a column of few distinct values sends next to nothing)."""
        out = {}
        for j, (lo, hi) in wanted.items():
            col = self.sorted[:, j]
            a = np.searchsorted(col, lo, side="left")
            at_lo = np.searchsorted(col, lo, side="right")
            b = np.searchsorted(col, hi, side="left")
            out[j] = (a, at_lo - a, [col[s:e].copy() for s, e in zip(at_lo, np.maximum(b, at_lo))])
        return out

    def target_terms(self) -> List[Dict[str, Any]]:
        """The exact-sum terms of the chunk's targets, per output (one node, no columns)."""
        codes = np.zeros((self.n, 0), dtype=np.uint8)
        node = np.zeros(self.n, dtype=np.int32)
        return [
            _native.level_histograms(codes, node, y, np.full(1, -1, np.int32), 0, 1) for y in self.y
        ]

    def set_bins(self, edges: Sequence[np.ndarray], is_binary: Sequence[bool], bases: Sequence[float]) -> None:
        """Code the rows with the fitted edges, as the engine's binner does;
        start every output's scores at its base score."""
        d = self.X.shape[1]
        codes = np.empty((self.n, d), dtype=np.uint8)
        for j in range(d):
            e = np.asarray(edges[j])
            x = self.X[:, j]
            if is_binary[j]:
                codes[:, j] = (e[0] + e[1]) * 0.5 < x
            else:
                t = np.searchsorted(e, x, side="right")
                codes[:, j] = np.clip(t - 1, 0, e.shape[0] - 2)
        self.codes = codes
        self.X = None
        self.sorted = None
        K = len(bases)
        # One row per output (tree of the round), each contiguous.
        self.F = np.repeat(np.asarray(bases, dtype=np.float64)[:, None], self.n, axis=1)
        self.node = np.zeros((K, self.n), dtype=np.int32)
        self.leaf_value = np.zeros((K, self.n), dtype=np.float64)

    # Rounds.

    def _gradients(self, loss: str, pos_weight: float) -> List[bool]:
        """Every output's pseudo-residuals; True for an output with a non-finite one."""
        if loss == "logistic":
            g = self.y - 1.0 / (np.exp(-self.F) + 1.0)
            if not pos_weight == 1.0:
                g = np.where(self.y > 0.5, g * pos_weight, g)
        elif loss == "absolute_error":
            diff = self.y - self.F
            g = np.sign(diff)  # +0 for a zero of either sign, NaN stays NaN
        else:
            g = self.y - self.F
        self.g = np.ascontiguousarray(g, dtype=np.float64)
        return [not bool(np.isfinite(row).all()) for row in self.g]

    def _apply(self, t: int, split: Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]) -> None:
        """Move tree t's rows by the previous level's decisions: (feature, bin,
        left child, leaf value) per node (left child -1: the node is a leaf)."""
        feature, bin_, left, value = split
        node = self.node[t]
        rows = np.flatnonzero(node >= 0)
        nodes = node[rows]
        leaf = left[nodes] < 0
        self.leaf_value[t, rows[leaf]] = value[nodes[leaf]]
        node[rows[leaf]] = -1
        go = rows[~leaf]
        gn = nodes[~leaf]
        right = self.codes[go, feature[gn]] > bin_[gn]
        node[go] = left[gn] + right.astype(np.int32)

    def level(
        self,
        splits: Optional[List[Optional[Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]]],
        new_round: Optional[Tuple[str, float, Optional[float]]],
        zero: Sequence[bool],
        wanted: Sequence[Optional[np.ndarray]],
        n_wanted: Sequence[int],
        slots: int,
    ) -> Dict[str, Any]:
        """Apply the previous level's decisions, then histogram this level of
        every tree of the round.

        ``splits[t]``: tree t's decisions at its previous level, or None;
        ``new_round`` = (loss, positive-class weight, learning rate of the
        finished round or None) starts a round after applying ``splits``;
        ``zero[t]``: tree t fits zeros this round; ``wanted[t]`` (None: tree t
        is finished) and ``n_wanted[t]`` as for level_histograms.
        """
        K = self.node.shape[0]
        if splits is not None:
            for t, split in enumerate(splits):
                if split is not None:
                    self._apply(t, split)
        bad = [False] * K
        if new_round is not None:
            loss, pos_weight, finished_rate = new_round
            if finished_rate is not None:
                self.F += finished_rate * self.leaf_value
            bad = self._gradients(loss, pos_weight)
            self.node[:] = 0
            self.leaf_value[:] = 0.0
        for t in range(K):
            if zero[t]:
                self.g[t] = 0.0
        hist = [
            None if wanted[t] is None
            else _native.level_histograms(self.codes, self.node[t], self.g[t], wanted[t], n_wanted[t], slots)
            for t in range(K)
        ]
        return {"trees": hist, "bad_gradients": bad}


# -- exact order statistics across chunks ---------------------------------------


def _round_half_away(x: float) -> int:
    f = math.floor(x)
    return int(f + 1 if x - f >= 0.5 else f)


def quantile_ranks(z: int, n: int) -> List[int]:
    """Ranks of the z + 1 evenly spaced order statistics of n values (the binner's)."""
    span = float(n - 1)
    return [min(max(_round_half_away(q / z * span), 0), n - 1) for q in range(z + 1)]


def _bracket(samples: List[Dict[str, Any]], sizes: List[int], ranks: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """For each rank p, values lo <= the p-th smallest <= hi, from the chunks'
    strided samples of their sorted values: with m samples of a chunk below v,
    at most m * stride of its values are below v, and with m' samples at or
    below v at least (m' - 1) * stride + 1 of them are at or below v."""
    cands = np.unique(np.concatenate([s["sample"] for s in samples]))
    upper_below = np.zeros(cands.shape[0], dtype=np.int64)
    lower_at_or_below = np.zeros(cands.shape[0], dtype=np.int64)
    for s, n_c in zip(samples, sizes):
        smp, k = s["sample"], s["stride"]
        m = np.searchsorted(smp, cands, side="left")
        upper_below += np.where(m < smp.shape[0], m * k, n_c)
        m2 = np.searchsorted(smp, cands, side="right")
        lower_at_or_below += np.where(m2 > 0, (m2 - 1) * k + 1, 0)
    lo_idx = np.searchsorted(upper_below, ranks, side="right") - 1
    hi_idx = np.searchsorted(lower_at_or_below, ranks, side="right")
    lo = np.where(lo_idx >= 0, cands[np.maximum(lo_idx, 0)], -np.inf)
    hi = np.where(hi_idx < cands.shape[0], cands[np.minimum(hi_idx, cands.shape[0] - 1)], np.inf)
    return lo, hi


def _order_statistics(
    chunks: Any, samples: List[List[Dict[str, Any]]], sizes: List[int], wanted: Dict[int, np.ndarray]
) -> Dict[int, np.ndarray]:
    """The exact p-th smallest value of column j over all chunks, for every
    rank p of wanted[j]: bracketed from the chunks' samples, then found among
    the few values each chunk holds inside the bracket. ``chunks.each(name,
    ...)`` calls a method of every chunk (the actors of a fit)."""
    bracket_of = {j: _bracket([s[j] for s in samples], sizes, ranks) for j, ranks in wanted.items()}
    found = chunks.each("brackets", bracket_of)
    stats: Dict[int, np.ndarray] = {}
    for j, ranks in wanted.items():
        below = sum(np.asarray(f[j][0], dtype=np.int64) for f in found)
        at_lo = sum(np.asarray(f[j][1], dtype=np.int64) for f in found)
        lo, hi = bracket_of[j]
        values = []
        for q, p in enumerate(ranks.tolist()):
            # The p-th smallest lies in [lo, hi]: lo itself, a value strictly
            # between, or else hi.
            r = p - int(below[q]) - int(at_lo[q])
            if r < 0:
                values.append(lo[q])
                continue
            inside = np.sort(np.concatenate([f[j][2][q] for f in found]))
            values.append(inside[r] if r < inside.shape[0] else hi[q])
        stats[j] = np.asarray(values, dtype=np.float64)
    return stats


# -- split search on the merged histograms --------------------------------------


def split_gain(S: float, Q: float, N: int, SL: float, QL: float, L: int) -> float:
    if L <= 0 or L >= N:
        return 0.0
    n, l, r = float(N), float(L), float(N - L)
    SR = S - SL
    return (Q - S * S / n) - (QL - SL * SL / l) - ((Q - QL) - SR * SR / r)


def node_seed(depth: int, random_state: int, node_index: int) -> int:
    return ((depth * 40503) & _MASK64) ^ (random_state & _MASK64) ^ ((node_index * 2654435761) & _MASK64)


def _candidate_bins(e: np.ndarray) -> int:
    v = e.shape[0]
    if v == 2:
        return 1 if e[0] < e[1] else 0
    return 0 if v < 3 else min(v - 2, _MAX_SLOTS - 1)


def _threshold(e: np.ndarray, i: int) -> float:
    if e.shape[0] == 2:
        return float((e[0] + e[1]) * 0.5)
    return float(np.nextafter(e[i + 1], -np.inf))


def column_candidates(edges: Sequence[np.ndarray]) -> Tuple[np.ndarray, np.ndarray]:
    """Per column: the number of candidate bins and whether it is two-valued."""
    n_cand = np.array([_candidate_bins(e) for e in edges], dtype=np.int64)
    two = np.array([e.shape[0] == 2 for e in edges], dtype=bool)
    return n_cand, two


def choose_split(
    counts: np.ndarray,
    sums: np.ndarray,
    squares: np.ndarray,
    N: int,
    S: float,
    Q: float,
    candidates: Tuple[np.ndarray, np.ndarray],
    min_samples_leaf: int,
    seed: int,
) -> Optional[Tuple[int, int, float, int]]:
    """The engine's random split: per column one valid bin drawn with the
    node's generator, the best gain across columns (first wins on a tie).
    Returns (column, bin, gain, left count) or None.

    The left sums are running sums over the bins in bin order (a cumulative
    sum adds in that order too), so the gains are those of a bin-by-bin scan.
    ``candidates`` is :func:`column_candidates` of the bin edges."""
    n_cand, two = candidates
    width = int(n_cand.max()) if n_cand.shape[0] else 0
    if width == 0:
        return None
    L = np.cumsum(counts[:, :width], axis=1)
    SL = np.cumsum(sums[:, :width], axis=1)
    QL = np.cumsum(squares[:, :width], axis=1)
    valid = (
        (np.arange(width)[None, :] < n_cand[:, None])
        & (L >= min_samples_leaf)
        & (N - L >= min_samples_leaf)
        & (~two[:, None] | ((L > 0) & (L < N)))
    )
    n_valid = valid.sum(axis=1)
    best = None
    best_gain = -1.0
    state = (seed | 1) & _MASK64
    for k in np.flatnonzero(n_valid).tolist():
        state = (state * _LCG_MUL + _LCG_INC) & _MASK64
        i = int(np.flatnonzero(valid[k])[(state >> 33) % int(n_valid[k])])
        left = int(L[k, i])
        gain = split_gain(S, Q, N, float(SL[k, i]), float(QL[k, i]), left)
        if gain > best_gain:
            best_gain = gain
            best = (k, i, gain, left)
    return best


# -- the driver -----------------------------------------------------------------


# Seconds between checks that every chunk's worker is still there while
# waiting for the chunks' answers.
_POLL_SECONDS = 1.0


class _Cluster:
    """The chunk actors of a fit, with the workers they live on."""

    def __init__(self, client: Any, actor_futures: List[Any]) -> None:
        self.client = client
        self.futures = actor_futures
        self.actors = [f.result() for f in actor_futures]
        self.homes = self._homes()

    def _homes(self) -> List[Tuple[str, ...]]:
        who = self.client.who_has(self.futures)
        return [tuple(sorted(who.get(f.key, ()))) for f in self.futures]

    def check(self) -> None:
        """Raise when a chunk's worker is gone: its rows' state went with it.
        (The scheduler would rebuild the actor elsewhere, without that state.)"""
        lost = [i for i, f in enumerate(self.futures) if f.status != "finished"]
        if not lost:
            homes = self._homes()
            lost = [i for i, (a, b) in enumerate(zip(homes, self.homes)) if a != b]
        if lost:
            raise DistributedFitError(
                f"the distributed fit failed: the worker holding training chunk {lost[0]} was lost"
                + (f" (and {len(lost) - 1} more chunks)" if len(lost) > 1 else "")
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

    def each(self, method: str, *args: Any) -> List[Any]:
        """Call ``method`` on every chunk and wait for all the answers."""
        return self.gather([getattr(a, method)(*args) for a in self.actors])


class _Level:
    """The nodes of one level of the tree being grown, in creation order."""

    def __init__(self, nodes: List[int], counts: List[int], depth: int) -> None:
        self.nodes = nodes  # indices in the tree's node vector
        self.counts = counts  # rows of each node (known from the parent's histograms)
        self.depth = depth


def fit_plain(
    client: Any,
    x_parts: List[Any],
    y_parts: List[Any],
    *,
    cfg: Any,
    classification: bool,
    new_engine: Callable[[int], Any],
) -> Tuple[Any, Optional[np.ndarray]]:
    """Fit an engine of ``new_engine(number of classes)`` (0 for regression)
    on the chunks; return it and the classes (or None). Raises ValueError for
    bad data and DistributedFitError when the cluster fails."""
    loss = "logistic" if classification else ("absolute_error" if cfg.loss == "absolute_error" else "squared_error")
    chunks = _Cluster(client, [client.submit(_Chunk, xp, yp, actor=True, pure=False) for xp, yp in zip(x_parts, y_parts)])
    sizes, d, classes = _read_rows(chunks, classification)
    chunks.each("set_target", classes)
    n = sum(sizes)
    bins = _fit_bins(chunks, sizes, d, int(cfg.n_bins), with_median=loss == "absolute_error")
    bases = _base_scores(chunks, loss, n, bins.target_median)
    chunks.each("set_bins", bins.edges, bins.is_binary, bases)
    trees = _Grower(chunks, cfg, loss, n, bins.edges, len(bases)).grow()
    return _install_model(new_engine, classes, cfg, n, bases, bins, trees), classes


# -- the rows: checks, classes --------------------------------------------------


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


def _check_cells(desc: List[Dict[str, Any]]) -> None:
    """Refuse the first missing or infinite cell and the first missing label,
    named by its row in the whole data."""
    offset = 0
    for a_desc in desc:
        if a_desc["bad_x"] is not None:
            r, c = a_desc["bad_x"]
            raise BadTrainingData(f"X contains a missing or infinite value at row {offset + r}, column {c}")
        if a_desc["bad_y"] is not None:
            raise BadTrainingData(f"y contains a missing or infinite value at row {offset + a_desc['bad_y']}")
        if a_desc.get("missing_label") is not None:
            raise BadTrainingData(
                f"y contains a missing label (None or NaN) at row {offset + a_desc['missing_label']}; "
                "drop those rows first"
            )
        offset += a_desc["n"]


# -- bins and base scores -------------------------------------------------------


class _Bins:
    """Every column's bin edges and whether it is two-valued; the target's
    median when the loss starts from it (else None)."""

    def __init__(self, edges: List[np.ndarray], is_binary: List[bool], target_median: Optional[float]) -> None:
        self.edges = edges
        self.is_binary = is_binary
        self.target_median = target_median


def _fit_bins(chunks: _Cluster, sizes: List[int], d: int, n_bins: int, with_median: bool) -> _Bins:
    """The binner's edges of every column from exact order statistics of the
    whole column (and, ``with_median``, the target's median)."""
    n = sum(sizes)
    samples = chunks.each("samples", n_bins, with_median)
    edges: List[np.ndarray] = [None] * d  # type: ignore[list-item]
    is_binary = [False] * d
    wanted: Dict[int, np.ndarray] = {}
    for j in range(d):
        distinct = np.unique(np.concatenate([s[j]["smallest"] for s in samples]))[: n_bins + 1]
        if distinct.shape[0] <= 2:
            # At most two values: the column splits between them.
            is_binary[j] = True
            edges[j] = np.array([distinct[0], distinct[-1]], dtype=np.float64)
        else:
            z = min(distinct.shape[0], n_bins)
            wanted[j] = np.asarray(quantile_ranks(z, n), dtype=np.int64)
    if with_median:
        wanted[d] = np.array([n // 2], dtype=np.int64)  # the target's column
    stats = _order_statistics(chunks, samples, sizes, wanted)
    for j in range(d):
        if not is_binary[j]:
            edges[j] = quantile_edges(stats[j])
    return _Bins(edges, is_binary, float(stats[d][0]) if with_median else None)


def quantile_edges(stats: np.ndarray) -> np.ndarray:
    """The binner's edges from a column's order statistics: tied ones (within
    1e-15) collapse, and at least the smallest and the largest remain."""
    e: List[float] = []
    for v in stats.tolist():
        if not e or v > e[-1] + 1e-15:
            e.append(v)
    if len(e) < 2:
        e = [stats[0], stats[-1]]
    return np.asarray(e, dtype=np.float64)


def _base_scores(chunks: _Cluster, loss: str, n: int, median: Optional[float]) -> List[float]:
    """Every output's starting score: the target's median (absolute error),
    its mean (squared error), or every class's prior logit."""
    if loss == "absolute_error":
        return [median]  # type: ignore[list-item]
    means = [float(v) / n for v in _target_sums(chunks)]
    if loss == "logistic":
        return [class_prior_logit(p) for p in means]
    return means


def class_prior_logit(p: float) -> float:
    """The initial logit of a class seen in a fraction p of the rows (kept
    within [1e-7, 0.9999999])."""
    if not p > 1e-7:
        p = 1e-7
    elif p > 0.9999999:
        p = 0.9999999
    return math.log(p / (1.0 - p))


def _target_sums(chunks: _Cluster) -> np.ndarray:
    """The exactly rounded sum of every output's targets."""
    parts = chunks.each("target_terms")
    return np.array([float(_merge([p[t] for p in parts], "node_sum")[0]) for t in range(len(parts[0]))])


# -- the model ------------------------------------------------------------------


def _install_model(
    new_engine: Callable[[int], Any],
    classes: Optional[np.ndarray],
    cfg: Any,
    n: int,
    bases: List[float],
    bins: _Bins,
    trees: List[List[Dict[str, Any]]],
) -> Any:
    """A new engine holding the grown trees, as the engine's plain path leaves it."""
    edge_lists = [e.tolist() for e in bins.edges]
    n_bins = int(cfg.n_bins)
    lr = float(cfg.learning_rate)
    if classes is not None and classes.shape[0] > 2:
        engine = new_engine(classes.shape[0])
        _native.install_plain_multiclass(engine, n, bases, n_bins, edge_lists, bins.is_binary, trees, lr)
    else:
        engine = new_engine(0 if classes is None else 2)
        _native.install_plain_model(engine, n, bases[0], n_bins, edge_lists, bins.is_binary, trees[0], lr)
    return engine


# -- growing the trees ----------------------------------------------------------


def tree_seed(outputs: int, round_: int, random_state: int, k: int) -> int:
    """The seed of output k's tree in a round: outputs x round + random_state
    + k, wrapping like the engine's 32-bit arithmetic."""
    v = (outputs * round_ + random_state + k) & 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def leaf_value(node_sum: float, node_count: int) -> float:
    """A gradient leaf's value: the mean pseudo-residual of its rows."""
    return node_sum / node_count if node_count > 0 else 0.0


class _Tree:
    """One tree being grown: its nodes so far and the level being split."""

    def __init__(self, n: int, d: int, seed: int) -> None:
        self.seed = seed
        self.feature: List[int] = [-1]
        self.threshold: List[float] = [0.0]
        self.left: List[int] = [-1]
        self.value: List[float] = [0.0]
        # Rows that reached each node: the covers an in-memory fit's tree keeps.
        self.cover: List[float] = [float(n)]
        self.importances = [0.0] * d
        self.total_gain = 0.0
        self.level: Optional[_Level] = _Level([0], [n], 0)
        self.leaves = 0
        self.zero = False
        self.may: List[bool] = []
        self.wanted: Optional[np.ndarray] = None
        self.n_wanted = 0

    def plan(self, msl: int, max_depth: int) -> None:
        """Which nodes of the level may split: their histogram positions."""
        if self.level is None:
            self.wanted, self.n_wanted = None, 0
            return
        lv = self.level
        self.may = [c >= 2 * msl and lv.depth < max_depth for c in lv.counts]
        self.wanted = np.full(len(self.may), -1, dtype=np.int32)
        pos = 0
        for i, ok in enumerate(self.may):
            if ok:
                self.wanted[i] = pos
                pos += 1
        self.n_wanted = pos

    def add_leaf(self, idx: int, value: float) -> None:
        self.leaves += 1
        self.value[idx] = value

    def add_split(self, idx: int, feature: int, threshold: float, gain: float, left_rows: int) -> int:
        """Split node idx, left_rows of its rows to the left; the index of its
        left child (the right one follows)."""
        child = len(self.feature)
        self.feature[idx] = feature
        self.threshold[idx] = threshold
        self.left[idx] = child
        self.feature += [-1, -1]
        self.threshold += [0.0, 0.0]
        self.left += [-1, -1]
        self.value += [0.0, 0.0]
        self.cover += [float(left_rows), self.cover[idx] - float(left_rows)]
        self.importances[feature] += gain
        self.total_gain += gain
        return child

    def record(self) -> Dict[str, Any]:
        imp = self.importances
        if self.total_gain > 0.0:
            imp = [v / self.total_gain for v in imp]
        return {
            "feature": self.feature, "threshold": self.threshold, "left": self.left, "value": self.value,
            "importances": imp, "covers": self.cover,
        }


class _Histograms:
    """One level's histograms of a tree merged over the chunks: per node that
    may split, column and bin, the rows and the exactly rounded sums of their
    pseudo-residuals and of their squares; per node of the level, the same
    totals."""

    def __init__(self, parts: List[Dict[str, Any]], n_wanted: int, d: int, slots: int) -> None:
        shape = (n_wanted, d, slots)
        self.counts = sum(p["counts"] for p in parts).reshape(shape) if n_wanted else None
        self.sums = _merge(parts, "sum").reshape(shape) if n_wanted else None
        self.squares = _merge(parts, "sq").reshape(shape) if n_wanted else None
        self.node_n = sum(p["node_counts"] for p in parts)
        self.node_s = _merge(parts, "node_sum")
        self.node_q = _merge(parts, "node_sq")


def _merge(parts: List[Dict[str, Any]], name: str) -> np.ndarray:
    return _native.merge_exact([p[name + "_offsets"] for p in parts], [p[name + "_terms"] for p in parts])


class _Grower:
    """Every output's trees, in round order. The trees of one round grow
    together, level by level, one call to the chunks per level: the call
    applies the previous level's decisions and returns this level's
    histograms."""

    def __init__(self, chunks: _Cluster, cfg: Any, loss: str, n: int, edges: List[np.ndarray], outputs: int) -> None:
        self.chunks = chunks
        self.loss = loss
        self.n = n
        self.d = len(edges)
        self.edges = edges
        self.candidates = column_candidates(edges)
        self.outputs = outputs
        self.slots = int(cfg.n_bins)  # one slot per bin: the codes run 0 .. n_bins - 1
        self.rounds = int(cfg.n_rounds)
        self.max_depth = int(cfg.max_depth)
        self.msl = int(cfg.min_samples_leaf)
        self.max_leaves = 2 << self.max_depth
        self.random_state = int(cfg.random_state)
        self.pos_weight = float(cfg.pos_class_weight) if outputs == 1 else 1.0
        self.lr = float(cfg.learning_rate)
        # The previous level's decisions, sent with the next call (across
        # rounds too: the last level's leaf values finish the round's scores).
        self.pending: Optional[list] = None

    def grow(self) -> List[List[Dict[str, Any]]]:
        out: List[List[Dict[str, Any]]] = [[] for _ in range(self.outputs)]
        for r in range(self.rounds):
            if _ROUND_HOOK is not None:
                _ROUND_HOOK(r)
            self.chunks.check()
            for k, t in enumerate(self._round(r)):
                out[k].append(t.record())
        return out

    def _round(self, r: int) -> List[_Tree]:
        trees = [_Tree(self.n, self.d, tree_seed(self.outputs, r, self.random_state, k)) for k in range(self.outputs)]
        # The round's first call adds the finished round's leaf values to the
        # scores and computes the new pseudo-residuals.
        new_round: Optional[tuple] = (self.loss, self.pos_weight, self.lr if r > 0 else None)
        while any(t.level is not None for t in trees):
            parts = self._histograms(trees, new_round)
            new_round = None
            self.pending = [
                None if t.level is None else self._split_level(t, [p["trees"][k] for p in parts])
                for k, t in enumerate(trees)
            ]
        return trees

    def _histograms(self, trees: List[_Tree], new_round: Optional[tuple]) -> List[Dict[str, Any]]:
        """Every chunk's histograms of the trees' current levels."""
        for t in trees:
            t.plan(self.msl, self.max_depth)
        wanted = [t.wanted for t in trees]
        n_wanted = [t.n_wanted for t in trees]
        parts = self.chunks.each("level", self.pending, new_round, [t.zero for t in trees], wanted, n_wanted, self.slots)
        if new_round is None:
            return parts
        bad = [any(p["bad_gradients"][k] for p in parts) for k in range(self.outputs)]
        if not any(bad):
            return parts
        # Non-finite pseudo-residuals: that output's tree fits zeros this round.
        for t, b in zip(trees, bad):
            t.zero = b
        return self.chunks.each("level", None, None, [t.zero for t in trees], wanted, n_wanted, self.slots)

    def _split_level(self, t: _Tree, parts: List[Dict[str, Any]]) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """Choose the splits of tree t's level from the chunks' histograms; move
        the tree to its next level (None when it is finished) and return the
        decisions the chunks apply: (feature, bin, left child, leaf value) per
        node, left child -1 for a leaf."""
        level = t.level
        assert level is not None
        hist = _Histograms(parts, t.n_wanted, self.d, self.slots)
        m = len(level.nodes)
        next_nodes: List[int] = []
        next_counts: List[int] = []
        s_feature = np.full(m, -1, dtype=np.int32)
        s_bin = np.full(m, -1, dtype=np.int32)
        s_left = np.full(m, -1, dtype=np.int32)
        s_value = np.zeros(m, dtype=np.float64)
        for i, idx in enumerate(level.nodes):
            N = int(hist.node_n[i])
            queued = (m - 1 - i) + len(next_nodes)
            split = self._choose(t, i, hist, queued) if t.may[i] else None
            if split is None:
                t.add_leaf(idx, leaf_value(float(hist.node_s[i]), N))
                s_value[i] = t.value[idx]
                continue
            k, b, gain, L = split
            child = t.add_split(idx, k, _threshold(self.edges[k], b), gain, L)
            s_feature[i], s_bin[i], s_left[i] = k, b, len(next_nodes)
            next_nodes += [child, child + 1]
            next_counts += [L, N - L]
        t.level = _Level(next_nodes, next_counts, level.depth + 1) if next_nodes else None
        return (s_feature, s_bin, s_left, s_value)

    def _choose(self, t: _Tree, i: int, hist: _Histograms, queued: int) -> Optional[Tuple[int, int, float, int]]:
        """The split of node i of tree t's level, or None: a leaf when the
        tree has no room for two more leaves beside the ``queued`` nodes."""
        if t.leaves + queued + 1 >= self.max_leaves:
            return None
        assert t.level is not None and t.wanted is not None
        seed = node_seed(t.level.depth, t.seed, t.level.nodes[i])
        p = int(t.wanted[i])
        return choose_split(
            hist.counts[p], hist.sums[p], hist.squares[p], int(hist.node_n[i]), float(hist.node_s[i]),
            float(hist.node_q[i]), self.candidates, self.msl, seed,
        )
