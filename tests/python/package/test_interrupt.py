"""Ctrl-C during a fit: SIGINT to a process in the middle of a long fit stops
it within about a second, raises KeyboardInterrupt, leaves no engine thread
working and the estimator as it was before ``fit``; the command-line tool
exits with 130 and one line."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

# The child fits an estimator first on a few rows (its state "before"), then
# starts a fit that would run for minutes and reports what it sees when the
# interruption arrives. Its clock is the parent's (CLOCK_MONOTONIC).
CHILD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    import numpy as np
    from ostrel import OstrelClassifier, OstrelRegressor

    case = sys.argv[1]
    rng = np.random.default_rng(0)
    n = 40000 if case == "geometry" else 100000
    X = rng.normal(size=(n, 12))
    probe = X[:50]
    if case == "multiclass":
        y = np.digitize(X[:, 0] + 0.5 * rng.normal(size=n), [-0.5, 0.5])
        model = OstrelClassifier(n_rounds=5, early_stopping=False)
    else:
        y = X[:, 0] - 2 * X[:, 1] + rng.normal(size=n)
        model = OstrelRegressor(n_rounds=5, early_stopping=False)
    fitted_before = case != "multiclass"  # the multiclass estimator starts unfitted
    if fitted_before:
        model.fit(X[:300], y[:300])
        before = model.predict(probe)
    keys_before = sorted(model.__dict__)
    long_fit = {
        "plain": dict(n_rounds=10**6),
        "geometry": dict(n_rounds=10**6, d_geom_threshold=0, refit_interval=2),
        "kfold": dict(n_rounds=10**6, early_stopping="cv", n_iter_no_change=10**6),
        "multiclass": dict(n_rounds=10**6),
    }[case]
    model.set_params(**long_fit)
    threads_before = threading.active_count()
    print("fitting", flush=True)
    try:
        model.fit(X, y)
        report = {"interrupted": False}
    except KeyboardInterrupt:
        caught = time.monotonic()
        cpu = time.process_time()
        time.sleep(0.5)
        report = {
            "interrupted": True,
            "caught": caught,
            # CPU time of the whole process while it sleeps: no engine
            # thread is still working on the fit.
            "cpu_after": time.process_time() - cpu,
            "threads": threading.active_count() - threads_before,
            "keys_same": sorted(model.__dict__) == keys_before,
            "fitted": hasattr(model, "_engine"),
            "same_predictions": bool(np.array_equal(model.predict(probe), before)) if fitted_before else None,
        }
    print(json.dumps(report), flush=True)
    """
)


def _interrupt_child(args, wait_line, delay=1.0):
    """Start ``args``, wait for ``wait_line`` on its output, then ``delay``
    seconds, send SIGINT; return (time sent, stdout after the line, stderr,
    exit status)."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "OMP_NUM_THREADS": "1"})
    try:
        if wait_line is not None:
            line = proc.stdout.readline()
            assert line.strip() == wait_line, (line, proc.stderr.read() if proc.poll() is not None else "")
        time.sleep(delay)
        assert proc.poll() is None, "the fit ended before it could be interrupted"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    return sent, out, err, proc.returncode


@pytest.mark.parametrize("case", ["plain", "geometry", "kfold", "multiclass"])
def test_sigint_stops_the_fit_and_keeps_the_estimator(case):
    sent, out, err, status = _interrupt_child([sys.executable, "-c", CHILD, case], "fitting", delay=1.5)
    assert status == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["interrupted"]
    assert report["caught"] - sent < 2.0
    assert report["cpu_after"] < 0.2
    assert report["threads"] == 0
    assert report["keys_same"]
    if case == "multiclass":
        assert not report["fitted"]
    else:
        assert report["fitted"] and report["same_predictions"]


def test_cli_interrupted_exits_130_with_one_line(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(50000, 8))
    y = X[:, 0] + rng.normal(size=50000)
    data = tmp_path / "big.csv"
    np.savetxt(data, np.column_stack([X, y]), delimiter=",", fmt="%.5f",
               header=",".join([f"x{j}" for j in range(8)] + ["y"]), comments="")
    args = [sys.executable, "-m", "ostrel", "train", str(data), "--target", "y", "--set", "n_rounds=1000000",
            "--set", "early_stopping=false", "--out", str(tmp_path / "m.ostrel")]
    # No line to wait for: long enough to be past reading the table.
    sent, out, err, status = _interrupt_child(args, None, delay=4.0)
    assert status == 130
    assert err.strip().splitlines() == ["ostrel: interrupted"]
    assert not (tmp_path / "m.ostrel").exists()
