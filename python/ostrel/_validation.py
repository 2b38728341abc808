"""Input checks that run before the engine sees any data.

Every check raises a ``ValueError`` or ``TypeError`` whose message says what
is wrong in the user's terms (the column, the number of bad rows, the shapes)
instead of letting a conversion fail deep in the engine or, worse, silently
change the data. Accepted inputs: NumPy arrays, pandas and polars DataFrames
(neither library is imported unless the input comes from it) and nested lists.
"""

from __future__ import annotations

import warnings
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

# Integers above this magnitude do not survive the trip through float64.
_EXACT_INT_LIMIT = 2**53


def _module_of(obj: Any) -> str:
    return type(obj).__module__.split(".", 1)[0]


def _is_pandas_frame(obj: Any) -> bool:
    return _module_of(obj) == "pandas" and type(obj).__name__ == "DataFrame"


def _is_polars_frame(obj: Any) -> bool:
    return _module_of(obj) == "polars" and type(obj).__name__ == "DataFrame"


def _is_series(obj: Any) -> bool:
    return _module_of(obj) in ("pandas", "polars") and type(obj).__name__ == "Series"


def _is_sparse(obj: Any) -> bool:
    if _module_of(obj) != "scipy":
        return False
    import scipy.sparse

    return scipy.sparse.issparse(obj)


def _column_label(names: Optional[Sequence[Any]], j: int) -> str:
    if names is None:
        return f"column {j}"
    return f"column {names[j]!r}"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def _reject_sparse(X: Any, what: str) -> None:
    if _is_sparse(X):
        raise TypeError(
            f"{what} is a sparse matrix; ostrel needs dense data. "
            f"Convert it with {what}.toarray() if it fits in memory."
        )


# ---------------------------------------------------------------------------
# Feature matrices


def _object_to_float(values: np.ndarray, names: Optional[Sequence[Any]], what: str) -> np.ndarray:
    """Convert an object array of numbers to float64, refusing anything else."""
    is_text = np.frompyfunc(lambda v: isinstance(v, (str, bytes)), 1, 1)
    cols = values if values.ndim == 2 else values.reshape(-1, 1)
    for j in range(cols.shape[1]):
        col = cols[:, j]
        text_rows = np.flatnonzero(is_text(col).astype(bool))
        if text_rows.size:
            raise TypeError(
                f"{what} {_column_label(names, j)} contains text (e.g. {col[text_rows[0]]!r} "
                f"in row {text_rows[0]}); ostrel needs numeric features. "
                "Encode text or categorical columns as numbers first."
            )
        try:
            col.astype(np.float64)
        except (TypeError, ValueError) as exc:
            raise TypeError(
                f"{what} {_column_label(names, j)} contains values that are not numbers: {exc}"
            ) from None
        # Python ints beyond 2**53 would be rounded.
        big = [v for v in col if isinstance(v, int) and abs(v) > _EXACT_INT_LIMIT]
        if big:
            raise ValueError(
                f"{what} {_column_label(names, j)} holds integers too large to represent "
                f"exactly as 64-bit floats (e.g. {big[0]})"
            )
    return values.astype(np.float64)


def _array_to_float(arr: np.ndarray, names: Optional[Sequence[Any]], what: str) -> np.ndarray:
    """Convert a NumPy array of any dtype to float64 without losing information."""
    kind = arr.dtype.kind
    if kind == "c":
        raise ValueError(f"Complex data not supported: {what} has dtype {arr.dtype}")
    if kind in "US":
        raise TypeError(
            f"{what} contains text (dtype {arr.dtype}); ostrel needs numeric features. "
            "Encode text or categorical columns as numbers first."
        )
    if kind in "mM":
        raise TypeError(
            f"{what} holds dates or durations (dtype {arr.dtype}); convert them to numbers first"
        )
    if kind == "V":
        raise TypeError(f"{what} has a structured dtype {arr.dtype}; pass a plain 2-D array")
    if kind == "O":
        return _object_to_float(arr, names, what)
    if kind in "iu" and arr.dtype.itemsize > 4 and arr.size:
        limit = np.array(_EXACT_INT_LIMIT, dtype=arr.dtype)
        too_big = arr > limit
        if kind == "i":
            too_big |= arr < -limit
        if too_big.any():
            cols = too_big if too_big.ndim == 2 else too_big.reshape(-1, 1)
            j = int(np.flatnonzero(cols.any(axis=0))[0])
            raise ValueError(
                f"{what} {_column_label(names, j)} holds integers too large to represent "
                "exactly as 64-bit floats"
            )
    out = arr.astype(np.float64)
    if kind == "f" and arr.dtype.itemsize > 8:
        with np.errstate(invalid="ignore"):
            lost = (out != arr) & ~(np.isnan(out) & np.isnan(arr))
        if lost.any():
            raise ValueError(
                f"{what} has dtype {arr.dtype} whose values do not all fit float64 exactly"
            )
    return out


