"""Per-row explanations: contributions and interactions against exact Shapley
values found by enumerating every subset of columns, the fold into the
user's columns, shap's reading of the trees, and the importance kinds."""

import itertools
import math

import numpy as np
import pytest

from ostrel import OstrelClassifier, OstrelRegressor, _native, load

pd = pytest.importorskip("pandas")


# -- the reference: Shapley values of the path-dependent value function ----------


def _tree_value(tree, x, present):
    """The tree's output for row ``x`` when only the columns in ``present``
    are known: a split on an unknown column averages its children by cover."""

    def walk(node):
        left = tree["children_left"][node]
        if left < 0:
            return tree["values"][node]
        right = tree["children_right"][node]
        f = tree["features"][node]
        if f in present:
            if np.isnan(x[f]):  # a missing value goes where the split learned to send it
                return walk(tree["children_default"][node])
            levels = tree["categories"][node]
            if levels is not None:  # a split on levels: those listed go left
                return walk(left if x[f] in levels else right)
            return walk(left if x[f] <= tree["thresholds"][node] else right)
        covers = tree["covers"]
        return (covers[left] * walk(left) + covers[right] * walk(right)) / covers[node]

    return walk(0)


def _value(arrays, k, x, present):
    return arrays["base_scores"][k] + sum(
        t["learning_rate"] * _tree_value(t, x, present) for t in arrays["trees"][k]
    )


def reference_contributions(arrays, X):
    """(n, K, d + 1) exact Shapley values by enumerating the subsets."""
    n, d = X.shape
    K = len(arrays["trees"])
    out = np.zeros((n, K, d + 1))
    for i, k in itertools.product(range(n), range(K)):
        v = {S: _value(arrays, k, X[i], set(S)) for r in range(d + 1) for S in itertools.combinations(range(d), r)}
        for j in range(d):
            for S in v:
                if j not in S and len(S) < d:
                    w = math.factorial(len(S)) * math.factorial(d - len(S) - 1) / math.factorial(d)
                    out[i, k, j] += w * (v[tuple(sorted(S + (j,)))] - v[S])
        out[i, k, d] = v[()]
    return out


def reference_interactions(arrays, X):
    """(n, K, d + 1, d + 1) Shapley interaction values: half the interaction
    index off the diagonal, the rest of each contribution on it."""
    n, d = X.shape
    phi = reference_contributions(arrays, X)
    out = np.zeros((n, phi.shape[1], d + 1, d + 1))
    for i, k in itertools.product(range(n), range(phi.shape[1])):
        v = lambda S: _value(arrays, k, X[i], set(S))  # noqa: E731
        for a, b in itertools.combinations(range(d), 2):
            rest = [c for c in range(d) if c not in (a, b)]
            total = 0.0
            for r in range(len(rest) + 1):
                w = math.factorial(r) * math.factorial(d - r - 2) / (2 * math.factorial(d - 1))
                for S in itertools.combinations(rest, r):
                    total += w * (v(S + (a, b)) - v(S + (a,)) - v(S + (b,)) + v(S))
            out[i, k, a, b] = out[i, k, b, a] = total
        for a in range(d):
            out[i, k, a, a] = phi[i, k, a] - out[i, k, a, :d].sum()
        out[i, k, d, d] = phi[i, k, d]
    return out


# -- small models of each kind ------------------------------------------------------


