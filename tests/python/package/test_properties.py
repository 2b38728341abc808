"""Property tests of the whole input surface, drawn by hypothesis.

Tables are drawn over containers (NumPy arrays, nested lists, pandas and
polars frames), dtypes (every float, int and uint width, bool, pandas'
nullable Int/Float/boolean, categories with and without missing levels,
object columns of mixed types, strings, dates, durations), shapes and values
(±1e308, subnormals, -0.0, NaN, ±inf, constant columns, one value per row),
with targets of every label kind and odd weights. Every public method either
succeeds with finite outputs of the documented shapes or raises a ValueError
or TypeError of the package's own: one line, raised from ostrel's code and
naming what it refuses, with the estimator as the failed call left it (a
failed fit leaves it unfitted with its parameters as they were; a failed
prediction changes nothing).

CI runs the "ci" profile (60 examples a test, derandomized); set
OSTREL_HYPOTHESIS_PROFILE=long for 2000 random ones locally
(OSTREL_HYPOTHESIS_EXAMPLES=N for another count).
"""

from __future__ import annotations

import os
import pickle
import traceback
import warnings

import numpy as np
import pandas as pd
import polars as pl
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from sklearn.base import clone

from ostrel import OstrelClassifier, OstrelRegressor, load

settings.register_profile(
    "ci", max_examples=60, deadline=None, derandomize=True, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "long", max_examples=int(os.environ.get("OSTREL_HYPOTHESIS_EXAMPLES", 2000)), deadline=None, print_blob=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
PROFILE = os.environ.get("OSTREL_HYPOTHESIS_PROFILE", "ci")

# The same engine settings for every drawn fit except the round count:
# the package defaults, or few rounds so that many tables fit in a short run.
ROUNDS = st.sampled_from([None, 12])

# -- values ---------------------------------------------------------------------

EXTREMES = [0.0, -0.0, 1.0, -1.0, 1e308, -1e308, 1.7976931348623157e308, 5e-324, -5e-324,
            2.2250738585072014e-308, 1e-300, 1e100, -1e100, 0.5, 3.0]
SPECIAL = [np.nan, np.inf, -np.inf]


@st.composite
def float_values(draw, n, allow_special=True):
    """n floats: drawn freely, from the extremes, constant or all distinct."""
    style = draw(st.sampled_from(["free", "extreme", "constant", "distinct"]))
    if style == "constant":
        return np.full(n, draw(st.sampled_from(EXTREMES)))
    if style == "distinct":
        return np.arange(n, dtype=np.float64) * draw(st.sampled_from([1.0, 1e300, 1e-300, -3.5]))
    pool = EXTREMES + (SPECIAL if allow_special else [])
    element = (
        st.floats(allow_nan=allow_special, allow_infinity=allow_special, allow_subnormal=True)
        if style == "free" else st.sampled_from(pool)
    )
    values = draw(st.lists(element, min_size=n, max_size=n))
    if allow_special and draw(st.booleans()):
        values[draw(st.integers(0, n - 1))] = np.nan
    return np.array(values, dtype=np.float64)


INT_DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"]
FLOAT_DTYPES = ["float16", "float32", "float64"]


@st.composite
def int_values(draw, n, dtype):
    info = np.iinfo(dtype)
    ends = st.sampled_from([info.min, info.max, 0, 1])
    values = draw(st.lists(st.one_of(st.integers(int(info.min), int(info.max)), ends), min_size=n, max_size=n))
    return np.array(values, dtype=dtype)


def _cast_floats(values, dtype):
    with np.errstate(over="ignore", invalid="ignore"):
        return values.astype(dtype)


# -- columns of a pandas frame -----------------------------------------------------

PANDAS_KINDS = (
    FLOAT_DTYPES + INT_DTYPES
    + ["bool", "Int64", "Int8", "UInt32", "Float64", "Float32", "boolean", "category", "category_nan",
       "category_numbers", "object_mixed", "string", "object_text", "datetime", "timedelta"]
)


@st.composite
def pandas_column(draw, n, kind):
    if kind in FLOAT_DTYPES:
        return pd.Series(_cast_floats(draw(float_values(n)), kind))
    if kind in INT_DTYPES:
        return pd.Series(draw(int_values(n, kind)))
    if kind == "bool":
        return pd.Series(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
    if kind in ("Int64", "Int8", "UInt32"):
        info = np.iinfo(kind.lower())
        cells = st.one_of(st.none(), st.integers(int(info.min), int(info.max)))
        return pd.Series(draw(st.lists(cells, min_size=n, max_size=n)), dtype=kind)
    if kind in ("Float64", "Float32"):
        values = draw(float_values(n, allow_special=False))
        mask = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
        return pd.Series(pd.array(_cast_floats(values, kind.lower()), dtype=kind)).mask(mask)
    if kind == "boolean":
        return pd.Series(draw(st.lists(st.one_of(st.none(), st.booleans()), min_size=n, max_size=n)),
                         dtype="boolean")
    words = st.sampled_from(["a", "b", "é", "", " ", "NaN", "1.5", "x" * 40])
    if kind in ("category", "category_nan"):
        cells = words if kind == "category" else st.one_of(st.none(), words)
        levels = draw(st.lists(cells, min_size=n, max_size=n))
        return pd.Series(pd.Categorical(levels))
    if kind == "category_numbers":
        return pd.Series(pd.Categorical(draw(st.lists(st.sampled_from([1, 2, 7, np.nan]), min_size=n, max_size=n))))
    if kind == "object_mixed":
        cells = st.one_of(st.none(), st.integers(-(2**60), 2**60), st.floats(), st.booleans(), words)
        return pd.Series(draw(st.lists(cells, min_size=n, max_size=n)), dtype=object)
    if kind == "string":
        return pd.Series(draw(st.lists(st.one_of(st.none(), words), min_size=n, max_size=n)), dtype="string")
    if kind == "object_text":
        return pd.Series(draw(st.lists(words, min_size=n, max_size=n)), dtype=object)
    if kind == "datetime":
        return pd.Series(pd.to_datetime(np.arange(n), unit="D", origin="2020-01-01"))
    return pd.Series(pd.to_timedelta(np.arange(n), unit="s"))


POLARS_KINDS = ["f64", "f32", "i8", "i64", "u64", "bool", "str", "cat", "date", "duration", "f64_null"]


@st.composite
def polars_column(draw, n, kind):
    if kind in ("f64", "f32"):
        return pl.Series(draw(float_values(n)), dtype=pl.Float64 if kind == "f64" else pl.Float32,
                         strict=False, nan_to_null=False)
    if kind == "f64_null":
        cells = st.one_of(st.none(), st.floats(allow_nan=False, allow_infinity=False))
        return pl.Series(draw(st.lists(cells, min_size=n, max_size=n)), dtype=pl.Float64)
    if kind in ("i8", "i64", "u64"):
        dtype = {"i8": "int8", "i64": "int64", "u64": "uint64"}[kind]
        return pl.Series(draw(int_values(n, dtype)))
    if kind == "bool":
        return pl.Series(draw(st.lists(st.one_of(st.none(), st.booleans()), min_size=n, max_size=n)),
                         dtype=pl.Boolean)
    words = st.sampled_from(["a", "b", "c", "é"])
    if kind in ("str", "cat"):
        s = pl.Series(draw(st.lists(st.one_of(st.none(), words), min_size=n, max_size=n)), dtype=pl.String)
        return s.cast(pl.Categorical) if kind == "cat" else s
    if kind == "date":
        return pl.Series(pd.to_datetime(np.arange(n), unit="D", origin="2020-01-01"))
    return pl.Series(pd.to_timedelta(np.arange(n), unit="s"))


# -- tables ---------------------------------------------------------------------------


@st.composite
def tables(draw, n=None):
    """(X, n_rows) in one of the accepted containers."""
    n = draw(st.integers(2, 30)) if n is None else n
    d = draw(st.sampled_from([1, 2, 3, 5, 40]))
    container = draw(st.sampled_from(["numpy", "list", "pandas", "polars"]))
    if container == "pandas":
        kinds = draw(st.lists(st.sampled_from(PANDAS_KINDS), min_size=d, max_size=d))
        names = [f"c{j}" for j in range(d)]
        if draw(st.integers(0, 9)) == 0:
            names = draw(st.lists(st.sampled_from(["a", "b", 0, 1]), min_size=d, max_size=d))
        columns = [draw(pandas_column(n, k)) for k in kinds]
        return pd.concat(columns, axis=1, keys=range(d)).set_axis(names, axis=1), n
    if container == "polars":
        kinds = draw(st.lists(st.sampled_from(POLARS_KINDS), min_size=d, max_size=d))
        return pl.DataFrame({f"c{j}": draw(polars_column(n, k)) for j, k in enumerate(kinds)}), n
    dtype = draw(st.sampled_from(FLOAT_DTYPES + INT_DTYPES + ["bool", "object"]))
    if dtype in FLOAT_DTYPES:
        X = np.column_stack([_cast_floats(draw(float_values(n)), dtype) for _ in range(d)])
    elif dtype in INT_DTYPES:
        X = np.column_stack([draw(int_values(n, dtype)) for _ in range(d)])
    elif dtype == "bool":
        X = np.array(draw(st.lists(st.booleans(), min_size=n * d, max_size=n * d))).reshape(n, d)
    else:
        cells = st.one_of(st.none(), st.integers(-5, 5), st.floats(), st.sampled_from(["a", "b"]))
        X = np.array(draw(st.lists(cells, min_size=n * d, max_size=n * d)), dtype=object).reshape(n, d)
    return (X.tolist() if container == "list" else X), n


@st.composite
def regression_targets(draw, n):
    kind = draw(st.sampled_from(["free", "huge", "constant", "int", "bool", "special"]))
    if kind == "free":
        return draw(float_values(n, allow_special=False))
    if kind == "huge":
        return np.array(draw(st.lists(st.floats(-1e100, 1e100), min_size=n, max_size=n)))
    if kind == "constant":
        return np.full(n, draw(st.sampled_from([0.0, -1e100, 7.5])))
    if kind == "int":
        return draw(int_values(n, draw(st.sampled_from(INT_DTYPES))))
    if kind == "bool":
        return np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)))
    return draw(float_values(n))