def _pandas_to_float(df: Any, what: str) -> Tuple[np.ndarray, List[Any]]:
    import pandas as pd

    names = list(df.columns)
    for j, name in enumerate(names):
        dtype = df.dtypes.iloc[j]
        if isinstance(dtype, pd.CategoricalDtype):
            raise TypeError(
                f"{what} column {name!r} is categorical; ostrel needs numeric features. "
                "Encode it as numbers first (e.g. with .cat.codes or one-hot columns)."
            )
        if pd.api.types.is_complex_dtype(dtype):
            raise ValueError(f"Complex data not supported: {what} column {name!r} is {dtype}")
        if pd.api.types.is_bool_dtype(dtype) or pd.api.types.is_numeric_dtype(dtype):
            continue
        if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
            raise TypeError(
                f"{what} column {name!r} holds dates or durations ({dtype}); "
                "convert them to numbers first"
            )
        if dtype == object:
            col = df.iloc[:, j].to_numpy()
            _object_to_float(col.reshape(-1, 1), [name], what)
            continue
        raise TypeError(
            f"{what} column {name!r} has non-numeric dtype {dtype}; ostrel needs numeric "
            "features. Encode text or categorical columns as numbers first."
        )
    if names and all(isinstance(t, np.dtype) and t.kind == "f" and t.itemsize <= 8 for t in df.dtypes):
        return df.to_numpy(dtype=np.float64), names  # the common case in one copy
    # Nullable integer and boolean columns hold pd.NA for missing values: they
    # become NaN here and are reported by the finiteness check.
    columns = []
    for j in range(len(names)):
        col = df.iloc[:, j]
        if col.dtype == object:
            columns.append(col.to_numpy().astype(np.float64))
            continue
        raw = col.to_numpy()
        if isinstance(raw, np.ndarray) and raw.dtype.kind in "biuf":
            columns.append(_array_to_float(raw, [name], what))
        else:
            columns.append(col.to_numpy(dtype=np.float64, na_value=np.nan))
    if not columns:
        return np.empty((len(df), 0), dtype=np.float64), names
    return np.column_stack(columns), names


def _polars_to_float(df: Any, what: str) -> Tuple[np.ndarray, List[Any]]:
    import polars as pl

    names = list(df.columns)
    if names and all(t in (pl.Float64, pl.Float32) for t in df.dtypes):
        # nulls become NaN and are reported by the finiteness check
        return np.asarray(df.to_numpy(), dtype=np.float64), names
    columns = []
    for name in names:
        series = df.get_column(name)
        dtype = series.dtype
        if dtype == pl.Boolean or dtype.is_numeric():
            if dtype.is_integer() and series.null_count() == 0:
                columns.append(_array_to_float(series.to_numpy(), [name], what))
            else:
                columns.append(series.cast(pl.Float64).to_numpy().astype(np.float64))
                # cast turns nulls into NaN (to_numpy of a float column)
            continue
        if dtype.is_temporal():
            raise TypeError(
                f"{what} column {name!r} holds dates or durations ({dtype}); "
                "convert them to numbers first"
            )
        raise TypeError(
            f"{what} column {name!r} has non-numeric dtype {dtype}; ostrel needs numeric "
            "features. Encode text or categorical columns as numbers first."
        )
    if not columns:
        return np.empty((df.height, 0), dtype=np.float64), names
    return np.column_stack(columns), names


