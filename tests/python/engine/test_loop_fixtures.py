"""Fits give bit for bit what they gave before the single-output and the
multiclass loops became one loop over K outputs: every field of the model
bytes, the diagnostics, the answers on probe rows and the held-out losses of
every estimator kind, on both paths, with sample weights, block sampling,
convergence stops, the noise guard and early stopping (cases in
data/make_loop_fixtures.py, recorded fields in data/loop_fixtures_v1.npz).
A failure names the case, the field and where in it the first bit differs."""

import sys
from pathlib import Path

import numpy as np
import pytest


DATA = Path(__file__).parent / "data"
sys.path.insert(0, str(DATA))
import make_loop_fixtures as cases  # noqa: E402
import model_fields  # noqa: E402
from ostrel import _core  # noqa: E402

RECORDED = model_fields.Recording(DATA / "loop_fixtures_v1.npz")


def test_every_case_is_recorded():
    assert sorted(RECORDED.cases()) == sorted(cases.CASES)


@pytest.mark.parametrize("name", sorted(cases.CASES))
def test_fit_reproduces_the_recorded_result(name):
    est, record = cases.fit_case(name)
    fields = cases.observe(est, record)
    # The recording is of format 1: every field it holds is compared, the
    # frame (version, length, checksum) and the fields format 2 added aside.
    problems = model_fields.differences(model_fields.comparable(fields),
                                        model_fields.comparable(RECORDED.fields(name)))
    problems += cases.mirror_differences(est, fields)
    assert not problems, f"{name}:\n  " + "\n  ".join(problems)
    # Compact bytes (the default) are the same model without the training data.
    compact = model_fields.decode(_core.dumps(est))
    full = model_fields.decode(_core.dumps(est, training_data=True))
    if full["has_geometry"]:
        assert (compact["training_data"], full["training_data"]) == (0, 1)
        # Only the length and checksum of the bytes follow from what was left out.
        sizes = ("header.payload_length", "header.crc32")
        problems = model_fields.differences(
            {p: v for p, v in model_fields.without_training_data(compact).items() if p not in sizes},
            {p: v for p, v in model_fields.without_training_data(full).items() if p not in sizes})
        assert not set(compact) & set(model_fields.TRAINING_DATA)
        assert not problems, f"{name}, compact:\n  " + "\n  ".join(problems)
    else:
        assert _core.dumps(est) == _core.dumps(est, training_data=True)


def test_a_changed_bit_is_named():
    """The comparison itself: one flipped bit of a leaf value is reported with
    its tree and node, a longer trace with its shape."""
    recorded = RECORDED.fields("reg_geom")
    got = dict(recorded)
    values = recorded["learners.nodes.value"].copy()
    node = int(np.flatnonzero(recorded["learners.nodes.is_leaf"])[40])
    values.view(np.uint64)[node] ^= 1
    got["learners.nodes.value"] = values
    got["rho_trace"] = np.append(recorded["rho_trace"], 0.5)
    ends = np.cumsum(recorded["learners.nodes#len"])
    tree = int(np.searchsorted(ends, node, side="right"))
    offset = node - (int(ends[tree - 1]) if tree else 0)
    problems = model_fields.differences(got, recorded)
    assert problems[0].startswith("rho_trace: shape")
    assert problems[1].startswith(f"learners.nodes.value: tree {tree}, node {offset}: got ")
    assert len(problems) == 2