@st.composite
def class_targets(draw, n):
    kind = draw(st.sampled_from(["ints", "strings", "bools", "floats", "one_per_row", "rare", "constant"]))
    if kind == "one_per_row":
        return np.arange(n) * 3
    if kind == "rare":
        return np.where(np.arange(n) == 0, "rare", "common")
    if kind == "constant":
        return np.full(n, 4)
    element = {
        "ints": st.integers(-3, 3),
        "strings": st.sampled_from(["cat", "dog", "é", ""]),
        "bools": st.booleans(),
        "floats": st.sampled_from([0.5, 1.5, -1e300]),
    }[kind]
    return np.array(draw(st.lists(element, min_size=n, max_size=n)))


@st.composite
def sample_weights(draw, n):
    kind = draw(st.sampled_from([None, "scales", "zeros", "uniform"]))
    if kind is None:
        return None
    if kind == "uniform":
        return np.full(n, draw(st.sampled_from([1e-300, 1.0, 1e300])))
    pool = [1e-300, 1.0, 1e300] + ([0.0] if kind == "zeros" else [])
    return np.array(draw(st.lists(st.sampled_from(pool), min_size=n, max_size=n)))


# -- the property ----------------------------------------------------------------------


def _is_ostrel_frame(frame) -> bool:
    return f"{os.sep}ostrel{os.sep}" in frame.filename


