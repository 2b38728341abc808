"""Tables and plots of the geometry study (``geometry_study --report``).

Every comparison is a ratio of one method's score to a reference method's
on the same scenario and repeat (paired: the same training and test rows),
so the spread over the repeats is the spread of the ratio itself. A method
is said to help (hurt) in a scenario when the mean ratio is below (above) 1
by more than two standard errors of that mean and by at least 1 %.
"""

from __future__ import annotations

from typing import Any, Dict, List, Sequence, Tuple

import numpy as np
import pandas as pd

import common

FOLDER = "geometry"
# (method, reference, what the pair isolates)
CONTRASTS: Tuple[Tuple[str, str, str], ...] = (
    ("geom", "plain", "the geometry path at its defaults against the plain default"),
    ("geom_noexp", "plain", "the geometry path without expansion against the plain default"),
    ("geom", "geom_noexp", "synthetic expansion (below 5 000 rows)"),
    ("geom_noreduce", "geom_noexp", "no reduction (reduce_ratio 1) against the default ratio"),
    ("geom_refit5", "geom_noexp", "refit every 5 rounds against every 20"),
    ("geom_refit100", "geom_noexp", "refit every 100 rounds against every 20"),
    ("geom_yw0", "geom_noexp", "y_weight 0 against 0.2"),
    ("geom_yw06", "geom_noexp", "y_weight 0.6 against 0.2"),
    ("plain_gradient", "plain", "gradient leaves against Newton leaves, plain path"),
    ("geom_newton", "geom", "Newton leaves (clipped targets) against gradient leaves, geometry path"),
    ("geom_noexp_newton", "geom_noexp", "Newton against gradient leaves, geometry path without expansion"),
    ("geom_newton", "plain", "geometry path with Newton leaves against the plain default (one factor: the path)"),
)
FACTORS = ("n", "d", "noise", "task", "signal", "inputs")


def load() -> pd.DataFrame:
    files = sorted((common.RESULTS / FOLDER).glob("*.csv"))
    runs = pd.concat([pd.read_csv(f) for f in files], ignore_index=True)
    return runs.drop_duplicates(["scenario", "method", "rep"], keep="last")


def verdicts(ratio: pd.Series, se: pd.Series) -> np.ndarray:
    """"helps" / "hurts" where a mean ratio is below / above 1 by more than
    1 % and by more than two standard errors, "level" otherwise."""
    return np.where((ratio < 0.99) & (ratio + 2 * se < 1), "helps",
                    np.where((ratio > 1.01) & (ratio - 2 * se > 1), "hurts", "level"))


def paired(runs: pd.DataFrame, method: str, reference: str) -> pd.DataFrame:
    """Per scenario: mean ratio method / reference over the repeats, its
    standard error, the repeats and the fit-time ratio."""
    keys = ["scenario", "rep"]
    a = runs[runs.method == method].set_index(keys)
    b = runs[runs.method == reference].set_index(keys)
    both = a.join(b[["score", "fit_s"]], rsuffix="_ref", how="inner")
    if both.empty:
        return pd.DataFrame()
    both["ratio"] = both.score / both.score_ref
    both["time_ratio"] = both.fit_s / both.fit_s_ref
    g = both.reset_index().groupby("scenario")
    out = g.agg(**{f: (f, "first") for f in FACTORS}, ratio=("ratio", "mean"), sd=("ratio", "std"),
                reps=("ratio", "size"), time_ratio=("time_ratio", "median")).reset_index()
    out["se"] = out.sd / np.sqrt(out.reps)
    out["verdict"] = verdicts(out.ratio, out.se)
    return out


def _geo(values: pd.Series) -> float:
    return float(np.exp(np.mean(np.log(values)))) if len(values) else float("nan")


def contrast_summary(runs: pd.DataFrame) -> pd.DataFrame:
    rows = []
    for method, ref, what in CONTRASTS:
        p = paired(runs, method, ref)
        if p.empty:
            continue
        rows.append({"contrast": f"{method} / {ref}", "what": what, "scenarios": len(p),
                     "geomean": _geo(p.ratio), "best": p.ratio.min(), "worst": p.ratio.max(),
                     "helps": int((p.verdict == "helps").sum()), "hurts": int((p.verdict == "hurts").sum()),
                     "median_se": float(p.se.median()), "time": float(p.time_ratio.median())})
    return pd.DataFrame(rows)


