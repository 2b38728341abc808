"""ostrel.plot: each picture drawn with the Agg backend shows the model's
numbers, with its title and labels, on the Axes it was given."""

import sys

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib", reason="the plots need matplotlib (pip install ostrel[plot])")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from ostrel import OstrelClassifier, OstrelRegressor, _native, plot  # noqa: E402

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(11)
    n = 240
    df = pd.DataFrame({
        "size": rng.normal(size=n),
        "colour": rng.choice(["red", "green", "blue"], size=n),
        "age": rng.uniform(0, 10, size=n),
    })
    y = 2 * df["size"] + np.where(df["colour"] == "red", 1.0, 0.0) + 0.1 * df["age"] + 0.1 * rng.normal(size=n)
    df.loc[rng.random(n) < 0.1, "size"] = np.nan
    return df, y.to_numpy()


@pytest.fixture(scope="module")
def model(table):
    df, y = table
    return OstrelRegressor(n_rounds=30, max_depth=3, early_stopping=True, n_iter_no_change=5).fit(df, y)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def _ticks(ax, axis="y"):
    labels = ax.get_yticklabels() if axis == "y" else ax.get_xticklabels()
    return [t.get_text() for t in labels]


@pytest.mark.parametrize("kind", ["gain", "split"])
def test_importance_bars_are_the_importances_largest_on_top(model, kind):
    model.set_params(importance_type=kind)
    try:
        ax = plot.importance(model)
        want = model.feature_importances_
    finally:
        model.set_params(importance_type="gain")
    widths = [bar.get_width() for bar in ax.patches]
    order = np.argsort(-want, kind="stable")[::-1]
    np.testing.assert_allclose(widths, want[order])
    assert _ticks(ax) == [["size", "colour", "age"][j] for j in order]
    assert ax.get_title() == f"Feature importance ({kind})"
    engine = plot.importance(model, columns="engine")
    assert sorted(_ticks(engine)) == sorted(model.engine_feature_names_)


def test_learning_curve_shows_the_scores_and_marks_the_best_round(model, table):
    fig, given = plt.subplots()
    ax = plot.learning_curve(model, ax=given)
    assert ax is given
    line = ax.get_lines()[0]
    np.testing.assert_array_equal(line.get_ydata(), model.validation_score_)
    best = model.best_iteration_
    marked = [ln for ln in ax.get_lines() if ln.get_marker() == "o"][0]
    assert marked.get_xdata()[0] == best and marked.get_ydata()[0] == model.validation_score_[best]
    assert ax.get_xlabel() == "round" and ax.get_title() == "Learning curve"
    plain = OstrelRegressor(n_rounds=5, early_stopping=False).fit(*table)
    with pytest.raises(ValueError, match="without held-out rows"):
        plot.learning_curve(plain)
    # The training curve alone, from a watched fit.
    watched = OstrelRegressor(n_rounds=5, early_stopping=False, verbose=2).fit(*table)
    lines = plot.learning_curve(watched).get_lines()
    assert len(lines) == 1 and lines[0].get_label() == "training score"
    np.testing.assert_array_equal(lines[0].get_ydata(), watched.train_score_)


def test_contributions_rows_hold_each_columns_contributions(model, table):
    df, _ = table
    ax = plot.contributions(model, df)
    phi = model.predict_contributions(df)
    order = np.argsort(-np.abs(phi[:, :3]).mean(axis=0))[::-1]
    assert _ticks(ax) == [["size", "colour", "age"][j] for j in order]
    # Two point sets per row: grey (missing cells, text) and coloured.
    for row, j in enumerate(order):
        grey, coloured = ax.collections[2 * row], ax.collections[2 * row + 1]
        x = np.concatenate([grey.get_offsets()[:, 0], coloured.get_offsets()[:, 0]])
        np.testing.assert_allclose(np.sort(x), np.sort(phi[:, j]))
        y = np.concatenate([grey.get_offsets()[:, 1], coloured.get_offsets()[:, 1]])
        assert np.abs(y - row).max() < 0.5
    size_row = list(order).index(0)
    assert len(ax.collections[2 * size_row].get_offsets()) == df["size"].isna().sum()
    colour_row = list(order).index(1)
    assert len(ax.collections[2 * colour_row + 1].get_offsets()) == 0  # text is grey
    # Coloured by rank: the largest age is the reddest.
    age = ax.collections[2 * list(order).index(2) + 1]
    assert np.asarray(age.get_array()).max() == 1.0
    assert ax.get_title() == "Contributions" and ax.get_xlabel() == "contribution to the raw score"


