"""The ostrel command-line tool, end to end through its entry point."""

import csv
import os
import subprocess
import sys

import numpy as np
import pytest

from ostrel import _benchmark, cli

def write_csv(path, header, rows):
    with open(path, "w", newline="") as fh:
        w = csv.writer(fh)
        w.writerow(header)
        w.writerows(rows)
    return str(path)


def read_csv(path):
    with open(path, newline="") as fh:
        rows = list(csv.reader(fh))
    return rows[0], rows[1:]


@pytest.fixture
def regression_csv(tmp_path):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 3))
    y = 2 * X[:, 0] - X[:, 2] + 0.1 * rng.normal(size=120)
    rows = [[f"{a:.6f}", f"{b:.6f}", f"{c:.6f}", f"{t:.6f}"] for (a, b, c), t in zip(X, y)]
    return write_csv(tmp_path / "reg.csv", ["x1", "x2", "x3", "price"], rows)


@pytest.fixture
def classification_csv(tmp_path):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(150, 2))
    labels = np.where(X[:, 0] > 0.3, "cat", np.where(X[:, 1] > 0, "dog", "eel"))
    labels[:3] = ["cat", "dog", "eel"]
    # target first, features after: the column order must not matter
    rows = [[lab, f"{a:.6f}", f"{b:.6f}"] for lab, (a, b) in zip(labels, X)]
    return write_csv(tmp_path / "pets.csv", ["animal", "f1", "f2"], rows)


def run(argv, capsys):
    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


def test_train_then_predict_regression(tmp_path, regression_csv, capsys):
    model = str(tmp_path / "m.ostrel")
    status, out, err = run(
        ["train", regression_csv, "--target", "price", "--set", "n_rounds=80", "--set", "early_stopping=false",
         "--out", model], capsys
    )
    assert status == 0, err
    assert "OstrelRegressor (regression)" in out and "80 rounds" in out
    pred_path = str(tmp_path / "pred.csv")
    status, out, err = run(["predict", model, regression_csv, "--out", pred_path], capsys)
    assert status == 0, err
    header, rows = read_csv(pred_path)
    assert header == ["prediction"] and len(rows) == 120
    _, data = read_csv(regression_csv)
    truth = np.array([float(r[3]) for r in data])
    pred = np.array([float(r[0]) for r in rows])
    assert np.corrcoef(pred, truth)[0, 1] > 0.9
    # to standard output without --out
    status, out, _ = run(["predict", model, regression_csv], capsys)
    assert status == 0 and out.splitlines()[1] == rows[0][0]
    with_proba = run(["predict", model, regression_csv, "--proba"], capsys)
    assert with_proba[0] != 0 and "needs a classification model" in with_proba[2]


def test_train_then_predict_classification_with_text_labels(tmp_path, classification_csv, capsys):
    model = str(tmp_path / "pets.model")
    status, out, err = run(
        ["train", classification_csv, "--target", "animal", "--set", "n_rounds=40", "--out", model], capsys
    )
    assert status == 0, err
    assert "classification, classes cat, dog, eel" in out
    status, out, err = run(["predict", model, classification_csv], capsys)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == "prediction" and set(lines[1:]) <= {"cat", "dog", "eel"}
    status, out, err = run(["predict", model, classification_csv, "--proba"], capsys)
    assert status == 0, err
    lines = out.splitlines()
    assert lines[0] == "proba_cat,proba_dog,proba_eel"
    probs = np.array([[float(v) for v in line.split(",")] for line in lines[1:]])
    np.testing.assert_allclose(probs.sum(axis=1), 1.0)


def test_task_auto_and_forced(regression_csv, classification_csv, tmp_path):
    table = cli.read_csv(regression_csv)
    assert cli._decide_task(table, "price", "auto") == "regression"
    assert cli._decide_task(cli.read_csv(classification_csv), "animal", "auto") == "classification"
    ints = write_csv(tmp_path / "i.csv", ["x", "y"], [[i, i % 3] for i in range(30)])
    assert cli._decide_task(cli.read_csv(ints), "y", "auto") == "classification"
    assert cli._decide_task(cli.read_csv(ints), "y", "regression") == "regression"


