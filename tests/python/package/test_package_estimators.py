"""OstrelRegressor and OstrelClassifier: parameters, labels, fitted attributes."""

import math

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import _ostrel_cpp
import ostrel
from ostrel import OstrelClassifier, OstrelRegressor
from ostrel._param_table import BY_NAME, ENGINE_SETTINGS

def regression_data(n=300, d=5, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, d))
    y = 3.0 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.05 * rng.normal(size=n)
    return X, y


def binary_data(n=300, d=5, seed=1):
    X, _ = regression_data(n, d, seed)
    return X, (X[:, 0] + 0.5 * X[:, 1] > 0).astype(int)


def sigmoid(f):
    return 1.0 / (np.exp(-f) + 1.0)


@pytest.mark.parametrize("name", ["partitioner", "reduce_method", "generation_strategy", "loss"])
def test_every_listed_choice_of_an_engine_setting_fits_on_the_geometry_path(name):
    X, y = regression_data(n=60, d=3)
    y = np.exp(y / np.abs(y).max())  # positive, a target of every loss
    for value in BY_NAME[name].constraint:
        model = OstrelRegressor(n_rounds=3, d_geom_threshold=0, early_stopping=False, **{name: value})
        assert np.isfinite(model.fit(X, y).predict(X)).all(), value


def test_numpy_scalars_and_ints_are_accepted_as_parameters():
    X, y = regression_data(n=80)
    a = OstrelRegressor(n_rounds=np.int64(20), learning_rate=1, auto_noise=np.bool_(True)).fit(X, y)
    b = OstrelRegressor(n_rounds=20, learning_rate=1.0).fit(X, y)
    np.testing.assert_array_equal(a.predict(X), b.predict(X))


def test_regressor_fits_and_reports_its_attributes():
    X, y = regression_data()
    model = OstrelRegressor(n_rounds=150, d_geom_threshold=0, early_stopping=False).fit(X, y)
    assert model.score(X, y) > 0.9
    assert model.n_features_in_ == 5 and model.n_iter_ == 150
    assert model.convergence_round_ is None
    assert model.feature_importances_.shape == (5,)
    assert model.feature_importances_.sum() == pytest.approx(1.0)
    assert np.argmax(model.feature_importances_) == 0
    assert model.uses_geometry_
    assert model.partition_ids_.shape == (300,)
    assert model.n_partitions_ == model.partition_ids_.max() + 1
    assert 0.0 <= model.noise_modulation_ <= 1.0
    assert 0 < model.n_initial_kept_ <= 300
    assert len(model.effective_y_weight_trace_) == len(model.geometry_correlation_trace_)
    # equal seeds, equal models
    again = OstrelRegressor(n_rounds=150, d_geom_threshold=0, early_stopping=False).fit(X, y)
    np.testing.assert_array_equal(model.predict(X), again.predict(X))


def test_geometry_diagnostics_map_new_rows():
    X, y = regression_data()
    model = OstrelRegressor(n_rounds=20, d_geom_threshold=0).fit(X, y)
    np.testing.assert_array_equal(model.apply(X), model.partition_ids_)
    z = model.transform_whitened(X[:7])
    assert z.shape[0] == 7 and np.all(np.isfinite(z))
    with pytest.raises(ValueError, match="X has 4 features"):
        model.apply(X[:, :4])


def test_plain_boosting_has_no_geometry_state():
    X, y = regression_data()
    model = OstrelRegressor(n_rounds=20, d_geom_threshold=10).fit(X, y)
    assert not model.uses_geometry_
    assert model.partition_ids_ is None and model.noise_modulation_ is None
    for method in (model.apply, model.transform_whitened):
        with pytest.raises(RuntimeError, match="plain boosting.*d_geom_threshold=10"):
            method(X)


def test_early_stopping_sets_convergence_round_and_n_iter():
    X, y = regression_data()
    model = OstrelRegressor(n_rounds=400, refit_interval=5, convergence_tol=0.5, d_geom_threshold=0,
                            early_stopping=False).fit(X, y)
    assert model.convergence_round_ is not None
    assert model.n_iter_ == model.convergence_round_ < 400


