"""Odd but valid tables that once failed inside a dependency, and the scale of
sample weights: each case names the fault it guards against."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from ostrel import OstrelClassifier, OstrelRegressor, load

FAST = dict(n_rounds=20, early_stopping=False)


def _rows(n=120, d=3, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, X[:, 0] - 0.5 * X[:, 1] + 0.1 * rng.normal(size=n)


@pytest.mark.parametrize("with_missing", [False, True])
def test_a_frame_column_near_the_float_limit_fits_predicts_and_reloads(tmp_path, with_missing):
    # The median of an even count of values near 1.8e308 is the mean of the
    # two middle ones, which overflowed: the imputation values "could not be
    # restored", and scikit-learn's finiteness check warned of an overflow.
    X, y = _rows()
    big = np.where(X[:, 0] > 0, 1e308, -1e308)
    df = pd.DataFrame({"big": big, "b": X[:, 1], "huge": np.full(len(y), 1.7e308)})
    if with_missing:
        df.loc[[0, 5], "big"] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        model = OstrelRegressor(**FAST).fit(df, y)
        pred = model.predict(df)
    assert np.isfinite(pred).all()
    assert np.corrcoef(pred, y)[0, 1] > 0.5  # the column's sign is learnt
    model.save(tmp_path / "m.ostrel")
    for back in (load(tmp_path / "m.ostrel"), pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(back.predict(df), pred)
    if with_missing:
        filled = model.predict(df.assign(big=np.nan))
        assert np.isfinite(filled).all()


def test_one_row_per_class_says_why_no_round_count_can_be_chosen():
    # Every class has one row, so no fold of the k-fold round choice can be
    # scored: scikit-learn's "Found array with 0 sample(s)" came out of it.
    X, _ = _rows(n=60)
    labels = np.arange(60)
    model = OstrelClassifier(n_rounds=5).fit(X, labels % 2)
    with pytest.raises(ValueError, match=r"^early_stopping='auto' chooses the round count by 3-fold "
                       r"cross-validation, but no fold holds a row of a class that the other folds have "
                       r"\(y has 60 classes in 60 rows\); use early_stopping=False"):
        model.fit(X, labels)
    assert not hasattr(model, "classes_")  # a failed fit leaves nothing fitted
    fitted = OstrelClassifier(n_rounds=5, early_stopping=False).fit(X, labels)
    assert fitted.predict_proba(X).shape == (60, 60)


def test_duplicate_column_names_are_refused_in_the_packages_words():
    X, y = _rows()
    df = pd.DataFrame(X, columns=["a", "b", "a"])
    with pytest.raises(ValueError, match=r"^X has two columns named 'a' \(columns 0 and 2\); give every column"):
        OstrelRegressor(**FAST).fit(df, y)
    model = OstrelRegressor(**FAST).fit(df.set_axis(["a", "b", "c"], axis=1), y)
    with pytest.raises(ValueError, match="X has two columns named 'a'"):
        model.predict(df)


WEIGHT_SCALES = [2.0**-900, 1e-200, 3.7, 1e250]


@pytest.mark.parametrize("estimator", [OstrelRegressor, OstrelClassifier])
def test_weights_are_relative(estimator):
    # Multiplying every weight by one constant gives the same model (to
    # rounding; exactly for a power of two), also at scales whose products
    # with the gradients overflowed or vanished.
    X, y = _rows()
    target = y if estimator is OstrelRegressor else (y > 0).astype(int)
    w = np.random.default_rng(1).uniform(0.2, 5.0, size=len(y))
    base = estimator(**FAST).fit(X, target, sample_weight=w)
    out = base.predict(X) if estimator is OstrelRegressor else base.predict_proba(X)
    for c in WEIGHT_SCALES:
        model = estimator(**FAST).fit(X, target, sample_weight=w * c)
        got = model.predict(X) if estimator is OstrelRegressor else model.predict_proba(X)
        if np.log2(c) == int(np.log2(c)):
            np.testing.assert_array_equal(got, out)
        else:
            np.testing.assert_allclose(got, out, rtol=1e-9, atol=1e-12 * np.abs(out).max())


@pytest.mark.parametrize("scale", [1e50, 1e100])
def test_weights_of_far_apart_scales_with_huge_targets_stay_finite(scale):
    # Weights of 1 and 1e300 side by side, targets of 1e50 and more: the
    # weighted sums of gradients overflowed into NaN and inf predictions.
    X, y = _rows(n=200)
    w = np.where(np.arange(200) % 2 == 0, 1.0, 1e300)
    model = OstrelRegressor().fit(X, y * scale, sample_weight=w)
    pred = model.predict(X) / scale
    assert np.isfinite(pred).all()
    assert np.corrcoef(pred[1::2], y[1::2])[0, 1] > 0.8  # and it learns the heavy rows


def test_column_names_of_mixed_types_are_refused_in_the_packages_words():
    # Found by the property tests: scikit-learn's TypeError of several lines'
    # worth came out of its feature-name check.
    X, y = _rows()
    df = pd.DataFrame(X, columns=["a", 1, "c"])
    with pytest.raises(TypeError, match=r"^X has column names of mixed types \(int, str\); give every column "
                       r"a string name, e\.g\. X\.columns = X\.columns\.astype\(str\)$"):
        OstrelRegressor(**FAST).fit(df, y)
    model = OstrelRegressor(**FAST).fit(df.set_axis(["a", "b", "c"], axis=1), y)
    with pytest.raises(TypeError, match="X has column names of mixed types"):
        model.predict(df)


def test_targets_whose_squares_overflow_are_refused_and_weights_far_below_the_rest_are_kept():
    # Found by the property tests: targets near 1.8e308 gave -inf predictions
    # (the initial mean overflowed), and positive weights 1e600 times below
    # the largest came out as 0, leaving "1 row with a positive weight".
    X, y = _rows(n=40)
    huge = y.copy()
    huge[[3, 7]] = [-1.7e308, 2e151]
    with pytest.raises(ValueError, match=r"^y holds values beyond ±1e\+150 in 2 rows \(rows 3 and 7\), whose "
                       r"squared errors overflow 64-bit floats; divide y by a constant first"):
        OstrelRegressor(**FAST).fit(X, huge)
    assert np.isfinite(OstrelRegressor(**FAST).fit(X, y * 1e149).predict(X)).all()
    w = np.full(40, 1e-300)
    w[0] = 1e300
    model = OstrelRegressor(**FAST).fit(X, y, sample_weight=w)
    np.testing.assert_allclose(model.predict(X[:1]), y[:1], rtol=0.2)  # the heavy row decides