def _report_non_finite(arr: np.ndarray, names: Optional[Sequence[Any]], what: str) -> None:
    bad = ~np.isfinite(arr)
    if not bad.any():
        return
    per_column = bad.sum(axis=0)
    parts = [
        f"{_column_label(names, j)} in {_plural(int(per_column[j]), 'row')}"
        for j in np.flatnonzero(per_column)
    ]
    shown = ", ".join(parts[:5]) + (f" and {len(parts) - 5} more columns" if len(parts) > 5 else "")
    n_rows = int(bad.any(axis=1).sum())
    raise ValueError(
        f"{what} contains NaN or infinite values ({_plural(n_rows, 'row')} affected): {shown}. "
        "ostrel does not handle missing values; impute or drop them first."
    )


def to_feature_matrix(X: Any, *, what: str = "X", min_samples: int = 1) -> Tuple[np.ndarray, Optional[List[Any]]]:
    """Turn user input into a finite float64 matrix of shape (n_samples, n_features).

    Parameters
    ----------
    X : array-like, pandas or polars DataFrame
        The input.
    what : str
        The name used for the input in messages.
    min_samples : int
        The fewest rows accepted (2 when fitting).

    Returns
    -------
    matrix : ndarray of float64, shape (n_samples, n_features)
    column_names : list or None
        The DataFrame's column names, or None for other inputs.

    Raises
    ------
    TypeError
        For sparse input and for non-numeric data (text, dates, objects).
    ValueError
        For complex numbers, the wrong number of dimensions, too few rows, no
        columns, and NaN or infinite values (naming the columns and rows).
    """
    _reject_sparse(X, what)
    if X is None:
        raise ValueError(f"{what} is None; expected a 2-D array or a DataFrame")
    if _is_series(X):
        raise ValueError(
            f"Expected a 2-D array or DataFrame for {what}, got a 1-D Series; "
            "use series.to_frame() for a single feature"
        )
    names: Optional[List[Any]] = None
    if _is_pandas_frame(X):
        arr, names = _pandas_to_float(X, what)
    elif _is_polars_frame(X):
        arr, names = _polars_to_float(X, what)
    else:
        if isinstance(X, (str, bytes)):
            raise TypeError(f"{what} must be a 2-D array or a DataFrame, got a string")
        try:
            raw = np.asarray(X)
        except ValueError as exc:
            raise ValueError(f"{what} could not be read as a 2-D array: {exc}") from None
        if raw.ndim != 2:
            _raise_dimension(raw, what)
        arr = _array_to_float(raw, None, what)
    if arr.ndim != 2:
        _raise_dimension(arr, what)
    n, d = arr.shape
    if d == 0:
        raise ValueError(
            f"0 feature(s) (shape=({n}, 0)) while a minimum of 1 is required: {what} has no columns."
        )
    if n < min_samples:
        if n == 0:
            raise ValueError(
                f"0 sample(s) (shape=(0, {d})) while a minimum of {min_samples} is required: "
                f"{what} has no rows."
            )
        raise ValueError(
            f"{what} has {_plural(n, 'sample')} (n_samples={n}); fitting needs at least "
            f"{min_samples} samples."
        )
    _report_non_finite(arr, names, what)
    return arr, names


def _raise_dimension(arr: np.ndarray, what: str) -> None:
    if arr.ndim == 1:
        raise ValueError(
            f"Expected a 2-D array for {what}, got a 1-D array of shape {arr.shape}. "
            f"Reshape your data with {what}.reshape(-1, 1) if it holds a single feature or "
            f"{what}.reshape(1, -1) if it holds a single sample."
        )
    raise ValueError(
        f"Expected a 2-D array for {what}, got {arr.ndim} dimensions (shape {arr.shape})"
    )


# ---------------------------------------------------------------------------
# Targets


