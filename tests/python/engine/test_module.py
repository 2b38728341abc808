"""The module entry, the timing switch and the OstrelConfig class (names,
signatures and docstrings in test_surface.py)."""

import glob
import json
import os
import subprocess
import sys

import pytest

import _ostrel_cpp as m

FIELDS = [
    ("n_rounds", int, 1000),
    ("learning_rate", float, 0.2),
    ("max_depth", int, 3),
    ("min_samples_leaf", int, 5),
    ("reduce_ratio", float, 0.7),
    ("expand_ratio", float, 0.0),
    ("y_weight", float, 0.2),
    ("refit_interval", int, 20),
    ("auto_noise", bool, True),
    ("noise_guard", bool, True),
    ("refit_noise_floor", float, 0.05),
    ("auto_expand", bool, True),
    ("min_train_samples", int, 5000),
    ("bandwidth", float, -1.0),
    ("pelm_min_samples_leaf", int, -1),
    ("pelm_n_partitions", int, -1),
    ("n_bins", int, 64),
    ("random_state", int, 42),
    ("variance_weighted", bool, True),
    ("adaptive_y_weight", bool, True),
    ("blend_cross_term", bool, False),
    ("syn_partition_correct", bool, False),
    ("y_geom_coupling", float, 0.0),
    ("selective_target", bool, False),
    ("selective_k_pairs", int, -1),
    ("d_geom_threshold", int, 0),
    ("residual_correct_lambda", float, 0.0),
    ("partitioner", str, "pelm"),
    ("reduce_method", str, "variance"),
    ("generation_strategy", str, "epanechnikov"),
    ("adaptive_reduce_ratio", bool, False),
    ("sample_block_n", int, -1),
    ("leave_last_block_out", bool, False),
    ("loss", str, "squared_error"),
    ("convergence_tol", float, 0.0),
    ("pos_class_weight", float, 1.0),
]


def test_config_field_types_and_defaults():
    cfg = m.OstrelConfig()
    for name, typ, default in FIELDS:
        value = getattr(cfg, name)
        assert type(value) is typ, name
        assert value == default, name


def test_config_repr():
    cfg = m.OstrelConfig()
    assert repr(cfg) == "<OstrelConfig n_rounds=1000 lr=0.200000 max_depth=3>"
    cfg.learning_rate = 0.05
    assert "lr=0.050000" in repr(cfg)


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 5.0, "7", None])
def test_int_field_rejects_unconvertible_values_and_keeps_old_value(bad):
    cfg = m.OstrelConfig()
    with pytest.raises(TypeError):
        cfg.n_rounds = bad
    assert cfg.n_rounds == 1000


def test_int_field_accepts_32_bit_extremes():
    cfg = m.OstrelConfig()
    cfg.random_state = 2**31 - 1
    assert cfg.random_state == 2**31 - 1
    cfg.random_state = -(2**31)
    assert cfg.random_state == -(2**31)


def test_float_and_string_and_bool_fields():
    cfg = m.OstrelConfig()
    cfg.learning_rate = 1
    assert cfg.learning_rate == 1.0 and type(cfg.learning_rate) is float
    with pytest.raises(TypeError):
        cfg.learning_rate = "0.1"
    assert cfg.learning_rate == 1.0
    cfg.loss = "absolute_error"
    assert cfg.loss == "absolute_error"
    cfg.partitioner = "d\u00f6rn"  # stored as UTF-8 bytes, read back unchanged
    assert cfg.partitioner == "d\u00f6rn"
    with pytest.raises(TypeError):
        cfg.loss = 3
    cfg.auto_noise = False
    assert cfg.auto_noise is False


def test_config_instances_are_independent_and_closed():
    a, b = m.OstrelConfig(), m.OstrelConfig()
    a.n_rounds = 5
    assert b.n_rounds == 1000
    with pytest.raises(AttributeError):
        a.not_a_field = 1
    with pytest.raises(TypeError):
        m.OstrelConfig(5)


def test_timing_switch():
    assert m.variance_ordered_enable_timing(True) is None
    assert m.variance_ordered_enable_timing(enable=False) is None
    with pytest.raises(TypeError):
        m.variance_ordered_enable_timing()


def _other_interpreter():
    """A working Python interpreter of another major.minor version, or None."""
    this = (sys.version_info.major, sys.version_info.minor)
    candidates = []
    pyenv = os.path.expanduser("~/.pyenv/versions")
    if os.path.isdir(pyenv):
        candidates += glob.glob(os.path.join(pyenv, "3.*", "bin", "python3"))
    candidates += glob.glob("/usr/bin/python3.[0-9]*")
    for exe in candidates:
        try:
            out = subprocess.run(
                [exe, "-c", "import sys; print(*sys.version_info[:2])"],
                capture_output=True, text=True, timeout=30,
            )
        except (OSError, subprocess.TimeoutExpired):
            continue
        parts = out.stdout.split()
        # A newer interpreter still offers every symbol the module links
        # against, so the load reaches the module's own version check.
        if out.returncode == 0 and len(parts) == 2 and tuple(map(int, parts)) > this:
            return exe
    return None


def test_import_under_another_python_version_is_refused():
    other = _other_interpreter()
    if other is None:
        pytest.skip("no interpreter of another Python version on this machine")
    this = f"{sys.version_info.major}.{sys.version_info.minor}"
    # Load the built file directly, whatever its ABI tag says.
    code = (
        "import importlib.machinery, importlib.util, os, sys\n"
        # Resolve functions lazily: symbols that only the built-for version
        # exports are never called before the version check refuses the import.
        "sys.setdlopenflags(os.RTLD_LAZY)\n"
        f"loader = importlib.machinery.ExtensionFileLoader('_ostrel_cpp', {m.__file__!r})\n"
        "spec = importlib.util.spec_from_file_location('_ostrel_cpp', loader.path, loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    import json; print(json.dumps([str(e), sys.version]))\n"
    )
    out = subprocess.run([other, "-c", code], capture_output=True, text=True, cwd="/")
    assert out.stdout.strip(), out.stderr
    message, version = json.loads(out.stdout)
    assert message == (
        f"Python version mismatch: module was compiled for Python {this}, "
        f"but the interpreter version is incompatible: {version}."
    )
