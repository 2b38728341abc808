"""What every benchmark suite shares: timing, data, peers, isolation, results.

A suite (``benchmarks/suites/<name>.py``) declares its cases as parameters and
measures one case at a time; ``benchmarks/run.py`` expands the parameters,
runs the cases and hands the rows to :func:`write_results`, which writes
``results/<suite>/<YYYY-MM-DD>_<short commit>.md`` and ``.csv`` stamped with
the date, the commit and the machine.
"""

from __future__ import annotations

import csv
import datetime
import itertools
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple

import numpy as np

BENCHMARKS = Path(__file__).resolve().parent
ROOT = BENCHMARKS.parent
RESULTS = Path(os.environ.get("OSTREL_BENCH_RESULTS", BENCHMARKS / "results"))  # elsewhere for trial runs
CORES = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
PEER_SEED = 0

# ------------------------------------------------------------------ timing


def best_of(fn: Callable[[], Any], repeats: int = 1) -> Tuple[float, Any]:
    """The shortest wall-clock time of ``repeats`` calls, and the last result."""
    best, result = float("inf"), None
    for _ in range(max(repeats, 1)):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def threads(value: Any) -> int:
    """A thread count from a case parameter: a number, or "all" for the process's cores."""
    return CORES if value == "all" else int(value)


def one_thread_runtimes() -> None:
    """Every OpenMP / BLAS pool already loaded runs on one thread.

    The limit reaches only the runtimes imported so far: the peers are imported
    first. On a shared machine an unlimited OpenMP pool spins on every core and
    gets slower, not faster. ostrel keeps its own thread pool.
    """
    from threadpoolctl import threadpool_limits

    for name in ("lightgbm", "xgboost", "sklearn.ensemble"):
        try:
            __import__(name)
        except ImportError:
            pass
    threadpool_limits(limits=1)


def reset_peak_memory() -> None:
    """Restart VmHWM at the resident size now (Linux), so that a later peak is
    that of what runs from here."""
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
    except OSError:
        pass


def vm_mib(field: str) -> float:
    """A line of /proc/self/status in MiB (VmRSS: resident now, VmHWM: peak)."""
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


# -------------------------------------------------------------------- data


def synthetic(n: int, d: int, seed: int = 0) -> Tuple[np.ndarray, np.ndarray]:
    """x uniform on [-2, 2]^d, y = x0 x1 + sin x2 + 0.5 x3^2 + 0.1 noise."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    return np.asfortranarray(X), y


def quantile_classes(y: np.ndarray, K: int) -> np.ndarray:
    """K classes of (nearly) equal size from a continuous target."""
    edges = np.quantile(y, np.linspace(0, 1, K + 1)[1:-1])
    return np.digitize(y, edges)


def one_hot(labels: np.ndarray, K: int) -> np.ndarray:
    return np.asfortranarray(np.eye(K)[labels])


def rmse(y: np.ndarray, pred: np.ndarray) -> float:
    return float(np.sqrt(np.mean((np.asarray(y, dtype=float) - np.asarray(pred, dtype=float)) ** 2)))


# ---------------------------------------------------------------- estimators


def engine_config(**overrides: Any):
    """The engine's configuration record: its defaults with ``overrides``."""
    import _ostrel_cpp as m

    cfg = m.OstrelConfig()
    for key, value in overrides.items():
        if value is not None:
            setattr(cfg, key, value)
    return cfg


def engine_estimator(kind: str, **overrides: Any):
    """An engine estimator: ``kind`` is regression, binary or multiclass."""
    import _ostrel_cpp as m

    cls = {"regression": m.CppOstrelRegressor, "binary": m.CppOstrelClassifier,
           "multiclass": m.CppOstrelMulticlassClassifier}[kind]
    return cls(engine_config(**overrides))


def package_estimator(task: str, **settings: Any):
    from ostrel import OstrelClassifier, OstrelRegressor

    return (OstrelRegressor if task == "regression" else OstrelClassifier)(**settings)


