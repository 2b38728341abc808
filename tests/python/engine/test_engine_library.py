"""One engine per process: _ostrel_cpp and ostrel._core run the same engine code."""

import os
import sys

import numpy as np
import pytest

import _ostrel_cpp as m
from ostrel import _core


def test_process_wide_switch_set_through_one_module_reaches_fits_run_by_the_other(capfd):
    # The timing switch lives in the engine. Set through _ostrel_cpp, it must
    # make a fit that ostrel._core runs print its timing lines: with an
    # engine copy per module, _core's copy would keep its own switch off.
    rng = np.random.default_rng(0)
    X = rng.uniform(-2, 2, (300, 3))
    y = np.sin(X[:, 0]) + X[:, 1]
    cfg = m.OstrelConfig()
    cfg.n_rounds = 5
    cfg.reduce_ratio = 0.5  # low enough that the selection scores its points

    capfd.readouterr()
    try:
        m.variance_ordered_enable_timing(True)
        _core.fit(m.CppOstrelRegressor(cfg), X, y)
        on = capfd.readouterr().out
        m.variance_ordered_enable_timing(False)
        _core.fit(m.CppOstrelRegressor(cfg), X, y)
        off = capfd.readouterr().out
    finally:
        m.variance_ordered_enable_timing(False)
    assert "VO n=" in on
    assert off == ""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/maps")
def test_both_modules_map_the_one_engine_library_of_the_package():
    import ostrel

    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if len(line.split()) >= 6}
    engines = {os.path.realpath(p) for p in mapped if os.path.basename(p).startswith("libostrel_engine")}
    package_dir = os.path.dirname(os.path.realpath(ostrel.__file__))
    assert engines == {os.path.join(package_dir, "libostrel_engine.so")}
    modules = {os.path.realpath(mod.__file__) for mod in (m, _core)}
    assert modules <= {os.path.realpath(p) for p in mapped}