def _target_array(y: Any, n_samples: int, estimator_name: str) -> np.ndarray:
    """Shape and length checks shared by regression and classification targets."""
    if y is None:
        raise ValueError(
            f"{estimator_name} requires y to be passed, but the target y is None"
        )
    _reject_sparse(y, "y")
    if _module_of(y) == "polars":
        y = y.to_numpy()
    elif _is_pandas_frame(y):
        y = y.to_numpy()
    elif _module_of(y) == "pandas" and hasattr(y, "to_numpy"):
        y = y.to_numpy()
    try:
        arr = np.asarray(y)
    except ValueError as exc:
        raise ValueError(f"y could not be read as a 1-D array: {exc}") from None
    if arr.ndim == 2 and arr.shape[1] == 1:
        from sklearn.exceptions import DataConversionWarning

        warnings.warn(
            "A column-vector y was passed when a 1d array was expected. "
            "Please change the shape of y to (n_samples,), for example using ravel().",
            DataConversionWarning,
            stacklevel=3,
        )
        arr = arr.ravel()
    if arr.ndim != 1:
        raise ValueError(
            f"y should be a 1d array with one value per row of X, got shape {arr.shape}"
        )
    if arr.shape[0] != n_samples:
        raise ValueError(
            f"X has {_plural(n_samples, 'row')} but y has {_plural(arr.shape[0], 'value')}; "
            "they must match"
        )
    return arr


def regression_target(y: Any, n_samples: int, estimator_name: str) -> np.ndarray:
    """Check a regression target and return it as a finite float64 vector.

    Raises
    ------
    ValueError
        For a missing y, the wrong shape or length, complex values and NaN or
        infinite values (with the number of bad rows).
    TypeError
        For text or other non-numeric values.
    """
    arr = _target_array(y, n_samples, estimator_name)
    kind = arr.dtype.kind
    if kind == "c":
        raise ValueError(f"Complex data not supported: y has dtype {arr.dtype}")
    if kind in "USmMV":
        raise TypeError(
            f"y must hold numbers for regression, got dtype {arr.dtype}"
            + ("; use OstrelClassifier for class labels" if kind in "US" else "")
        )
    if kind == "O":
        values = _object_to_float(arr.reshape(-1, 1), None, "y").ravel()
    else:
        values = _array_to_float(arr, None, "y")
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(
            f"y contains NaN or infinite values in {_plural(int(bad.sum()), 'row')}; "
            "drop those rows or fill in the target first."
        )
    return values


def classification_target(y: Any, n_samples: int, estimator_name: str) -> Tuple[np.ndarray, np.ndarray]:
    """Check class labels and encode them.

    Returns
    -------
    classes : ndarray
        The sorted distinct labels.
    encoded : ndarray of int64
        For every row, the index of its label in ``classes``.

    Raises
    ------
    ValueError
        For a missing y, the wrong shape or length, NaN labels, continuous
        values ("Unknown label type") and fewer than two classes.
    TypeError
        For labels that cannot be ordered (mixed types).
    """
    from sklearn.utils.multiclass import check_classification_targets

    arr = _target_array(y, n_samples, estimator_name)
    if arr.dtype.kind == "f" and np.isnan(arr).any():
        raise ValueError(
            f"y contains NaN labels in {_plural(int(np.isnan(arr).sum()), 'row')}; "
            "drop those rows first."
        )
    if arr.dtype.kind == "O":
        missing = np.frompyfunc(lambda v: v is None or (isinstance(v, float) and v != v), 1, 1)
        n_missing = int(missing(arr).astype(bool).sum())
        if n_missing:
            raise ValueError(
                f"y contains missing labels (None or NaN) in {_plural(n_missing, 'row')}; "
                "drop those rows first."
            )
    try:
        check_classification_targets(arr)
        classes, encoded = np.unique(arr, return_inverse=True)
    except TypeError:
        kinds = sorted({type(v).__name__ for v in arr})
        raise TypeError(
            f"y mixes labels of different types ({', '.join(kinds)}); "
            "use labels of one type so that they can be sorted"
        ) from None
    if classes.shape[0] < 2:
        raise ValueError(
            f"y has only 1 class (label {classes.tolist()[0]!r}); a classifier needs at least two classes."
        )
    return classes, encoded.reshape(-1).astype(np.int64)
