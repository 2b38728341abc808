"""Ctrl-C during a fit on a Dask cluster: SIGINT to the client process stops
the fit within about a second, raises KeyboardInterrupt, leaves the estimator
as it was and the cluster working."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

pytest.importorskip("distributed")

CHILD = textwrap.dedent(
    """
    import json, sys, time
    import numpy as np
    import dask.array as da
    import distributed
    from ostrel.dask import DaskOstrelRegressor

    threshold, block = int(sys.argv[1]), int(sys.argv[2])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        rng = np.random.default_rng(0)
        X = rng.normal(size=(20000, 6))
        y = X[:, 0] + rng.normal(size=20000)
        X_d, y_d = da.from_array(X, chunks=(5000, -1)), da.from_array(y, chunks=(5000,))
        model = DaskOstrelRegressor(n_rounds=3, early_stopping=False, d_geom_threshold=threshold,
                                    sample_block_n=block).fit(X_d, y_d)
        before, keys = model.predict(X[:20]), sorted(model.__dict__)
        model.set_params(n_rounds=10**6)
        print("fitting", flush=True)
        try:
            model.fit(X_d, y_d)
            report = {"interrupted": False}
        except KeyboardInterrupt:
            caught = time.monotonic()
            report = {
                "interrupted": True,
                "caught": caught,
                "same": bool(np.array_equal(model.predict(X[:20]), before)) and sorted(model.__dict__) == keys,
                "cluster_ok": client.submit(lambda: 1 + 1).result(timeout=30) == 2,
            }
        print(json.dumps(report), flush=True)
    """
)


# The data-parallel plain path (Python drives the cluster level by level) and
# the geometry path (the engine's fit in this process, gathering its blocks
# of rows from the workers).
@pytest.mark.parametrize("threshold,block", [(100, 0), (0, 8000)], ids=["data-parallel", "geometry"])
def test_sigint_stops_a_cluster_fit_and_keeps_the_estimator(threshold, block):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(threshold), str(block)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    try:
        line = proc.stdout.readline()
        assert line.strip() == "fitting", proc.stderr.read() if proc.poll() is not None else line
        time.sleep(3.0)
        assert proc.poll() is None, "the fit ended before it could be interrupted"
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)  # the client alone, as Ctrl-C in its terminal would
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    report = json.loads(out.strip().splitlines()[-1])
    assert report["interrupted"]
    assert report["caught"] - sent < 2.0
    assert report["same"] and report["cluster_ok"]