def by_factor(runs: pd.DataFrame, method: str, reference: str) -> pd.DataFrame:
    """Geometric mean ratio per level of every data factor."""
    p = paired(runs, method, reference)
    rows = []
    for f in FACTORS:
        for level, part in p.groupby(f, sort=True):
            rows.append({"factor": f, "level": level, "scenarios": len(part), "geomean": _geo(part.ratio),
                         "helps": int((part.verdict == "helps").sum()), "hurts": int((part.verdict == "hurts").sum())})
    return pd.DataFrame(rows)


def _table(df: pd.DataFrame, columns: Sequence[str]) -> List[str]:
    return common.markdown_table(df.to_dict("records"), columns)


def study_lines(rows: List[Dict[str, Any]] = None) -> List[str]:
    runs = pd.DataFrame(rows) if rows else load()
    out = ["## Contrasts (ratio of scores, lower is better; paired by scenario and repeat)", "",
           "helps / hurts: scenarios where the mean ratio is below / above 1 by more than 1 % and by more than "
           "two standard errors over the repeats.", ""]
    out += _table(contrast_summary(runs), ["contrast", "what", "scenarios", "geomean", "best", "worst", "helps",
                                           "hurts", "median_se", "time"])
    for method, ref in (("geom", "plain"), ("geom_newton", "plain"), ("geom", "geom_noexp")):
        out += ["", f"## `{method}` / `{ref}` by data factor", ""]
        out += _table(by_factor(runs, method, ref), ["factor", "level", "scenarios", "geomean", "helps", "hurts"])
    p = paired(runs, "geom", "plain")
    out += ["", "## `geom` / `plain` per scenario", ""]
    out += _table(p, ["scenario", *FACTORS, "ratio", "se", "reps", "verdict", "time_ratio"])
    return out


RATIO_TICKS = (0.6, 0.7, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 2.0)


def _ratio_axis(axis, lo: float, hi: float) -> None:
    """A log axis of ratios with plain tick labels, spanning [lo, hi]."""
    from matplotlib.ticker import FixedLocator, NullLocator

    axis.set_major_locator(FixedLocator([t for t in RATIO_TICKS if lo * 0.95 <= t <= hi * 1.05] or [1.0]))
    axis.set_minor_locator(NullLocator())
    axis.set_major_formatter(lambda v, _: f"{v:g}")


