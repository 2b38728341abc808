"""Watching and steering a fit: the progress log of ``verbose``, the progress
bar, ``train_score_`` and ``validation_score_``, and ``fit(callbacks=...)``."""

import io
import pickle
import re

import numpy as np
import pytest

import ostrel
from ostrel import OstrelClassifier, OstrelRegressor, RoundInfo, _progress

LINE = re.compile(r"^\[ostrel\] (?:fold (\d)/(\d) )?round +(\d+)/(\d+)  (.*)elapsed \S+  left \S+$")


def _data(n=400, seed=0, classes=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = X[:, 0] - X[:, 1] + 0.5 * rng.normal(size=n)
    if classes:
        y = np.digitize(y, np.quantile(y, np.linspace(0, 1, classes + 1)[1:-1]))
    return X, y


def _lines(text):
    return [LINE.match(line) for line in text.splitlines() if "round " in line and "rounds in" not in line]


def _losses(match):
    return {name: float(value) for name, value in re.findall(r"(train|validation) loss (\S+)", match.group(5))}


def test_silent_by_default_and_no_training_curve(capsys):
    X, y = _data()
    model = OstrelRegressor(n_rounds=30).fit(X, y)
    assert capsys.readouterr() == ("", "")
    assert model.train_score_.size == 0


@pytest.mark.parametrize("verbose,every", [(1, 10), (2, 1)])
def test_log_lines_give_the_rounds_and_the_recorded_losses(capsys, verbose, every):
    X, y = _data()
    X_val, y_val = _data(100, seed=1)
    model = OstrelRegressor(n_rounds=100, early_stopping=False, verbose=verbose).fit(X, y, eval_set=(X_val, y_val))
    out = capsys.readouterr().out
    lines = _lines(out)
    assert all(lines), out
    assert [int(m.group(3)) for m in lines] == list(range(every, 101, every))
    assert model.train_score_.shape == model.validation_score_.shape == (101,)
    for m in lines:
        k = int(m.group(3))
        losses = _losses(m)
        # Six significant digits of the recorded scores (negated losses).
        assert losses["validation"] == float(f"{-model.validation_score_[k]:.6g}")
        assert losses["train"] == float(f"{-model.train_score_[k]:.6g}")
    assert re.fullmatch(r"\[ostrel\]: 100 rounds in \S+, 100 kept", out.splitlines()[-1])


def test_kfold_round_choice_says_which_fold_and_early_stop_ends_the_log(capsys):
    X, y = _data(300)
    model = OstrelRegressor(n_rounds=400, learning_rate=0.5, early_stopping="cv", cv_folds=3,
                            n_iter_no_change=5, verbose=1).fit(X, y)
    out = capsys.readouterr().out
    folds = [int(m.group(1)) for m in _lines(out) if m.group(1)]
    assert sorted(set(folds)) == [1, 2, 3]
    summaries = [line for line in out.splitlines() if " rounds in " in line]
    assert len(summaries) == 4  # three folds and the refit
    for fold, best in zip(range(1, 4), model.cv_best_iterations_):
        assert summaries[fold - 1].startswith(f"[ostrel] fold {fold}/3:") and summaries[fold - 1].endswith(
            f", {best} kept")
    # The refit runs the folds' rounds and records its training curve.
    assert model.train_score_.shape == (model.n_iter_ + 1,)


def test_training_curve_is_the_loss_of_the_training_rows():
    X, y = _data(300)
    model = OstrelRegressor(n_rounds=20, early_stopping=False, verbose=2).fit(X, y)
    staged = [np.mean((y - p) ** 2) for p in model.staged_predict(X)]
    np.testing.assert_allclose(-model.train_score_[1:], staged, rtol=1e-12)
    np.testing.assert_allclose(-model.train_score_[0], np.mean((y - y.mean()) ** 2), rtol=1e-12)
    # Kept by pickles and model files.
    assert np.array_equal(pickle.loads(pickle.dumps(model)).train_score_, model.train_score_)


def test_training_curve_samples_large_fits(monkeypatch):
    monkeypatch.setattr(_progress, "TRAIN_SCORE_ROWS", 100)
    X, y = _data(400, classes=3)
    model = OstrelClassifier(n_rounds=5, early_stopping=False, verbose=2, random_state=7).fit(X, y)
    # A sample drawn with the estimator's random_state.
    rows = np.sort(np.random.default_rng(7).choice(400, 100, replace=False))
    proba = list(model.staged_predict_proba(X[rows]))
    expected = [-np.mean(np.log(p[np.arange(100), y[rows]])) for p in proba]
    np.testing.assert_allclose(-model.train_score_[1:], expected, rtol=1e-9)


def test_model_file_keeps_the_training_curve(tmp_path):
    X, y = _data()
    model = OstrelClassifier(n_rounds=10, early_stopping=False, verbose=2).fit(X, y > 0)
    model.save(tmp_path / "m.ostrel")
    assert np.array_equal(ostrel.load(tmp_path / "m.ostrel").train_score_, model.train_score_)


def test_progress_bar_where_a_terminal_watches():
    pytest.importorskip("tqdm")
    stream = io.StringIO()
    watch = _progress.RoundWatch(50, 1, [], bar=True, stream=stream)
    for k in range(1, 51):
        watch(k, 1.0 / k, float("nan"))
    watch.close({"n_iter": 50, "best_iteration": 50})
    text = stream.getvalue()
    assert "50/50" in text and "train loss 0.02" in text
    assert text.rstrip().endswith("[ostrel]: 50 rounds in " + text.rstrip().split(" rounds in ")[-1])
    # Not a terminal: plain lines.
    assert not _progress._bar_wanted(io.StringIO())


def test_callbacks_hear_every_round_and_can_stop_the_fit():
    X, y = _data()
    X_val, y_val = _data(100, seed=1)
    seen = []

    def stop_at_12(info):
        seen.append(info)
        return info.round == 12

    model = OstrelRegressor(n_rounds=100, early_stopping=False).fit(
        X, y, eval_set=(X_val, y_val), callbacks=[stop_at_12, lambda info: None])
    assert [i.round for i in seen] == list(range(1, 13))
    assert all(isinstance(i, RoundInfo) and i.n_rounds == 100 and i.fold is None for i in seen)
    last = seen[-1]
    np.testing.assert_array_equal(last.validation_loss, -model.validation_score_[1:])
    np.testing.assert_array_equal(last.train_loss, -model.train_score_[1:])
    assert model.n_iter_ == model.best_iteration_ == 12
    # Stopped after round 12: the model fitted with 12 rounds.
    twelve = OstrelRegressor(n_rounds=12, early_stopping=False).fit(X, y)
    assert np.array_equal(model.predict(X), twelve.predict(X))


def test_a_callback_that_raises_fails_the_fit_and_bad_callbacks_are_refused():
    X, y = _data()

    def boom(info):
        if info.round == 3:
            raise RuntimeError("stop here")

    model = OstrelClassifier(n_rounds=20, early_stopping=False)
    with pytest.raises(RuntimeError, match="stop here"):
        model.fit(X, y > 0, callbacks=[boom])
    assert not hasattr(model, "_engine")
    with pytest.raises(TypeError, match="callbacks must be a list of callables"):
        model.fit(X, y > 0, callbacks=boom)
    with pytest.raises(TypeError, match=r"callbacks\[1\] must be callable"):
        model.fit(X, y > 0, callbacks=[boom, 3])


def test_verbose_is_checked():
    X, y = _data()
    with pytest.raises(ValueError, match="verbose"):
        OstrelRegressor(verbose=3).fit(X, y)
