"""Engine threads from Python: fits and predictions release the interpreter
lock, two estimators fitted on two Python threads at once give exactly the
single-threaded results, and the engine's thread setting in ostrel._core
reaches the estimators of _ostrel_cpp without changing any result."""

import sys
import threading
import time

import numpy as np
import pytest

import _ostrel_cpp as m
from ostrel import _core


@pytest.fixture(autouse=True)
def default_threads():
    yield
    _core.set_num_threads(0)


def data(n, d, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + 0.5 * X[:, 3] ** 2 + 0.1 * rng.normal(size=n)
    return np.asfortranarray(X), y


def config(**overrides):
    cfg = m.OstrelConfig()
    cfg.n_rounds = 60
    cfg.n_bins = 32
    for k, v in overrides.items():
        setattr(cfg, k, v)
    return cfg


def fitted(cls, X, y, **overrides):
    est = cls(config(**overrides))
    est.fit(X, y)
    return est


def test_two_fits_on_two_python_threads_match_single_threaded_fits():
    X1, y1 = data(1500, 6, 1)
    X2, y2 = data(2200, 5, 2)
    labels2 = (y2 > 0.5).astype(np.float64)
    expected1 = fitted(m.CppOstrelRegressor, X1, y1).predict(X1)
    expected2 = fitted(m.CppOstrelClassifier, X2, labels2).predict_proba(X2)

    a, b = m.CppOstrelRegressor(config()), m.CppOstrelClassifier(config())
    barrier = threading.Barrier(2)
    errors = []

    def run(est, X, y):
        try:
            barrier.wait()
            est.fit(X, y)
        except Exception as e:  # reported below, not swallowed
            errors.append(e)

    threads = [threading.Thread(target=run, args=(a, X1, y1)),
               threading.Thread(target=run, args=(b, X2, labels2))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert np.array_equal(a.predict(X1), expected1)
    assert np.array_equal(b.predict_proba(X2), expected2)


@pytest.mark.parametrize(
    "call", ["fit", "predict", "predict_proba", "multiclass_fit", "package_fit", "package_predict_raw"]
)
def test_engine_work_runs_without_the_interpreter_lock(call):
    # While the engine works on another thread, this thread keeps running
    # Python code: some of its iterations fall in the middle half of the call.
    X, y = data(20000, 8, 3)
    labels = (y > 0.5).astype(np.float64)
    if call == "fit":
        est = m.CppOstrelRegressor(config(n_rounds=300))
        work = lambda: est.fit(X, y)
    elif call == "multiclass_fit":
        est = m.CppOstrelMulticlassClassifier(config(n_rounds=100))
        Y = np.zeros((X.shape[0], 3))
        Y[np.arange(X.shape[0]), np.digitize(y, [0.0, 1.0])] = 1.0
        work = lambda: est.fit(X, Y, np.ones(3))
    elif call == "package_fit":  # held-out rows and weights go through ostrel._core
        est = m.CppOstrelRegressor(config(n_rounds=300))
        work = lambda: _core.fit(est, X, y, X_val=X[:2000], y_val=y[:2000], sample_weight=np.ones(len(y)))
    elif call == "package_predict_raw":
        est = fitted(m.CppOstrelClassifier, X[:3000], labels[:3000], n_rounds=1000)
        rows = np.asfortranarray(np.tile(X, (10, 1)))
        work = lambda: _core.predict_raw(est, rows)
    else:
        est = fitted(m.CppOstrelClassifier, X[:3000], labels[:3000], n_rounds=1000)
        rows = np.asfortranarray(np.tile(X, (10, 1)))
        work = lambda: getattr(est, call)(rows)
    span = {}

    def timed():
        span["start"] = time.perf_counter()
        work()
        span["end"] = time.perf_counter()

    worker = threading.Thread(target=timed)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    quarter = (span["end"] - span["start"]) / 4
    middle = [t for t in ticks if span["start"] + quarter < t < span["end"] - quarter]
    assert middle, "this thread never ran while the engine worked"


def test_thread_setting_changes_no_result():
    X, y = data(1800, 6, 4)
    results = []
    for n in (1, 2, 4):
        _core.set_num_threads(n)
        assert _core.get_num_threads() == n
        est = fitted(m.CppOstrelRegressor, X, y)
        results.append((est.predict(X), est.X_z(), est.partition_ids(), est.last_noise_modulation()))
    for other in results[1:]:
        for a, b in zip(results[0], other):
            assert np.array_equal(a, b)


def test_thread_setting_values():
    assert _core.default_num_threads() >= 1
    assert _core.get_num_threads() == _core.default_num_threads()
    _core.set_num_threads(3)
    assert _core.get_num_threads() == 3
    with pytest.raises(ValueError, match="num_threads"):
        _core.set_num_threads(-2)
    assert _core.get_num_threads() == 3
    _core.set_num_threads(0)
    assert _core.get_num_threads() == _core.default_num_threads()


def _thread_count():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def os_threads():
    """The process's thread count once it has settled: threads other tests
    left behind (thread pools winding down) may still be exiting."""
    count = _thread_count()
    for _ in range(40):
        time.sleep(0.05)
        now = _thread_count()
        if now == count:
            return now
        count = now
    return count


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_setting_sizes_the_pool_the_estimators_use():
    # The setting lives in ostrel._core, the work in _ostrel_cpp: both must
    # act on one pool. With 4 threads a prediction leaves 3 workers behind;
    # with 1 the pool is released.
    X, y = data(3000, 6, 5)
    est = fitted(m.CppOstrelRegressor, X, y)
    _core.set_num_threads(1)
    base = os_threads()
    est.predict(X)
    assert os_threads() == base
    _core.set_num_threads(4)
    est.predict(X)
    assert os_threads() == base + 3
    _core.set_num_threads(1)
    assert os_threads() == base