# The checks of scikit-learn's that the estimators call on purpose, whose
# messages scikit-learn's own estimator checks expect: the column count and
# the column names seen at fit, and labels that are not classes ("Unknown
# label type: continuous").
SKLEARN_CHECKS = ("_check_n_features", "_check_feature_names", "check_classification_targets")


def check_refusal(exc: BaseException, words=("X", "y", "sample_weight", "column")) -> None:
    """A refusal is the package's own: a plain ValueError or TypeError of one
    non-empty line, raised in ostrel's code (or by the checks above),
    naming what it refuses."""
    where = traceback.extract_tb(exc.__traceback__)
    assert type(exc) in (ValueError, TypeError), f"{type(exc).__module__}.{type(exc).__name__}: {exc}"
    message = str(exc)
    assert message and "\n" not in message, repr(message)
    origin = where[-1]
    assert _is_ostrel_frame(origin) or origin.name in SKLEARN_CHECKS, (
        f"raised in {origin.filename} ({origin.name}): {message}"
    )
    assert any(w in message for w in words), message


def _params(rounds):
    return {} if rounds is None else {"n_rounds": rounds}


def _outputs(model, X, n, tmp_path):
    """Every prediction method's outputs on X, checked for shape and finiteness."""
    classifier = isinstance(model, OstrelClassifier)
    out = {"predict": model.predict(X)}
    assert out["predict"].shape == (n,)
    if classifier:
        k = model.classes_.shape[0]
        proba = out["predict_proba"] = model.predict_proba(X)
        assert proba.shape == (n, k) and np.isfinite(proba).all()
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-9)
        decision = out["decision_function"] = model.decision_function(X)
        assert decision.shape == ((n,) if k == 2 else (n, k)) and np.isfinite(decision).all()
        assert set(np.unique(out["predict"]).tolist()) <= set(model.classes_.tolist())
    else:
        assert np.isfinite(out["predict"]).all()
    contrib = out["contributions"] = model.predict_contributions(X)
    d = model.n_features_in_
    expected_shape = (n, d + 1) if not classifier or model.classes_.shape[0] == 2 else (n, model.classes_.shape[0], d + 1)
    assert contrib.shape == expected_shape and np.isfinite(contrib).all()
    return out


