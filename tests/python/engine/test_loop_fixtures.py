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

RECORDED = model_fields.Recording(DATA / "loop_fixtures_v1.npz")


def test_every_case_is_recorded():
    assert sorted(RECORDED.cases()) == sorted(cases.CASES)


@pytest.mark.parametrize("name", sorted(cases.CASES))
def test_fit_reproduces_the_recorded_result(name):
    est, record = cases.fit_case(name)
    fields = cases.observe(est, record)
    problems = model_fields.differences(fields, RECORDED.fields(name))
    problems += cases.mirror_differences(est, fields)
    assert not problems, f"{name}:\n  " + "\n  ".join(problems)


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
