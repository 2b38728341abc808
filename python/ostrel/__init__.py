"""ostrel: geometry-aware gradient boosting for tabular data.

The estimators follow the scikit-learn interface:

>>> from ostrel import OstrelRegressor
>>> model = OstrelRegressor(n_rounds=200).fit(X, y)   # doctest: +SKIP
>>> model.predict(X_new)                              # doctest: +SKIP

Fitted models can be pickled or written with ``model.save(path)`` and read
back with :func:`ostrel.load`. The command-line tool ``ostrel`` (also
``python -m ostrel``) trains, predicts and evaluates on CSV files.
"""

from ._native import native as _ostrel_cpp
from ._persistence import load
from ._progress import RoundInfo
from ._version import __version__
from .classifier import OstrelClassifier
from .ranker import OstrelRanker
from .regressor import OstrelRegressor

__all__ = ["OstrelClassifier", "OstrelRanker", "OstrelRegressor", "RoundInfo", "load", "__version__", "_ostrel_cpp"]
