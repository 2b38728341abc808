"""Geometry-path boosting with the default configuration against LightGBM and
scikit-learn HistGradientBoosting with theirs.

Every case runs in its own subprocess so that peak memory (VmHWM, which sees the
C++ allocations tracemalloc cannot) belongs to that case alone; the table shows
the peak and its growth over the resident size before the fit. Cases: synthetic
regression at n = 1000, 5000, 20000 training rows and d = 10, 50 (held-out RMSE
on n / 4 further rows), scikit-learn's diabetes (RMSE) and breast cancer (AUC).

Resampling share: a fit with n_rounds = 0 runs only the initial resampling (T0),
one with refit_interval = 0 the initial resampling and all tree rounds (T1), the
default fit all of it (T2). Tree rounds take about T1 - T0, resampling about
T0 + (T2 - T1).

Threads: the peers run on one thread (OMP_NUM_THREADS=1 unless set, LightGBM
n_jobs=1); ostrel uses the engine's default threads (all cores).

    bash benchmarks/run.sh bench_geometry.py [--sizes 1000,5000,20000] [--dims 10,50]
                                             [--skip-share] [--repeats 1]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

SYNTHETIC_SEED = 0


def synthetic(n, d, seed=SYNTHETIC_SEED):
    rng = np.random.default_rng(seed)
    n_test = max(n // 4, 250)
    X = rng.uniform(-2, 2, size=(n + n_test, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * np.abs(X[:, 3]) + 0.1 * rng.normal(size=n + n_test)
    return X[:n], y[:n], X[n:], y[n:]


def real_dataset(name):
    from sklearn.datasets import load_breast_cancer, load_diabetes
    from sklearn.model_selection import train_test_split
    loader = load_diabetes if name == "diabetes" else load_breast_cancer
    X, y = loader(return_X_y=True)
    stratify = y if name == "breast_cancer" else None
    Xtr, Xte, ytr, yte = train_test_split(X.astype(np.float64), y.astype(np.float64), test_size=0.25,
                                          random_state=0, stratify=stratify)
    return Xtr, ytr, Xte, yte


def load(case):
    if case["data"] == "synthetic":
        return synthetic(case["n"], case["d"])
    return real_dataset(case["data"])


def vm_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def build_model(lib, classify, overrides):
    if lib == "ostrel":
        import _ostrel_cpp as m
        cfg = m.OstrelConfig()
        for k, v in overrides.items():
            setattr(cfg, k, v)
        return (m.CppOstrelClassifier if classify else m.CppOstrelRegressor)(cfg)
    if lib == "lightgbm":
        import lightgbm as lgb
        # One thread: its default thread count ignores OMP_NUM_THREADS, and
        # on a shared 2-core machine its spinning threads then take seconds.
        return (lgb.LGBMClassifier if classify else lgb.LGBMRegressor)(verbose=-1, n_jobs=1)
    from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
    return (HistGradientBoostingClassifier if classify else HistGradientBoostingRegressor)()


def run_case(case):
    """Runs in the subprocess: one library on one dataset."""
    classify = case["data"] == "breast_cancer"
    Xtr, ytr, Xte, yte = load(case)
    Xtr = np.asfortranarray(Xtr)
    Xte = np.asfortranarray(Xte)
    model = build_model(case["lib"], classify, case.get("overrides", {}))
    # Import the peers' lazy modules before the baseline is taken.
    base_kb = vm_kb("VmRSS")
    fit_s = float("inf")
    for _ in range(case["repeats"]):
        t0 = time.perf_counter()
        model.fit(Xtr, ytr)
        fit_s = min(fit_s, time.perf_counter() - t0)
    t0 = time.perf_counter()
    if classify:
        score_raw = model.predict_proba(Xte)[:, 1]
    else:
        score_raw = model.predict(Xte)
    pred_s = time.perf_counter() - t0
    if classify:
        from sklearn.metrics import roc_auc_score
        score = roc_auc_score(yte, score_raw)
    else:
        score = float(np.sqrt(np.mean((yte - score_raw) ** 2)))
    out = dict(fit_s=fit_s, pred_s=pred_s, peak_mb=vm_kb("VmHWM") / 1024.0,
               growth_mb=(vm_kb("VmHWM") - base_kb) / 1024.0, score=score)
    if case["lib"] == "ostrel":
        out["n_init_reduced"] = model.n_init_reduced()
        out["init_nm"] = model.init_noise_modulation()
    print(json.dumps(out))


def spawn(case):
    proc = subprocess.run([sys.executable, __file__, "--case", json.dumps(case)], capture_output=True,
                          text=True, env=dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "1")))
    if proc.returncode != 0:
        raise RuntimeError(f"case {case} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--sizes", default="1000,5000,20000")
    ap.add_argument("--dims", default="10,50")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--skip-share", action="store_true")
    ap.add_argument("--skip-peers", action="store_true")
    args = ap.parse_args()
    if args.case:
        run_case(json.loads(args.case))
        return

    datasets = [dict(data="synthetic", n=int(n), d=int(d))
                for d in args.dims.split(",") for n in args.sizes.split(",")]
    datasets += [dict(data="diabetes"), dict(data="breast_cancer")]
    libs = ["ostrel"] if args.skip_peers else ["ostrel", "lightgbm", "sklearn"]

    print(f"{'dataset':<24}{'library':<10}{'fit s':>9}{'pred s':>9}{'peak MB':>9}{'+MB':>8}"
          f"{'score':>9}  notes")
    for ds in datasets:
        label = (f"synthetic n={ds['n']} d={ds['d']}" if ds["data"] == "synthetic" else ds["data"])
        metric = "AUC" if ds["data"] == "breast_cancer" else "RMSE"
        for lib in libs:
            r = spawn(dict(ds, lib=lib, repeats=args.repeats))
            notes = metric
            if lib == "ostrel":
                notes += f", kept {r['n_init_reduced']} real rows, nm {r['init_nm']:.2f}"
            print(f"{label:<24}{lib:<10}{r['fit_s']:>9.3f}{r['pred_s']:>9.4f}{r['peak_mb']:>9.1f}"
                  f"{r['growth_mb']:>8.1f}{r['score']:>9.4f}  {notes}", flush=True)

    if args.skip_share:
        return
    print("\nResampling share of a default ostrel fit (synthetic data)")
    print(f"{'case':<22}{'T0 s':>8}{'T1 s':>8}{'T2 s':>8}{'resample s':>12}{'trees s':>9}{'share':>7}")
    for d in args.dims.split(","):
        for n in args.sizes.split(","):
            ds = dict(data="synthetic", n=int(n), d=int(d), lib="ostrel", repeats=args.repeats)
            t0 = spawn(dict(ds, overrides=dict(n_rounds=0)))["fit_s"]
            t1 = spawn(dict(ds, overrides=dict(refit_interval=0)))["fit_s"]
            t2 = spawn(ds)["fit_s"]
            resample = t0 + max(t2 - t1, 0.0)
            trees = max(t1 - t0, 0.0)
            print(f"{'n=' + n + ' d=' + d:<22}{t0:>8.3f}{t1:>8.3f}{t2:>8.3f}{resample:>12.3f}{trees:>9.3f}"
                  f"{resample / t2:>7.0%}", flush=True)


if __name__ == "__main__":
    main()
