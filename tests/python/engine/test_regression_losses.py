"""The regressor's losses through ostrel._core.fit: starts against their
closed forms, held-out losses against scikit-learn's metrics of the
predictions, the loss names of the configuration (strict in _core, lenient
in _ostrel_cpp), and refused targets and parameters that change nothing."""

import numpy as np
import pytest
from sklearn.metrics import mean_gamma_deviance, mean_pinball_loss, mean_poisson_deviance, mean_tweedie_deviance

import _ostrel_cpp as m
from model_fields import model_differences
from ostrel import _core


def config(rounds, **changes):
    c = m.OstrelConfig()
    c.n_rounds = rounds
    c.n_bins = 32
    c.learning_rate = 0.2
    c.d_geom_threshold = 100
    for name, value in changes.items():
        setattr(c, name, value)
    return c


def count_data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 4))
    mu = np.exp(0.6 * X[:, 0] - 0.4 * X[:, 1] * X[:, 2])
    return np.asfortranarray(X), rng.poisson(mu).astype(np.float64) + 0.25 * (rng.random(n) < 0.5), mu


def weights(n, seed=1):
    return np.random.default_rng(seed).uniform(0.2, 3.0, n)


def weighted_quantile(y, w, alpha):
    """The smallest value whose cumulative weight reaches alpha of the total."""
    order = np.argsort(y, kind="stable")
    cumulative = np.cumsum(w[order])
    return y[order][np.searchsorted(cumulative, alpha * cumulative[-1])]


@pytest.mark.parametrize("weighted", [False, True])
def test_initial_scores_are_the_closed_forms(weighted):
    X, y, _ = count_data(301)
    w = weights(301) if weighted else np.ones(301)
    starts = {
        ("quantile", 0.9): weighted_quantile(y, w, 0.9),
        ("quantile", 0.1): weighted_quantile(y, w, 0.1),
        ("huber", 0.9): weighted_quantile(y, w, 0.5),
        ("poisson", 0.9): np.log(np.average(y, weights=w)),
        ("gamma", 0.9): np.log(np.average(y + 1, weights=w)),
        ("tweedie", 0.9): np.log(np.average(y, weights=w)),
    }
    if not weighted:
        assert starts[("quantile", 0.9)] == np.quantile(y, 0.9, method="inverted_cdf")
    for (loss, alpha), expected in starts.items():
        est = m.CppOstrelRegressor(config(0))
        target = y + 1 if loss == "gamma" else y
        _core.fit(est, X, target, loss=loss, alpha=alpha, sample_weight=w if weighted else None)
        assert est.predict(X[:1])[0] == pytest.approx(expected, rel=1e-14, abs=1e-14), loss


@pytest.mark.parametrize("plain", [True, False])
def test_held_out_loss_is_the_metric_of_the_predictions(plain):
    X, y, _ = count_data(900, seed=2)
    train, held = slice(0, 600), slice(600, None)
    w_val = weights(300, seed=4)
    metrics = {
        "quantile": lambda t, p, w: mean_pinball_loss(t, p, alpha=0.8, sample_weight=w),
        "poisson": lambda t, p, w: mean_poisson_deviance(t, np.exp(p), sample_weight=w),
        "gamma": lambda t, p, w: mean_gamma_deviance(t + 1, np.exp(p), sample_weight=w),
        "tweedie": lambda t, p, w: mean_tweedie_deviance(t, np.exp(p), sample_weight=w, power=1.3),
    }
    for loss, metric in metrics.items():
        target = y + 1 if loss == "gamma" else y
        est = m.CppOstrelRegressor(config(15, d_geom_threshold=100 if plain else 0, min_train_samples=0))
        record = _core.fit(est, X[train], target[train], X_val=X[held], y_val=target[held],
                           sample_weight_val=w_val, loss=loss, alpha=0.8, power=1.3)
        losses = record["validation_loss"]
        assert losses[-1] == pytest.approx(metric(y[held], est.predict(X[held]), w_val), rel=1e-10), loss
        assert losses[-1] < losses[0], loss


def test_early_stopping_keeps_the_best_round_of_the_loss():
    X, y, _ = count_data(800, seed=5)
    est = m.CppOstrelRegressor(config(300, learning_rate=0.5))
    record = _core.fit(est, X[:500], y[:500], X_val=X[500:], y_val=y[500:], n_iter_no_change=10, loss="poisson")
    losses = record["validation_loss"]
    assert record["n_iter"] < 300
    assert record["best_iteration"] == int(np.argmin(losses))
    assert mean_poisson_deviance(y[500:], np.exp(est.predict(X[500:]))) == pytest.approx(min(losses), rel=1e-10)


def test_configuration_names_are_strict_in_core_and_lenient_in_the_module():
    X, y, _ = count_data(200)
    named, squared = m.CppOstrelRegressor(config(5, loss="poisson")), m.CppOstrelRegressor(config(5))
    named.fit(X, y)
    squared.fit(X, y)
    np.testing.assert_array_equal(named.predict(X), squared.predict(X))
    by_name, by_option = m.CppOstrelRegressor(config(5, loss="poisson")), m.CppOstrelRegressor(config(5))
    _core.fit(by_name, X, y)
    _core.fit(by_option, X, y, loss="poisson")
    np.testing.assert_array_equal(by_name.predict(X), by_option.predict(X))
    assert not np.array_equal(by_name.predict(X), squared.predict(X))


@pytest.mark.parametrize(
    "loss, target, options, message",
    [
        ("poisson", "negative", {}, r"the poisson loss needs y >= 0, got y\[7\] = -1"),
        ("tweedie", "zeros", {}, "the tweedie loss needs some y > 0, got none"),
        ("gamma", "counts", {}, r"the gamma loss needs y > 0, got y\[\d+\] = 0"),
        ("gamma", "held_zero", {}, r"the gamma loss needs y_val > 0, got y_val\[0\] = 0"),
        ("quantile", "counts", {"alpha": 1.0}, r"alpha must be in \(0, 1\), got 1"),
        ("huber", "counts", {"huber_delta": 0.0}, "huber_delta must be a finite number > 0, got 0"),
        ("tweedie", "counts", {"power": 1.0}, r"power must be in \(1, 2\), got 1"),
        ("median", "counts", {}, "loss must be one of 'squared_error', 'absolute_error', 'quantile'"),
        ("huber", "counts", {"leaf_rule": "newton"}, "leaf_rule 'newton' applies to the classifiers and the log-link"),
    ],
)
def test_refused_targets_and_parameters_change_nothing(loss, target, options, message):
    X, y, _ = count_data(200)
    y = np.floor(y)
    est = m.CppOstrelRegressor(config(3))
    _core.fit(est, X, y + 1, loss="gamma")
    before = _core.dumps(est)
    targets = {"negative": np.where(np.arange(200) == 7, -1.0, y), "zeros": np.zeros(200), "counts": y,
               "held_zero": y + 1}
    held = {"X_val": X[:5], "y_val": np.zeros(5)} if target == "held_zero" else {}
    with pytest.raises(ValueError, match=message):
        _core.fit(est, X, targets[target], loss=loss, **held, **options)
    assert model_differences(_core.dumps(est), before) == []


def test_the_classifier_takes_no_loss():
    X, y, _ = count_data(100)
    with pytest.raises(ValueError, match="loss applies to CppOstrelRegressor only"):
        _core.fit(m.CppOstrelClassifier(config(2)), X, (y > 1).astype(float), loss="poisson")
