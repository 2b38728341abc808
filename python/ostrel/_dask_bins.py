"""Bin edges of a data-parallel fit from exact order statistics across chunks.

Each column's bin edges are exact order statistics of the whole column,
found without a sort of all rows: every chunk sends a strided sample of its
sorted column, the driver picks for every wanted rank two sample values that
provably bracket it, and one more pass returns the values inside each
bracket and the count below it. Which ranks, and how tied statistics
collapse into edges, are the engine binner's rules (``_native``), so the
edges equal those an in-memory fit computes on the same rows.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _native


class Bins:
    """Every column's bin edges and whether it is two-valued; the target's
    order statistic the absolute error starts from (else None)."""

    def __init__(self, edges: List[np.ndarray], is_binary: List[bool], target_median: Optional[float]) -> None:
        self.edges = edges
        self.is_binary = is_binary
        self.target_median = target_median


def fit_bins(chunks: Any, sizes: List[int], d: int, n_bins: int, with_median: bool,
             bin_rule: str = "quantile") -> Bins:
    """The binner's edges of every column by ``bin_rule`` from exact order
    statistics of the whole column (and, ``with_median``, the target's
    median). ``chunks.each(name, ...)`` calls a method of every chunk, in
    chunk order."""
    n = sum(sizes)
    samples = chunks.each("samples", n_bins, with_median)
    edges: List[np.ndarray] = [np.empty(0)] * d
    is_binary = [False] * d
    wanted: Dict[int, np.ndarray] = {}
    for j in range(d):
        distinct = np.unique(np.concatenate([s[j]["smallest"] for s in samples]))[: n_bins + 1]
        z = _native.quantile_count(distinct.shape[0], n_bins)
        if z == 0:
            # At most two values: the column's two values bound it.
            is_binary[j] = True
            edges[j] = np.array([distinct[0], distinct[-1]], dtype=np.float64)
        elif bin_rule != "quantile" and (few := _few_value_edges(distinct, n_bins, bin_rule)) is not None:
            edges[j] = few
        else:
            wanted[j] = np.asarray(_native.quantile_ranks(z, n), dtype=np.int64)
    if with_median:
        wanted[d] = np.array([_native.median_rank(n)], dtype=np.int64)  # the target's column
    stats = order_statistics(chunks, samples, sizes, wanted)
    for j in range(d):
        if j in stats:
            edges[j] = _native.quantile_edges(stats[j])
    return Bins(edges, is_binary, float(stats[d][0]) if with_median else None)


def _few_value_edges(distinct: np.ndarray, n_bins: int, bin_rule: str) -> Optional[np.ndarray]:
    """The engine binner's edges by ``bin_rule`` of a column whose distinct
    values are all of ``distinct`` (at most n_bins of them, every one seen
    exactly by the chunks' samples), or None when they need the column's
    order statistics: more values than bins, or a rule that fell back to
    quantiles (its edges then all lie within the values, which quantiles of
    the distinct values alone would not reproduce)."""
    if distinct.shape[0] > n_bins:
        return None
    column_edges, _ = _native.bin_edges(distinct[:, None], n_bins, bin_rule)
    edges = np.asarray(column_edges[0], dtype=np.float64)
    return edges if edges[-1] > distinct[-1] else None


def bracket(samples: List[Dict[str, Any]], sizes: List[int], ranks: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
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


def order_statistics(
    chunks: Any, samples: List[List[Dict[str, Any]]], sizes: List[int], wanted: Dict[int, np.ndarray]
) -> Dict[int, np.ndarray]:
    """The exact p-th smallest value of column j over all chunks, for every
    rank p of wanted[j]: bracketed from the chunks' samples, then found among
    the few values each chunk holds inside the bracket."""
    bracket_of = {j: bracket([s[j] for s in samples], sizes, ranks) for j, ranks in wanted.items()}
    found = chunks.each("brackets", bracket_of)
    stats: Dict[int, np.ndarray] = {}
    for j, ranks in wanted.items():
        below = sum(np.asarray(f[j][0], dtype=np.int64) for f in found)
        at_lo = sum(np.asarray(f[j][1], dtype=np.int64) for f in found)
        lo, hi = bracket_of[j]
        # Every chunk's run of values inside each bracket.
        runs = [np.split(f[j][2], np.cumsum(f[j][3])[:-1]) for f in found]
        values = []
        for q, p in enumerate(ranks.tolist()):
            # The p-th smallest lies in [lo, hi]: lo itself, a value strictly
            # between, or else hi.
            r = p - int(below[q]) - int(at_lo[q])
            if r < 0:
                values.append(lo[q])
                continue
            inside = np.sort(np.concatenate([chunk_runs[q] for chunk_runs in runs]))
            values.append(inside[r] if r < inside.shape[0] else hi[q])
        stats[j] = np.asarray(values, dtype=np.float64)
    return stats