def test_evaluate_prints_a_table_next_to_the_baseline(regression_csv, capsys):
    status, out, err = run(
        ["evaluate", regression_csv, "--target", "price", "--folds", "3", "--set", "n_rounds=30"], capsys
    )
    assert status == 0, err
    lines = out.splitlines()
    assert "120 rows x 3 features" in lines[0] and "3-fold" in lines[0]
    assert lines[1].split() == ["fold", "ostrel", "R2", "fit", "s", "HistGB", "R2", "fit", "s"]
    body = [line.split() for line in lines[2:]]
    assert [row[0] for row in body] == ["1", "2", "3", "mean"]
    scores = np.array([[float(v) for v in row[1:]] for row in body])
    assert np.all(scores[:, 0] > 0.5)  # our R2 on an easy linear target
    np.testing.assert_allclose(scores[3, [0, 2]], scores[:3, [0, 2]].mean(axis=0), atol=1e-4)
    assert "6/6 fold 3 HistGradientBoosting" in err


def test_evaluate_classification_uses_accuracy(classification_csv, capsys):
    status, out, err = run(
        ["evaluate", classification_csv, "--target", "animal", "--folds", "2", "--set", "n_rounds=20"],
        capsys,
    )
    assert status == 0, err
    assert "ostrel accuracy" in out and "(classification)" in out


@pytest.fixture
def shop_csv(tmp_path):
    """Missing cells, a text column of 3 levels, one of 15 and numeric zone codes."""
    rng = np.random.default_rng(5)
    n = 160
    size = rng.uniform(1, 10, n)
    colour = rng.choice(["red", "green", "blue"], n)
    city = rng.choice([f"city{k:02d}" for k in range(15)], n)
    zone = rng.integers(1, 5, n)
    price = 3 * size + (colour == "red") * 4 + np.array([int(c[-2:]) for c in city]) * 0.5 + zone
    rows = []
    for i in range(n):
        rows.append([
            "" if i % 9 == 0 else f"{size[i]:.3f}",
            "NA" if i % 11 == 0 else colour[i],
            city[i],
            zone[i],
            f"{price[i]:.3f}",
        ])
    return write_csv(tmp_path / "shop.csv", ["size", "colour", "city", "zone", "price"], rows)


def test_tables_with_missing_cells_and_text_train_predict_and_evaluate(tmp_path, shop_csv, capsys):
    from ostrel import load

    model = str(tmp_path / "shop.model")
    status, out, err = run(
        ["train", shop_csv, "--target", "price", "--set", "n_rounds=60", "--out", model], capsys
    )
    assert status == 0, err
    assert "categorical: colour, city; missing values in size, colour" in out
    fitted = load(model)
    assert list(fitted.categorical_features_) == [1, 2]
    # size's missing cells reach the trees as they are (no marker column), and
    # colour is one column of levels
    assert fitted.engine_feature_names_[:2].tolist() == ["x0", "x1"]
    new = write_csv(
        tmp_path / "new.csv",
        ["price", "city", "zone", "colour", "size"],  # other order, unseen city, missing cells
        [["", "Atlantis", 2, "red", 5.0], ["", "city03", 3, "", ""], ["", "city07", "", "blue", 2.5]],
    )
    status, out, err = run(["predict", model, new], capsys)
    assert status == 0, err
    pred = np.array([float(v) for v in out.splitlines()[1:]])
    assert pred.shape == (3,) and np.all(np.isfinite(pred))
    # zone as categorical too: listed columns are read as text
    status, out, err = run(
        ["train", shop_csv, "--target", "price", "--set", "n_rounds=20", "--set",
         "categorical_features=zone,colour,city", "--set", "max_onehot=3", "--set", "categorical_splits=encode",
         "--out", model], capsys
    )
    assert status == 0, err
    fitted = load(model)
    assert fitted.categorical_features == [3, 1, 2]
    assert [n for n in fitted.engine_feature_names_ if n.startswith("x3")] == ["x3[target]"]
    status, out, err = run(["predict", model, new], capsys)
    assert status == 0, err
    status, out, err = run(
        ["evaluate", shop_csv, "--target", "price", "--folds", "3", "--set", "n_rounds=15"], capsys
    )
    assert status == 0, err
    mean_row = [line.split() for line in out.splitlines() if line.startswith("  mean")][0]
    assert float(mean_row[1]) > 0.5 and float(mean_row[3]) > 0.5


