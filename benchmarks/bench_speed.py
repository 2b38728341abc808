"""Speed and memory of the engine against LightGBM on the same machine.

Synthetic regression: x uniform on [-2, 2]^d, y = x0 x1 + sin x2 + 0.5 x3^2
+ 0.1 noise. Every case runs in its own subprocess (fresh process, its own
peak memory); times are wall-clock seconds, best of --repeats; ratios compare
figures of one run. Threads: ostrel through ostrel._persist.set_num_threads,
LightGBM through an explicit num_threads; "1" and "all" (the process's cores).

Cases:
  geometry   default ostrel fit, n = 100 000, d = 20, against LightGBM with
             1000 rounds, depth 3 (8 leaves), learning rate 0.2, and its
             defaults. Resampling share: a fit with n_rounds = 0 (T0), one with
             refit_interval = 0 (T1) and the default fit (T2); the resampling
             takes about T0 + (T2 - T1).
  plain      plain path (d_geom_threshold = d), n = 100 000, d = 20, 200 rounds,
             depth 3, 64 bins, against LightGBM at the same rounds, leaves,
             bins, learning rate and leaf minimum.
  multiclass K = 10, n = 5000, d = 20, 1000 rounds, depth 3, against LightGBM's
             multiclass objective at matched settings.
  predict    prediction of 100 000 rows with the 1000 trees of the geometry fit
             and with LightGBM's 1000-round model.
  memory     peak resident memory (VmHWM, whole process: interpreter, NumPy, X
             and the fit) of default fits at n = 200 000 and 1 000 000, d = 20,
             on all cores, against 4 x (size of X) + 200 MiB.

    bash benchmarks/run.sh bench_speed.py [--cases geometry,plain,multiclass,predict,memory]
                                          [--threads 1,all] [--repeats 1] [--memory-sizes 200000,1000000]
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

ALL = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def synthetic(n, d, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    return np.asfortranarray(X), y


def classes(n, d, K, seed=0):
    X, y = synthetic(n, d, seed)
    edges = np.quantile(y, np.linspace(0, 1, K + 1)[1:-1])
    return X, np.digitize(y, edges)


def vm_mib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def best_of(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def ostrel_module(threads):
    import _ostrel_cpp as m
    from ostrel import _persist
    _persist.set_num_threads(threads)
    return m


def lgb_params(threads, rounds, depth=3, lr=0.2, bins=255, min_leaf=20):
    return dict(n_estimators=rounds, max_depth=depth, num_leaves=2 ** depth, learning_rate=lr, max_bin=bins,
                min_child_samples=min_leaf, reg_lambda=0.0, subsample=1.0, colsample_bytree=1.0,
                verbose=-1, n_jobs=threads)


def run_case(case):
    """In the subprocess: one library, one case, one thread count."""
    kind, lib, threads, repeats = case["kind"], case["lib"], case["threads"], case["repeats"]
    out = {}
    if kind in ("geometry", "predict", "plain", "memory"):
        n = case.get("n", 100000)
        X, y = synthetic(n, 20)
        if lib == "ostrel":
            # The memory case keeps the engine's default threads (all cores) and
            # imports only the engine module, so that the process holds little
            # besides the interpreter, NumPy, X and the fit.
            if kind == "memory":
                import _ostrel_cpp as m
            else:
                m = ostrel_module(threads)

            def fit_with(**overrides):
                cfg = m.OstrelConfig()
                for k, v in overrides.items():
                    setattr(cfg, k, v)
                est = m.CppOstrelRegressor(cfg)
                return est, best_of(repeats, lambda: est.fit(X, y))

            if kind == "geometry":
                est, out["fit"] = fit_with()
                _, out["t0"] = fit_with(n_rounds=0)
                _, out["t1"] = fit_with(refit_interval=0)
            elif kind == "predict":
                est, _ = fit_with()
                out["predict"] = best_of(max(repeats, 3), lambda: est.predict(X))
            elif kind == "plain":
                _, out["fit"] = fit_with(d_geom_threshold=20, n_rounds=200, n_bins=64)
            else:
                base = vm_mib("VmRSS")
                _, out["fit"] = fit_with()
                out.update(peak=vm_mib("VmHWM"), before=base, x_mib=X.nbytes / 2 ** 20)
        else:
            import lightgbm as lgb
            if kind == "geometry":
                model = lgb.LGBMRegressor(**lgb_params(threads, 1000))
                out["fit"] = best_of(repeats, lambda: model.fit(X, y))
                default = lgb.LGBMRegressor(verbose=-1, n_jobs=threads)
                out["fit_default"] = best_of(repeats, lambda: default.fit(X, y))
            elif kind == "predict":
                model = lgb.LGBMRegressor(**lgb_params(threads, 1000)).fit(X, y)
                out["predict"] = best_of(max(repeats, 3), lambda: model.predict(X, num_threads=threads))
            elif kind == "plain":
                model = lgb.LGBMRegressor(**lgb_params(threads, 200, bins=64, min_leaf=5))
                out["fit"] = best_of(repeats, lambda: model.fit(X, y))
    elif kind == "multiclass":
        K = 10
        X, labels = classes(5000, 20, K)
        if lib == "ostrel":
            # The memory case keeps the engine's default threads (all cores) and
            # imports only the engine module, so that the process holds little
            # besides the interpreter, NumPy, X and the fit.
            if kind == "memory":
                import _ostrel_cpp as m
            else:
                m = ostrel_module(threads)
            Y = np.asfortranarray(np.eye(K)[labels])
            est = m.CppOstrelMulticlassClassifier(m.OstrelConfig())
            out["fit"] = best_of(repeats, lambda: est.fit(X, Y, np.ones(K)))
        else:
            import lightgbm as lgb
            model = lgb.LGBMClassifier(objective="multiclass", **lgb_params(threads, 1000, bins=64, min_leaf=5))
            out["fit"] = best_of(repeats, lambda: model.fit(X, labels))
    print(json.dumps(out))


def spawn(case):
    proc = subprocess.run([sys.executable, __file__, "--case", json.dumps(case)], capture_output=True, text=True,
                          env=dict(os.environ, OMP_NUM_THREADS=str(case["threads"])))
    if proc.returncode != 0:
        raise RuntimeError(f"case {case} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--case", help=argparse.SUPPRESS)
    ap.add_argument("--cases", default="geometry,plain,multiclass,predict,memory")
    ap.add_argument("--threads", default="1,all")
    ap.add_argument("--repeats", type=int, default=1)
    ap.add_argument("--memory-sizes", default="200000,1000000")
    args = ap.parse_args()
    if args.case:
        run_case(json.loads(args.case))
        return

    cases = args.cases.split(",")
    thread_counts = [ALL if t == "all" else int(t) for t in args.threads.split(",")]
    print(f"machine: {ALL} cores available; wall-clock seconds, best of {args.repeats}")
    for threads in thread_counts:
        label = f"{threads} thread{'s' if threads > 1 else ''}"
        if "geometry" in cases:
            o = spawn(dict(kind="geometry", lib="ostrel", threads=threads, repeats=args.repeats))
            g = spawn(dict(kind="geometry", lib="lightgbm", threads=threads, repeats=args.repeats))
            resampling = o["t0"] + (o["fit"] - o["t1"])
            print(f"[{label}] geometry fit n=100000 d=20: ostrel {o['fit']:.2f} s "
                  f"(resampling ~{resampling:.2f} s = {100 * resampling / o['fit']:.0f} %: "
                  f"T0 {o['t0']:.2f}, T1 {o['t1']:.2f}); LightGBM 1000 rounds depth 3 lr 0.2 {g['fit']:.2f} s "
                  f"-> ratio {o['fit'] / g['fit']:.2f} (goal <= 2); LightGBM default {g['fit_default']:.2f} s")
        if "plain" in cases:
            o = spawn(dict(kind="plain", lib="ostrel", threads=threads, repeats=args.repeats))
            g = spawn(dict(kind="plain", lib="lightgbm", threads=threads, repeats=args.repeats))
            print(f"[{label}] plain path n=100000 d=20 200 rounds depth 3 64 bins: ostrel {o['fit']:.2f} s, "
                  f"LightGBM {g['fit']:.2f} s -> ratio {o['fit'] / g['fit']:.2f} (goal <= 1)")
        if "multiclass" in cases:
            o = spawn(dict(kind="multiclass", lib="ostrel", threads=threads, repeats=args.repeats))
            g = spawn(dict(kind="multiclass", lib="lightgbm", threads=threads, repeats=args.repeats))
            print(f"[{label}] multiclass K=10 n=5000 d=20 1000 rounds depth 3: ostrel {o['fit']:.2f} s, "
                  f"LightGBM {g['fit']:.2f} s -> ratio {o['fit'] / g['fit']:.2f} (goal <= 1)")
        if "predict" in cases:
            o = spawn(dict(kind="predict", lib="ostrel", threads=threads, repeats=args.repeats))
            g = spawn(dict(kind="predict", lib="lightgbm", threads=threads, repeats=args.repeats))
            print(f"[{label}] predict 100000 rows, 1000 trees depth 3: ostrel {o['predict']:.3f} s, "
                  f"LightGBM {g['predict']:.3f} s -> ratio {o['predict'] / g['predict']:.2f} (goal <= 0.6)")
    if "memory" in cases:
        for n in (int(s) for s in args.memory_sizes.split(",")):
            o = spawn(dict(kind="memory", lib="ostrel", threads=ALL, repeats=1, n=n))
            budget = 4 * o["x_mib"] + 200
            print(f"memory default fit n={n} d=20: X {o['x_mib']:.0f} MiB, peak {o['peak']:.0f} MiB "
                  f"(process before the fit {o['before']:.0f} MiB), budget 4 X + 200 MiB = {budget:.0f} MiB "
                  f"-> {'within' if o['peak'] <= budget else 'OVER'}; fit {o['fit']:.1f} s")


if __name__ == "__main__":
    main()
