"""Model bytes written by an earlier version load and answer exactly as they
did then (data/engine_fixtures_v1.npz, written by make_engine_fixtures.py
before thresholds were placed just below their bin edge)."""

from pathlib import Path

import model_fields
import numpy as np
import pytest

from ostrel import _core

FIXTURES = np.load(Path(__file__).parent / "data" / "engine_fixtures_v1.npz")


@pytest.mark.parametrize("name", ["reg_plain", "reg_geom", "clf_geom", "multi_geom"])
def test_old_model_bytes_answer_as_before(name):
    stored = FIXTURES[name + "_bytes"].tobytes()
    est = _core.loads(stored)
    X_new = FIXTURES["X_new"]
    np.testing.assert_array_equal(est.predict(X_new), FIXTURES[name + "_predict"], err_msg=f"{name} predict")
    for method in ["proba", "apply", "to_z"]:
        key = f"{name}_{method}"
        if key in FIXTURES:
            call = "predict_proba" if method == "proba" else method
            np.testing.assert_array_equal(getattr(est, call)(X_new), FIXTURES[key], err_msg=key)
    # Saved again with its training data, it holds every field that was read
    # (the current format adds fields and a new frame).
    resaved = _core.dumps(est, training_data=True)
    # (a model without missing values keeps format 2; format 3 adds them).
    assert model_fields.decode(resaved)["header.version"] == 2 < _core.FORMAT_VERSION
    assert model_fields.model_differences(resaved, stored) == []
    # Bytes of the current format read back into the same bytes.
    assert _core.dumps(_core.loads(resaved), training_data=True) == resaved
