"""Scores of a range of rounds through ostrel._core: adding rounds one range
at a time gives the prediction's bits, the probabilities of those scores are
the classifiers' own, and bad ranges, rows or scores are refused."""

import numpy as np
import pytest

import _ostrel_cpp
from ostrel import _core


def _fitted(kind, rounds=15):
    rng = np.random.default_rng(4)
    X = rng.uniform(-2, 2, size=(300, 4))
    cfg = _ostrel_cpp.OstrelConfig()
    cfg.n_rounds = rounds
    cfg.n_bins = 16
    if kind == "regressor":
        est = _ostrel_cpp.CppOstrelRegressor(cfg)
        est.fit(X, X[:, 0] * X[:, 1] + 0.1 * rng.standard_normal(300))
    elif kind == "binary":
        est = _ostrel_cpp.CppOstrelClassifier(cfg)
        est.fit(X, (X[:, 0] > 0).astype(float))
    else:
        est = _ostrel_cpp.CppOstrelMulticlassClassifier(cfg)
        est.fit(X, np.eye(3)[np.digitize(X[:, 0], [-0.7, 0.7])], np.ones(3))
    return est, X


@pytest.mark.parametrize("kind", ["regressor", "binary", "multiclass"])
def test_rounds_added_in_pieces_are_the_prediction(kind):
    est, X = _fitted(kind)
    assert _core.rounds_kept(est) == 15
    scores = _core.round_scores(est, X, 0, 0)
    for start, end in [(0, 4), (4, 5), (5, 15)]:
        scores = _core.round_scores(est, X, start, end, scores)
    if kind == "multiclass":
        assert np.array_equal(scores, est.predict_raw(X))
        assert np.array_equal(_core.class_probabilities(est, scores), est.predict_proba(X))
    else:
        assert np.array_equal(scores[:, 0], _core.predict_raw(est, X))
        if kind == "binary":
            assert np.array_equal(_core.class_probabilities(est, scores), est.predict_proba(X))


def test_bad_ranges_rows_and_scores_are_refused():
    est, X = _fitted("regressor")
    with pytest.raises(ValueError, match=r"0 <= start <= end <= 15"):
        _core.round_scores(est, X, 3, 16)
    with pytest.raises(ValueError, match=r"0 <= start <= end <= 15"):
        _core.round_scores(est, X, -1, 2)
    with pytest.raises(ValueError, match="X has 3 columns, the model was fitted on 4"):
        _core.round_scores(est, X[:, :3], 0, 2)
    with pytest.raises(ValueError, match="scores must be 300 x 1, got 300 x 2"):
        _core.round_scores(est, X, 0, 2, np.zeros((300, 2)))
    with pytest.raises(TypeError, match="expects a CppOstrelClassifier"):
        _core.class_probabilities(est, np.zeros((3, 1)))
    with pytest.raises(RuntimeError, match="not fitted"):
        _core.round_scores(_ostrel_cpp.CppOstrelRegressor(_ostrel_cpp.OstrelConfig()), X, 0, 0)