def test_predict_before_fit_raises_not_fitted():
    from sklearn.exceptions import NotFittedError

    for est in (OstrelRegressor(), OstrelClassifier()):
        with pytest.raises(NotFittedError):
            est.predict(np.zeros((2, 3)))


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["no", "yes"]),
        np.array([False, True]),
        np.array([-3, 7]),
        np.array([0.5, 2.0]) * 2,  # integral floats
    ],
    ids=["str", "bool", "int", "float"],
)
def test_classifier_keeps_the_users_labels(labels):
    X, y01 = binary_data()
    y = labels[y01]
    model = OstrelClassifier(n_rounds=60).fit(X, y)
    np.testing.assert_array_equal(model.classes_, np.sort(labels))
    pred = model.predict(X)
    assert pred.dtype == model.classes_.dtype
    assert np.mean(pred == y) > 0.9
    proba = model.predict_proba(X)
    assert proba.shape == (300, 2)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    # the column of classes_[1] is the probability behind the predicted label
    np.testing.assert_array_equal(pred, model.classes_[(proba[:, 1] >= 0.5).astype(int)])
    scores = model.decision_function(X)
    # the engine's own log-odds: its probability is 1 / (exp(-F) + 1) with the
    # C library's exp (NumPy's vectorised exp may differ in the last bit)
    np.testing.assert_array_equal([1.0 / (math.exp(-f) + 1.0) for f in scores], proba[:, 1])


def test_classifier_predicts_the_same_whatever_the_label_encoding():
    X, y01 = binary_data()
    a = OstrelClassifier(n_rounds=30).fit(X, y01).predict_proba(X)
    b = OstrelClassifier(n_rounds=30).fit(X, np.array(["a", "b"])[y01]).predict_proba(X)
    np.testing.assert_array_equal(a, b)


def test_one_class_is_a_clear_error():
    X, _ = binary_data(n=30)
    with pytest.raises(ValueError, match="only 1 class \\(label 'x'\\)"):
        OstrelClassifier().fit(X, ["x"] * 30)


@pytest.mark.parametrize("n_classes", [2, 3])
def test_class_weight_multiplies_the_sample_weights(n_classes):
    X, y = binary_data()
    if n_classes == 3:
        y = np.where(X[:, 2] > 0.8, 2, y)
    names = np.array(["neg", "pos", "other"])[:n_classes]
    labels = names[y]
    cw = {"pos": 3.0, "neg": 1.5, "other": 0.5}
    sw = np.random.default_rng(0).uniform(0.5, 2.0, size=len(y))
    by_class = OstrelClassifier(n_rounds=30, class_weight={k: cw[k] for k in names}).fit(X, labels, sample_weight=sw)
    per_row = np.array([cw[label] for label in labels]) * sw
    by_rows = OstrelClassifier(n_rounds=30).fit(X, labels, sample_weight=per_row)
    np.testing.assert_array_equal(by_class.predict_proba(X), by_rows.predict_proba(X))


def test_balanced_class_weight_raises_the_minority_probability():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(400, 4))
    y = (X[:, 0] + 0.8 * rng.normal(size=400) > 1.3).astype(int)  # about 13 % positives
    plain = OstrelClassifier(n_rounds=40).fit(X, y).predict_proba(X)[:, 1]
    balanced = OstrelClassifier(n_rounds=40, class_weight="balanced").fit(X, y).predict_proba(X)[:, 1]
    assert balanced.mean() > plain.mean() + 0.1


@pytest.mark.parametrize(
    "class_weight, error, text",
    [
        ({"maybe": 2.0}, ValueError, "not in y: \\['maybe'\\]"),
        ({"yes": -1.0}, ValueError, "positive finite"),
    ],
)
def test_bad_class_weight(class_weight, error, text):
    X, y = binary_data(n=40)
    with pytest.raises(error, match=text):
        OstrelClassifier(class_weight=class_weight).fit(X, np.array(["no", "yes"])[y])


