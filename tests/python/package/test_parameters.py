"""The parameter table against the signatures, the engine and the docs, and
every value the estimators refuse."""

import inspect
import math
import pathlib
import re

import numpy as np
import pytest

import _ostrel_cpp
from ostrel import OstrelClassifier, OstrelRegressor
from ostrel._param_docs import parameters_markdown, set_help
from ostrel._param_table import BY_NAME, ENGINE_SETTINGS, TABLE, parameters_of

ROOT = pathlib.Path(__file__).resolve().parents[3]
KINDS = [(OstrelRegressor, "regressor"), (OstrelClassifier, "classifier")]
R, C = OstrelRegressor, OstrelClassifier


@pytest.mark.parametrize("cls, estimator", KINDS)
def test_signature_is_the_table(cls, estimator):
    signature = inspect.signature(cls.__init__)
    params = [p for name, p in signature.parameters.items() if name != "self"]
    table = parameters_of(estimator)
    assert [p.name for p in params] == [p.name for p in table]
    assert [p.default for p in params] == [p.default_for(estimator) for p in table]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params)
    # The research settings come after every everyday parameter.
    flags = [p.advanced for p in table]
    assert flags == sorted(flags) and any(flags)
    with pytest.raises(TypeError):
        cls(100)
    # Stored unchanged, wrong values too: they are checked at fit.
    est = cls(n_rounds="many", learning_rate=np.float32(0.5))
    assert est.n_rounds == "many" and isinstance(est.learning_rate, np.float32)
    assert set(cls().get_params()) == {p.name for p in table}


def test_table_holds_the_engine_settings_in_order_with_the_engine_defaults():
    cfg = _ostrel_cpp.OstrelConfig()
    assert list(ENGINE_SETTINGS) == [k for k in vars(_ostrel_cpp.OstrelConfig) if not k.startswith("_")]
    for name in ENGINE_SETTINGS:
        param, engine_value = BY_NAME[name], getattr(cfg, name)
        assert type(engine_value).__name__ == param.kind, name
        for estimator in ("regressor", "classifier"):
            # The engine's default unless marked as the package's own (which then differs).
            assert (param.default_for(estimator) == engine_value) != param.own, (name, estimator)


def test_docs_page_is_the_generated_text():
    committed = (ROOT / "docs" / "parameters.md").read_text(encoding="utf-8")
    assert committed == parameters_markdown(), "regenerate: python -m ostrel._param_docs > docs/parameters.md"
    advanced = committed.split("## Advanced", 1)[1]
    for param in TABLE:
        assert (f"**`{param.name}`**" in advanced) == param.advanced, param.name


@pytest.mark.parametrize("cls, estimator", KINDS)
def test_docstring_lists_the_signature_with_the_research_settings_apart(cls, estimator):
    everyday, other = cls.__doc__.split("Other Parameters", 1)
    other = other.split("Attributes", 1)[0]
    listed = lambda text: re.findall(r"^    (\w+) : .*, default=(.*)$", text, flags=re.M)  # noqa: E731
    table = parameters_of(estimator)
    expected = [(p.name, repr(p.default_for(estimator)).replace("'", '"')) for p in table]
    assert listed(everyday.split("Parameters", 1)[1]) + listed(other) == expected


def test_command_line_help_names_the_everyday_parameters_only():
    text = set_help()
    named = set(re.findall(r"\b\w+\b", text))
    assert {p.name for p in TABLE if not p.advanced} <= named
    assert not named & {p.name for p in TABLE if p.advanced}


# -- refused values --------------------------------------------------------------

NAN, INF = float("nan"), float("inf")

