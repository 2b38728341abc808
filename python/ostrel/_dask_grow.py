"""Growing a data-parallel fit's trees: rounds, levels and held-out rows.

The trees of one round grow together, level by level, with one call per
worker per level: the call applies the previous level's decisions to the
worker's rows and returns the histograms of the nodes the driver asks for.
The trees themselves are engine objects (``_native.new_level_tree``): they
merge the workers' histograms exactly, derive the larger child of a split
from its parent and sibling, pick the splits, seeds and leaf values by the
in-memory grower's rules and hand back the decisions the workers apply.
With Newton leaves a grown tree's leaf values wait for one more call: the
workers' exact sums of hessians per leaf, from which (and its histogram
totals) the tree sets them; they reach the scores with the next call.
This module only moves histograms, decisions, leaf sums and losses between them.

With held-out rows, every round's first call also returns the exact terms
of their loss at their scores; the summed loss goes to the engine's stopping
rule (``_native.new_loss_tracker``), as the in-memory loop records it.
"""

from __future__ import annotations

import math
from typing import Any, Callable, Dict, List, Optional

import numpy as np

from . import _native


class HeldOut:
    """The losses of the held-out rows on every worker, round by round."""

    def __init__(self, n_rows: int, n_iter_no_change: int, tol: float) -> None:
        self.n_rows = n_rows
        self.truncates = n_iter_no_change > 0
        self.tracker = _native.new_loss_tracker(n_iter_no_change, tol)

    def record(self, parts: List[Dict[str, Any]]) -> None:
        """Record the loss of the scores the workers' rows hold now."""
        terms = [p["held_loss"] for p in parts if p["held_loss"] is not None]
        total = float(_native.merge_exact([t[0] for t in terms], [t[1] for t in terms])[0])
        self.tracker.record(total / self.n_rows)

    def kept(self, grown: int) -> int:
        """Trees kept of every output: up to the best round when stopping early."""
        return int(self.tracker.best_count) if self.truncates else grown

    def fit_record(self, kept: int) -> Dict[str, Any]:
        losses = list(self.tracker.losses)
        return {"n_iter": len(losses) - 1, "best_iteration": kept, "validation_loss": losses}


