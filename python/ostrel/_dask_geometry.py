"""The geometry path on a Dask cluster, exactly, through block sampling.

With block sampling (``sample_block_n`` = B, 0 < B < n) the engine's
geometry fit works on one block of B rows at a time: the bin edges come from
all n rows; block k of a pass is rows p[kB], ..., p[kB + B - 1] of a shuffled
order p of all rows (seeded by ``random_state`` and the pass); the geometry
model, the resampling, the trees and the block's scores see those B rows
only. So the cluster fit

1. checks the rows where they are (their counts, finiteness, the classes) and
   takes the bin edges from exact order statistics of all training rows (the
   plain cluster fit's passes, :mod:`ostrel._dask_train`);
2. runs the engine's own block-sampled fit in this process on a row source
   (``ostrel._core.GatheredRows``) whose blocks are fetched from the chunks
   by global row number when the fit moves to them: only the blocks the fit
   visits ever travel, one at a time;
3. writes the model as an ordinary model file, like the plain cluster fit.

The model is the in-memory fit's with the same ``sample_block_n``, to the
byte, for any number of workers and any partitioning. Held-out rows (an
``eval_set`` or a ``validation_fraction`` drawn by global row number as the
in-memory fit draws it) come to this process too.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

from . import _dask_bins, _dask_train, _native

#: Rows per block of a cluster fit whose ``sample_block_n`` is not set.
DEFAULT_BLOCK_ROWS = 100_000

# Called with the number of every block fetched (0, 1, ...); tests use it to
# disturb the cluster at a known point of a fit.
_BLOCK_HOOK: Optional[Callable[[int], None]] = None


def block_rows(sample_block_n: int, n: int) -> int:
    """The block size of a cluster fit: ``sample_block_n`` when set (> 0),
    else min(n, DEFAULT_BLOCK_ROWS)."""
    return int(sample_block_n) if int(sample_block_n) > 0 else min(n, DEFAULT_BLOCK_ROWS)


# -- work on the workers ----------------------------------------------------------


def _take(part: np.ndarray, local: np.ndarray) -> np.ndarray:
    """Rows ``local`` of one chunk (X rows as float64, labels as they are)."""
    rows = np.asarray(part)[local]
    return rows.astype(np.float64) if rows.ndim == 2 else rows


# -- the rows on the cluster ------------------------------------------------------


class ChunkRows:
    """Row chunks on the workers (futures of X and y parts, in row order),
    read by global row number."""

    def __init__(self, client: Any, x_parts: List[Any], y_parts: List[Any], sizes: List[int]) -> None:
        self.client = client
        self.x_parts = x_parts
        self.y_parts = y_parts
        self.sizes = sizes
        self.offsets = np.concatenate(([0], np.cumsum(sizes))).astype(np.int64)
        self.n = int(self.offsets[-1])

    def take(self, rows: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        """X and y of the given global rows, in that order, gathered here."""
        rows = np.asarray(rows, dtype=np.int64)
        chunk = np.searchsorted(self.offsets, rows, side="right") - 1
        order = np.argsort(chunk, kind="stable")
        held = np.unique(chunk)
        bounds = np.searchsorted(chunk[order], held, side="left").tolist() + [rows.shape[0]]
        submit = self.client.submit
        calls = []
        for i, c in enumerate(held.tolist()):
            local = rows[order[bounds[i] : bounds[i + 1]]] - self.offsets[c]
            calls.append((submit(_take, self.x_parts[c], local, pure=False),
                          submit(_take, self.y_parts[c], local, pure=False)))
        parts = self.client.gather(calls)
        X = np.empty((rows.shape[0], 0 if not parts else parts[0][0].shape[1]), dtype=np.float64)
        y = np.empty(rows.shape[0], dtype=parts[0][1].dtype if parts else np.float64)
        for i, (x_rows, y_rows) in enumerate(parts):
            where = order[bounds[i] : bounds[i + 1]]
            X[where] = x_rows
            y[where] = y_rows
        return X, y

    def subset(self, rows: np.ndarray) -> "ChunkRows":
        """The given global rows (ascending) as chunks of their own, on the
        workers that hold them."""
        bounds = np.searchsorted(rows, self.offsets)
        x_parts, y_parts, sizes = [], [], []
        for c in range(len(self.sizes)):
            local = rows[bounds[c] : bounds[c + 1]] - self.offsets[c]
            if local.shape[0] == 0:
                continue
            x_parts.append(self.client.submit(_take, self.x_parts[c], local, pure=False))
            y_parts.append(self.client.submit(_take, self.y_parts[c], local, pure=False))
            sizes.append(int(local.shape[0]))
        return ChunkRows(self.client, x_parts, y_parts, sizes)

    def all_labels(self) -> np.ndarray:
        """Every row's y, gathered here (a stratified split needs them)."""
        return np.concatenate(self.client.gather(self.y_parts))


