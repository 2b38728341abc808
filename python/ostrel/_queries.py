"""Query groups of a ranking fit: reading ``group`` or ``qid``, the rows'
canonical order, weights per query, and splits that never cut a query.

A fit's rows are put in one order that depends only on their content: by
query (``qid`` ascending, or the order of ``group``), then within a query
by label and by every column's values. Rows that still tie are identical,
so the fitted model does not depend on the order the rows came in.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

import numpy as np


@dataclass(frozen=True)
class Queries:
    """The query of every row, as codes 0 .. n_queries - 1 in query order."""

    codes: np.ndarray

    @property
    def n_queries(self) -> int:
        return int(self.codes.max()) + 1 if self.codes.size else 0

    def sizes(self) -> np.ndarray:
        """Row count of each query (rows sorted by query)."""
        return np.bincount(self.codes, minlength=self.n_queries)

    def take(self, rows: np.ndarray) -> "Queries":
        """The queries of ``rows``, renumbered in order of their first code."""
        return Queries(np.unique(self.codes[rows], return_inverse=True)[1].astype(np.int64))


def read_queries(group: Any, qid: Any, n_rows: int, what: str = "") -> Queries:
    """The queries of ``n_rows`` rows from exactly one of ``group`` (query
    sizes, rows of a query contiguous) and ``qid`` (a query id per row, in
    any order); one-line errors naming the argument."""
    g, q = f"{what}group", f"{what}qid"
    if (group is None) == (qid is None):
        raise ValueError(f"the ranker needs the query of every row: pass {g} (query sizes) or {q} (a query id "
                         f"per row), not {'both' if group is not None else 'neither'}")
    if group is not None:
        sizes = np.asarray(group)
        if sizes.ndim != 1 or sizes.size == 0 or not np.issubdtype(sizes.dtype, np.number) or \
                not np.all(np.isfinite(sizes)) or np.any(sizes != np.floor(sizes)) or np.any(sizes < 1):
            raise ValueError(f"{g} must be a list of query sizes, whole numbers >= 1, got {_show(group)}")
        if int(sizes.sum()) != n_rows:
            raise ValueError(f"{g} sizes sum to {int(sizes.sum())}, but X has {n_rows} rows")
        return Queries(np.repeat(np.arange(sizes.size, dtype=np.int64), sizes.astype(np.int64)))
    ids = np.asarray(qid)
    if ids.ndim != 1 or ids.shape[0] != n_rows:
        raise ValueError(f"{q} must hold one query id per row of X ({n_rows}), got shape {ids.shape}")
    try:
        missing = np.asarray([v is None or (isinstance(v, float) and np.isnan(v)) for v in ids.tolist()])
    except TypeError:
        missing = np.zeros(n_rows, dtype=bool)
    if missing.any():
        raise ValueError(f"{q} must have an id for every row, got a missing one at row {int(np.flatnonzero(missing)[0])}")
    try:
        codes = np.unique(ids, return_inverse=True)[1]
    except TypeError:
        raise ValueError(f"{q} must hold ids of one kind that sort (numbers or strings)") from None
    return Queries(codes.reshape(-1).astype(np.int64))


def _show(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _column_keys(numbers: Optional[np.ndarray], text: Optional[np.ndarray]) -> List[np.ndarray]:
    """Sort keys of one column's cells: missing cells last, then the values."""
    if numbers is not None:
        missing = np.isnan(numbers)
        return [np.where(missing, 0.0, numbers), missing]
    missing = np.asarray([not isinstance(v, str) for v in text])
    strings = np.where(missing, "", text).astype(str)
    return [np.unique(strings, return_inverse=True)[1].reshape(-1), missing]


def canonical_order(queries: Queries, labels: np.ndarray, table: Any) -> np.ndarray:
    """Row numbers by query, then label, then every column's values."""
    keys: List[np.ndarray] = []
    for column in reversed(table.columns):
        keys.extend(reversed(_column_keys(column.numbers, column.text)))
    keys.extend([labels, queries.codes])
    return np.lexsort(keys)


def query_weights(weights: Optional[np.ndarray], queries: Queries, what: str = "sample_weight") -> Optional[np.ndarray]:
    """One weight per query from per-row weights that are equal within every query."""
    if weights is None:
        return None
    first = np.zeros(queries.n_queries, dtype=np.int64)
    first[queries.codes[::-1]] = np.arange(queries.codes.size)[::-1]
    per_query = weights[first]
    differ = np.flatnonzero(weights != per_query[queries.codes])
    if differ.size:
        raise ValueError(f"{what} weighs queries, so it must be the same for every row of a query; row "
                         f"{int(differ[0])} differs from its query's first row")
    return per_query


def row_weights(weights: Any, queries: Queries, n_rows: int, what: str = "sample_weight") -> Any:
    """Per-row weights of ``weights`` given per query (one per query) or per row."""
    if weights is None:
        return None
    w = np.asarray(weights)
    if w.ndim == 1 and w.shape[0] == queries.n_queries and w.shape[0] != n_rows:
        return w[queries.codes]
    return w


def query_rows(queries: Queries, chosen: np.ndarray) -> np.ndarray:
    """The rows (in row order) of the queries ``chosen`` (a mask over queries)."""
    return np.flatnonzero(chosen[queries.codes])


def held_out_split(queries: Queries, fraction: float, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """Rows to train on and rows to hold out: a seeded ``fraction`` of the
    queries (at least one, and one left to train on)."""
    n = queries.n_queries
    if n < 2:
        raise ValueError("early stopping holds out whole queries, which needs at least 2 queries; "
                         "use early_stopping=False")
    n_held = min(max(int(round(fraction * n)), 1), n - 1)
    held = np.zeros(n, dtype=bool)
    held[np.random.default_rng(seed).permutation(n)[:n_held]] = True
    return query_rows(queries, ~held), query_rows(queries, held)


def query_folds(queries: Queries, k: int, seed: int) -> List[Tuple[np.ndarray, np.ndarray]]:
    """``k`` (train rows, held-out rows) pairs, each query in one fold's held-out rows."""
    n = queries.n_queries
    if n < k:
        raise ValueError(f"early_stopping chooses the round count by {k}-fold cross-validation over queries, which "
                         f"needs at least {k} queries, got {n}; use early_stopping=False or fewer cv_folds")
    fold = np.empty(n, dtype=np.int64)
    fold[np.random.default_rng(seed).permutation(n)] = np.arange(n) % k
    return [(query_rows(queries, fold != f), query_rows(queries, fold == f)) for f in range(k)]


def sample_queries(queries: Queries, max_rows: int, seed: int) -> np.ndarray:
    """Rows of whole queries, at most ``max_rows`` of them unless one query
    alone is larger (then that query): all rows when they fit."""
    sizes = queries.sizes()
    if sizes.sum() <= max_rows:
        return np.arange(queries.codes.size)
    order = np.random.default_rng(seed).permutation(queries.n_queries)
    fits = np.cumsum(sizes[order]) <= max_rows
    fits[0] = True
    chosen = np.zeros(queries.n_queries, dtype=bool)
    chosen[order[fits]] = True
    return query_rows(queries, chosen)