def _same_outputs(a, b):
    assert a.keys() == b.keys()
    for name in a:
        np.testing.assert_array_equal(a[name], b[name], err_msg=name)


def check_every_method(model, X, y, n, tmp_path):
    """After a fit that succeeded: every public method answers, and copies of
    the model (model file, pickle) answer the same."""
    out = _outputs(model, X, n, tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # scikit-learn's metrics warn on degenerate targets
        score = model.score(X, y)
    assert np.isfinite(score) or isinstance(model, OstrelRegressor)  # R² of a constant y is NaN by definition
    path = tmp_path / "model.ostrel"
    model.save(path)
    for copy in (load(path), pickle.loads(pickle.dumps(model))):
        _same_outputs(_outputs(copy, X, n, tmp_path), out)
    twin = clone(model).set_params(n_rounds=3)
    assert twin.get_params()["n_rounds"] == 3 and not hasattr(twin, "n_features_in_")


def check_fit(estimator, X, y, w, n, tmp_path):
    params_before = estimator.get_params()
    try:
        estimator.fit(X, y, sample_weight=w)
    except (ValueError, TypeError) as exc:
        check_refusal(exc)
        assert estimator.get_params() == params_before
        assert not hasattr(estimator, "_engine") and not hasattr(estimator, "n_features_in_")
        return None
    check_every_method(estimator, X, y, n, tmp_path)
    return estimator


GOOD_TRAIN = np.random.default_rng(0).normal(size=(40, 3))


def check_bad_predict(model, X, n):
    """Rows of another table: refused as the package's own error, or
    answered; either way the model answers as before."""
    before = model.predict(GOOD_TRAIN)
    try:
        model.predict(X)
    except (ValueError, TypeError) as exc:
        check_refusal(exc)
    np.testing.assert_array_equal(model.predict(GOOD_TRAIN), before)


@settings(settings.get_profile(PROFILE))
@given(data=st.data(), rounds=ROUNDS)
def test_regressor_fits_or_refuses_cleanly(data, rounds, tmp_path_factory):
    X, n = data.draw(tables(), label="X")
    y = data.draw(regression_targets(n), label="y")
    w = data.draw(sample_weights(n), label="sample_weight")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        check_fit(OstrelRegressor(**_params(rounds)), X, y, w, n, tmp_path_factory.mktemp("r"))


@settings(settings.get_profile(PROFILE))
@given(data=st.data(), rounds=ROUNDS)
def test_classifier_fits_or_refuses_cleanly(data, rounds, tmp_path_factory):
    X, n = data.draw(tables(), label="X")
    y = data.draw(class_targets(n), label="y")
    w = data.draw(sample_weights(n), label="sample_weight")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        check_fit(OstrelClassifier(**_params(rounds)), X, y, w, n, tmp_path_factory.mktemp("c"))


@pytest.fixture(scope="module")
def fitted_pair():
    y = GOOD_TRAIN[:, 0] - GOOD_TRAIN[:, 1]
    return (OstrelRegressor(n_rounds=10).fit(GOOD_TRAIN, y),
            OstrelClassifier(n_rounds=10).fit(GOOD_TRAIN, y > 0))


@settings(settings.get_profile(PROFILE))
@given(data=st.data())
def test_prediction_of_other_tables_refuses_cleanly_and_changes_nothing(data, fitted_pair):
    X, n = data.draw(tables(), label="X")
    for model in fitted_pair:
        check_bad_predict(model, X, n)


# -- finite in, finite out; weights are relative ------------------------------------------------


@st.composite
def finite_problems(draw):
    n = draw(st.integers(4, 40))
    d = draw(st.integers(1, 4))
    bound = draw(st.sampled_from([1.0, 1e50, 1e100]))
    values = st.floats(-bound, bound, allow_subnormal=True)
    X = np.array(draw(st.lists(values, min_size=n * d, max_size=n * d))).reshape(n, d)
    y = np.array(draw(st.lists(values, min_size=n, max_size=n)))
    w = np.array(draw(st.lists(st.sampled_from([1e-300, 1e-100, 1.0, 3.0, 1e100, 1e300]), min_size=n, max_size=n)))
    return X, y, w


def _power_of_two_scale(w, u):
    """A power of two (itself a normal float) that keeps every weight of w a
    finite normal float, at fraction u of the way between the smallest and
    the largest such."""
    lo = max(np.ceil(np.log2(np.finfo(np.float64).tiny) - np.log2(w.min())), -1021)
    hi = min(np.floor(np.log2(np.finfo(np.float64).max) - np.log2(w.max())) - 1, 1022)
    return 2.0 ** round(lo + u * (hi - lo))


# Weights times any other constant give the same model only to rounding,
# and rounding may break an exact tie between two splits either way (which
# hypothesis finds on tables of repeated values and weights 600 orders of
# magnitude apart): that case is test_odd_inputs.test_weights_are_relative,
# on a table without ties.
@settings(settings.get_profile(PROFILE))
@given(problem=finite_problems(), rounds=ROUNDS, u=st.floats(0.0, 1.0))
def test_finite_input_gives_finite_predictions_and_weights_are_relative(problem, rounds, u):
    X, y, w = problem
    model = OstrelRegressor(**_params(rounds)).fit(X, y, sample_weight=w)
    pred = model.predict(X)
    assert np.isfinite(pred).all()
    scaled = OstrelRegressor(**_params(rounds)).fit(X, y, sample_weight=w * _power_of_two_scale(w, u))
    np.testing.assert_array_equal(scaled.predict(X), pred)
    labels = y > np.median(y)
    if labels.any() and not labels.all():
        proba = OstrelClassifier(**_params(rounds)).fit(X, labels, sample_weight=w).predict_proba(X)
        assert np.isfinite(proba).all()
