"""The training rows on the workers of a data-parallel fit.

Every row chunk of the training data (and of held-out rows) becomes a
:class:`_Chunk` inside the one actor of its worker, :class:`_WorkerRows`,
which holds them for the whole fit. Before the bins exist the driver asks
the chunks for checks, samples and counts of their sorted columns; once the
bins are fitted the actor codes its chunks once, with the engine's binner,
into one native shard (``_native.new_shard``) and drops the raw rows. From
then on the driver makes one call per worker per tree level.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import pandas as pd

from . import _native

# Values per column each chunk samples for the order statistics.
_SAMPLES_PER_CHUNK = 1024


class _Chunk:
    """One row chunk of the training data, kept on a worker until its rows are coded."""

    def __init__(self, X: np.ndarray, y: np.ndarray) -> None:
        self.X = np.asarray(X, dtype=np.float64)
        self.y_raw = np.asarray(y)
        self.n = int(self.X.shape[0])
        self.sorted: Optional[np.ndarray] = None
        self.held_X = self.X[:0]
        self.held_y_raw = self.y_raw[:0]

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

    def labels(self) -> np.ndarray:
        """The chunk's labels, in row order (what a stratified hold-out draws by)."""
        return self.y_raw

    def hold_out(self, rows: np.ndarray) -> None:
        """Set the chunk's rows ``rows`` (positions in the chunk) aside as held-out rows."""
        keep = np.ones(self.n, dtype=bool)
        keep[rows] = False
        self.held_X, self.held_y_raw = self.X[~keep], self.y_raw[~keep]
        self.X, self.y_raw = self.X[keep], self.y_raw[keep]
        self.n = int(self.X.shape[0])

    def set_target(self, classes: Optional[np.ndarray]) -> None:
        """The targets as one column per output: the value (regression), the
        indicator of the second class (two classes) or of every class."""
        self.y = _targets(self.y_raw, classes).T  # outputs x rows
        self.held_y = _targets(self.held_y_raw, classes).T
        del self.y_raw, self.held_y_raw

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
            distinct = col[np.concatenate(([True], col[1:] != col[:-1]))] if self.n else col
            out.append({"sample": col[::stride].copy(), "stride": stride, "smallest": distinct[: n_bins + 1]})
        return out

    def brackets(self, wanted: Dict[int, Tuple[np.ndarray, np.ndarray]]) -> Dict[int, Any]:
        """Per column and bracket [lo, hi]: the rows below lo, the rows equal
        to lo, and the values strictly between lo and hi, every bracket's
        run one after the other with the run lengths (tied values travel as
        counts, so a column of few distinct values sends next to nothing)."""
        out = {}
        for j, (lo, hi) in wanted.items():
            col = self.sorted[:, j]
            a = np.searchsorted(col, lo, side="left")
            at_lo = np.searchsorted(col, lo, side="right")
            b = np.maximum(np.searchsorted(col, hi, side="left"), at_lo)
            runs = [col[s:e] for s, e in zip(at_lo, b)]
            out[j] = (a, at_lo - a, np.concatenate(runs) if runs else col[:0].copy(), b - at_lo)
        return out

    def target_terms(self) -> List[Dict[str, Any]]:
        """The exact-sum terms of the chunk's targets, per output (one node, no columns)."""
        codes = np.zeros((self.n, 0), dtype=np.uint8)
        node = np.zeros(self.n, dtype=np.int32)
        return [
            _native.level_histograms(codes, node, y, np.full(1, -1, np.int32), 0, 1) for y in self.y
        ]

    def coded(self, edges: Sequence[np.ndarray], is_binary: Sequence[bool], n_bins: int) -> Tuple[np.ndarray, ...]:
        """The training and held-out rows coded by the fitted edges, with their targets (rows x outputs)."""
        edge_lists = [np.asarray(e).tolist() for e in edges]
        out = (_native.bin_codes(self.X, edge_lists, is_binary, n_bins), self.y.T,
               _native.bin_codes(self.held_X, edge_lists, is_binary, n_bins), self.held_y.T)
        self.X = self.held_X = self.sorted = None
        return out


def _worker_threads() -> int:
    """The threads of the Dask worker running this code (the engine's
    default outside a worker)."""
    try:
        from distributed import get_worker

        return max(1, int(get_worker().state.nthreads))
    except (ImportError, ValueError, AttributeError):
        return _native.default_num_threads()


def _targets(y: np.ndarray, classes: Optional[np.ndarray]) -> np.ndarray:
    """rows x outputs: the value, the second class's indicator or every class's."""
    if classes is None:
        return np.asarray(y, dtype=np.float64)[:, None]
    if classes.shape[0] == 2:
        return (y == classes[1]).astype(np.float64)[:, None]
    return (y[:, None] == classes[None, :]).astype(np.float64)


