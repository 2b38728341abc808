"""OstrelRegressor's losses: log-link predictions are positive means, the
quantile loss covers its level, early stopping (held-out and k-fold) scores
the loss itself, weights and model files work, and targets or leaf rules a
loss refuses are refused before anything is fitted."""

import numpy as np
import pytest
from sklearn.metrics import mean_pinball_loss, mean_poisson_deviance

import ostrel
from ostrel import OstrelRegressor


def counts(n=600, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    mu = np.exp(0.7 * X[:, 0] - 0.5 * X[:, 1])
    return X, rng.poisson(mu).astype(np.float64), mu


# Each loss with a target of its kind built from the same counts.
LOSSES = {
    "poisson": lambda y: y,
    "tweedie": lambda y: y * 1.7,
    "gamma": lambda y: y + 0.5,
    "quantile": lambda y: y,
    "huber": lambda y: y + np.random.default_rng(3).standard_t(2, size=y.shape[0]),
}


@pytest.mark.parametrize("loss", sorted(LOSSES))
def test_each_loss_stops_early_on_itself_and_round_trips_through_the_model_file(loss, tmp_path):
    X, y, _ = counts()
    t = LOSSES[loss](y)
    model = OstrelRegressor(loss=loss, n_rounds=400, learning_rate=0.3, early_stopping=True,
                            n_iter_no_change=10, random_state=1)
    model.fit(X[:450], t[:450], eval_set=(X[450:], t[450:]))
    assert model.best_iteration_ < model.n_iter_ <= 400
    prediction = model.predict(X[450:])
    if loss in ("poisson", "gamma", "tweedie"):
        assert np.all(prediction > 0)
        # The raw scores (and so the contributions) are the logs of the predictions.
        contributions = model.predict_contributions(X[450:])
        np.testing.assert_allclose(np.exp(contributions.sum(axis=1)), prediction, rtol=1e-10)
    if loss == "poisson":
        assert -model.validation_score_.max() == pytest.approx(mean_poisson_deviance(t[450:], prediction), rel=1e-10)
    path = tmp_path / "model.ostrel"
    model.save(path)
    loaded = ostrel.load(path)
    assert loaded.get_params() == model.get_params()
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))


@pytest.mark.parametrize("loss", ["poisson", "quantile", "huber"])
def test_cross_validated_round_count_and_unit_weights(loss):
    X, y, _ = counts(300, seed=4)
    params = dict(loss=loss, n_rounds=60, early_stopping="cv", cv_folds=3, huber_delta=1.0)
    bare = OstrelRegressor(**params).fit(X, y)
    weighted = OstrelRegressor(**params).fit(X, y, sample_weight=np.ones(300))
    assert len(bare.cv_best_iterations_) == 3
    np.testing.assert_array_equal(bare.predict(X), weighted.predict(X))
    heavier = OstrelRegressor(**params).fit(X, y, sample_weight=np.where(X[:, 0] > 0, 5.0, 1.0))
    assert not np.array_equal(bare.predict(X), heavier.predict(X))


@pytest.mark.parametrize("alpha", [0.1, 0.9])
def test_quantile_predictions_cover_their_level(alpha):
    rng = np.random.default_rng(7)
    X = rng.uniform(-2, 2, size=(4000, 3))
    y = np.sin(X[:, 0]) + (0.3 + 0.3 * np.abs(X[:, 1])) * rng.normal(size=4000)
    model = OstrelRegressor(loss="quantile", alpha=alpha).fit(X[:3000], y[:3000])
    held = model.predict(X[3000:])
    assert abs(np.mean(y[3000:] <= held) - alpha) < 0.03
    # Better than the constant quantile on its own loss.
    constant = np.full(1000, np.quantile(y[:3000], alpha))
    assert mean_pinball_loss(y[3000:], held, alpha=alpha) < mean_pinball_loss(y[3000:], constant, alpha=alpha)


