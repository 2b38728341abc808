"""The fit options of ostrel._core.fit: Newton leaves (leaf_rule,
min_hessian), the softmax multiclass loss (multiclass_loss), plain
boosting (plain) and sibling histograms by subtraction (histograms). Fits
give the same model bytes at any engine thread count on both paths,
held-out losses are the softmax cross-entropy of the predictions and fall
in the first rounds, the options' defaults are the fit without them, and
bad values raise ValueError before anything changes."""

import numpy as np
import pytest

import _ostrel_cpp as m
from model_fields import model_differences
from ostrel import _core


@pytest.fixture(autouse=True)
def default_threads():
    yield
    _core.set_num_threads(0)


def data(n, seed=3, n_val=300):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n + n_val, 5))
    s = np.sin(X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * rng.normal(size=len(X))
    labels = (s > 0.2).astype(np.float64)
    Y = np.eye(3)[np.digitize(s, [-0.4, 0.6])]
    w = rng.uniform(0.2, 3.0, len(X))
    w[::13] = 0.0
    tr, va = slice(0, n), slice(n, None)
    return (np.asfortranarray(X[tr]), labels[tr], Y[tr], w[tr]), (X[va], labels[va], Y[va], w[va])


def config(rounds, plain_by_threshold=False, **changes):
    c = m.OstrelConfig()
    c.n_rounds = rounds
    c.n_bins = 32
    c.refit_interval = 3
    c.learning_rate = 0.3
    c.random_state = 2
    c.d_geom_threshold = 50 if plain_by_threshold else 0
    for key, value in changes.items():
        setattr(c, key, value)
    return c


def new(kind, cfg):
    return {"clf": m.CppOstrelClassifier, "multi": m.CppOstrelMulticlassClassifier, "reg": m.CppOstrelRegressor}[
        kind](cfg)


def fit(kind, cfg, train, held=None, weighted=False, **options):
    X, labels, Y, w = train
    est = new(kind, cfg)
    kwargs = dict(options)
    if weighted:
        kwargs["sample_weight"] = w
    if held is not None:
        Xv, lv, Yv, wv = held
        kwargs.update(X_val=Xv, y_val=Yv if kind == "multi" else lv)
        if weighted:
            kwargs["sample_weight_val"] = wv
    target = Y if kind == "multi" else labels
    record = _core.fit(est, X, target, **kwargs)
    return est, record


def scores(est, X):
    if isinstance(est, m.CppOstrelMulticlassClassifier):
        return est.predict_raw(X)
    return _core.predict_raw(est, X)


# name -> (estimator, options); every case on both paths.
CASES = {
    "reg_best_split_distinct_bins": ("reg", {"split_strategy": "best", "bin_rule": "distinct", "weighted": True}),
    "multi_softmax_newton_distinct_bins": (
        "multi", {"multiclass_loss": "softmax", "leaf_rule": "newton", "bin_rule": "distinct"}),
    "clf_newton": ("clf", {"leaf_rule": "newton"}),
    "clf_newton_weighted_floor": ("clf", {"leaf_rule": "newton", "min_hessian": 0.5, "weighted": True}),
    "multi_ovr_newton_class_weights": ("multi", {"leaf_rule": "newton", "class_weights": np.array([1.0, 2.5, 0.5])}),
    "multi_softmax": ("multi", {"multiclass_loss": "softmax"}),
    "reg_subtracted_histograms_weighted": ("reg", {"histograms": "subtract", "weighted": True}),
    "clf_subtracted_histograms_best_newton": (
        "clf", {"histograms": "subtract", "split_strategy": "best", "leaf_rule": "newton"}),
    "multi_softmax_newton_weighted": (
        "multi",
        {"multiclass_loss": "softmax", "leaf_rule": "newton", "weighted": True,
         "class_weights": np.array([2.0, 1.0, 0.5])},
    ),
}


@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_model_bytes_do_not_depend_on_the_thread_count(name, plain):
    # 26 000 rows: every row-wise step of a round (gradients, leaf sums,
    # score updates) has enough rows to be split across threads.
    train, held = data(26000)
    kind, options = CASES[name]
    options = dict(options)
    weighted = options.pop("weighted", False)
    if options.get("bin_rule") == "distinct":
        # A column of a dozen values, which the distinct rule bins value by value.
        for part in (train, held):
            part[0][:, 0] = np.round(2 * part[0][:, 0])
    runs = []
    for threads in (1, 2, 4):
        _core.set_num_threads(threads)
        est, record = fit(kind, config(7, sample_block_n=0), train, held, weighted, plain=plain, **options)
        runs.append((_core.dumps(est), record["validation_loss"], scores(est, held[0])))
    for blob, losses, raw in runs[1:]:
        assert blob == runs[0][0]
        assert losses == runs[0][1]
        np.testing.assert_array_equal(raw, runs[0][2])
    # The options change the fit, and the model round-trips through its bytes.
    default, _ = fit(kind, config(7, sample_block_n=0), train, held, weighted, plain=plain,
                     class_weights=options.get("class_weights"))
    assert _core.dumps(default) != runs[0][0]
    np.testing.assert_array_equal(scores(_core.loads(runs[0][0]), held[0]), runs[0][2])


def test_clipped_synthetic_targets_keep_newton_steps_bounded():
    # 300 rows: automatic expansion adds synthetic rows at every refit. Their
    # carried targets (neighbours' y - p plus their own p) leave [0, 1], and
    # a leaf of such rows has a pseudo-residual that never vanishes while its
    # hessian does: within 300 rounds some scores pass 100. Clipped, the
    # targets are probabilities and every score stays where a label can hold it.
    (X, labels, _, _), _ = data(300, n_val=0)
    largest = {}
    for targets in ("carried", "clipped"):
        est, _ = fit("clf", config(300, refit_interval=20, learning_rate=0.1, max_depth=4, n_bins=64),
                     (X, labels, None, None), leaf_rule="newton", synthetic_targets=targets)
        largest[targets] = np.abs(_core.predict_raw(est, X)).max()
    assert largest["carried"] > 100
    assert largest["clipped"] < 20


@pytest.mark.parametrize("kind,options", [
    ("clf", {"leaf_rule": "newton"}),
    ("multi", {"leaf_rule": "newton", "multiclass_loss": "softmax"}),
    ("multi", {}),
], ids=["clf_newton", "multi_softmax_newton", "multi_ovr_gradient"])
def test_clipped_synthetic_targets_do_not_depend_on_the_thread_count(kind, options):
    # Synthetic rows on 26 000 rows (expansion by ratio): the clipping runs
    # over a set large enough for every row-wise step to be split.
    train, held = data(26000)
    cfg = config(7, sample_block_n=0, auto_expand=False, expand_ratio=0.5)
    runs = []
    for threads in (1, 2, 4):
        _core.set_num_threads(threads)
        est, _ = fit(kind, cfg, train, held, synthetic_targets="clipped", **options)
        runs.append(_core.dumps(est))
    assert runs[1] == runs[0] and runs[2] == runs[0]
    carried, _ = fit(kind, cfg, train, held, **options)
    assert _core.dumps(carried) != runs[0]


@pytest.mark.parametrize("kind", ["reg", "clf", "multi"])
def test_noise_every_reuses_the_estimate_between_estimating_refits(kind):
    # Refits at rounds 3, 6, .., 18. Estimating every refit, the last
    # modulation is the last refit's own; estimating never after the first
    # resampling, every refit keeps the first estimate; every second refit,
    # the fit differs from both. On the plain path nothing is estimated.
    train, held = data(3000)
    cfg = config(20, sample_block_n=0)
    fits = {k: fit(kind, cfg, train, held, noise_every=k)[0] for k in (1, 2, 10**6)}
    assert fits[10**6].last_noise_modulation() == fits[10**6].init_noise_modulation()
    assert fits[1].last_noise_modulation() != fits[1].init_noise_modulation()
    blobs = {k: _core.dumps(est) for k, est in fits.items()}
    assert len(set(blobs.values())) == 3
    runs = []
    for threads in (1, 2, 4):
        _core.set_num_threads(threads)
        runs.append(_core.dumps(fit(kind, cfg, train, held, noise_every=2)[0]))
    assert runs == [blobs[2]] * 3
    plain = [_core.dumps(fit(kind, config(20, True), train, held, noise_every=k, plain=True)[0]) for k in (1, 3)]
    assert plain[0] == plain[1]


@pytest.mark.parametrize("kind", ["reg", "multi"])
def test_probes_kept_per_block_change_the_estimates_not_their_thread_independence(kind):
    # 3000 rows (from 500 the probes are a seeded draw): kept from the first
    # resampling, the probes differ from the per-refit draws, so the fit does;
    # with noise_every the reused estimate needs no probes at all.
    train, held = data(3000)
    cfg = config(20, sample_block_n=0)
    per_refit = _core.dumps(fit(kind, cfg, train, held)[0])
    runs = []
    for threads in (1, 2, 4):
        _core.set_num_threads(threads)
        runs.append(_core.dumps(fit(kind, cfg, train, held, noise_probes="per_block")[0]))
    assert runs == [runs[0]] * 3 and runs[0] != per_refit
    never = [_core.dumps(fit(kind, cfg, train, held, noise_every=10**6, noise_probes=p)[0])
             for p in ("per_refit", "per_block")]
    assert never[0] == never[1]


@pytest.mark.parametrize("kind", ["reg", "clf", "multi"])
@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
def test_default_options_given_are_the_fit_without_them(kind, plain):
    train, held = data(400)
    cfg = config(8, plain_by_threshold=plain)
    bare, r1 = fit(kind, cfg, train, held, weighted=True)
    explicit, r2 = fit(kind, cfg, train, held, weighted=True, leaf_rule="gradient", min_hessian=1e-3,
                       multiclass_loss="one_vs_rest", plain=False, histograms="direct",
                       synthetic_targets="carried", noise_every=1, noise_probes="per_refit")
    assert model_differences(_core.dumps(bare), _core.dumps(explicit)) == []
    assert r1 == r2


@pytest.mark.parametrize("plain", [True, False], ids=["plain", "geometry"])
@pytest.mark.parametrize("leaf_rule", ["gradient", "newton"])
def test_softmax_held_out_loss_is_the_cross_entropy_and_falls_at_first(leaf_rule, plain):
    train, held = data(600)
    est, record = fit("multi", config(12), train, held, weighted=True, plain=plain, multiclass_loss="softmax",
                      leaf_rule=leaf_rule)
    losses = record["validation_loss"]
    assert len(losses) == 13
    assert all(b < a for a, b in zip(losses[:4], losses[1:4]))
    # Entry 0: the cross-entropy of the initial logits, the centred logs of
    # the weighted class priors; the last: that of the predictions.
    _, _, Y, w = train
    Xv, _, Yv, wv = held
    logp = np.log(np.clip(w @ Y / w.sum(), 1e-7, 0.9999999))
    prior_p = np.exp(logp - logp.mean()) / np.exp(logp - logp.mean()).sum()

    def cross_entropy(p):
        return -(wv * np.log((p * Yv).sum(axis=1))).sum() / wv.sum()

    assert losses[0] == pytest.approx(cross_entropy(np.tile(prior_p, (len(Yv), 1))), rel=1e-12)
    assert losses[-1] == pytest.approx(cross_entropy(est.predict_proba(Xv)), rel=1e-12)


def test_plain_multiclass_fit_is_fit_plain_and_takes_held_out_rows_and_weights():
    train, held = data(400)
    X, _, Y, w = train
    ref = new("multi", config(8))
    _core.fit_plain_multiclass(ref, X, Y, np.ones(3))
    est, _ = fit("multi", config(8), train, plain=True)
    assert model_differences(_core.dumps(est), _core.dumps(ref)) == []

    # With held-out rows and weights the trees still grow on the training rows.
    est, record = fit("multi", config(8), train, held, weighted=True, plain=True)
    assert len(record["validation_loss"]) == 9
    with pytest.raises(RuntimeError, match="No geometry state"):
        est.to_z(X[:2])


@pytest.mark.parametrize("kind", ["reg", "clf"])
def test_plain_binary_fit_ignores_the_geometry_threshold(kind):
    train, held = data(400)
    by_threshold, _ = fit(kind, config(8, plain_by_threshold=True), train, held, weighted=True)
    by_option, _ = fit(kind, config(8), train, held, weighted=True, plain=True)
    np.testing.assert_array_equal(scores(by_option, held[0]), scores(by_threshold, held[0]))
    with pytest.raises(RuntimeError, match="No geometry state"):
        by_option.to_z(held[0][:2])


@pytest.mark.parametrize(
    "kind, options, message",
    [
        ("clf", {"leaf_rule": "Newton"}, "leaf_rule must be 'gradient' or 'newton', got 'Newton'"),
        ("multi", {"multiclass_loss": "multinomial"},
         "multiclass_loss must be 'one_vs_rest' or 'softmax', got 'multinomial'"),
        ("clf", {"leaf_rule": "newton", "min_hessian": -1e-9}, "min_hessian must be a finite number >= 0"),
        ("multi", {"leaf_rule": "newton", "min_hessian": float("nan")}, "min_hessian must be a finite number >= 0"),
        ("reg", {"leaf_rule": "newton"}, "leaf_rule 'newton' applies to the classifiers and the log-link losses only"),
        ("clf", {"multiclass_loss": "softmax"}, "multiclass_loss applies to CppOstrelMulticlassClassifier only"),
        ("reg", {"multiclass_loss": "softmax"}, "multiclass_loss applies to CppOstrelMulticlassClassifier only"),
        ("reg", {"split_strategy": "exhaustive"}, "split_strategy must be 'random' or 'best', got 'exhaustive'"),
        ("multi", {"bin_rule": "unique"}, "bin_rule must be 'quantile' or 'distinct', got 'unique'"),
        ("clf", {"histograms": "sibling"}, "histograms must be 'direct' or 'subtract', got 'sibling'"),
        ("reg", {"noise_every": 0}, "noise_every must be an integer >= 1, got 0"),
        ("clf", {"noise_probes": "once"}, "noise_probes must be 'per_refit' or 'per_block', got 'once'"),
        ("multi", {"synthetic_targets": "soft"}, "synthetic_targets must be 'carried' or 'clipped', got 'soft'"),
    ],
)
def test_bad_options_raise_before_anything_changes(kind, options, message):
    train, _ = data(200)
    est, _ = fit(kind, config(3), train)
    before = _core.dumps(est)
    target = train[2] if kind == "multi" else train[1]
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        _core.fit(est, train[0], target, **options)
    assert model_differences(_core.dumps(est), before) == []


@pytest.mark.parametrize("kind", ["reg", "clf", "multi"])
def test_best_split_stumps_draw_nothing_and_a_regression_stump_fits_best(kind):
    train, _ = data(800)
    X, labels, Y, _ = train
    cfg = dict(plain_by_threshold=True, max_depth=1, learning_rate=1.0)
    best, _ = fit(kind, config(1, **cfg), train, plain=True, split_strategy="best")
    rand, _ = fit(kind, config(1, **cfg), train, plain=True)
    reseeded, _ = fit(kind, config(1, random_state=9, **cfg), train, plain=True, split_strategy="best")
    np.testing.assert_array_equal(scores(best, X), scores(reseeded, X))
    assert not np.array_equal(scores(best, X), scores(rand, X))
    if kind == "reg":
        # One stump: the best split leaves the least squared error of all.
        assert np.sum((labels - scores(best, X)) ** 2) <= np.sum((labels - scores(rand, X)) ** 2)


def test_distinct_bins_let_a_split_fall_between_the_two_largest_values():
    x = np.repeat([14.0, 15.0, 17.0], [300, 200, 60])
    y = np.select([x == 14.0, x == 17.0], [-1.0, 10.0], 0.0)
    X = np.asfortranarray(x.reshape(-1, 1))
    cfg = config(1, plain_by_threshold=True, max_depth=1, learning_rate=1.0, min_samples_leaf=1)
    grid = np.array([[14.0], [15.0], [17.0]])
    out = {}
    for rule in ("quantile", "distinct"):
        est = m.CppOstrelRegressor(cfg)
        _core.fit(est, X, y, plain=True, split_strategy="best", bin_rule=rule)
        out[rule] = est.predict(grid)
    # Quantile bins hold 15 and 17 together: the only split is 14 | 15, 17.
    np.testing.assert_allclose(out["quantile"], [-1.0, 600 / 260, 600 / 260], rtol=1e-12)
    # One bin per value: the best split is 14, 15 | 17.
    np.testing.assert_allclose(out["distinct"], [-0.6, -0.6, 10.0], rtol=1e-12)
