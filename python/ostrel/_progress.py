"""Watching a fit round by round: the progress log of ``verbose``, the
progress bar, and the callbacks of ``fit(..., callbacks=[...])``.

The engine calls one function after every round of a fit that asks for it
(``_native.fit(..., on_round=...)``), with the rounds run so far and the
losses of that round; :class:`RoundWatch` is that function. It keeps the
losses, writes the log or moves the bar, and calls the user's callbacks with
a :class:`RoundInfo`; a callback that returns True ends the fit after that
round. A fit with ``verbose=0`` and no callbacks passes no function, so the
engine does none of this work.
"""

from __future__ import annotations

import math
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence, TextIO, Tuple

# Training rows scored every round for the training curve, at most (a seeded
# sample of the rows the fit trains on).
TRAIN_SCORE_ROWS = 10_000


@dataclass(frozen=True)
class RoundInfo:
    """How a fit stands after a round, as a callback sees it.

    Attributes
    ----------
    round : int
        Rounds run so far (1 after the first).
    n_rounds : int
        Rounds the fit runs at most.
    train_loss : list of float
        The loss of the training rows (a sample of at most 10 000) after each
        round so far; ``train_score_`` holds their negatives after the fit,
        preceded by the initial score's.
    validation_loss : list of float
        The loss of the held-out rows after each round so far (empty without
        held-out rows); the loss early stopping watches. With an
        ``eval_metric`` both hold it as a loss: a score such as AUC negated.
    elapsed : float
        Seconds since the fit's first round started.
    fold : tuple of (int, int) or None
        (fold, folds) while the k-fold round choice fits its fold models
        (callbacks never see these: the log does), None for the fit of the
        final model.
    """

    round: int
    n_rounds: int
    train_loss: List[float]
    validation_loss: List[float]
    elapsed: float
    fold: Optional[Tuple[int, int]] = None


def check_callbacks(callbacks: Any) -> List[Callable[[RoundInfo], Any]]:
    """The callbacks of ``fit``: None or a sequence of callables."""
    if callbacks is None:
        return []
    if callable(callbacks) or not isinstance(callbacks, (list, tuple)):
        raise TypeError(f"callbacks must be a list of callables, got {type(callbacks).__name__}")
    for i, cb in enumerate(callbacks):
        if not callable(cb):
            raise TypeError(f"callbacks[{i}] must be callable, got {type(cb).__name__}")
    return list(callbacks)


def _duration(seconds: float) -> str:
    if not math.isfinite(seconds):
        return "?"
    if seconds < 60:
        return f"{seconds:.1f}s"
    minutes, s = divmod(int(round(seconds)), 60)
    if minutes < 60:
        return f"{minutes}m{s:02d}s"
    hours, minutes = divmod(minutes, 60)
    return f"{hours}h{minutes:02d}m"


def _bar_wanted(stream: TextIO) -> bool:
    """A bar where someone watches: a terminal or a notebook, with tqdm."""
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    if "ipykernel" in sys.modules:
        return True
    isatty = getattr(stream, "isatty", None)
    return bool(isatty and isatty())


class RoundWatch:
    """The round function of one engine fit (see the module docstring).

    ``verbose``: 0 silent, 1 a line about every tenth of ``n_rounds`` and
    at the end, 2 a line every round; ``bar``: None chooses (a terminal or a
    notebook with tqdm installed), True or False forces it; ``stream``: where
    lines and the bar go (standard output by default); ``measure``: the name
    of what the engine records (the loss, or an ``eval_metric``) and the
    sign that turns a recorded value into it."""

    def __init__(self, n_rounds: int, verbose: int, callbacks: Sequence[Callable[[RoundInfo], Any]],
                 fold: Optional[Tuple[int, int]] = None, bar: Optional[bool] = None,
                 stream: Optional[TextIO] = None, measure: Tuple[str, float] = ("loss", 1.0)) -> None:
        self.n_rounds = max(int(n_rounds), 0)
        self.verbose = int(verbose)
        self.callbacks = list(callbacks)
        self.fold = fold
        # What the lines call the recorded values, and the sign that turns
        # them back into it (-1 for a score recorded as its negative).
        self.measure, self.sign = measure
        self.stream = sys.stdout if stream is None else stream
        self.train_loss: List[float] = []
        self.validation_loss: List[float] = []
        self.period = 1 if self.verbose >= 2 else max(1, self.n_rounds // 10)
        self._start = time.perf_counter()
        self._last_line = 0
        self._bar = None
        if self.verbose > 0 and (_bar_wanted(self.stream) if bar is None else bar):
            from tqdm.auto import tqdm

            self._bar = tqdm(total=self.n_rounds, desc=self._label() or "fit", file=self.stream, unit="round",
                             leave=fold is None)

    def _label(self) -> str:
        return f"fold {self.fold[0]}/{self.fold[1]}" if self.fold is not None else ""

    def _losses(self, rounds: int) -> str:
        parts = []
        if self.train_loss:
            parts.append(f"train {self.measure} {self.sign * self.train_loss[rounds - 1]:.6g}")
        if self.validation_loss:
            parts.append(f"validation {self.measure} {self.sign * self.validation_loss[rounds - 1]:.6g}")
        return "  ".join(parts)

    def _line(self, rounds: int) -> str:
        elapsed = time.perf_counter() - self._start
        left = elapsed / rounds * (self.n_rounds - rounds) if rounds else math.inf
        width = len(str(self.n_rounds))
        head = " ".join(p for p in ("[ostrel]", self._label(), f"round {rounds:>{width}}/{self.n_rounds}") if p)
        losses = self._losses(rounds)
        return f"{head}  {losses + '  ' if losses else ''}elapsed {_duration(elapsed)}  left {_duration(left)}"

    def __call__(self, rounds: int, train_loss: float, validation_loss: float) -> bool:
        if not math.isnan(train_loss):
            self.train_loss.append(float(train_loss))
        if not math.isnan(validation_loss):
            self.validation_loss.append(float(validation_loss))
        if self._bar is not None:
            self._bar.update(rounds - self._bar.n)
            losses = self._losses(rounds)
            if losses:
                self._bar.set_postfix_str(losses, refresh=False)
        elif self.verbose > 0 and (rounds % self.period == 0 or rounds == self.n_rounds):
            print(self._line(rounds), file=self.stream, flush=True)
            self._last_line = rounds
        stop = False
        if self.callbacks:
            info = RoundInfo(rounds, self.n_rounds, list(self.train_loss), list(self.validation_loss),
                             time.perf_counter() - self._start, self.fold)
            for cb in self.callbacks:
                # Every callback hears every round; any of them can end the fit.
                stop = bool(cb(info)) or stop
        return stop

    def close(self, record: Any = None) -> None:
        """The fit returned (``record``: its record) or failed (None): the bar
        closes; the log ends with the last round's line, if not written yet,
        and one on the rounds run and kept."""
        bar, self._bar = self._bar, None
        if bar is not None:
            bar.close()
        if record is None or self.verbose == 0:
            return
        rounds = int(record["n_iter"])
        if bar is None and 0 < rounds != self._last_line:
            print(self._line(rounds), file=self.stream, flush=True)
        head = " ".join(p for p in ("[ostrel]", self._label()) if p)
        elapsed = _duration(time.perf_counter() - self._start)
        print(f"{head}: {rounds} rounds in {elapsed}, {int(record['best_iteration'])} kept", file=self.stream,
              flush=True)
