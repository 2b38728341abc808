"""Early stopping in the estimators: when it is on, which rows are held out,
that the kept model is the model of the best round, and its bad inputs."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import KFold, StratifiedKFold, train_test_split

from ostrel import OstrelClassifier, OstrelRegressor, load
from ostrel._param_table import defaults_of

# The defaults the estimators split their rows with.
DEFAULTS = defaults_of("regressor")
SEED, FRACTION, FOLDS = DEFAULTS["random_state"], DEFAULTS["validation_fraction"], DEFAULTS["cv_folds"]

FAST = dict(n_rounds=120, learning_rate=0.3, d_geom_threshold=10)  # plain path


def regression_data(n, seed=0, d=3):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = np.sin(2 * X[:, 0]) + X[:, 1] + rng.normal(scale=0.6, size=n)
    return X, y


def held_out_rows(n, fraction=FRACTION, seed=SEED, stratify=None):
    train, held = train_test_split(np.arange(n), test_size=fraction, random_state=seed, stratify=stratify)
    return np.sort(train), np.sort(held)


def test_auto_holds_out_rows_from_ten_thousand_rows():
    X, y = regression_data(10_000)
    big = OstrelRegressor(**FAST, n_iter_no_change=10).fit(X, y)
    assert big.validation_score_.size == big.n_iter_ + 1
    assert big.best_iteration_ < big.n_iter_ <= 120
    assert not hasattr(big, "cv_best_iterations_")


@pytest.mark.parametrize("kind", ["regression", "binary", "multiclass"])
def test_below_ten_thousand_rows_the_round_count_is_chosen_by_k_fold_then_refit_on_all_rows(kind):
    X, y = regression_data(3_000, seed=5)
    if kind != "regression":
        y = np.digitize(y, [0.0] if kind == "binary" else [-0.5, 0.7])
    cls = OstrelRegressor if kind == "regression" else OstrelClassifier
    params = dict(FAST, n_rounds=300, n_iter_no_change=10)
    auto = cls(**params).fit(X, y)
    # Each fold's model stops on its own fold, as a fit with that fold as eval_set does.
    splitter = KFold if kind == "regression" else StratifiedKFold
    folds = splitter(FOLDS, shuffle=True, random_state=SEED).split(X, y)
    best = [cls(**params, early_stopping=True).fit(X[tr], y[tr], eval_set=(X[va], y[va])).best_iteration_
            for tr, va in folds]
    np.testing.assert_array_equal(auto.cv_best_iterations_, best)
    rounds = int(round(np.mean(best)))
    assert auto.n_iter_ == auto.best_iteration_ == rounds < 300
    assert auto.validation_score_.size == 0
    refit = cls(**dict(params, n_rounds=rounds), early_stopping=False).fit(X, y)
    predict = (lambda m: m.predict(X)) if kind == "regression" else (lambda m: m.predict_proba(X))
    np.testing.assert_array_equal(predict(auto), predict(refit))
    # "cv" asks for the same below and above the threshold; False keeps every round.
    np.testing.assert_array_equal(predict(cls(**params, early_stopping="cv").fit(X, y)), predict(auto))
    assert cls(**params, early_stopping=False).fit(X, y).n_iter_ == 300


def test_k_fold_choice_needs_rows_for_every_fold_and_a_refusal_leaves_nothing_fitted():
    X, y = regression_data(40)
    fitted = OstrelRegressor(**FAST).fit(X, y)
    with pytest.raises(ValueError, match="needs at least 10 rows, got 9"):
        fitted.set_params(cv_folds=5, early_stopping="cv").fit(X[:9], y[:9])
    with pytest.raises(NotFittedError):
        fitted.predict(X)


@pytest.mark.parametrize("kind", ["regression", "binary", "multiclass"])
def test_kept_model_is_the_model_of_the_best_round_on_the_training_split(kind):
    X, y = regression_data(1_500, seed=3)
    if kind != "regression":
        y = np.digitize(y, [0.0] if kind == "binary" else [-0.5, 0.7])
    cls = OstrelRegressor if kind == "regression" else OstrelClassifier
    params = dict(FAST, n_rounds=300, learning_rate=0.5, n_iter_no_change=15)
    stopped = cls(**params, early_stopping=True).fit(X, y)
    assert 0 < stopped.best_iteration_ < stopped.n_iter_ < 300
    scores = stopped.validation_score_
    assert scores.size == stopped.n_iter_ + 1
    assert np.argmax(scores) == stopped.best_iteration_
    # The same trees come from training on the split's training rows alone
    # for exactly best_iteration_ rounds.
    train, _ = held_out_rows(len(y), stratify=None if kind == "regression" else y)
    direct = cls(**dict(params, n_rounds=stopped.best_iteration_), early_stopping=False)
    direct.fit(X[train], y[train])
    if kind == "regression":
        np.testing.assert_array_equal(stopped.predict(X), direct.predict(X))
    else:
        np.testing.assert_array_equal(stopped.predict_proba(X), direct.predict_proba(X))


def test_eval_set_is_used_as_given_and_false_only_records():
    X, y = regression_data(800, seed=5)
    fit_X, fit_y, val = X[:600], y[:600], (X[600:], y[600:])
    stopped = OstrelRegressor(**FAST, n_iter_no_change=5).fit(fit_X, fit_y, eval_set=val)
    assert stopped.best_iteration_ < stopped.n_iter_
    recorded = OstrelRegressor(**FAST, early_stopping=False).fit(fit_X, fit_y, eval_set=val)
    plain = OstrelRegressor(**FAST, early_stopping=False).fit(fit_X, fit_y)
    np.testing.assert_array_equal(recorded.predict(X), plain.predict(X))
    assert recorded.n_iter_ == recorded.best_iteration_ == 120
    # Entry k is the held-out loss of the first k trees (negated).
    mse = -recorded.validation_score_
    assert mse[0] == pytest.approx(np.mean((val[1] - fit_y.mean()) ** 2))
    assert mse[-1] == pytest.approx(np.mean((val[1] - plain.predict(val[0])) ** 2))
    np.testing.assert_array_equal(-stopped.validation_score_, mse[: stopped.n_iter_ + 1])


def test_stopped_state_survives_save_load_and_pickle(tmp_path):
    X, y = regression_data(600, seed=8)
    labels = np.where(y > 0, "up", "down")
    model = OstrelClassifier(**FAST, n_iter_no_change=5, early_stopping=True).fit(X, labels)
    path = tmp_path / "m.ostrel"
    model.save(path)
    for back in (load(path), pickle.loads(pickle.dumps(model))):
        assert (back.n_iter_, back.best_iteration_) == (model.n_iter_, model.best_iteration_)
        np.testing.assert_array_equal(back.validation_score_, model.validation_score_)
        np.testing.assert_array_equal(back.predict_proba(X), model.predict_proba(X))


def test_no_tree_better_than_the_base_score_keeps_none():
    X, y = regression_data(400, seed=4)
    # Held-out targets all at the training mean: every tree moves away from them.
    flat = (X[:50], np.full(50, y.mean()))
    model = OstrelRegressor(**FAST, n_iter_no_change=5).fit(X, y, eval_set=flat)
    assert model.best_iteration_ == 0
    np.testing.assert_array_equal(model.feature_importances_, np.zeros(3))
    assert np.unique(model.predict(X)).size == 1


def test_bad_eval_sets_and_settings_fail_in_one_line_and_leave_nothing_fitted():
    X, y = regression_data(200, seed=2)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    cases = [
        (OstrelRegressor(), (frame, y), dict(eval_set=(frame.rename(columns={"b": "z"}), y)), "column 'z'"),
        (OstrelRegressor(), (X, y), dict(eval_set=(X[:, :2], y)), "eval_set X has 2 columns"),
        (OstrelRegressor(), (X, y), dict(eval_set=(X, y[:5])), "5"),
        (OstrelRegressor(), (X, y), dict(eval_set=X), "pair"),
        (OstrelClassifier(), (X, y > 0), dict(eval_set=(X, np.full(200, 7))), "label 7"),
        (OstrelRegressor(early_stopping="yes"), (X, y), {}, "early_stopping"),
        (OstrelRegressor(validation_fraction=1.0), (X, y), {}, "validation_fraction"),
        (OstrelRegressor(n_iter_no_change=0), (X, y), {}, "n_iter_no_change"),
    ]
    for model, args, kwargs, text in cases:
        with pytest.raises(ValueError) as err:
            model.fit(*args, **kwargs)
        assert text in str(err.value) and "\n" not in str(err.value)
        assert not hasattr(model, "_engine") and not hasattr(model, "n_iter_")


def test_command_line_values_of_early_stopping():
    from ostrel._params import parse_value

    assert [parse_value("early_stopping", t) for t in ("auto", "TRUE", "off")] == ["auto", True, False]
    assert parse_value("n_iter_no_change", "7") == 7
    with pytest.raises(ValueError, match="early_stopping"):
        parse_value("early_stopping", "maybe")