class Bins:
    """The bin edges of all training rows, as the engine's binner cuts them."""

    def __init__(self, edges: List[np.ndarray], is_binary: List[bool]) -> None:
        self.edges = [np.asarray(e, dtype=np.float64).tolist() for e in edges]
        self.is_binary = [bool(b) for b in is_binary]


def _row_actors(rows: ChunkRows) -> Any:
    """The plain cluster fit's row actors over ``rows``, for its checks and
    its exact order statistics (one actor per worker, gone with the last reference)."""
    with rows.client.as_current():  # the actors' setup waits on the default client
        return _dask_train._Cluster(rows.client, rows.x_parts, rows.y_parts, [], [])


def fit_bins(rows: ChunkRows, actors: Any, d: int, n_bins: int, bin_rule: str) -> Bins:
    """Every column's bin edges by ``bin_rule`` from exact order statistics
    of all rows (``actors`` of them)."""
    bins = _dask_bins.fit_bins(actors, rows.sizes, d, n_bins, with_median=False, bin_rule=bin_rule)
    return Bins(bins.edges, bins.is_binary)


# -- the fit ----------------------------------------------------------------------


class Targets:
    """The engine's targets of labels: values (regression), the code of the
    second class (two classes) or one-hot class columns."""

    def __init__(self, classes: Optional[np.ndarray]) -> None:
        self.classes = classes
        self.k = 0 if classes is None else int(classes.shape[0])

    def codes(self, labels: np.ndarray) -> np.ndarray:
        return np.searchsorted(self.classes, labels)

    def __call__(self, labels: np.ndarray) -> np.ndarray:
        if self.classes is None:
            return np.asarray(labels, dtype=np.float64)
        codes = self.codes(labels)
        if self.k == 2:
            return codes.astype(np.float64)
        out = np.zeros((codes.shape[0], self.k), dtype=np.float64)
        out[np.arange(codes.shape[0]), codes] = 1.0
        return out