@pytest.mark.parametrize(
    "params, target, eval_target, message",
    [
        ({"loss": "poisson"}, "negative", None, r"loss='poisson' needs y >= 0, got y\[3\] = -1.0"),
        ({"loss": "tweedie"}, "zeros", None, "loss='tweedie' needs some y > 0 to start from, got none"),
        ({"loss": "gamma"}, "counts", None, r"loss='gamma' needs y > 0, got y\[\d+\] = 0.0"),
        ({"loss": "gamma"}, "positive", "counts", r"loss='gamma' needs eval_set y > 0, got eval_set y\[\d+\] = 0.0"),
    ],
)
def test_refused_targets_leave_nothing_fitted(params, target, eval_target, message):
    X, y, _ = counts(200)
    targets = {"negative": np.where(np.arange(200) == 3, -1.0, y), "zeros": np.zeros(200), "counts": y,
               "positive": y + 1}
    model = OstrelRegressor(n_rounds=5, early_stopping=False).fit(X, y)
    model.set_params(**params)
    eval_set = None if eval_target is None else (X[:20], targets[eval_target][:20])
    with pytest.raises(ValueError, match=message):
        model.fit(X, targets[target], eval_set=eval_set)
    assert not hasattr(model, "_engine")


@pytest.mark.parametrize(
    "loss, rule, message",
    [
        ("quantile", "gradient", "leaf_rule='gradient' does not apply to loss='quantile', whose leaf values are its "
                                 "own: use leaf_rule='auto'"),
        ("huber", "newton", "leaf_rule='newton' does not apply to loss='huber'"),
        ("squared_error", "newton", "leaf_rule='newton' does not apply to loss='squared_error'.*"
                                    "use leaf_rule='auto' or 'gradient'"),
        ("gamma", "gradient", "leaf_rule='gradient' does not apply to loss='gamma'.*use leaf_rule='auto' or 'newton'"),
    ],
)
def test_leaf_rules_a_loss_does_not_have_are_refused_and_keep_the_model(loss, rule, message):
    X, y, _ = counts(200)
    model = OstrelRegressor(n_rounds=5, early_stopping=False).fit(X, y)
    before = model.predict(X)
    model.set_params(loss=loss, leaf_rule=rule)
    with pytest.raises(ValueError, match=message):
        model.fit(X, y + 1)
    np.testing.assert_array_equal(model.predict(X), before)


@pytest.mark.parametrize("loss", ["quantile", "gamma"])
def test_losses_without_a_sound_resampling_keep_to_the_plain_path(loss):
    X, y, _ = counts(300)
    y = y + 1.0  # positive for the Gamma loss
    by_threshold = OstrelRegressor(loss=loss, d_geom_threshold=0, n_rounds=20, early_stopping=False).fit(X, y)
    plain = OstrelRegressor(loss=loss, n_rounds=20, early_stopping=False).fit(X, y)
    np.testing.assert_array_equal(by_threshold.predict(X), plain.predict(X))
    assert not by_threshold.uses_geometry_
    with pytest.raises(RuntimeError, match=f"loss='{loss}' always boosts on the rows themselves.*no geometry state"):
        by_threshold.apply(X)


def test_the_other_losses_run_the_geometry_path():
    X, y, _ = counts(300)
    for loss in ("huber", "poisson", "tweedie"):
        model = OstrelRegressor(loss=loss, d_geom_threshold=0, n_rounds=20, early_stopping=False).fit(X, y)
        assert model.uses_geometry_, loss


def test_held_out_zeros_are_fine_and_newton_is_the_log_link_rule():
    X, y, _ = counts(300)
    auto = OstrelRegressor(loss="poisson", n_rounds=20, early_stopping=False).fit(X, y, eval_set=(X[:10], 0 * y[:10]))
    newton = OstrelRegressor(loss="poisson", leaf_rule="newton", n_rounds=20, early_stopping=False).fit(X, y)
    np.testing.assert_array_equal(auto.predict(X), newton.predict(X))
