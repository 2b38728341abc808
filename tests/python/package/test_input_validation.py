"""What the estimators accept, and the messages for what they refuse."""

import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse

from ostrel import OstrelClassifier, OstrelRegressor

ROUNDS = 15


def data(n=60, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, X[:, 0] - X[:, 1]


def _nan_frame():
    X, _ = data()
    df = pd.DataFrame(X, columns=["age", "bmi", "bp"])
    df.loc[[3, 9], "bmi"] = np.nan
    df.loc[9, "bp"] = np.inf
    return df


def _object_with_text():
    X, _ = data()
    obj = X.astype(object)
    obj[4, 2] = "12 kg"
    return obj


def _big_ints():
    X = np.arange(180, dtype=np.int64).reshape(60, 3)
    X[5, 1] = 2**53 + 1
    return X


NO_CATEGORIES = {"categorical_features": None}
REFUSE_MISSING = {"missing": "error"}

# name, X, estimator parameters, error, message
BAD_X = [
    ("nan in a named column", _nan_frame, REFUSE_MISSING, ValueError,
     r"NaN or infinite values \(2 rows affected\): column 'bmi' in 2 rows, column 'bp' in 1 row"),
    ("inf next to nan", _nan_frame, {}, ValueError,
     r"NaN or infinite values \(1 row affected\): column 'bp' in 1 row\. ostrel reads NaN as a "
     "missing value, but not ±inf"),
    ("inf in an array", lambda: np.where(np.arange(180).reshape(60, 3) == 7, np.inf, 1.0), {}, ValueError,
     r"NaN or infinite values \(1 row affected\): column 1 in 1 row"),
    ("text in object array", _object_with_text, NO_CATEGORIES, TypeError,
     r"column 2 contains text \(e.g. '12 kg' in row 4\)"),
    ("string array", lambda: np.full((60, 3), "a"), NO_CATEGORIES, TypeError, "contains text"),
    ("complex", lambda: data()[0] + 1j, {}, ValueError, "Complex data not supported"),
    ("1-D", lambda: data()[0][:, 0], {}, ValueError,
     r"Expected a 2-D array for X, got a 1-D array of shape \(60,\)"),
    ("3-D", lambda: data()[0].reshape(60, 3, 1), {}, ValueError, "got 3 dimensions"),
    ("no columns", lambda: np.empty((60, 0)), {}, ValueError, r"0 feature\(s\)"),
    ("huge integers", _big_ints, {}, ValueError, "column 1 holds integers too large"),
    ("sparse", lambda: scipy.sparse.csr_matrix(data()[0]), {}, TypeError, r"sparse.*toarray\(\)"),
    ("ragged list", lambda: [[1.0, 2.0, 3.0]] * 59 + [[1.0]], {}, ValueError,
     "could not be read as a 2-D array"),
    ("categorical", lambda: pd.DataFrame({"c": pd.Categorical(["a", "b"] * 30), "x": np.ones(60)}),
     NO_CATEGORIES, TypeError, "column 'c' is categorical"),
    ("string dtype", lambda: pd.DataFrame({"s": ["a", "b"] * 30}), NO_CATEGORIES, TypeError,
     "column 's' has non-numeric dtype"),
    ("dates", lambda: pd.DataFrame({"t": pd.date_range("2020-01-01", periods=60)}), {}, TypeError,
     "column 't' holds dates"),
    ("nullable ints with NA", lambda: pd.DataFrame({"n": pd.array([1, None] * 30, dtype="Int64")}),
     REFUSE_MISSING, ValueError, "column 'n' in 30 rows"),
    ("series", lambda: pd.Series(np.ones(60)), {}, ValueError, "1-D Series"),
]


@pytest.mark.parametrize(
    "make_X, params, error, text", [c[1:] for c in BAD_X], ids=[c[0] for c in BAD_X]
)
def test_bad_features_are_refused_with_a_useful_message(make_X, params, error, text):
    _, y = data()
    with pytest.raises(error, match=text):
        OstrelRegressor(n_rounds=ROUNDS, **params).fit(make_X(), y)


def test_too_few_rows():
    X, y = data(n=1)
    with pytest.raises(ValueError, match="X has 1 sample .*at least 2"):
        OstrelRegressor().fit(X, y)
    with pytest.raises(ValueError, match=r"0 sample\(s\)"):
        OstrelRegressor().fit(np.empty((0, 3)), [])


@pytest.mark.parametrize(
    "y, error, text",
    [
        (np.ones(59), ValueError, "X has 60 rows but y has 59 values"),
        (np.r_[np.ones(58), np.nan, np.inf], ValueError,
         r"y contains NaN or infinite values in 2 rows \(rows 58 and 59\)"),
        (pd.Series([1.0, None, 2.0] * 20, dtype="Float64"), ValueError,
         r"in 20 rows \(rows 1, 4, 7, 10, 13 and 15 more\)"),
        (np.ones((60, 2)), ValueError, r"y should be a 1d array .* got shape \(60, 2\)"),
        (np.array(["a"] * 60), TypeError, "use OstrelClassifier for class labels"),
        (None, ValueError, "requires y to be passed"),
    ],
)
def test_bad_regression_targets(y, error, text):
    X, _ = data()
    with pytest.raises(error, match=text):
        OstrelRegressor().fit(X, y)


@pytest.mark.parametrize(
    "y, error, text",
    [
        (np.r_[np.zeros(30), np.ones(29), np.nan], ValueError, "NaN labels in 1 row"),
        (np.linspace(0, 1, 60), ValueError, "Unknown label type"),
        (np.array(["a", 1] * 30, dtype=object), TypeError, r"mixes labels of different types \(int, str\)"),
        (np.array(["a", None] * 30, dtype=object), ValueError, r"missing labels .* in 30 rows \(rows 1, 3,"),
    ],
)
def test_bad_class_labels(y, error, text):
    X, _ = data()
    with pytest.raises(error, match=text):
        OstrelClassifier().fit(X, y)


def test_column_vector_target_is_accepted_with_a_warning():
    from sklearn.exceptions import DataConversionWarning

    X, y = data()
    with pytest.warns(DataConversionWarning):
        a = OstrelRegressor(n_rounds=ROUNDS).fit(X, y.reshape(-1, 1)).predict(X)
    np.testing.assert_array_equal(a, OstrelRegressor(n_rounds=ROUNDS).fit(X, y).predict(X))


def test_equivalent_inputs_give_equal_models():
    import polars as pl

    X, y = data()
    reference = OstrelRegressor(n_rounds=ROUNDS).fit(X, y).predict(X)
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    inputs = [
        X.tolist(),
        np.asfortranarray(X),
        frame,
        pl.from_pandas(frame),
        X.astype(object),
    ]
    for X_in in inputs:
        got = OstrelRegressor(n_rounds=ROUNDS).fit(X_in, pd.Series(y)).predict(X_in)
        np.testing.assert_array_equal(got, reference)
    ints = np.arange(180).reshape(60, 3) % 11
    np.testing.assert_array_equal(
        OstrelRegressor(n_rounds=ROUNDS).fit(ints, y).predict(ints),
        OstrelRegressor(n_rounds=ROUNDS).fit(ints.astype(float), y).predict(ints.astype(float)),
    )


def test_feature_names_are_recorded_and_checked():
    import polars as pl

    X, y = data()
    frame = pd.DataFrame(X, columns=["a", "b", "c"])
    for fit_input in (frame, pl.from_pandas(frame)):
        model = OstrelRegressor(n_rounds=ROUNDS).fit(fit_input, y)
        assert list(model.feature_names_in_) == ["a", "b", "c"]
        with pytest.raises(ValueError, match="feature names should match"):
            model.predict(frame[["c", "b", "a"]])
        with pytest.warns(UserWarning, match="does not have valid feature names"):
            model.predict(X)
    model = OstrelRegressor(n_rounds=ROUNDS).fit(X, y)
    assert not hasattr(model, "feature_names_in_")


def test_predict_checks_the_feature_count_and_values():
    X, y = data()
    model = OstrelClassifier(n_rounds=ROUNDS).fit(X, y > 0)
    with pytest.raises(ValueError, match="X has 2 features, but OstrelClassifier is expecting 3"):
        model.predict(X[:, :2])
    bad = X[:5].copy()
    bad[2, 0] = np.inf
    with pytest.raises(ValueError, match="column 0 in 1 row"):
        model.predict_proba(bad)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert model.predict(X[:1]).shape == (1,)  # a single row is fine at predict time