def test_dependence_plots_a_columns_contribution_against_its_value(model, table):
    df, _ = table
    phi = model.predict_contributions(df)
    ax = plot.dependence(model, df, "age")
    offsets = ax.collections[0].get_offsets()
    np.testing.assert_allclose(offsets[:, 0], df["age"])
    np.testing.assert_allclose(offsets[:, 1], phi[:, 2])
    assert (ax.get_title(), ax.get_xlabel(), ax.get_ylabel()) == ("Dependence on age", "age", "contribution of age")
    text = plot.dependence(model, df, 1)
    levels = _ticks(text, "x")
    assert sorted(levels) == ["blue", "green", "red"]
    x = text.collections[0].get_offsets()[:, 0].astype(int)
    assert [levels[i] for i in x] == list(df["colour"])
    with pytest.raises(ValueError, match="'weight' is not a column"):
        plot.dependence(model, df, "weight")


def test_tree_draws_the_splits_with_column_names_and_the_leaf_additions(model):
    arrays = _native.tree_arrays(model._engine)["trees"][0][1]
    ax = plot.tree(model, 1)
    texts = [t.get_text() for t in ax.texts]
    names = list(model.engine_feature_names_)
    inner = np.flatnonzero(arrays["children_left"] >= 0)
    leaves = np.flatnonzero(arrays["children_left"] < 0)
    on_levels = [i for i in inner if arrays["categories"][i] is not None]
    on_values = [i for i in inner if arrays["categories"][i] is None]
    splits = sorted(t.split("\n")[0] for t in texts if "<=" in t)
    assert splits == sorted(f"{names[arrays['features'][i]]} <= {arrays['thresholds'][i]:.4g}" for i in on_values)
    # A split on levels lists the levels that go left by name.
    level_splits = sorted(t.split("\n")[0] for t in texts if " in {" in t)
    levels = model._preprocessor.engine_levels
    assert level_splits == sorted(
        f"{names[arrays['features'][i]]} in {{" + ", ".join(
            levels(arrays["features"][i])[c] for c in arrays["categories"][i][:4]) + (
            f", … ({len(arrays['categories'][i])} levels)}}" if len(arrays["categories"][i]) > 4 else "}")
        for i in on_levels)
    # Each split says where its missing values go.
    sides = sorted(t.split("\n")[1] for t in texts if "<=" in t or " in {" in t)
    default_left = arrays["children_default"][inner] == arrays["children_left"][inner]
    assert sides == sorted("missing: left" if d else "missing: right" for d in default_left)
    shown = sorted(float(t.split("\n")[0]) for t in texts if "\n" in t and "<=" not in t and " in {" not in t)
    np.testing.assert_allclose(shown, sorted(arrays["learning_rate"] * arrays["values"][leaves]), rtol=1e-3)
    assert texts.count("yes") == texts.count("no") == len(inner)
    assert ax.get_title() == "Tree 1"
    with pytest.raises(ValueError, match="out of range"):
        plot.tree(model, 10**6)


def test_multiclass_plots_name_the_class(table):
    df, y = table
    labels = np.digitize(y, np.quantile(y, [1 / 3, 2 / 3]))
    model = OstrelClassifier(n_rounds=8, max_depth=2, early_stopping=False).fit(df, labels)
    with pytest.raises(ValueError, match="pass output="):
        plot.contributions(model, df)
    ax = plot.contributions(model, df, output=2)
    assert ax.get_title() == "Contributions (class 2)"
    phi = model.predict_contributions(df)[:, 2, :]
    dep = plot.dependence(model, df, "size", output=2)
    np.testing.assert_allclose(dep.collections[0].get_offsets()[:, 1], phi[:, 0])
    assert plot.tree(model, 0, output=1).get_title() == "Tree 0, class 1"


def test_missing_matplotlib_names_the_extra(model, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(ImportError, match=r"pip install 'ostrel\[plot\]'"):
        plot.importance(model)
