"""monotonic_cst: predictions follow every constrained column's direction on
grids through it (random rows, each swept across the column's range) for the
regressor and the two-class classifier, on both paths, with weights and
Newton leaves; free columns stay free; missing cells; refusals; model files."""

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor


def data(n=600, seed=0):
    """Rising in x0 with wiggles, falling in x1, a wave in x2, an interaction."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 4))
    y = X[:, 0] + 0.9 * np.sin(4 * X[:, 0]) - X[:, 1] + np.sin(3 * X[:, 2]) + X[:, 2] * X[:, 3]
    return X, y + 0.3 * rng.normal(size=n)


def sweep_steps(answer, column, rows=60, steps=41, seed=1):
    """Prediction steps along the grid of ``column`` over [-2, 2], from random
    rows of the other columns: one row of steps per random row."""
    rng = np.random.default_rng(seed)
    base = rng.uniform(-2, 2, size=(rows, 4))
    swept = np.repeat(base, steps, axis=0)
    swept[:, column] = np.tile(np.linspace(-2, 2, steps), rows)
    return np.diff(answer(swept).reshape(rows, steps), axis=1)


def answer_of(model):
    if isinstance(model, OstrelClassifier):
        return lambda X: model.predict_proba(X)[:, 1]
    return model.predict


CASES = [
    # task, geometry path, weighted, extra parameters
    ("regression", False, False, {}),
    ("regression", False, True, {"split_strategy": "best"}),
    ("regression", True, True, {}),
    ("binary", False, True, {}),  # Newton leaves ("auto" on the plain path)
    ("binary", True, False, {}),  # gradient leaves
    ("binary", True, True, {"leaf_rule": "newton"}),
]


@pytest.mark.parametrize("task, geometry, weighted, extra", CASES)
def test_predictions_follow_opposite_directions_and_free_columns_stay_free(task, geometry, weighted, extra):
    X, y = data()
    cls = OstrelRegressor if task == "regression" else OstrelClassifier
    if task == "binary":
        y = (y > np.median(y)).astype(int)
    w = np.random.default_rng(3).uniform(0.2, 3.0, size=len(y)) if weighted else None
    params = dict(n_rounds=40, max_depth=4, learning_rate=0.2, early_stopping=False,
                  d_geom_threshold=0 if geometry else 10, **extra)
    free = cls(**params).fit(X, y, sample_weight=w)
    model = cls(monotonic_cst=[1, -1, 0, 0], **params).fit(X, y, sample_weight=w)
    answer = answer_of(model)
    # The wiggles make the free model fall somewhere along x0: the constraint has work to do.
    assert sweep_steps(answer_of(free), 0).min() < -1e-3
    assert sweep_steps(answer, 0).min() >= 0.0
    assert sweep_steps(answer, 1).max() <= 0.0
    wave = sweep_steps(answer, 2)
    assert wave.min() < -1e-3 and wave.max() > 1e-3
    # The constrained model still learns the target.
    score = model.score(X, y)
    assert score > (0.6 if task == "regression" else 0.75)


def test_names_of_a_dataframe_and_zero_directions():
    X, y = data()
    frame = pd.DataFrame(X, columns=["size", "age", "wave", "other"])
    params = dict(n_rounds=30, early_stopping=False)
    by_name = OstrelRegressor(monotonic_cst={"size": 1, "age": -1}, **params).fit(frame, y)
    by_list = OstrelRegressor(monotonic_cst=[1, -1, 0, 0], **params).fit(frame, y)
    np.testing.assert_array_equal(by_name.predict(frame), by_list.predict(frame))
    # All directions 0 is the fit without constraints, bit for bit.
    np.testing.assert_array_equal(
        OstrelRegressor(monotonic_cst=[0, 0, 0, 0], **params).fit(X, y).predict(X),
        OstrelRegressor(**params).fit(X, y).predict(X),
    )


@pytest.mark.parametrize("missing, engine_columns", [
    ("auto", ["x0", "x1"]),  # the trees place the missing cells
    ("impute", ["x0", "x0[missing]", "x1"]),  # the median, marked by a free indicator
])
def test_a_constrained_column_is_monotone_among_its_values_and_missing_cells_keep_their_effect(
        missing, engine_columns):
    # Rows missing x0 have a target far above every observed one.
    rng = np.random.default_rng(4)
    X = rng.uniform(-2, 2, size=(600, 2))
    y = X[:, 0] + 0.1 * rng.normal(size=600)
    gone = rng.random(600) < 0.15
    y[gone] = 10.0
    X[gone, 0] = np.nan
    model = OstrelRegressor(monotonic_cst=[1, 0], n_rounds=60, early_stopping=False, missing=missing).fit(X, y)
    assert list(model.engine_feature_names_) == engine_columns
    # Monotone among observed values ...
    grid = np.column_stack([np.linspace(-2, 2, 41), np.zeros(41)])
    observed = model.predict(grid)
    assert np.diff(observed).min() >= 0.0
    # ... while a missing cell predicts by its own learned effect, here above them all.
    assert model.predict(np.array([[np.nan, 0.0]]))[0] > observed.max() + 1.0


def _fitted():
    X, y = data(n=100)
    return OstrelRegressor(n_rounds=3, early_stopping=False).fit(X, y), X, y


@pytest.mark.parametrize(
    "value, frame, text",
    [
        ([1, 0, 0], False, "monotonic_cst has 3 entries but X has 4 columns"),
        ({"size": 1}, False, "monotonic_cst names columns ('size', ...) but X has no column names"),
        ({"sise": 1}, True, "monotonic_cst names 'sise', which is not a column of X (columns: size, colour"),
        ([0, 1, 0, 0], True, "monotonic_cst constrains X column 'colour', which is categorical"),
        ({"city": -1}, True, "monotonic_cst constrains X column 'city', which is categorical"),
    ],
)
def test_constraints_that_do_not_fit_the_columns_are_refused_before_fitting(value, frame, text):
    model, X, y = _fitted()
    rng = np.random.default_rng(2)
    if frame:
        X = pd.DataFrame({
            "size": X[:, 0],
            "colour": pd.Categorical(rng.choice(["red", "blue"], size=len(y))),  # one-hot
            "city": [f"c{i}" for i in rng.integers(0, 90, size=len(y))],  # target encoded
            "other": X[:, 3],
        })
    model.set_params(monotonic_cst=value)
    with pytest.raises(ValueError, match=text.replace("(", r"\(").replace(")", r"\)")):
        model.fit(X, y)
    with pytest.raises(NotFittedError):
        check_is_fitted(model, "_engine")


def test_more_than_two_classes_are_refused():
    X, y = data()
    three = np.digitize(y, [-0.5, 0.8])
    model = OstrelClassifier(monotonic_cst=[1, 0, 0, 0], n_rounds=5, early_stopping=False)
    with pytest.raises(ValueError, match="monotonic_cst applies to the regressor and to two classes, but y has 3"):
        model.fit(X, three)
    # Zero directions constrain nothing: any number of classes.
    OstrelClassifier(monotonic_cst=[0, 0, 0, 0], n_rounds=5, early_stopping=False).fit(X, three)


@pytest.mark.parametrize("value", [[1, -1, 0, 0], {"size": 1, "age": -1}])
def test_model_files_keep_the_constraint_and_the_predictions(value, tmp_path):
    X, y = data()
    frame = pd.DataFrame(X, columns=["size", "age", "wave", "other"])
    model = OstrelClassifier(monotonic_cst=value, n_rounds=20, early_stopping=False).fit(frame, y > 0)
    model.save(tmp_path / "m.ostrel")
    loaded = ostrel.load(tmp_path / "m.ostrel")
    assert loaded.get_params()["monotonic_cst"] == value
    np.testing.assert_array_equal(loaded.predict_proba(frame), model.predict_proba(frame))
    # The loaded parameters fit the same model again.
    refit = loaded.fit(frame, y > 0)
    np.testing.assert_array_equal(refit.predict_proba(frame), model.predict_proba(frame))


def test_command_line_text():
    from ostrel._params import parse_value

    assert parse_value("monotonic_cst", "1, 0,-1") == [1, 0, -1]
    assert parse_value("monotonic_cst", "size:1,age:-1") == {"size": 1, "age": -1}
    assert parse_value("monotonic_cst", "none") is None
    with pytest.raises(ValueError, match="needs none, directions separated by commas"):
        parse_value("monotonic_cst", "1,up")


# -- interaction constraints ----------------------------------------------------


def mixed_difference(answer, i, j, rows=50, seed=6):
    """f(a_i, a_j) + f(b_i, b_j) - f(a_i, b_j) - f(b_i, a_j) over random rows
    (the other columns shared): zero wherever columns i and j do not interact."""
    rng = np.random.default_rng(seed)
    a = rng.uniform(-2, 2, size=(rows, 4))
    b = a.copy()
    b[:, [i, j]] = rng.uniform(-2, 2, size=(rows, 2))
    ab, ba = a.copy(), a.copy()
    ab[:, j] = b[:, j]
    ba[:, i] = b[:, i]
    return np.abs(answer(a) + answer(b) - answer(ab) - answer(ba)).max()


@pytest.mark.parametrize("cls, geometry", [(OstrelRegressor, False), (OstrelRegressor, True), (OstrelClassifier, False)])
def test_columns_of_different_groups_do_not_interact(cls, geometry):
    X, y = data()
    y = y + 2 * X[:, 0] * X[:, 1] + 2 * X[:, 0] * X[:, 2]
    if cls is OstrelClassifier:
        y = y > np.median(y)
    params = dict(n_rounds=40, max_depth=4, early_stopping=False, d_geom_threshold=0 if geometry else 10)
    raw = (lambda m: m.decision_function) if cls is OstrelClassifier else (lambda m: m.predict)
    free = raw(cls(**params).fit(X, y))
    grouped = raw(cls(interaction_cst=[[0, 1], [2, 3]], **params).fit(X, y))
    additive = raw(cls(interaction_cst="no_interactions", **params).fit(X, y))
    assert mixed_difference(free, 0, 2) > 0.1
    assert mixed_difference(grouped, 0, 2) < 1e-9
    assert mixed_difference(grouped, 0, 1) > 0.1
    for i, j in [(0, 1), (0, 2), (1, 3), (2, 3)]:
        assert mixed_difference(additive, i, j) < 1e-9


def test_groups_by_name_take_the_other_columns_as_one_more_group():
    X, y = data()
    y = y + 2 * X[:, 0] * X[:, 2] + 2 * X[:, 2] * X[:, 3]
    frame = pd.DataFrame(X, columns=["size", "age", "wave", "other"])
    model = OstrelRegressor(interaction_cst=[["size", "age"]], n_rounds=40, early_stopping=False).fit(frame, y)
    answer = lambda Z: model.predict(pd.DataFrame(Z, columns=frame.columns))  # noqa: E731
    assert mixed_difference(answer, 0, 2) < 1e-9  # size and wave share no group
    assert mixed_difference(answer, 2, 3) > 0.1  # wave and other: the rest's group
    by_index = OstrelRegressor(interaction_cst=[[0, 1], [2, 3]], n_rounds=40, early_stopping=False).fit(frame, y)
    np.testing.assert_array_equal(by_index.predict(frame), model.predict(frame))


@pytest.mark.parametrize(
    "value, frame, text",
    [
        ([[0, 4]], False, "interaction_cst names column index 4, but X has 4 columns"),
        ([["size"]], False, "interaction_cst names column 'size' but X has no column names"),
        ([["size", "sise"]], True, "interaction_cst names 'sise', which is not a column of X"),
    ],
)
def test_groups_that_do_not_fit_the_columns_are_refused_before_fitting(value, frame, text):
    model, X, y = _fitted()
    if frame:
        X = pd.DataFrame(X, columns=["size", "age", "wave", "other"])
    model.set_params(interaction_cst=value)
    with pytest.raises(ValueError, match=text):
        model.fit(X, y)
    with pytest.raises(NotFittedError):
        check_is_fitted(model, "_engine")


def test_interaction_groups_in_model_files_and_on_the_command_line(tmp_path):
    from ostrel._params import parse_value

    X, y = data()
    model = OstrelRegressor(interaction_cst=[[0, 1], [2, 3]], n_rounds=20, early_stopping=False).fit(X, y)
    model.save(tmp_path / "m.ostrel")
    loaded = ostrel.load(tmp_path / "m.ostrel")
    assert loaded.get_params()["interaction_cst"] == [[0, 1], [2, 3]]
    np.testing.assert_array_equal(loaded.fit(X, y).predict(X), model.predict(X))
    assert parse_value("interaction_cst", "0,1;2,3") == [[0, 1], [2, 3]]
    assert parse_value("interaction_cst", "size,age; wave") == [["size", "age"], ["wave"]]
    assert parse_value("interaction_cst", "pairwise") == "pairwise"
    with pytest.raises(ValueError, match="groups of columns separated by semicolons"):
        parse_value("interaction_cst", "0,;1")
