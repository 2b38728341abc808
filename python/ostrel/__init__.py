"""ostrel: geometry-aware gradient boosting for tabular data."""

import _ostrel_cpp

__version__ = "0.1.0"

__all__ = ["__version__", "_ostrel_cpp"]