@pytest.fixture
def bad_files(tmp_path):
    f = {}
    f["empty"] = write_csv(tmp_path / "empty.csv", [], [])
    (tmp_path / "empty.csv").write_text("")
    f["header_only"] = write_csv(tmp_path / "h.csv", ["a", "y"], [])
    f["text_feature"] = write_csv(tmp_path / "t.csv", ["a", "city", "y"], [[1, "Oslo", 2], [2, "Rome", 3]])
    f["ragged"] = write_csv(tmp_path / "r.csv", ["a", "y"], [[1, 2], [3]])
    f["missing_value"] = write_csv(tmp_path / "m.csv", ["a", "y"], [[1, 2], ["", 3], [2, 1]])
    f["infinite"] = write_csv(tmp_path / "inf.csv", ["a", "y"], [[1, 2], [2, 3], ["-inf", 1]])
    f["missing_target"] = write_csv(
        tmp_path / "mt.csv", ["a", "y"], [[i, "" if i in (2, 5) else i] for i in range(8)]
    )
    f["empty_column"] = write_csv(tmp_path / "e.csv", ["a", "b", "y"], [[i, "", i] for i in range(8)])
    f["good"] = write_csv(tmp_path / "g.csv", ["a", "y"], [[i, i * 0.5] for i in range(10)])
    (tmp_path / "not_a_model").write_bytes(b"definitely not a model")
    f["not_model"] = str(tmp_path / "not_a_model")
    return f


BAD_COMMANDS = [
    ("missing file", ["train", "nope.csv", "--target", "y", "--out", "m"], "nope.csv: no such file"),
    ("unknown column", ["train", "{good}", "--target", "price", "--out", "m"], "no column 'price'"),
    ("empty csv", ["evaluate", "{empty}", "--target", "y"], "the file is empty"),
    ("header only", ["evaluate", "{header_only}", "--target", "y"], "header but no data rows"),
    ("text feature, no categories", ["evaluate", "{text_feature}", "--target", "y", "--set",
     "categorical_features=none"], "column 'city' is not numeric ('Oslo' on line 2)"),
    ("unknown categorical column", ["train", "{text_feature}", "--target", "y", "--out", "m", "--set",
     "categorical_features=city,town"], "no column 'town'"),
    ("target listed as categorical", ["train", "{text_feature}", "--target", "y", "--out", "m", "--set",
     "categorical_features=y"], "categorical_features lists the target column 'y'"),
    ("column without values", ["train", "{empty_column}", "--target", "y", "--out", "m"],
     "column 'b' has no values"),
    ("infinite value", ["train", "{infinite}", "--target", "y", "--out", "m"],
     "column 'a' has 1 infinite value (first on line 4)"),
    ("missing targets", ["train", "{missing_target}", "--target", "y", "--out", "m"],
     "the target column 'y' has 2 missing values (lines 4, 7)"),
    ("bad missing setting", ["train", "{good}", "--target", "y", "--out", "m", "--set", "missing=fill"],
     "parameter 'missing' must be one of 'auto', 'native', 'impute', 'error'"),
    ("ragged", ["evaluate", "{ragged}", "--target", "y"], "line 3 has 1 fields but the header has 2"),
    ("missing value refused", ["evaluate", "{missing_value}", "--target", "y", "--set", "missing=error"],
     "column 'a' has 1 missing value (first on line 3)"),
    ("unknown parameter", ["evaluate", "{good}", "--target", "y", "--set", "n_round=3"],
     "unknown parameter 'n_round'; did you mean 'n_rounds'"),
    ("wrong type", ["evaluate", "{good}", "--target", "y", "--set", "n_rounds=ten"],
     "parameter 'n_rounds' needs an integer, got 'ten'"),
    ("unknown choice", ["evaluate", "{good}", "--target", "y", "--set", "loss=absolute"],
     "parameter 'loss' must be one of 'squared_error', 'absolute_error', 'quantile', 'poisson', 'gamma', "
     "'tweedie', 'huber', got 'absolute'"),
    ("no equals", ["evaluate", "{good}", "--target", "y", "--set", "n_rounds"], "--set needs NAME=VALUE"),
    ("not a model", ["predict", "{not_model}", "{good}"], "is not an ostrel model file"),
    ("missing model", ["predict", "nomodel.bin", "{good}"], "nomodel.bin: no such file"),
    ("too many folds", ["evaluate", "{good}", "--target", "y", "--folds", "50"], "more than the 10 rows"),
    ("missing option", ["train", "{good}", "--out", "m"], "the following arguments are required: --target"),
    ("unknown command", ["fly"], "invalid choice: 'fly'"),
]