class _WorkerRows:
    """The rows of one worker for a whole fit: its training chunks (the
    first ``n_train`` chunk pairs of ``parts``) and held-out chunks, then
    the native shard coded from them."""

    def __init__(self, n_train: int, *parts: Any) -> None:
        pairs = [_Chunk(parts[i], parts[i + 1]) for i in range(0, len(parts), 2)]
        self.chunks, self.eval_chunks = pairs[:n_train], pairs[n_train:]
        self.shard: Any = None
        # The engine's threads in this actor's calls: the worker's own, so
        # the workers of a machine do not crowd each other's cores.
        self.threads = _worker_threads()

    def each_chunk(self, method: str, *args: Any) -> List[Any]:
        """``method`` of every training chunk, in chunk order."""
        return [getattr(c, method)(*args) for c in self.chunks]

    def each_chunk_with(self, method: str, per_chunk: List[Tuple[Any, ...]]) -> List[Any]:
        """``method`` of every training chunk with that chunk's own arguments."""
        return [getattr(c, method)(*args) for c, args in zip(self.chunks, per_chunk)]

    def each_eval_chunk(self, method: str, *args: Any) -> List[Any]:
        return [getattr(c, method)(*args) for c in self.eval_chunks]

    def make_shard(self, edges: Sequence[np.ndarray], is_binary: Sequence[bool], n_bins: int, bases: List[float],
                   loss: str, pos_weight: float, learning_rate: float, newton: bool = False) -> int:
        """Code every chunk once and keep the rows as one native shard; the
        number of held-out rows it holds."""
        with _native.num_threads(self.threads):
            coded = [c.coded(edges, is_binary, n_bins) for c in self.chunks + self.eval_chunks]
        train = coded[: len(self.chunks)]
        codes = np.concatenate([c[0] for c in train])
        targets = np.concatenate([c[1] for c in train])
        self.shard = _native.new_shard(codes, targets, bases, loss, pos_weight, learning_rate, newton)
        held_codes = np.concatenate([c[2] for c in coded] + [c[0] for c in coded[len(self.chunks):]])
        held_targets = np.concatenate([c[3] for c in coded] + [c[1] for c in coded[len(self.chunks):]])
        self.shard.hold_out(np.ascontiguousarray(held_codes), np.asfortranarray(held_targets))
        self.chunks = self.eval_chunks = []
        return int(self.shard.held_rows)

    def _apply(self, pending: Optional[list], leaf_values: Optional[list]) -> None:
        """Apply the decisions of the levels decided since the last call
        (``pending[level][k]``, or None), then every output's leaf values
        (``leaf_values[k]``, by tree node) to the rows waiting in its leaves."""
        for level in pending or []:
            for k, decisions in enumerate(level):
                if decisions is not None:
                    self.shard.apply(k, decisions)
        for k, values in enumerate(leaf_values or []):
            self.shard.add_leaf_values(k, values)

    def leaf_hessians(self, pending: Optional[list], n_nodes: List[int]) -> List[Tuple[np.ndarray, np.ndarray]]:
        """Move the rows by the round's last decisions, then every output's
        exact hessian sums of its leaves (term lists over the ``n_nodes[k]``
        nodes of its tree)."""
        with _native.num_threads(self.threads):
            self._apply(pending, None)
            return [self.shard.leaf_hessian_terms(k, m) for k, m in enumerate(n_nodes)]

    def level(self, pending: Optional[list], start_round: bool, zero: List[int], plans: List[Optional[tuple]],
              slots: int, scores_only: bool = False, leaf_values: Optional[list] = None) -> Dict[str, Any]:
        """One tree level of every output: apply what was decided since the
        last call (``_apply``), start a round (the held-out
        rows' loss terms at their scores first, then the pseudo-residuals;
        an output whose pseudo-residuals are not all finite stops the call
        there), zero the outputs ``zero``, then histogram the nodes each
        output's plan (computed positions, their number) names."""
        with _native.num_threads(self.threads):
            return self._level(pending, start_round, zero, plans, slots, scores_only, leaf_values)

    def _level(self, pending: Optional[list], start_round: bool, zero: List[int], plans: List[Optional[tuple]],
               slots: int, scores_only: bool, leaf_values: Optional[list]) -> Dict[str, Any]:
        shard = self.shard
        # Past a round's first level, the last decisions move the rows inside
        # the histogram pass (one pass over the rows, not two).
        last = pending[-1] if pending and not start_round else None
        self._apply(pending[:-1] if last is not None else pending, leaf_values)
        out: Dict[str, Any] = {}
        if start_round:
            out["held_loss"] = shard.held_out_loss_terms() if shard.held_rows else None
            if scores_only:
                return out
            out["bad"] = shard.start_round()
            if any(out["bad"]):
                return out
        for k in zero:
            shard.zero_output(k)
        trees = []
        for k, plan in enumerate(plans):
            move = None if last is None else last[k]
            if plan is None:
                if move is not None:
                    shard.apply(k, move)
                trees.append(None)
            else:
                trees.append(shard.histograms(k, plan[0], plan[1], slots, move))
        out["trees"] = trees
        return out
