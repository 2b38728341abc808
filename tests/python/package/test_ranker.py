"""OstrelRanker: queries by group or qid, input-order independence, the
ranking metrics against scikit-learn's NDCG, early stopping and folds by
query, weights per query, threads, persistence and refusals."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import ndcg_score

import ostrel
from ostrel import OstrelRanker, _native
from ostrel._queries import Queries, query_folds


def ranking_data(n_queries=40, seed=0):
    rng = np.random.default_rng(seed)
    sizes = rng.integers(3, 25, n_queries)
    qid = np.repeat(np.arange(n_queries) * 7 + 3, sizes)
    X = rng.normal(size=(sizes.sum(), 5))
    score = X[:, 0] + 0.7 * X[:, 1] ** 2 + 0.3 * rng.normal(size=sizes.sum())
    y = np.digitize(score, [0.0, 0.8, 1.8]).astype(float)
    return X, y, sizes, qid


def engine_bytes(model):
    return _native.to_bytes(model._engine)


FAST = dict(n_rounds=30, early_stopping=False)


@pytest.mark.parametrize("loss", ["lambdarank", "pairwise", "pointwise"])
def test_shuffled_rows_give_the_model_of_sorted_rows(loss):
    X, y, sizes, qid = ranking_data()
    sorted_model = OstrelRanker(loss=loss, **FAST).fit(X, y, qid=qid)
    by_group = OstrelRanker(loss=loss, **FAST).fit(X, y, group=sizes)
    perm = np.random.default_rng(1).permutation(y.size)  # queries interleaved, rows within them reordered
    shuffled = OstrelRanker(loss=loss, **FAST).fit(X[perm], y[perm], qid=qid[perm])
    assert engine_bytes(shuffled) == engine_bytes(sorted_model) == engine_bytes(by_group)


def test_learns_the_ranking_and_beats_a_constant():
    X, y, sizes, qid = ranking_data(60)
    model = OstrelRanker(n_rounds=60, early_stopping=False).fit(X, y, group=sizes)
    scores = model.predict(X)
    assert model.score(X, y, group=sizes) > 0.9
    assert model.score(X, y, group=sizes) > OstrelRanker(n_rounds=1, learning_rate=1e-9,
                                                         early_stopping=False).fit(X, y, group=sizes).score(
                                                             X, y, group=sizes)
    # score(qid=...) on shuffled rows is score(group=...) on sorted ones.
    perm = np.random.default_rng(2).permutation(y.size)
    assert model.score(X[perm], y[perm], qid=qid[perm]) == pytest.approx(model.score(X, y, group=sizes), abs=1e-15)
    assert np.isfinite(scores).all()


@pytest.mark.parametrize("k", [1, 3, 10])
def test_ndcg_matches_scikit_learn_with_exponential_gains_and_ties(k):
    rng = np.random.default_rng(3)
    y = rng.integers(0, 4, (30, 8)).astype(float)
    y[0] = 0.0  # no relevant row: 1 here, scikit-learn's 0 for an all-zero query is the other convention
    scores = np.round(rng.normal(size=(30, 8)), 1)  # tied scores
    ours = _native.ranking_metric("ndcg", y.ravel(), scores.ravel(), np.full(30, 8), k)
    theirs = [ndcg_score([2.0 ** y[q] - 1.0], [scores[q]], k=k) for q in range(1, 30)]
    assert ours[0] == 1.0
    np.testing.assert_allclose(ours[1:], theirs, rtol=1e-12)


def test_map_by_hand():
    # One query, ranked labels 2, 0, 1, 0: relevant at positions 0 and 2.
    ap = _native.ranking_metric("map", np.array([0.0, 1.0, 0.0, 2.0]), np.array([0.1, 0.5, 0.9, 2.0]),
                                np.array([4]), 10)
    assert ap[0] == pytest.approx((1.0 + 2.0 / 3.0) / 2.0)


def test_early_stopping_follows_held_out_ndcg_or_map():
    X, y, sizes, qid = ranking_data(60)
    rows = np.isin(qid, np.unique(qid)[:45])
    train_sizes = np.unique(qid[rows], return_counts=True)[1]
    for metric in [None, "map@5"]:
        model = OstrelRanker(n_rounds=400, early_stopping=True, eval_metric=metric, n_iter_no_change=20).fit(
            X[rows], y[rows], group=train_sizes, eval_set=(X[~rows], y[~rows]), eval_qid=qid[~rows])
        assert model.best_iteration_ < model.n_iter_ <= 400
        best = np.argmax(model.validation_score_)
        assert model.best_iteration_ == best
        assert model.validation_score_[best] <= 1.0


def test_folds_hold_whole_queries_and_cv_chooses_rounds():
    queries = Queries(np.repeat(np.arange(12), np.arange(1, 13)))
    held = np.zeros(queries.codes.size, dtype=int)
    for train, test in query_folds(queries, 3, seed=0):
        held[test] += 1
        assert not set(queries.codes[train]) & set(queries.codes[test])
    assert (held == 1).all()
    X, y, sizes, _ = ranking_data(30)
    model = OstrelRanker(n_rounds=200, early_stopping="cv").fit(X, y, group=sizes)
    assert model.cv_best_iterations_.shape == (3,)
    assert model.n_iter_ == int(round(model.cv_best_iterations_.mean()))


def test_weights_are_per_query():
    X, y, sizes, qid = ranking_data()
    per_query = np.random.default_rng(4).uniform(0.5, 2.0, sizes.size)
    a = OstrelRanker(**FAST).fit(X, y, group=sizes, sample_weight=per_query)
    b = OstrelRanker(**FAST).fit(X, y, group=sizes, sample_weight=np.repeat(per_query, sizes))
    c = OstrelRanker(**FAST).fit(X, y, group=sizes, sample_weight=4 * per_query)
    assert engine_bytes(a) == engine_bytes(b) == engine_bytes(c)
    assert engine_bytes(a) != engine_bytes(OstrelRanker(**FAST).fit(X, y, group=sizes))
    # A query of weight 0 is left out.
    zero = per_query.copy()
    zero[0] = 0.0
    d = OstrelRanker(**FAST).fit(X, y, group=sizes, sample_weight=zero)
    keep = np.repeat(np.arange(sizes.size) != 0, sizes)
    e = OstrelRanker(**FAST).fit(X[keep], y[keep], group=sizes[1:], sample_weight=per_query[1:])
    assert engine_bytes(d) == engine_bytes(e)
    with pytest.raises(ValueError, match="same for every row of a query"):
        OstrelRanker(**FAST).fit(X, y, group=sizes, sample_weight=np.arange(y.size, dtype=float) + 1)


def test_thread_counts_give_the_same_model():
    X, y, sizes, _ = ranking_data(80)
    models = [OstrelRanker(n_jobs=t, **FAST).fit(X, y, group=sizes) for t in (1, 2, 4)]
    assert len({engine_bytes(m) for m in models}) == 1


def test_tables_constraints_contributions_and_persistence(tmp_path):
    X, y, sizes, qid = ranking_data()
    frame = pd.DataFrame(X, columns=list("abcde"))
    frame["kind"] = np.where(X[:, 2] > 0, "up", "down")
    frame.loc[::7, "b"] = np.nan
    frame["q"] = qid
    model = OstrelRanker(monotonic_cst={"a": 1}, **FAST).fit(frame, y, qid="q")
    assert list(model.feature_names_in_) == ["a", "b", "c", "d", "e", "kind"]
    scores = model.predict(frame)  # the qid column named at fit is dropped
    grid = frame.drop(columns="q").iloc[[0] * 20].copy()
    grid["a"] = np.linspace(-3, 3, 20)
    assert np.all(np.diff(model.predict(grid)) >= 0)
    contrib = model.predict_contributions(frame.drop(columns="q"))
    np.testing.assert_allclose(contrib.sum(axis=1), scores, atol=1e-9)
    again = pickle.loads(pickle.dumps(model))
    path = tmp_path / "ranker.ostrel"
    model.save(path)
    loaded = ostrel.load(path)
    assert isinstance(loaded, OstrelRanker) and loaded.get_params() == model.get_params()
    for other in (again, loaded):
        np.testing.assert_array_equal(other.predict(frame.drop(columns="q")), scores)


def test_progress_log_names_the_metric(capsys):
    X, y, sizes, _ = ranking_data()
    OstrelRanker(n_rounds=20, early_stopping=False, verbose=1).fit(X, y, group=sizes)
    out = capsys.readouterr().out
    assert "train ndcg@30 " in out and "20 rounds" in out


@pytest.mark.parametrize("kwargs, message", [
    (dict(), "pass group .* or qid"),
    (dict(group=[5], qid=np.zeros(5)), "not both"),
    (dict(group=[2, 2]), "sum to 4, but X has 5 rows"),
    (dict(group=[3, 0, 2]), "whole numbers >= 1"),
    (dict(qid=[1, 2, None, 1, 2]), "missing one at row 2"),
    (dict(qid=[1, 2]), "one query id per row"),
])
def test_refuses_bad_queries(kwargs, message):
    X = np.arange(10.0).reshape(5, 2)
    with pytest.raises(ValueError, match=message):
        OstrelRanker(**FAST).fit(X, [0, 1, 2, 0, 1], **kwargs)


@pytest.mark.parametrize("params, y, message", [
    (dict(), [0, 1, 0.5, 0], r"y\[2\] = 0.5"),
    (dict(), [0, 1, -1, 0], r"y\[2\] = -1"),
    (dict(loss="listnet"), [0, 1, 1, 0], "'lambdarank', 'pairwise', 'pointwise'"),
    (dict(ndcg_at=0), [0, 1, 1, 0], "ndcg_at"),
    (dict(eval_metric="rmse"), [0, 1, 1, 0], "'ndcg@K'"),
    (dict(warm_start=True), [0, 1, 1, 0], "warm_start"),
])
def test_refuses_bad_labels_and_parameters(params, y, message):
    X = np.arange(8.0).reshape(4, 2)
    with pytest.raises(ValueError, match=message):
        OstrelRanker(**{**FAST, **params}).fit(X, y, group=[2, 2])


def test_command_line_trains_a_ranker_on_a_query_column(tmp_path, capsys):
    from ostrel.cli import main

    X, y, sizes, qid = ranking_data()
    frame = pd.DataFrame(X, columns=list("abcde"))
    frame.insert(2, "q", qid)
    frame["rel"] = y.astype(int)
    data, out = tmp_path / "rank.csv", tmp_path / "rank.ostrel"
    frame.to_csv(data, index=False)
    assert main(["train", str(data), "--target", "rel", "--task", "ranking", "--group-column", "q",
                 "--set", "n_rounds=20", "--set", "early_stopping=False", "--out", str(out)]) == 0
    assert "OstrelRanker (ranking)" in capsys.readouterr().out
    direct = OstrelRanker(n_rounds=20, early_stopping=False).fit(X, y, qid=qid)
    loaded = ostrel.load(out)
    np.testing.assert_array_equal(loaded.predict(X), direct.predict(X))
    assert main(["train", str(data), "--target", "rel", "--task", "ranking", "--out", str(out)]) != 0
    assert "--group-column" in capsys.readouterr().err