@pytest.mark.parametrize("argv, message", [c[1:] for c in BAD_COMMANDS], ids=[c[0] for c in BAD_COMMANDS])
def test_bad_input_gives_one_line_and_a_failure_status(argv, message, bad_files, capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    status, out, err = run([a.format(**bad_files) for a in argv], capsys)
    assert status != 0
    assert len(err.strip().splitlines()) == 1, err
    assert err.startswith("ostrel: error: ") and message in err
    assert "Traceback" not in err


def test_demo_is_the_default_command(monkeypatch, capsys):
    monkeypatch.setattr(_benchmark, "DEMO_FOLDS", 2)
    status, out, err = run([], capsys)
    assert status == 0, err
    assert "diabetes" in out and "the package defaults" in out
    assert out.splitlines()[-1].startswith("score: R2")
    mean_row = [line for line in out.splitlines() if line.split()[:1] == ["mean"]][0]
    assert float(mean_row.split()[1]) > 0.3  # the diabetes target is noisy; the mean predicts 0


def test_entry_points_run_as_programs(tmp_path):
    env = dict(os.environ)
    result = subprocess.run(
        [sys.executable, "-m", "ostrel", "evaluate", "missing.csv", "--target", "y"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120,
    )
    assert result.returncode == 1
    assert result.stderr == "ostrel: error: missing.csv: no such file\n"
    result = subprocess.run(
        [sys.executable, "-m", "ostrel", "--help"], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0 and "train" in result.stdout and "evaluate" in result.stdout


def test_predict_into_a_closed_pipe_exits_quietly(tmp_path, capsys):
    rng = np.random.default_rng(2)
    X = rng.normal(size=(6000, 2))
    path = write_csv(tmp_path / "big.csv", ["a", "b", "y"], [[a, b, a - b] for a, b in X])
    model = str(tmp_path / "big.model")
    assert cli.main(["train", path, "--target", "y", "--set", "n_rounds=5", "--out", model]) == 0
    capsys.readouterr()
    proc = subprocess.Popen(
        [sys.executable, "-m", "ostrel", "predict", model, path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    assert proc.stdout.readline() == b"prediction\n"
    proc.stdout.close()  # like `| head -1`
    err = proc.stderr.read().decode()
    proc.wait(timeout=120)
    assert proc.returncode == 1
    assert err == ""


@pytest.mark.parametrize("kind", ["regression", "classification"])
def test_explain_writes_contributions_that_sum_to_the_raw_scores(tmp_path, regression_csv, classification_csv, kind,
                                                                 capsys):
    data, target = (regression_csv, "price") if kind == "regression" else (classification_csv, "animal")
    model_path, out, png = (str(tmp_path / name) for name in ("m.ostrel", "contrib.csv", "summary.png"))
    status, _, err = run(["train", data, "--target", target, "--set", "n_rounds=20", "--out", model_path], capsys)
    assert status == 0, err
    status, _, err = run(["explain", model_path, data, "--out", out, "--plot", png], capsys)
    assert status == 0, err
    header, rows = read_csv(out)
    phi = np.array(rows, dtype=float)
    from ostrel import load

    model = load(model_path)
    X = cli._model_and_rows(model_path, data)[1]
    if kind == "regression":
        assert header == ["x1", "x2", "x3", "expected_value"]
        np.testing.assert_allclose(phi.sum(axis=1), model.predict(X), rtol=1e-9)
    else:
        assert header[:3] == ["cat:f1", "cat:f2", "cat:expected_value"] and len(header) == 9
        np.testing.assert_allclose(phi.reshape(-1, 3, 3).sum(axis=2), model.decision_function(X), rtol=1e-9)
    with open(png, "rb") as fh:
        assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
    if kind == "classification":
        status, _, err = run(["explain", model_path, data, "--out", out, "--plot", png, "--class", "yak"], capsys)
        assert status == 2 and "--class 'yak' is not a class" in err