def _plot_contrasts(runs: pd.DataFrame, path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = CONTRASTS[:-1]
    fig, ax = plt.subplots(figsize=(8, 0.45 * len(shown) + 1.2))
    for i, (method, ref, _) in enumerate(shown):
        p = paired(runs, method, ref)
        if p.empty:
            continue
        colours = p.verdict.map({"helps": "tab:green", "hurts": "tab:red", "level": "tab:grey"})
        jitter = np.random.default_rng(i).uniform(-0.15, 0.15, len(p))
        ax.errorbar(p.ratio, i + jitter, xerr=2 * p.se, fmt="none", ecolor="lightgrey", lw=1, zorder=1)
        ax.scatter(p.ratio, i + jitter, c=list(colours), s=14, zorder=2)
        ax.plot([_geo(p.ratio)] * 2, [i - 0.3, i + 0.3], color="black", lw=2)
    ax.axvline(1.0, color="black", lw=0.8, ls="--")
    ax.set_yticks(range(len(shown)))
    ax.set_yticklabels([f"{m} / {r}" for m, r, _ in shown], fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    lo, hi = ax.get_xlim()
    _ratio_axis(ax.xaxis, lo, hi)
    ax.set_xlabel("score ratio per scenario (lower is better); bar: geometric mean; whiskers: 2 s.e.")
    ax.set_title("Geometry study: each component against its reference", fontsize=10)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _plot_factors(runs: pd.DataFrame, path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    order = {"noise": ["none", "moderate", "heavy"], "task": ["binary50", "binary10", "binary1", "regression"],
             "signal": ["smooth", "interaction"], "inputs": ["uniform", "clustered"]}
    fig, axes = plt.subplots(2, 3, figsize=(10, 5.5), sharey=True)
    for ax, f in zip(axes.ravel(), FACTORS):
        # The same positions for every method: the factor's levels in the whole study.
        levels = order.get(f) or sorted(runs[f].unique())
        xs = {v: k for k, v in enumerate(levels)}
        ax.set_xticks(range(len(levels)))
        ax.set_xticklabels([str(v) for v in levels], fontsize=8)
        for method, ref, colour in (("geom", "plain", "tab:blue"), ("geom_newton", "plain", "tab:orange"),
                                    ("geom", "geom_noexp", "tab:purple")):
            p = paired(runs, method, ref)
            if p.empty:
                continue
            ax.scatter([xs[v] + {"tab:blue": -0.15, "tab:orange": 0.0, "tab:purple": 0.15}[colour] for v in p[f]],
                       p.ratio, s=10, color=colour, alpha=0.6,
                       label=f"{method} / {ref}" if f == FACTORS[0] else None)
        ax.axhline(1.0, color="black", lw=0.8, ls="--")
        ax.set_title(f, fontsize=9)
        ax.set_yscale("log")
    lo, hi = axes[0, 0].get_ylim()
    _ratio_axis(axes[0, 0].yaxis, lo, hi)
    axes[0, 0].set_ylabel("score ratio")
    axes[1, 0].set_ylabel("score ratio")
    fig.legend(loc="lower center", ncol=3, fontsize=8)
    fig.suptitle("Geometry study: ratio per scenario by data factor (lower is better)", fontsize=10)
    fig.tight_layout(rect=(0, 0.05, 1, 0.96))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def write_report() -> None:
    runs = load()
    folder = common.RESULTS / FOLDER
    _plot_contrasts(runs, folder / "contrasts.png")
    _plot_factors(runs, folder / "by_factor.png")
    (folder / "report.md").write_text("# Geometry study: the tables\n\n" + "\n".join(study_lines()) + "\n",
                                      encoding="utf-8")
    print(f"wrote {folder / 'report.md'}, contrasts.png, by_factor.png")


# ------------------------------------------------------ the defaults tables


def defaults_paired(label: str, reference: str, half: str) -> pd.DataFrame:
    """Per table of the defaults suite's ``half``: the ratio of the mean
    metrics (label / reference, over the 5 folds), the standard error of the
    fold-paired ratios, and the fit-time ratio."""
    from suites import defaults

    runs = defaults.load_runs()
    runs = runs[(runs.model == "ostrel") & (runs.half == half)]
    a = runs[runs.label == label].set_index(["table", "fold"])
    b = runs[runs.label == reference].set_index(["table", "fold"])
    both = a.join(b[["metric", "fit_s"]], rsuffix="_ref", how="inner").reset_index()
    if both.empty:
        return pd.DataFrame()
    both["fold_ratio"] = both.metric / both.metric_ref
    g = both.groupby("table")
    out = g.agg(task=("task", "first"), rows=("n_rows", "first"), metric=("metric", "mean"),
                reference=("metric_ref", "mean"), se=("fold_ratio", "sem"), folds=("fold", "size"),
                fit_s=("fit_s", "sum"), fit_s_ref=("fit_s_ref", "sum")).reset_index()
    out = out[out.folds == defaults.N_FOLDS]
    out["ratio"] = out.metric / out.reference
    out["time_ratio"] = out.fit_s / out.fit_s_ref
    out["verdict"] = verdicts(out.ratio, out.se)
    return out.sort_values(["task", "rows"])


def defaults_summary(pairs: Sequence[Tuple[str, str]], half: str) -> pd.DataFrame:
    rows = []
    for label, ref in pairs:
        p = defaults_paired(label, ref, half)
        if p.empty:
            continue
        rows.append({"contrast": f"{label} / {ref}", "tables": len(p), "geomean": _geo(p.ratio),
                     "best": p.ratio.min(), "worst": p.ratio.max(), "helps": int((p.verdict == "helps").sum()),
                     "hurts": int((p.verdict == "hurts").sum()), "time": _geo(p.time_ratio)})
    return pd.DataFrame(rows)


def defaults_lines(pairs: Sequence[Tuple[str, str]], half: str, detail: Sequence[Tuple[str, str]] = ()) -> List[str]:
    out = [f"### The defaults suite's {half} half (ratio of mean metrics over 5 folds, lower is better)", ""]
    out += _table(defaults_summary(pairs, half), ["contrast", "tables", "geomean", "best", "worst", "helps", "hurts",
                                                  "time"])
    for label, ref in detail:
        out += ["", f"#### `{label}` / `{ref}` per table ({half} half)", ""]
        out += _table(defaults_paired(label, ref, half), ["table", "task", "rows", "metric", "reference", "ratio",
                                                          "se", "verdict", "time_ratio"])
    return out