class BlockFetch:
    """The engine's block fetch: a block's rows and targets by training row number."""

    def __init__(self, rows: ChunkRows, targets: Targets) -> None:
        self.rows = rows
        self.targets = targets
        self.count = 0

    def __call__(self, wanted: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
        if _BLOCK_HOOK is not None:
            _BLOCK_HOOK(self.count)
        self.count += 1
        X, labels = self.rows.take(wanted)
        return np.asfortranarray(X), self.targets(labels)


def fit_blocks(
    engine: Any,
    rows: ChunkRows,
    bins: Bins,
    targets: Targets,
    n_bins: int,
    class_weights: Optional[np.ndarray],
    options: Dict[str, Any],
) -> Any:
    """Fit ``engine`` on the blocks of ``rows`` (block sampling is on); the fit's record."""
    source = _native.gathered_rows(
        rows.n, bins.edges, bins.is_binary, n_bins, BlockFetch(rows, targets), n_classes=targets.k if targets.k > 2 else 0
    )
    return _native.fit_gathered(engine, source, class_weights, **options)


def fit_in_memory(
    engine: Any, rows: ChunkRows, targets: Targets, class_weights: Optional[np.ndarray], options: Dict[str, Any]
) -> Any:
    """Fit ``engine`` on all rows gathered here (one block holds them all)."""
    X, labels = rows.take(np.arange(rows.n))
    return _native.fit(engine, np.asfortranarray(X), targets(labels), class_weights, **options)


# -- held-out rows ----------------------------------------------------------------


class HeldOut:
    """Held-out rows in this process: engine rows, targets, weights (or None),
    and whether the fit stops on them."""

    def __init__(self, X: np.ndarray, y: np.ndarray, w: Optional[np.ndarray], stop: bool) -> None:
        self.X, self.y, self.w, self.stop = X, y, w, stop

    def options(self, tol: float, n_iter_no_change: int) -> Dict[str, Any]:
        out = {"X_val": self.X, "y_val": self.y, "tol": float(tol), "n_iter_no_change": n_iter_no_change if self.stop else 0}
        if self.w is not None:
            out["sample_weight_val"] = self.w
        return out


def _split_off(est: Any, rows: ChunkRows, targets: Targets) -> Tuple[ChunkRows, HeldOut]:
    """The in-memory fit's validation split, by global row number: the
    training rows (as chunks of their own) and the held-out rows."""
    stratify = targets.codes(rows.all_labels()) if targets.classes is not None else None
    train, out = est._validation_split(rows.n, stratify=stratify)
    X_val, labels = rows.take(out)
    return rows.subset(train), HeldOut(X_val, targets(labels), None, stop=True)


# -- the whole fit ----------------------------------------------------------------


class GeometryFit:
    """What a cluster fit of the geometry path leaves: the fitted engine, the
    classes (or None) and the fit's record (or None)."""

    def __init__(self, engine: Any, classes: Optional[np.ndarray], record: Any) -> None:
        self.engine, self.classes, self.record = engine, classes, record


def fit_geometry(
    est: Any,
    rows: ChunkRows,
    classification: bool,
    new_engine: Callable[[Any, int], Any],
    eval_rows: Optional[Callable[[Targets], HeldOut]] = None,
    on_round: Optional[Callable[[int, float, float], bool]] = None,
) -> GeometryFit:
    """Fit the geometry path of estimator ``est`` (its parameters, its
    stopping rule, its fit options) on ``rows``; ``eval_rows(targets)`` gives
    the rows of an eval_set. ``new_engine(cfg, n_classes)`` makes the engine;
    ``on_round`` (or None) is the engine fit's round function."""
    actors = _row_actors(rows)
    d, classes = _dask_train._read_rows(actors, classification)[1:]
    targets = Targets(classes)
    n_given = rows.n  # "auto" settings go by the rows given to fit
    held = None
    if eval_rows is not None:
        held = eval_rows(targets)
        held.stop = est._early_stopping_mode(rows.n, held) == "held"
    elif est._early_stopping_mode(rows.n, None) == "held":
        rows, held = _split_off(est, rows, targets)
        actors = None  # the training rows are others now
    cfg = est._make_config()
    sampled = block_rows(est.sample_block_n, rows.n) < rows.n
    if sampled:
        cfg.sample_block_n = block_rows(est.sample_block_n, rows.n)
    engine = new_engine(cfg, targets.k)
    options = est._engine_fit_options(engine, d, n_given)
    if held is not None:
        options.update(held.options(est.tol, int(est.n_iter_no_change)))
    if on_round is not None:
        options["on_round"] = on_round
    class_weights = np.ones(targets.k) if targets.k > 2 else None
    with est._engine_threads():
        if not sampled:
            del actors
            record = fit_in_memory(engine, rows, targets, class_weights, options)
        else:
            bins = fit_bins(rows, actors if actors is not None else _row_actors(rows), d, int(cfg.n_bins), est.bin_rule)
            del actors  # the workers' copies of the rows go before the blocks travel
            record = fit_blocks(engine, rows, bins, targets, int(cfg.n_bins), class_weights, options)
    return GeometryFit(engine, classes, record if held is not None else None)