def _numbers(n=160, d=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    return X, X[:, 0] + X[:, 1] * X[:, 2] + 0.3 * rng.normal(size=n)


def _table(n=200, seed=3):
    """A numeric column with missing cells (two engine columns), a text
    column of three levels (three one-hot columns)."""
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    colour = rng.choice(["red", "green", "blue"], size=n)
    y = a + np.where(colour == "red", 1.5, 0.0) + 0.2 * rng.normal(size=n)
    a[rng.random(n) < 0.2] = np.nan
    return pd.DataFrame({"a": a, "colour": colour}), y


SMALL = dict(n_rounds=12, max_depth=3, early_stopping=False)


def _case(name):
    X, y = _numbers()
    if name == "regression":
        return OstrelRegressor(**SMALL).fit(X, y), X
    if name == "regression, geometry path":
        return OstrelRegressor(**SMALL, d_geom_threshold=0).fit(X, y), X
    if name == "sample weights":
        w = np.random.default_rng(7).uniform(0.2, 3.0, size=y.shape[0])
        return OstrelRegressor(**SMALL).fit(X, y, sample_weight=w), X
    if name == "binary":
        return OstrelClassifier(**SMALL).fit(X, y > 0), X
    if name == "multiclass":
        return OstrelClassifier(**SMALL).fit(X, np.digitize(y, [-0.5, 0.5])), X
    table, ty = _table()
    return OstrelRegressor(**SMALL).fit(table, ty), table


CASES = ["regression", "regression, geometry path", "sample weights", "binary", "multiclass", "table"]


@pytest.fixture(scope="module", params=CASES)
def fitted(request):
    return _case(request.param)


def _head(X, n):
    return X[:n] if isinstance(X, np.ndarray) else X.iloc[:n]


def _raw(model, X):
    return model.decision_function(X) if hasattr(model, "decision_function") else model.predict(X)


def test_engine_contributions_are_the_exact_shapley_values(fitted):
    model, X = fitted
    rows = _head(X, 6)
    matrix = model.engine_matrix(rows)
    assert matrix.shape[1] <= 5
    want = reference_contributions(_native.tree_arrays(model._engine), matrix)
    got = model.predict_contributions(rows, columns="engine")
    multiclass = want.shape[1] > 1
    assert got.shape == (want.shape if multiclass else (6, matrix.shape[1] + 1))
    np.testing.assert_allclose(got, want if multiclass else want[:, 0], rtol=1e-9, atol=1e-12)


def test_contributions_sum_to_the_raw_scores_and_fold_by_sums(fitted):
    model, X = fitted
    engine = model.predict_contributions(X, columns="engine")
    user = model.predict_contributions(X)
    d = model.n_features_in_
    assert user.shape[-1] == d + 1 and user.shape[:-1] == engine.shape[:-1]
    raw = _raw(model, X)
    np.testing.assert_allclose(user.sum(axis=-1), raw, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(engine.sum(axis=-1), raw, rtol=1e-9, atol=1e-12)
    # Each user column is the sum of the engine columns its preprocessing
    # made (found here by name: "a" and "a[missing]", "colour=...").
    names = list(model.engine_feature_names_)
    for j, col in enumerate(model.feature_names_in_ if hasattr(model, "feature_names_in_") else []):
        mine = [i for i, n in enumerate(names) if n == col or n.startswith(f"{col}[") or n.startswith(f"{col}=")]
        np.testing.assert_allclose(user[..., j], engine[..., mine].sum(axis=-1), rtol=1e-12, atol=1e-14)
    if not hasattr(model, "feature_names_in_"):
        np.testing.assert_array_equal(user, engine)  # numbers without missing cells: nothing to fold
    # The expected value is one number per output.
    assert np.ptp(user[..., -1], axis=0).max() == 0


@pytest.mark.parametrize("missing, splits", [("auto", "auto"), ("impute", "encode"), ("auto", "encode")])
def test_the_table_folds_indicator_and_levels_into_their_columns(missing, splits):
    table, ty = _table()
    model = OstrelRegressor(**SMALL, missing=missing, categorical_splits=splits).fit(table, ty)
    marked, encoded = missing == "impute", splits == "encode"
    names = ["a"] + (["a[missing]"] if marked else [])
    names += ["colour=blue", "colour=green", "colour=red"] if encoded else ["colour"]
    assert list(model.engine_feature_names_) == names
    engine = model.predict_contributions(table, columns="engine")
    user = model.predict_contributions(table)
    a = engine[:, 0] + (engine[:, 1] if marked else 0.0)
    np.testing.assert_allclose(user[:, 0], a, rtol=1e-12, atol=1e-14)
    colour = engine[:, -4:-1].sum(axis=1) if encoded else engine[:, -2]
    np.testing.assert_allclose(user[:, 1], colour, rtol=1e-12, atol=1e-14)
    # The missing cells' rows get a share in column a: the indicator's, or
    # that of the splits that placed them.
    gone = table["a"].isna().to_numpy()
    assert np.abs(engine[gone, 1 if marked else 0]).min() > 0


@pytest.mark.parametrize("name", ["regression", "multiclass", "table"])
def test_interactions_are_the_exact_shapley_interaction_values(name):
    model, X = _case(name)
    rows = _head(X, 4)
    matrix = model.engine_matrix(rows)
    want = reference_interactions(_native.tree_arrays(model._engine), matrix)
    got = model.predict_interactions(rows, columns="engine")
    np.testing.assert_allclose(got, want if name == "multiclass" else want[:, 0], rtol=1e-9, atol=1e-12)
    # Folded on both axes: rows still sum to the folded contributions, and symmetric.
    folded = model.predict_interactions(rows)
    d = model.n_features_in_
    assert folded.shape[-2:] == (d + 1, d + 1)
    np.testing.assert_allclose(folded.sum(axis=-1), model.predict_contributions(rows), rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(folded, np.swapaxes(folded, -1, -2), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("name", ["regression", "regression, geometry path", "binary", "multiclass", "table"])
def test_shap_reads_the_trees_and_agrees(name):
    shap = pytest.importorskip("shap", reason="shap is a test dependency (scripts/requirements-dev.txt)")
    model, X = _case(name)
    if name == "table":
        # Splits on sets of levels have no threshold form: shap reads the encoded model.
        with pytest.raises(ValueError, match="splits categorical columns by sets of levels"):
            model.shap_model()
        model = OstrelRegressor(**SMALL, categorical_splits="encode").fit(X, _table()[1])
    explainer = shap.TreeExplainer(model.shap_model())
    matrix = model.engine_matrix(X)
    values = np.asarray(explainer.shap_values(matrix))
    native = model.predict_contributions(X, columns="engine")
    if native.ndim == 3:  # shap puts the classes last
        values = np.moveaxis(values, -1, 1)
    np.testing.assert_allclose(values, native[..., :-1], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(np.ravel(explainer.expected_value), np.ravel(native[0, ..., -1]), rtol=1e-9)


def test_refusals():
    model, X = _case("regression")
    with pytest.raises(ValueError, match="columns must be 'input' or 'engine'"):
        model.predict_contributions(X, columns="user")
    with pytest.raises(ValueError, match="4 features"):
        model.predict_contributions(X[:, :3])
    from sklearn.exceptions import NotFittedError

    for call in (lambda m: m.predict_contributions(X), lambda m: m.predict_interactions(X), lambda m: m.shap_model()):
        with pytest.raises(NotFittedError):
            call(OstrelRegressor())
    assert not hasattr(OstrelRegressor(), "feature_importances_")


def test_a_model_file_without_covers_refuses_to_explain_but_predicts(request):
    fixture = request.path.parent / "fixtures" / "regressor-format1.ostrel"
    model = load(fixture)
    X = pd.DataFrame(np.zeros((2, model.n_features_in_)), columns=model.feature_names_in_)
    with pytest.raises(ValueError, match="hold no covers.*refit"):
        model.predict_contributions(X)
    assert model.predict(X).shape == (2,)
    assert model.feature_importances_.sum() == pytest.approx(1.0)  # gains need no covers


# -- importance kinds -----------------------------------------------------------------


@pytest.mark.parametrize("name", ["regression", "multiclass", "table"])
def test_split_importance_counts_the_splits_of_every_tree(name):
    model, _ = _case(name)
    counts = np.zeros(len(model.engine_feature_names_))
    for per_output in _native.tree_arrays(model._engine)["trees"]:
        for tree in per_output:
            for left, f in zip(tree["children_left"], tree["features"]):
                counts[f] += left >= 0
    gain_engine = model.engine_feature_importances_
    model.set_params(importance_type="split")  # no refit: the attribute follows the parameter
    np.testing.assert_allclose(model.engine_feature_importances_, counts / counts.sum(), rtol=1e-12)
    fold = model._preprocessor.engine_to_user
    want = np.bincount(fold, weights=counts / counts.sum(), minlength=model.n_features_in_)
    np.testing.assert_allclose(model.feature_importances_, want, rtol=1e-12)
    model.set_params(importance_type="gain")
    np.testing.assert_array_equal(model.engine_feature_importances_, gain_engine)
    for kind in ("gain", "split"):
        model.set_params(importance_type=kind)
        for values in (model.feature_importances_, model.engine_feature_importances_):
            assert values.min() >= 0 and values.sum() == pytest.approx(1.0)



@pytest.mark.parametrize("name", ["multiclass", "table"])
def test_explanations_survive_save_and_pickle_and_ignore_the_thread_count(name, tmp_path):
    import pickle

    model, X = _case(name)
    want = model.predict_contributions(X)
    path = tmp_path / "m.ostrel"
    model.save(path)
    for copy in (load(path), pickle.loads(pickle.dumps(model))):
        np.testing.assert_array_equal(copy.predict_contributions(X), want)
        np.testing.assert_array_equal(copy.predict_interactions(_head(X, 5)), model.predict_interactions(_head(X, 5)))
    for threads in (1, 2):
        np.testing.assert_array_equal(model.set_params(n_jobs=threads).predict_contributions(X), want)
    model.set_params(n_jobs=None)


@pytest.mark.parametrize("cls, y", [(OstrelRegressor, None), (OstrelClassifier, "classes")])
def test_a_model_without_trees_is_all_expected_value(cls, y):
    X, target = _numbers(60)
    target = np.digitize(target, [-0.5, 0.5]) if y == "classes" else target
    model = cls(n_rounds=0, early_stopping=False).fit(X, target)
    phi = model.predict_contributions(X[:3])
    assert not phi[..., :-1].any()
    np.testing.assert_array_equal(phi[..., -1], _raw(model, X[:3]))
    assert model.shap_model()["trees"] == []
    assert not model.set_params(importance_type="split").feature_importances_.any()
