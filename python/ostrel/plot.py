"""Pictures of a fitted estimator (matplotlib: ``pip install ostrel[plot]``).

Each function draws on ``ax`` when given one, otherwise on a new figure, and
returns the matplotlib Axes:

- :func:`importance`: the columns' importances as bars;
- :func:`learning_curve`: the held-out score per round, the best round marked;
- :func:`contributions`: every row's contribution of every column, one row
  of points per column, coloured by the column's value;
- :func:`dependence`: one column's contribution against its value;
- :func:`tree`: one tree with its splits and leaf values.

Contributions are those of ``predict_contributions`` (raw-score space); for
a classifier of more than two classes, ``output`` names the class whose
logit they explain.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import _native
from ._validation import read_features

__all__ = ["importance", "learning_curve", "contributions", "dependence", "tree"]

_MISSING_COLOUR = "#9a9a9a"


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError(
            "ostrel.plot needs matplotlib, which is not installed; install the plot extra: "
            "pip install 'ostrel[plot]'"
        ) from exc
    return plt


def _axes(ax: Any, size: Tuple[float, float] = (6.4, 4.8)) -> Any:
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=size)
    return ax


def _fitted(model: Any) -> None:
    from sklearn.utils.validation import check_is_fitted

    check_is_fitted(model, "_engine")


def _input_names(model: Any) -> List[str]:
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        return [f"x{j}" for j in range(model.n_features_in_)]
    return [str(n) for n in names]


def _output_index(model: Any, output: Any) -> Optional[int]:
    """The class block of a multiclass model's contributions; None for one output."""
    classes = getattr(model, "classes_", None)
    if classes is None or len(classes) <= 2:
        return None
    if output is None:
        raise ValueError(
            f"the model has {len(classes)} classes; pass output= one of {list(classes)} to say which "
            "class's logit to explain"
        )
    hits = np.flatnonzero(classes == output)
    if hits.size == 0:
        raise ValueError(f"output={output!r} is not a class of the model (classes: {list(classes)})")
    return int(hits[0])


def _contributions(model: Any, X: Any, output: Any) -> np.ndarray:
    """(n, d + 1) contributions of the user's columns to one output."""
    phi = model.predict_contributions(X)
    k = _output_index(model, output)
    return phi if k is None else phi[:, k, :]