# (estimator, parameter, value, error, the message's text after "parameter 'name' ")
REFUSED = [
    # ranges
    (R, "n_rounds", -1, ValueError, "must be an integer >= 0, got -1"),
    (R, "learning_rate", 0, ValueError, "must be a finite number > 0, got 0.0"),
    (C, "learning_rate", INF, ValueError, "must be a finite number > 0, got inf"),
    (R, "learning_rate", NAN, ValueError, "must be a finite number > 0, got nan"),
    (R, "max_depth", 0, ValueError, "must be an integer in 1..29, got 0"),
    (C, "max_depth", 30, ValueError, "must be an integer in 1..29, got 30"),
    (R, "min_samples_leaf", 0, ValueError, "must be an integer >= 1, got 0"),
    (R, "reduce_ratio", 0.0, ValueError, "must be a number in (0, 1], got 0.0"),
    (R, "reduce_ratio", 1.5, ValueError, "must be a number in (0, 1], got 1.5"),
    (R, "expand_ratio", -0.5, ValueError, "must be a finite number >= 0, got -0.5"),
    (R, "y_weight", 1.5, ValueError, "must be a number in [0, 1], got 1.5"),
    (C, "y_weight", -0.1, ValueError, "must be a number in [0, 1], got -0.1"),
    (R, "refit_noise_floor", 2, ValueError, "must be a number in [0, 1], got 2.0"),
    (R, "min_train_samples", -1, ValueError, "must be an integer >= 0, got -1"),
    (R, "n_bins", 1, ValueError, "must be an integer in 2..256, got 1"),
    (C, "n_bins", 257, ValueError, "must be an integer in 2..256, got 257"),
    (R, "y_geom_coupling", -0.5, ValueError, "must be a number in [0, 1], got -0.5"),
    (R, "alpha", 1.0, ValueError, "must be a number in (0, 1), got 1.0"),
    (R, "alpha", 0, ValueError, "must be a number in (0, 1), got 0.0"),
    (R, "huber_delta", 0.0, ValueError, "must be a finite number > 0, got 0.0"),
    (R, "huber_delta", "wide", TypeError, "must be a real number, got 'wide'"),
    (R, "power", 2.0, ValueError, "must be a number in (1, 2), got 2.0"),
    (R, "power", 1, ValueError, "must be a number in (1, 2), got 1.0"),
    (R, "leaf_rule", "median", ValueError, "must be one of 'auto', 'gradient', 'newton', got 'median'"),
    (R, "residual_correct_lambda", -1.0, ValueError, "must be a finite number >= 0, got -1.0"),
    (R, "convergence_tol", -0.1, ValueError, "must be a finite number >= 0, got -0.1"),
    (C, "pos_class_weight", 0.0, ValueError, "must be a finite number > 0, got 0.0"),
    (R, "max_onehot", -1, ValueError, "must be an integer >= 0, got -1"),
    (R, "validation_fraction", 0.0, ValueError, "must be a number in (0, 1), got 0.0"),
    (C, "validation_fraction", 1, ValueError, "must be a number in (0, 1), got 1.0"),
    (R, "n_iter_no_change", 0, ValueError, "must be an integer >= 1, got 0"),
    (R, "tol", -1e-9, ValueError, "must be a finite number >= 0, got -1e-09"),
    (R, "tol", INF, ValueError, "must be a finite number >= 0, got inf"),
    (R, "cv_folds", 1, ValueError, "must be an integer >= 2, got 1"),
    (C, "verbose", 3, ValueError, "must be an integer in 0..2, got 3"),
    (C, "min_hessian", -1.0, ValueError, "must be a finite number >= 0, got -1.0"),
    (C, "min_hessian", INF, ValueError, "must be a finite number >= 0, got inf"),
    (R, "n_jobs", 0, ValueError, "must not be 0: use None or -1 for all cores, or a count"),
    # choices, with the closest valid value
    (R, "loss", "absolute", ValueError, "got 'absolute'; did you mean 'absolute_error'?"),
    (C, "loss", "hinge", ValueError,
     "must be one of 'squared_error', 'absolute_error', 'quantile', 'poisson', 'gamma', 'tweedie', 'huber', "
     "got 'hinge'"),
    (R, "partitioner", "kmeans", ValueError,
     "must be one of 'pelm', 'dorn', 'fastpelm', 'fastdorn', 'pyramid_dorn', got 'kmeans'"),
    (R, "partitioner", "PELM", ValueError, "got 'PELM'; did you mean 'pelm'?"),
    (C, "generation_strategy", "gauss", ValueError, "must be one of 'epanechnikov', 'Epanechnikov', 'multivariate_kde'"),
    (R, "generation_strategy", "simplex-mixup", ValueError, "did you mean 'simplex_mixup'?"),
    (R, "reduce_method", "", ValueError, "must be one of 'variance', 'variance_ordered'"),
    (R, "reduce_method", "Variance", ValueError, "got 'Variance'; did you mean 'variance'?"),
    (R, "split_strategy", "greedy", ValueError, "must be one of 'auto', 'random', 'best', got 'greedy'"),
    (R, "bin_rule", "uniform", ValueError, "must be 'quantile' or 'distinct', got 'uniform'"),
    (R, "missing", "drop", ValueError, "must be one of 'auto', 'native', 'impute', 'error', got 'drop'"),
    (R, "categorical_splits", "onehot", ValueError, "must be one of 'auto', 'native', 'encode', got 'onehot'"),
    (C, "importance_type", "cover", ValueError, "must be 'gain' or 'split', got 'cover'"),
    (C, "leaf_rule", "Newton", ValueError,
     "must be one of 'auto', 'gradient', 'newton', got 'Newton'; did you mean 'newton'?"),
    (C, "multiclass_loss", "multinomial", ValueError, "must be 'one_vs_rest' or 'softmax', got 'multinomial'"),
    (C, "synthetic_targets", "soft", ValueError, "must be one of 'auto', 'carried', 'clipped', got 'soft'"),
    (R, "noise_every", 0, ValueError, "must be an integer >= 1, got 0"),
    (R, "noise_probes", "once", ValueError, "must be 'per_refit' or 'per_block', got 'once'"),
    # types
    (R, "n_rounds", 5.0, TypeError, "must be an integer, got 5.0 of type float"),
    (R, "n_rounds", "10", TypeError, "must be an integer, got '10' of type str"),
    (R, "n_rounds", 2**31, ValueError, "must fit in a 32-bit signed integer, got 2147483648"),
    (R, "max_depth", True, TypeError, "must be an integer, got True"),
    (R, "learning_rate", "fast", TypeError, "must be a real number, got 'fast'"),
    (R, "auto_noise", 1, TypeError, "must be True or False, got 1"),
    (R, "loss", 3, TypeError, "must be a string, got 3"),
    (R, "max_onehot", 2.5, TypeError, "must be an integer, got 2.5"),
    # the package's own kinds
    (R, "early_stopping", "sometimes", ValueError, "must be 'auto', 'cv', True or False, got 'sometimes'"),
    (R, "categorical_features", "colour", TypeError,
     "must be 'auto', None, a list of column names or indices, or a boolean mask, got 'colour'"),
    (C, "class_weight", "even", ValueError, "must be None, 'balanced' or a dict of label -> weight, got 'even'"),
    (C, "class_weight", [1.0, 2.0], TypeError, "must be None, 'balanced' or a dict of label -> weight, got [1.0, 2.0]"),
    (R, "monotonic_cst", [1, 0, 2], ValueError, "entries must be -1, 0 or 1, got 2"),
    (R, "monotonic_cst", [1, True, 0], ValueError, "entries must be -1, 0 or 1, got True"),
    (C, "monotonic_cst", {"x0": 0.5}, ValueError, "maps column names to -1, 0 or 1, got 'x0': 0.5"),
    (C, "monotonic_cst", {0: 1}, ValueError, "maps column names to -1, 0 or 1, got 0: 1"),
    (R, "interaction_cst", "all", ValueError,
     "must be 'pairwise', 'no_interactions', None or a list of lists of column indices or names, got 'all'"),
    (C, "interaction_cst", [0, 1], TypeError, "must be 'pairwise', 'no_interactions', None or a list of lists"),
    (R, "interaction_cst", [[0, 1.5]], ValueError, "groups hold column indices or names, got 1.5"),
    (R, "monotonic_cst", "increasing", TypeError,
     "must be None, a list of -1/0/1 (one per column) or a dict of column name -> -1/0/1, got 'increasing'"),
]


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(80, 3))
    y = X[:, 0] + 0.1 * rng.normal(size=80)
    models = {R: R(n_rounds=5, early_stopping=False).fit(X, y),
              C: C(n_rounds=5, early_stopping=False).fit(X, (y > 0).astype(int))}
    return models, X, y


