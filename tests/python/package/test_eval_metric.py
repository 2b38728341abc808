"""What early stopping watches: ``eval_metric`` by name or as a callable, on
held-out rows, in the k-fold round choice and in the progress log."""

import numpy as np
import pytest
from sklearn.metrics import mean_absolute_error, r2_score, roc_auc_score

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor


def _data(n, seed, binary=False):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    y = X[:, 0] - 0.5 * X[:, 1] + 0.8 * rng.normal(size=n)
    return X, ((y > 0).astype(int) if binary else y)


def _hand_stop(scores, patience, tol=0.0):
    """The stopping rule on a score (higher is better): the first best round,
    and the round the fit stops at."""
    best, best_k, since = scores[0], 0, 0
    for k in range(1, len(scores)):
        if scores[k] - best > tol:
            best, best_k, since = scores[k], k, 0
        else:
            since += 1
            if since >= patience:
                return best_k, k
    return best_k, len(scores) - 1


def test_auc_early_stopping_picks_the_round_a_hand_computation_picks():
    X, y = _data(1200, 0, binary=True)
    X_val, y_val = _data(400, 1, binary=True)
    params = dict(learning_rate=0.3, d_geom_threshold=100, tol=0.0)
    model = OstrelClassifier(n_rounds=500, eval_metric="auc", n_iter_no_change=8, **params)
    model.fit(X, y, eval_set=(X_val, y_val))
    # The same trees without stopping, scored by hand after every round.
    full = OstrelClassifier(n_rounds=model.n_iter_ + 20, early_stopping=False, **params).fit(X, y)
    aucs = [0.5] + [roc_auc_score(y_val, p[:, 1]) for p in full.staged_predict_proba(X_val)]
    best, stop = _hand_stop(aucs, 8)
    assert (model.best_iteration_, model.n_iter_) == (best, stop)
    np.testing.assert_allclose(model.validation_score_, aucs[:stop + 1], rtol=0, atol=1e-12)


@pytest.mark.parametrize("metric,score", [
    ("rmse", lambda y, p: -np.sqrt(np.mean((y - p) ** 2))),
    ("neg_mean_absolute_error", lambda y, p: -mean_absolute_error(y, p)),
    ("r2", r2_score),
    (lambda y, p, w: float(np.median(np.abs(y - p))), lambda y, p: -np.median(np.abs(y - p))),
])
def test_validation_score_is_the_metric_of_each_stage(metric, score):
    X, y = _data(600, 2)
    X_val, y_val = _data(200, 3)
    model = OstrelRegressor(n_rounds=30, early_stopping=True, n_iter_no_change=30, eval_metric=metric,
                            d_geom_threshold=100).fit(X, y, eval_set=(X_val, y_val))
    # The stages kept (up to the best round): each one's metric is what was recorded.
    stages = [np.full(200, model.predict(X_val, iteration_range=(0, 0))[0])] + list(model.staged_predict(X_val))
    np.testing.assert_allclose(model.validation_score_[:len(stages)], [score(y_val, p) for p in stages],
                               rtol=1e-12, atol=1e-12)
    assert model.best_iteration_ == int(np.argmax(model.validation_score_))


def test_the_kfold_round_choice_and_the_log_follow_the_metric(capsys):
    X, y = _data(300, 4, binary=True)
    calls = []

    def error_rate(y_true, proba, w):
        calls.append(y_true.shape[0])
        return float(np.mean((proba[:, 1] >= 0.5) != y_true))

    model = OstrelClassifier(n_rounds=40, early_stopping="cv", cv_folds=3, eval_metric=error_rate,
                             verbose=1).fit(X, y)
    # The fold models scored their held-out folds (100 rows) and, watched,
    # their training rows (200); the refit its training rows (300).
    assert set(calls) == {100, 200, 300}
    assert len(model.cv_best_iterations_) == 3
    out = capsys.readouterr().out
    assert "validation metric" in out and "train metric" in out
    named = OstrelClassifier(n_rounds=40, eval_metric="accuracy", verbose=2, n_iter_no_change=40).fit(
        X, y, eval_set=_data(100, 5, binary=True))
    line = [ln for ln in capsys.readouterr().out.splitlines() if " round  7/" in ln][0]
    assert f"validation accuracy {named.validation_score_[7]:.6g}" in line


def test_bad_metrics_are_refused_and_files_keep_no_callable(tmp_path):
    X, y = _data(200, 6)
    with pytest.raises(ValueError, match="'auc' is a classification metric"):
        OstrelRegressor(eval_metric="auc").fit(X, y)
    with pytest.raises(ValueError, match="did you mean 'rmse'"):
        OstrelRegressor(eval_metric="rmsee").fit(X, y)
    with pytest.raises(TypeError, match="eval_metric must return a number, got str"):
        OstrelRegressor(eval_metric=lambda y, p, w: "bad", early_stopping=True).fit(X, y)
    model = OstrelRegressor(n_rounds=10, eval_metric=lambda y, p, w: float(np.mean(np.abs(y - p))),
                            early_stopping=True).fit(X, y)
    model.save(tmp_path / "m.ostrel")
    loaded = ostrel.load(tmp_path / "m.ostrel")
    assert loaded.eval_metric is None
    assert np.array_equal(loaded.predict(X), model.predict(X))
    np.testing.assert_array_equal(loaded.validation_score_, model.validation_score_)