class Grower:
    """Every output's trees, in round order, grown on the workers' rows.

    ``workers.each_worker(name, ...)`` calls a method of every worker's rows;
    ``before_round(r)`` runs before every round (a check that the workers are
    all there); ``on_round(rounds, train_loss, validation_loss)`` (or None)
    hears each finished round as the engine's round function does (no
    training curve: train_loss is NaN), and a true result ends the fit
    there. A round's held-out loss is known only at the next round's first
    call, so a round is reported then (the last one after the loop)."""

    def __init__(self, workers: Any, cfg: Any, n: int, edges: List[np.ndarray], outputs: int,
                 held: Optional[HeldOut], before_round: Callable[[int], None], split_strategy: str = "random",
                 leaves: Optional[Dict[str, Any]] = None,
                 on_round: Optional[Callable[[int, float, float], bool]] = None) -> None:
        self.workers = workers
        self.cfg = cfg
        self.n = n
        self.edges = [np.asarray(e).tolist() for e in edges]
        self.outputs = outputs
        self.slots = int(cfg.n_bins)  # one slot per bin: the codes run 0 .. n_bins - 1
        self.held = held
        self.before_round = before_round
        self.on_round = on_round
        self.split_strategy = split_strategy
        # How the trees set their leaves: leaf_rule, loss, min_hessian (new_level_tree).
        self.leaves = leaves or {}
        # Every output's leaf values of the last round's trees, when they
        # waited for leaf sums (Newton leaves), sent with the next call.
        self.leaf_values: Optional[list] = None
        # The decisions of the levels decided since the last call (per level,
        # per output), sent with the next call (across rounds too: the last
        # level's leaf values finish the round's scores).
        self.pending: Optional[list] = None

    def grow(self) -> List[List[Dict[str, Any]]]:
        out: List[List[Dict[str, Any]]] = [[] for _ in range(self.outputs)]
        stopped = False
        for r in range(int(self.cfg.n_rounds)):
            self.before_round(r)
            trees = [_native.new_level_tree(self.cfg, r, self.outputs, k, self.n, len(self.edges), self.slots,
                                            self.split_strategy, **self.leaves) for k in range(self.outputs)]
            if not self._round(r, trees):
                stopped = True
                break
            for k, t in enumerate(trees):
                out[k].append(t.record())
        if self.held is None:
            if not stopped:
                self._report(len(out[0]))
            return out
        if not stopped:
            # The last round's leaves reach the held-out scores.
            self.held.record(self.workers.each_worker("level", self.pending, True, [], [], self.slots, True,
                                                      self._take_leaf_values()))
            self._report(len(out[0]))
        kept = self.held.kept(len(out[0]))
        return [trees[:kept] for trees in out]

    def _round(self, r: int, trees: List[Any]) -> bool:
        """Grow the round's trees; False when the held-out rows stop the fit before it."""
        parts = self._first_level(r, trees)
        # Round r - 1 is finished now, its held-out loss recorded; a stop
        # here drops round r's first level.
        if r > 0 and self._report(r):
            return False
        if parts is None:
            return False
        while True:
            self.pending = [[None if t.done else t.decide([p["trees"][k] for p in parts], self.edges)
                             for k, t in enumerate(trees)]]
            while not all(t.done for t in trees) and all(t.done or t.n_computed == 0 for t in trees):
                # No node of the next level may split: its leaves need no
                # histograms, their decisions go with the next call.
                self.pending.append([None if t.done else t.decide([], self.edges) for t in trees])
            if all(t.done for t in trees):
                self._finish_leaves(trees)
                return True
            parts = self.workers.each_worker("level", self.pending, False, [], self._plans(trees), self.slots)

    def _report(self, rounds: int) -> bool:
        """Tell ``on_round`` that ``rounds`` rounds are done; its verdict."""
        if self.on_round is None or rounds == 0:
            return False
        loss = float(self.held.tracker.losses[-1]) if self.held is not None else math.nan
        return bool(self.on_round(rounds, math.nan, loss))

    def _finish_leaves(self, trees: List[Any]) -> None:
        """Newton leaves: the rows reach their leaves, the workers' hessian
        sums set the values, which go to the scores with the next call."""
        if not any(t.waits_for_leaves for t in trees):
            return
        parts = self.workers.each_worker("leaf_hessians", self.pending, [t.n_nodes for t in trees])
        self.pending = None
        self.leaf_values = [t.finish_leaves([p[k] for p in parts]) for k, t in enumerate(trees)]

    def _take_leaf_values(self) -> Optional[list]:
        values, self.leaf_values = self.leaf_values, None
        return values

    def _plans(self, trees: List[Any]) -> List[Optional[tuple]]:
        return [None if t.done else (t.computed, t.n_computed) for t in trees]

    def _first_level(self, r: int, trees: List[Any]) -> Optional[List[Dict[str, Any]]]:
        """The round's first call: the finished round's leaves reach the
        scores, the held-out loss is recorded (None when it stops the fit),
        the pseudo-residuals are computed and the roots histogrammed."""
        plans = self._plans(trees)
        parts = self.workers.each_worker("level", self.pending, True, [], plans, self.slots, False,
                                         self._take_leaf_values())
        self.pending = None
        if self.held is not None:
            self.held.record(parts)
            if r > 0 and self.held.tracker.should_stop:
                return None
        bad = [k for k in range(self.outputs) if any(p["bad"][k] for p in parts)]
        if not bad:
            return parts
        # Non-finite pseudo-residuals on any worker: that output's tree fits
        # zeros this round, as in memory.
        return self.workers.each_worker("level", None, False, bad, plans, self.slots)