def test_works_inside_scikit_learn_tools():
    X, y = regression_data(n=120)
    scores = cross_val_score(OstrelRegressor(n_rounds=30), X, y, cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.5)
    search = GridSearchCV(
        make_pipeline(StandardScaler(), OstrelRegressor(n_rounds=20)),
        {"ostrelregressor__max_depth": [1, 3]},
        cv=2,
    ).fit(X, y)
    assert search.best_params_["ostrelregressor__max_depth"] in (1, 3)
    est = OstrelClassifier(n_rounds=7, class_weight="balanced")
    copy = clone(est)
    assert copy.get_params() == est.get_params()
    est.set_params(n_rounds=9)
    assert est.n_rounds == 9 and copy.n_rounds == 7


def test_version_is_exposed():
    assert isinstance(ostrel.__version__, str) and ostrel.__version__.count(".") >= 1


def three_class_data(n=240, seed=4):
    X, _ = regression_data(n, 4, seed)
    codes = np.digitize(X[:, 0] + 0.5 * X[:, 1], [-0.7, 0.7])
    return X, codes


def test_multiclass_labels_probabilities_and_scores():
    X, codes = three_class_data()
    names = np.array(["red", "green", "blue"])  # sorted: blue, green, red
    y = names[codes]
    model = OstrelClassifier(n_rounds=40, d_geom_threshold=0, early_stopping=False).fit(X, y)
    np.testing.assert_array_equal(model.classes_, ["blue", "green", "red"])
    proba = model.predict_proba(X)
    assert proba.shape == (240, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    pred = model.predict(X)
    np.testing.assert_array_equal(pred, model.classes_[np.argmax(proba, axis=1)])
    assert np.mean(pred == y) > 0.8
    scores = model.decision_function(X)
    assert scores.shape == (240, 3)
    np.testing.assert_array_equal(np.argmax(scores, axis=1), np.argmax(proba, axis=1))
    assert model.uses_geometry_ and model.partition_ids_.shape == (240,)
    assert model.n_iter_ == 40 and model.feature_importances_.shape == (4,)


def test_multiclass_trains_the_engine_on_one_hot_targets_and_class_weights_as_row_weights():
    from ostrel import _core

    X, codes = three_class_data()
    labels = np.array([5, 7, 9])[codes]
    cfg = _ostrel_cpp.OstrelConfig()
    cfg.n_rounds = 20
    # The engine's own settings: its defaults, every round, its bins, noise probes, leaf values and loss.
    as_engine = dict({name: getattr(cfg, name) for name in ENGINE_SETTINGS}, early_stopping=False,
                     bin_rule="quantile", leaf_rule="gradient", multiclass_loss="one_vs_rest",
                     noise_probes="per_refit")
    plain = OstrelClassifier(**as_engine).fit(X, labels)
    engine = _ostrel_cpp.CppOstrelMulticlassClassifier(cfg)
    engine.fit(X, np.eye(3)[codes], np.ones(3))
    # The package takes its larger children's histograms by subtraction, so
    # its sums round differently from the engine's own: the same trees, equal
    # probabilities up to rounding.
    np.testing.assert_allclose(plain.predict_proba(X), engine.predict_proba(X), rtol=1e-12, atol=0)
    engine = _ostrel_cpp.CppOstrelMulticlassClassifier(cfg)
    _core.fit(engine, X, np.eye(3)[codes], class_weights=np.ones(3), histograms="subtract")
    np.testing.assert_array_equal(plain.predict_proba(X), engine.predict_proba(X))
    counts = np.bincount(codes)
    for class_weight, per_class in [
        ({9: 2.5, 5: 0.5}, np.array([0.5, 1.0, 2.5])),
        ("balanced", 240 / (3 * counts)),
    ]:
        model = OstrelClassifier(**as_engine, class_weight=class_weight).fit(X, labels)
        engine = _ostrel_cpp.CppOstrelMulticlassClassifier(cfg)
        rows = per_class[codes]  # weights are relative: the engine gets them on a mean of 1
        _core.fit(engine, X, np.eye(3)[codes], class_weights=np.ones(3), sample_weight=rows / rows.mean(),
                  histograms="subtract")
        np.testing.assert_array_equal(model.predict_proba(X), engine.predict_proba(X))


def test_a_failed_refit_leaves_the_estimator_unfitted():
    from sklearn.exceptions import NotFittedError

    X, y = regression_data()
    model = OstrelRegressor(n_rounds=10).fit(X, y)
    with pytest.raises(ValueError, match="y has 299 values"):
        model.fit(X[:, :3], y[:-1])
    with pytest.raises(NotFittedError):
        model.predict(X)


def test_n_jobs_changes_nothing_but_the_threads_and_is_restored():
    from ostrel import _core

    X, y = regression_data(n=400)
    before = _core.get_num_threads()
    answers = []
    for n_jobs in (1, 2, 4, -1, None):
        model = OstrelRegressor(n_rounds=30, n_jobs=n_jobs).fit(X, y)
        answers.append(model.predict(X))
        assert _core.get_num_threads() == before
    for other in answers[1:]:
        np.testing.assert_array_equal(other, answers[0])
    with pytest.raises(ValueError, match="n_jobs"):
        OstrelRegressor(n_jobs=0).fit(X, y)


@pytest.mark.parametrize("cls", [OstrelRegressor, OstrelClassifier])
def test_auto_split_strategy_is_best_from_a_hundred_thousand_rows(cls):
    from ostrel._params import BEST_SPLIT_AUTO_ROWS

    rng = np.random.default_rng(4)
    for n, rule in [(BEST_SPLIT_AUTO_ROWS - 1, "random"), (BEST_SPLIT_AUTO_ROWS, "best")]:
        X = rng.uniform(-1, 1, size=(n, 3))
        y = X[:, 0] + np.sin(3 * X[:, 1]) + 0.1 * rng.normal(size=n)
        if cls is OstrelClassifier:
            y = (y > 0).astype(int)
        settings = dict(n_rounds=3, max_depth=3, early_stopping=False)
        auto = cls(**settings).fit(X, y)
        chosen = cls(**settings, split_strategy=rule).fit(X, y)
        other = cls(**settings, split_strategy="best" if rule == "random" else "random").fit(X, y)
        probe = X[:500]
        score = (lambda m: m.predict_proba(probe)) if cls is OstrelClassifier else (lambda m: m.predict(probe))
        np.testing.assert_array_equal(score(auto), score(chosen))
        assert not np.array_equal(score(auto), score(other))


def test_auto_synthetic_targets_are_clipped_with_newton_leaves_on_the_geometry_path():
    # 300 rows: the geometry path expands them, so the targets of synthetic
    # rows matter; with Newton leaves "auto" is "clipped", with gradient
    # leaves "carried".
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 5))
    y = (np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * rng.normal(size=300) > 0.2).astype(int)
    settings = dict(d_geom_threshold=0, n_rounds=150, early_stopping=False)
    for leaf_rule, same, other in [("newton", "clipped", "carried"), ("gradient", "carried", "clipped")]:
        answers = {targets: OstrelClassifier(**settings, leaf_rule=leaf_rule, synthetic_targets=targets)
                   .fit(X, y).decision_function(X) for targets in ("auto", same, other)}
        np.testing.assert_array_equal(answers["auto"], answers[same])
        assert not np.array_equal(answers["auto"], answers[other]), leaf_rule
    # The plain path has no synthetic rows: the setting changes nothing there.
    plain = [OstrelClassifier(n_rounds=20, early_stopping=False, leaf_rule="newton", synthetic_targets=t)
             .fit(X, y).decision_function(X) for t in ("carried", "clipped")]
    np.testing.assert_array_equal(plain[0], plain[1])
