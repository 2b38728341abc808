"""Engine threads under joblib's process workers: n_jobs=None follows the
thread limit joblib gives each worker (OMP_NUM_THREADS = cores // workers),
as OpenMP libraries do; an explicit n_jobs wins."""

import os

import pytest
from joblib import Parallel, cpu_count, delayed, parallel_config

from ostrel import OstrelRegressor, _core


def engine_threads(n_jobs):
    """The engine's thread count while an estimator of this n_jobs works."""
    with OstrelRegressor(n_jobs=n_jobs)._engine_threads():
        return _core.get_num_threads()


@pytest.mark.skipif(cpu_count() < 4, reason="needs at least 4 cores to tell the limits apart")
def test_engine_threads_follow_joblibs_limit_in_its_workers():
    cores = cpu_count()
    if "OMP_NUM_THREADS" in os.environ:
        pytest.skip("OMP_NUM_THREADS is set in this process")
    assert engine_threads(None) == _core.default_num_threads()
    in_workers = Parallel(n_jobs=2)(delayed(engine_threads)(n) for n in (None, -1, 1, 3))
    assert in_workers == [cores // 2, _core.default_num_threads(), 1, 3]
    with parallel_config(backend="loky", inner_max_num_threads=1):
        assert Parallel(n_jobs=2)(delayed(engine_threads)(None) for _ in range(2)) == [1, 1]