def peer(name: str, task: str, n_jobs: Optional[int] = 1, **overrides: Any):
    """A peer at its defaults: one thread (``n_jobs``) and a fixed seed, plus ``overrides``."""
    regression = task == "regression"
    if name == "lightgbm":
        import lightgbm as lgb

        cls = lgb.LGBMRegressor if regression else lgb.LGBMClassifier
        params = dict(random_state=PEER_SEED, verbose=-1)
        if n_jobs is not None:
            params["n_jobs"] = n_jobs
        return cls(**{**params, **overrides})
    if name == "xgboost":
        import xgboost as xgb

        cls = xgb.XGBRegressor if regression else xgb.XGBClassifier
        return cls(**{"n_jobs": n_jobs, "random_state": PEER_SEED, **overrides})
    if name == "hgb":
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor

        cls = HistGradientBoostingRegressor if regression else HistGradientBoostingClassifier
        return cls(**{"random_state": PEER_SEED, **overrides})
    if name == "catboost":
        import catboost as cb

        cls = cb.CatBoostRegressor if regression else cb.CatBoostClassifier
        params = dict(thread_count=n_jobs or -1, random_seed=PEER_SEED, verbose=0, allow_writing_files=False)
        return cls(**{**params, **overrides})
    raise ValueError(f"unknown peer {name!r}")


def matched_peer(name: str, task: str, *, rounds: int, depth: int, lr: float, bins: int, min_leaf: int,
                 n_jobs: Optional[int] = 1, **extra: Any):
    """LightGBM or HistGradientBoosting at the engine's rounds, depth, learning rate, bins and
    leaf minimum: depth-wise trees without regularisation, subsampling or early stopping."""
    if name == "lightgbm":
        params = dict(n_estimators=rounds, max_depth=depth, num_leaves=2 ** depth, learning_rate=lr,
                      max_bin=bins, min_child_samples=min_leaf, reg_lambda=0.0, subsample=1.0,
                      colsample_bytree=1.0)
        return peer("lightgbm", task, n_jobs=n_jobs, **{**params, **extra})
    if name == "hgb":
        params = dict(max_iter=rounds, max_depth=depth, learning_rate=lr, max_bins=min(bins, 255),
                      min_samples_leaf=min_leaf, l2_regularization=0.0, max_leaf_nodes=None,
                      early_stopping=False)
        return peer("hgb", task, **{**params, **extra})
    raise ValueError(f"no matched settings for {name!r}")


def matched_to(cfg) -> Dict[str, Any]:
    """The matched-peer settings of an engine configuration."""
    return dict(rounds=cfg.n_rounds, depth=cfg.max_depth, lr=cfg.learning_rate, bins=cfg.n_bins,
                min_leaf=cfg.min_samples_leaf)


def parse_settings(pairs: Iterable[str]) -> Dict[str, Any]:
    """``name=value`` settings of the package, parsed as its command-line tool parses them."""
    from ostrel._cli_data import parse_settings as parse

    for pair in pairs:
        if "=" not in pair:
            raise SystemExit(f"--set expects name=value, got {pair!r}")
    return parse(list(pairs))


# ------------------------------------------------------------------- cases


def expand(params: Dict[str, Sequence[Any]]) -> List[Dict[str, Any]]:
    """Every combination of the parameters' values, in the order given."""
    keys = list(params)
    return [dict(zip(keys, values)) for values in itertools.product(*(params[k] for k in keys))]


