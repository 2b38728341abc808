"""The benchmark suites, by name, with what each measures (``benchmarks/run.py`` lists them)."""

SUITES = {
    "speed": "fit, prediction and memory of the engine against LightGBM and HGB at matched settings",
    "fit_speed": "the package's matched fits, prediction, and a large default fit with its memory against LightGBM",
    "geometry": "default fits on small synthetic and bundled tables; the resampling share",
    "multiclass": "multiclass fits: synthetic K classes, wine, digits; matched and default peers",
    "package": "cost of the Python layer: input checks and conversion, fit, prediction",
    "weights": "cost of sample weights in the engine's fit",
    "early_stopping": "the engine's defaults with and without early stopping on held-out rows",
    "tables": "raw tables with missing cells and text columns against HGB's categorical support",
    "real_data": "5-fold CV against LightGBM, XGBoost and HGB on 17 bundled real tables",
    "defaults": "5-fold CV of every library at its defaults on 44 raw real tables (tuning / confirmation)",
    "dask": "ostrel.dask on a local cluster against the in-memory calls and lightgbm.dask",
    "losses": "the regressor's losses (deviance, quantile coverage) against LightGBM and HGB on real tables",
    "explain": "per-row contributions (exact path-dependent Shapley values) against LightGBM's pred_contrib",
    "model_size": "engine bytes, model file and pickle against the training rows and LightGBM's text file",
    "watching": "cost of the Ctrl-C check, a round function and the training curve in the engine's fit",
    "offsets": "Poisson counts with an exposure: init_score against the exposure as a feature, and LightGBM",
    "geometry_study": "where the geometry path and its parts help: synthetic tables of known truth, paired repeats",
    "geometry_speed": "the engine-settings geometry fit with the refit options (noise_every, noise_probes) against LightGBM",
    "nested": "cross_val_score and GridSearchCV over joblib's workers: wall time and peak threads",
    "ranking": "OstrelRanker against LGBMRanker and XGBRanker at their defaults: NDCG@10 on 5-fold CV by query, fit times",
}