def _ids(case):
    return f"{case[0].__name__[6:]}-{case[1]}={case[2]!r}"


@pytest.mark.parametrize("cls, name, value, error, text", REFUSED, ids=[_ids(c) for c in REFUSED])
def test_refused_value_names_itself_in_one_line_and_keeps_the_fitted_model(fitted, cls, name, value, error, text):
    models, X, y = fitted
    model = models[cls]
    target = (y > 0).astype(int) if cls is C else y
    engine, state, before = model._engine, dict(vars(model)), model.predict(X)
    kept = model.get_params()[name]
    model.set_params(**{name: value})
    try:
        with pytest.raises(error) as info:
            model.fit(X, target)
    finally:
        model.set_params(**{name: kept})
    message = str(info.value)
    assert "\n" not in message
    assert message.startswith(f"parameter {name!r} ") and text in message
    assert model._engine is engine and vars(model).keys() == state.keys()
    np.testing.assert_array_equal(model.predict(X), before)


def test_every_constrained_parameter_has_a_refused_case():
    refused = {case[1] for case in REFUSED}
    special = ("columns", "auto_bool", "int_or_none", "class_weight", "monotonic_cst", "interaction_cst")
    constrained = {p.name for p in TABLE if p.constraint is not None or p.kind in special}
    assert constrained <= refused, sorted(constrained - refused)


# Edges that belong to the valid values: accepted, and handed to the engine unchanged.
ACCEPTED = [
    (R, "n_rounds", 0), (R, "max_depth", 1), (C, "max_depth", 29), (R, "n_bins", 2), (R, "n_bins", 256),
    (R, "reduce_ratio", 1.0), (R, "y_weight", 0.0), (R, "y_weight", 1), (R, "refit_noise_floor", 0.0),
    (R, "learning_rate", 1e-300), (R, "expand_ratio", 0), (R, "min_samples_leaf", 1),
    (R, "validation_fraction", 0.999), (R, "tol", 0.0), (R, "cv_folds", 2), (R, "n_iter_no_change", 1),
    (C, "pos_class_weight", 1e-9), (C, "min_hessian", 0.0), (R, "n_jobs", -2), (R, "bandwidth", NAN),
    (R, "refit_interval", -5), (R, "d_geom_threshold", -(2**31)), (R, "reduce_method", "OrthantStratified"),
    (C, "class_weight", {0: 2.0}), (R, "categorical_features", [True, False, False]),
    (R, "alpha", 1e-9), (R, "huber_delta", None), (R, "huber_delta", 1e-300), (R, "power", 1.999),
    (R, "loss", "tweedie"),
]


@pytest.mark.parametrize("cls, name, value", ACCEPTED, ids=[_ids(c) for c in ACCEPTED])
def test_edge_values_are_accepted(cls, name, value):
    cfg = cls(**{name: value})._make_config()
    if BY_NAME[name].engine:
        stored = getattr(cfg, name)
        assert stored == value or (math.isnan(stored) and math.isnan(value))