def parse_param_value(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        return text


def run_isolated(suite: str, case: Dict[str, Any], args_json: str, omp_threads: Optional[int] = None) -> Any:
    """One case in a fresh interpreter (its own peak memory, no state of earlier cases)."""
    env = dict(os.environ)
    if omp_threads is not None:
        env["OMP_NUM_THREADS"] = str(omp_threads)
    env.setdefault("OMP_NUM_THREADS", "1")
    cmd = [sys.executable, str(BENCHMARKS / "run.py"), suite, "--case", json.dumps(case), "--args", args_json]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"case {case} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ----------------------------------------------------------------- results


def git_commit() -> Tuple[str, bool]:
    """The short commit of the working tree, and whether its engine or package is modified."""
    try:
        rev = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--", "src", "python"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev, bool(dirty)
    except (OSError, subprocess.CalledProcessError):
        return "nocommit", False


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def versions(modules: Sequence[str] = ("ostrel", "lightgbm", "xgboost", "catboost", "sklearn", "numpy",
                                       "pandas")) -> str:
    parts = []
    for name in modules:
        if name not in sys.modules:
            continue  # only what the run imported
        parts.append(f"{name} {getattr(sys.modules[name], '__version__', '?')}")
    return ", ".join(parts)


def loaded_from() -> str:
    """Where the measured build came from: the commit names the sources, this the build."""
    try:
        import _ostrel_cpp
        import ostrel
    except ImportError:
        return "not importable"
    return ", ".join(sorted({str(Path(m.__file__).parent) for m in (_ostrel_cpp, ostrel)}))


def stamp() -> Dict[str, str]:
    """Date, commit and machine of a run."""
    commit, dirty = git_commit()
    return {
        "date": datetime.date.today().isoformat(),
        "commit": commit,
        "modified": "engine or package modified" if dirty else "",
        "machine": f"{platform.node()}: {CORES} cores ({cpu_model()}), Python {platform.python_version()}",
    }


def result_path(suite: str, st: Dict[str, str], suffix: str = ".md") -> Path:
    """``results/<suite>/<date>_<commit><suffix>``; a later run of the same day and commit gets -2, -3 ..."""
    folder = RESULTS / suite
    folder.mkdir(parents=True, exist_ok=True)
    stem = f"{st['date']}_{st['commit']}"
    path, k = folder / (stem + suffix), 2
    while path.exists():
        path, k = folder / f"{stem}-{k}{suffix}", k + 1
    return path


def fmt(value: Any) -> str:
    if isinstance(value, bool) or value is None:
        return "" if value is None else ("yes" if value else "no")
    if isinstance(value, (float, np.floating)):
        if not np.isfinite(value):
            return "–"
        return f"{value:.4g}"
    return str(value)


def markdown_table(rows: List[Dict[str, Any]], columns: Sequence[str]) -> List[str]:
    lines = ["| " + " | ".join(columns) + " |", "|" + "|".join("---" for _ in columns) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(fmt(row.get(c)) for c in columns) + " |")
    return lines


def header(title: str, st: Dict[str, str], command: str, notes: Sequence[str] = ()) -> List[str]:
    commit = st["commit"] + (f" ({st['modified']})" if st["modified"] else "")
    build = loaded_from()  # imports ostrel, whose version follows
    lines = [f"# {title}", "", f"- date: {st['date']}; commit: {commit}", f"- machine: {st['machine']}",
             f"- versions: {versions()}", f"- engine and package loaded from: {build}", f"- command: `{command}`"]
    return lines + [f"- {n}" for n in notes] + [""]


def write_csv(path: Path, rows: List[Dict[str, Any]], columns: Optional[Sequence[str]] = None) -> None:
    fields = list(columns) if columns else list(dict.fromkeys(k for r in rows for k in r))
    with open(path, "w", newline="") as fh:
        writer = csv.DictWriter(fh, fieldnames=fields, extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)


def write_results(suite: str, title: str, command: str, rows: List[Dict[str, Any]], body: Sequence[str],
                  notes: Sequence[str] = ()) -> Tuple[Path, Path]:
    """The stamped markdown (header, then ``body``) and every row's fields as CSV."""
    st = stamp()
    md = result_path(suite, st)
    md.write_text("\n".join(header(title, st, command, notes) + list(body)) + "\n")
    csv_path = md.with_suffix(".csv")
    write_csv(csv_path, rows)
    return md, csv_path