def _column_values(table: Any, j: int) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Column ``j`` of the table as numbers (NaN where missing or text) and,
    for a text column, its text."""
    column = table.columns[j]
    if column.text is not None:
        text = np.asarray(column.text, dtype=object)
        return np.full(text.shape[0], np.nan), text
    return np.asarray(column.numbers, dtype=np.float64), None


def _colour_scale(values: np.ndarray) -> np.ndarray:
    """Values mapped to 0..1 by their rank among the column's finite values
    (so a few outliers do not wash the colours out); NaN stays NaN."""
    out = np.full(values.shape[0], np.nan)
    finite = np.isfinite(values)
    if finite.sum() > 1:
        ranks = np.argsort(np.argsort(values[finite], kind="stable"), kind="stable")
        out[finite] = ranks / (finite.sum() - 1)
    elif finite.any():
        out[finite] = 0.5
    return out


# -- importance and learning curve --------------------------------------------------


def importance(
    model: Any, importance_type: Optional[str] = None, columns: str = "input", max_columns: int = 20,
    ax: Any = None,
) -> Any:
    """Bars of the columns' importances, the most important on top.

    Parameters
    ----------
    model : fitted ostrel estimator
    importance_type : {"gain", "split"}, optional
        The model's ``importance_type`` when not given.
    columns : {"input", "engine"}, default="input"
        The columns of X, or the engine's columns.
    max_columns : int, default=20
        Most columns shown.
    ax : matplotlib Axes, optional
    """
    from . import _explain

    _fitted(model)
    kind = model.importance_type if importance_type is None else importance_type
    values = _explain.importances(model, kind, columns)
    names = _input_names(model) if columns == "input" else [str(n) for n in model.engine_feature_names_]
    order = np.argsort(-values, kind="stable")[:max_columns][::-1]
    ax = _axes(ax, (6.4, 0.8 + 0.3 * len(order)))
    ax.barh(np.arange(len(order)), values[order], color="#3b75af")
    ax.set_yticks(np.arange(len(order)), [names[j] for j in order])
    ax.set_title(f"Feature importance ({kind})")
    ax.set_xlabel("share of the total split gain" if kind == "gain" else "share of the splits")
    return ax


def learning_curve(model: Any, ax: Any = None) -> Any:
    """The scores (negated losses, higher is better) after each round, round
    0 being the base score: the held-out rows' (``validation_score_``, the
    best round marked) and the training rows' (``train_score_``, recorded
    by a fit with ``verbose`` or callbacks), whichever the model has.

    Raises
    ------
    ValueError
        For a model that recorded neither.
    """
    _fitted(model)
    scores = np.asarray(model.validation_score_, dtype=np.float64)
    train = np.asarray(getattr(model, "train_score_", np.empty(0)), dtype=np.float64)
    if scores.size == 0 and train.size == 0:
        raise ValueError(
            "the model was fitted without held-out rows, so it has no validation_score_, and recorded no "
            "train_score_; fit it with early_stopping=True or an eval_set, or with verbose=1 for the training curve"
        )
    ax = _axes(ax)
    if scores.size:
        ax.plot(np.arange(scores.size), scores, color="#3b75af", label="validation score")
        best = int(model.best_iteration_)
        ax.axvline(best, color="#c44e52", linestyle="--", linewidth=1)
        ax.plot([best], [scores[best]], "o", color="#c44e52", label=f"best round ({best})")
    if train.size:
        ax.plot(np.arange(train.size), train, color="#55a868", label="training score")
    ax.set_title("Learning curve")
    ax.set_xlabel("round")
    ax.set_ylabel("score (negated loss)")
    ax.legend(loc="lower right")
    return ax


# -- contributions ------------------------------------------------------------------


def _swarm_offsets(x: np.ndarray, width: float = 0.35, bins: int = 60) -> np.ndarray:
    """Vertical offsets that spread points of similar x apart: within each
    of ``bins`` slices of the x range, the points alternate above and below
    the line, further out the more there are."""
    if x.size == 0:
        return x
    span = float(np.ptp(x)) or 1.0
    slot = np.floor((x - x.min()) / span * (bins - 1)).astype(np.int64)
    offsets = np.zeros(x.size)
    order = np.argsort(slot, kind="stable")
    counts = np.bincount(slot, minlength=bins)
    crowd = max(int(counts.max()), 1)
    start = np.concatenate(([0], np.cumsum(counts)[:-1]))
    rank = np.arange(x.size) - start[slot[order]]
    signed = np.where(rank % 2 == 0, 1.0, -1.0) * ((rank + 1) // 2)
    offsets[order] = signed / crowd * width * 2
    return np.clip(offsets, -width, width)


def contributions(model: Any, X: Any, output: Any = None, max_columns: int = 20, ax: Any = None) -> Any:
    """Every row's contribution of every column of X: one row of points per
    column (the largest mean absolute contribution on top), each point
    coloured by the row's value of the column from low (blue) to high (red),
    grey for missing cells and text.

    Parameters
    ----------
    model : fitted ostrel estimator
    X : array-like or DataFrame
        Rows to explain.
    output : class label, optional
        With more than two classes: the class whose logit is explained.
    max_columns : int, default=20
    ax : matplotlib Axes, optional
    """
    _fitted(model)
    phi = _contributions(model, X, output)[:, :-1]
    names = _input_names(model)
    order = np.argsort(-np.abs(phi).mean(axis=0), kind="stable")[:max_columns][::-1]
    ax = _axes(ax, (7.0, 1.0 + 0.4 * len(order)))
    plt = _pyplot()
    cmap = plt.get_cmap("coolwarm")
    table = read_features(X, min_samples=1)
    for row, j in enumerate(order):
        values, _ = _column_values(table, int(j))
        colour = _colour_scale(values)
        y = row + _swarm_offsets(phi[:, j])
        missing = np.isnan(colour)
        ax.scatter(phi[missing, j], y[missing], s=8, color=_MISSING_COLOUR, linewidths=0)
        ax.scatter(phi[~missing, j], y[~missing], s=8, c=colour[~missing], cmap=cmap, vmin=0, vmax=1,
                   linewidths=0)
    ax.axvline(0.0, color="#555555", linewidth=0.8)
    ax.set_yticks(np.arange(len(order)), [names[j] for j in order])
    ax.set_ylim(-0.6, len(order) - 0.4)
    suffix = "" if _output_index(model, output) is None else f" (class {output})"
    ax.set_title(f"Contributions{suffix}")
    ax.set_xlabel("contribution to the raw score")
    bar = ax.figure.colorbar(plt.cm.ScalarMappable(cmap=cmap), ax=ax, ticks=[0, 1], aspect=30)
    bar.ax.set_yticklabels(["low", "high"])
    bar.set_label("column value")
    return ax


def _column_position(model: Any, column: Any) -> int:
    names = _input_names(model)
    if isinstance(column, str):
        if column not in names:
            raise ValueError(f"{column!r} is not a column of the model (columns: {', '.join(names)})")
        return names.index(column)
    j = int(column)
    if not -len(names) <= j < len(names):
        raise ValueError(f"column {j} is out of range for a model of {len(names)} columns")
    return j % len(names)


def dependence(model: Any, X: Any, column: Any, output: Any = None, ax: Any = None) -> Any:
    """One column's contribution against its value, one point per row of X
    (a text column's levels are spread along the x axis, in order of
    appearance).

    Parameters
    ----------
    model : fitted ostrel estimator
    X : array-like or DataFrame
    column : str or int
        The column's name or position in X.
    output : class label, optional
        With more than two classes: the class whose logit is explained.
    ax : matplotlib Axes, optional
    """
    _fitted(model)
    j = _column_position(model, column)
    phi = _contributions(model, X, output)[:, j]
    values, text = _column_values(read_features(X, min_samples=1), j)
    name = _input_names(model)[j]
    ax = _axes(ax)
    if text is not None:
        levels = list(dict.fromkeys(str(v) for v in text))
        values = np.array([levels.index(str(v)) for v in text], dtype=np.float64)
        ax.set_xticks(np.arange(len(levels)), levels)
    ax.scatter(values, phi, s=10, color="#3b75af", linewidths=0)
    ax.axhline(0.0, color="#555555", linewidth=0.8)
    ax.set_title(f"Dependence on {name}")
    ax.set_xlabel(name)
    ax.set_ylabel(f"contribution of {name}")
    return ax


# -- one tree -----------------------------------------------------------------------


def _layout(left: np.ndarray, right: np.ndarray) -> Dict[int, Tuple[float, int]]:
    """(x, depth) of every node: leaves evenly spaced left to right, a
    branch centred over its children."""
    place: Dict[int, Tuple[float, int]] = {}
    next_leaf = [0.0]

    def visit(node: int, depth: int) -> float:
        if left[node] < 0:
            x = next_leaf[0]
            next_leaf[0] += 1.0
        else:
            x = (visit(int(left[node]), depth + 1) + visit(int(right[node]), depth + 1)) / 2
        place[node] = (x, depth)
        return x

    visit(0, 0)
    return place


def _node_label(arrays: Dict[str, Any], node: int, names: List[str], rate: float,
                levels: Optional[Dict[int, List[str]]] = None) -> str:
    cover = f"cover {arrays['covers'][node]:.4g}"
    if arrays["children_left"][node] < 0:
        return f"{rate * arrays['values'][node]:+.4g}\n{cover}"
    feature = arrays["features"][node]
    name, threshold = names[feature], arrays["thresholds"][node]
    # Where a missing value goes: the side the split learned, or the heavier one.
    side = "left" if arrays["children_default"][node] == arrays["children_left"][node] else "right"
    codes = arrays["categories"][node]
    if codes is not None:
        # A split on levels: those listed go left, every other level right.
        level_names = (levels or {}).get(int(feature)) or [str(c) for c in range(int(max(codes)) + 1)]
        shown = [level_names[int(c)] for c in codes]
        listed = ", ".join(shown[:4]) + (f", … ({len(shown)} levels)" if len(shown) > 4 else "")
        return f"{name} in {{{listed}}}\nmissing: {side}\n{cover}"
    return f"{name} <= {threshold:.4g}\nmissing: {side}\n{cover}"


def tree(model: Any, index: int = 0, output: Any = None, ax: Any = None) -> Any:
    """Tree ``index`` (in fitting order) with its splits (engine column
    names: a column of X by its own name, its encoded columns as
    ``name=level``, ``name[missing]``, ``name[target]``) and thresholds; the
    left branch holds the rows with ``value <= threshold``, and each split
    says which side its missing values take. Leaves show
    their addition to the raw score (learning rate applied); every node its
    training cover.

    Parameters
    ----------
    model : fitted ostrel estimator
    index : int, default=0
    output : class label, optional
        With more than two classes: the class whose trees are drawn.
    ax : matplotlib Axes, optional
    """
    _fitted(model)
    k = _output_index(model, output)
    trees = _native.tree_arrays(model._engine)["trees"][0 if k is None else k]
    if not -len(trees) <= index < len(trees):
        raise ValueError(f"tree index {index} is out of range for {len(trees)} trees")
    arrays = trees[index]
    left, right = np.asarray(arrays["children_left"]), np.asarray(arrays["children_right"])
    place = _layout(left, right)
    names = [str(n) for n in model.engine_feature_names_]
    pre = model._preprocessor
    levels = {k: pre.engine_levels(k) for k in range(len(names)) if pre.engine_levels(k) is not None}
    width = max(x for x, _ in place.values()) + 1
    depth = max(d for _, d in place.values()) + 1
    ax = _axes(ax, (min(2.0 + 1.7 * width, 24.0), 1.0 + 1.3 * depth))
    for node, (x, d) in place.items():
        for child, side in ((left[node], "yes"), (right[node], "no")):
            if child >= 0:
                cx, cd = place[int(child)]
                ax.plot([x, cx], [-d, -cd], color="#777777", linewidth=1, zorder=1)
                ax.text((x + cx) / 2, -(d + cd) / 2, side, fontsize=7, ha="center", va="center",
                        color="#555555", backgroundcolor="white", zorder=2)
        leaf = left[node] < 0
        ax.text(x, -d, _node_label(arrays, node, names, float(arrays["learning_rate"]), levels), ha="center",
                va="center", fontsize=8, zorder=3,
                bbox={"boxstyle": "round", "facecolor": "#e8f0f8" if leaf else "white", "edgecolor": "#3b75af"})
    ax.set_xlim(-0.7, width - 0.3)
    ax.set_ylim(-depth + 0.4, 0.6)
    ax.set_axis_off()
    suffix = "" if k is None else f", class {output}"
    ax.set_title(f"Tree {index % len(trees)}{suffix}")
    return ax
