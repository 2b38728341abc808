"""Fits give bit for bit what they gave before the single-output and the
multiclass loops became one loop over K outputs: model bytes, diagnostics
and held-out losses of every estimator kind, on both paths, with sample
weights, block sampling, convergence stops, the noise guard and early
stopping (cases and digests in data/make_loop_fixtures.py and
data/loop_fixtures_v1.json)."""

import json
import sys
from pathlib import Path

import pytest

DATA = Path(__file__).parent / "data"
sys.path.insert(0, str(DATA))
import make_loop_fixtures as cases  # noqa: E402

DIGESTS = json.loads((DATA / "loop_fixtures_v1.json").read_text())


def test_every_case_has_a_digest():
    assert sorted(DIGESTS) == sorted(cases.CASES)


@pytest.mark.parametrize("name", sorted(cases.CASES))
def test_fit_reproduces_the_recorded_result(name):
    est, record = cases.fit_case(name)
    assert cases.fingerprint(est, record) == DIGESTS[name]
