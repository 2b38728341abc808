"""Input checks that run before the engine sees any data.

Every check raises a ``ValueError`` or ``TypeError`` whose message says what
is wrong in the user's terms (the column, the number of bad rows, the shapes)
instead of letting a conversion fail deep in the engine or, worse, silently
change the data. Accepted inputs: NumPy arrays, pandas and polars DataFrames
(neither library is imported unless the input comes from it) and nested lists.

Features are read column by column into a :class:`FeatureTable`: numbers
(NaN for missing cells) or text. Deciding what to do with text and missing
cells is left to the preprocessing (``_preprocess``).
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

# Integers above this magnitude do not survive the trip through float64.
_EXACT_INT_LIMIT = 2**53
# Regression targets up to this magnitude keep the fit's sums of squared
# errors (and of squared gradients) below float64's 1.8e308 for any row count
# up to 1e8.
TARGET_LIMIT = 1e150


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


def _rows(mask: np.ndarray) -> str:
    """'row 3' or 'rows 3, 9 and 12' (at most five shown) for a boolean row mask."""
    rows = np.flatnonzero(mask).tolist()
    if len(rows) == 1:
        return f"row {rows[0]}"
    shown = ", ".join(map(str, rows[: min(len(rows) - 1, 5)]))
    rest = f" and {rows[-1]}" if len(rows) <= 6 else f" and {len(rows) - 5} more"
    return f"rows {shown}{rest}"


def _reject_sparse(X: Any, what: str) -> None:
    if _is_sparse(X):
        raise TypeError(
            f"{what} is a sparse matrix; ostrel needs dense data. "
            f"Convert it with {what}.toarray() if it fits in memory."
        )


# ---------------------------------------------------------------------------
# Feature tables


def _is_missing_scalar(v: Any) -> bool:
    """None, a float NaN, pandas NA / NaT: a missing cell of an object column."""
    if v is None:
        return True
    if isinstance(v, float):
        return v != v
    return type(v).__name__ in ("NAType", "NaTType")


_missing_cells = np.frompyfunc(_is_missing_scalar, 1, 1)
_text_cells = np.frompyfunc(lambda v: isinstance(v, (str, bytes)), 1, 1)


_plain_str_cells = np.frompyfunc(lambda v: type(v) is str, 1, 1)


def _text_values(values: Any) -> np.ndarray:
    """Cells of a text column as an object array of str, NaN for missing cells."""
    cells = np.asarray(values, dtype=object)
    missing = _missing_cells(cells).astype(bool)
    if (missing | _plain_str_cells(cells).astype(bool)).all():
        # Every cell is a str or missing: nothing to convert cell by cell.
        out = cells.copy()
        out[missing] = np.nan
        return out
    out = np.empty(len(cells), dtype=object)
    for i, v in enumerate(cells):
        if missing[i]:
            out[i] = np.nan
        elif isinstance(v, bytes):
            out[i] = v.decode("utf-8", errors="replace")
        else:
            out[i] = str(v)
    return out


@dataclass
class _Column:
    """One column read from the input: numbers or text."""

    numbers: Optional[np.ndarray] = None  # float64, NaN for missing cells
    text: Optional[np.ndarray] = None  # object array of str, NaN for missing cells
    refusal: str = ""  # why the column is not numeric (for text columns)
    categorical_dtype: bool = False  # its dtype marks it categorical


@dataclass
class FeatureTable:
    """The user's features, read column by column.

    Numeric columns (and boolean ones, as 0/1) are float64 with NaN for
    missing cells; text columns are object arrays of ``str`` with NaN for
    missing cells. Nothing is encoded or imputed here.
    """

    names: Optional[List[Any]]
    n_rows: int
    columns: List[_Column]
    what: str = "X"
    _matrix: Optional[np.ndarray] = None  # every column side by side, when all are numeric

    @property
    def n_columns(self) -> int:
        return len(self.columns)

    def take(self, rows: np.ndarray) -> "FeatureTable":
        """The table of the rows ``rows`` (indices), in that order."""
        matrix = None if self._matrix is None else _take_rows_fortran(self._matrix, rows)
        columns = [
            _Column(
                numbers=(
                    None if c.numbers is None else (c.numbers[rows] if matrix is None else matrix[:, j])
                ),
                text=None if c.text is None else c.text[rows],
                refusal=c.refusal,
                categorical_dtype=c.categorical_dtype,
            )
            for j, c in enumerate(self.columns)
        ]
        return FeatureTable(self.names, int(len(rows)), columns, self.what, matrix)

    def label(self, j: int) -> str:
        return _column_label(self.names, j)

    def text_columns(self) -> List[int]:
        return [j for j, c in enumerate(self.columns) if c.text is not None]

    def dtype_categorical(self) -> np.ndarray:
        return np.array([c.categorical_dtype for c in self.columns], dtype=bool)

    def numeric_matrix(self, columns: Optional[Sequence[int]] = None) -> np.ndarray:
        """The numeric columns ``columns`` (all by default) side by side."""
        idx = range(self.n_columns) if columns is None else list(columns)
        if self._matrix is not None and list(idx) == list(range(self.n_columns)):
            return self._matrix
        if self._matrix is not None:
            return self._matrix[:, list(idx)]
        cols = [self.columns[j].numbers for j in idx]
        if not cols:
            return np.empty((self.n_rows, 0), dtype=np.float64)
        return np.column_stack(cols)

    def refuse_text(self, columns: Sequence[int], hint: str = "") -> None:
        """Raise the TypeError of the first text column among ``columns``."""
        for j in columns:
            if self.columns[j].text is not None:
                raise TypeError(self.columns[j].refusal + hint)

    def check_values(self, missing: str) -> None:
        """Refuse infinite values, and missing cells when ``missing='error'``.

        Raises
        ------
        ValueError
            Naming the columns and the number of rows affected.
        """
        d = self.n_columns
        # Every mode but "error" accepts missing cells.
        missing = "error" if missing == "error" else "auto"
        per_column = np.zeros(d, dtype=np.int64)
        bad_rows = np.zeros(self.n_rows, dtype=bool)
        matrix = self._matrix
        if matrix is not None:
            bad = np.isinf(matrix) if missing == "auto" else ~np.isfinite(matrix)
            if not bad.any():
                return
            per_column = bad.sum(axis=0)
            bad_rows = bad.any(axis=1)
        else:
            for j, col in enumerate(self.columns):
                if col.numbers is not None:
                    bad = np.isinf(col.numbers) if missing == "auto" else ~np.isfinite(col.numbers)
                elif missing == "auto":
                    continue
                else:
                    bad = _missing_cells(col.text).astype(bool)
                per_column[j] = int(bad.sum())
                bad_rows |= bad
        if not per_column.any():
            return
        parts = [
            f"{self.label(j)} in {_plural(int(per_column[j]), 'row')}"
            for j in np.flatnonzero(per_column)
        ]
        shown = ", ".join(parts[:5]) + (
            f" and {len(parts) - 5} more columns" if len(parts) > 5 else ""
        )
        n_rows = int(bad_rows.sum())
        if missing == "auto":  # only infinite values are counted
            advice = (
                "ostrel reads NaN as a missing value, but not ±inf: replace infinite values "
                "with NaN or drop those rows."
            )
        else:
            advice = (
                "With missing='error' ostrel does not handle missing values; impute or drop "
                "them first, or use missing='auto'."
            )
        raise ValueError(
            f"{self.what} contains NaN or infinite values ({_plural(n_rows, 'row')} affected): "
            f"{shown}. {advice}"
        )


def _text_refusal(what: str, label: str, example: Any, row: int) -> str:
    return (
        f"{what} {label} contains text (e.g. {example!r} in row {row}); ostrel needs numeric "
        "features for columns that are not categorical. Encode text or categorical columns as "
        "numbers first."
    )


def _object_column(col: np.ndarray, label: str, what: str) -> _Column:
    """An object column: text when it holds strings, otherwise numbers."""
    text_rows = np.flatnonzero(_text_cells(col).astype(bool))
    if text_rows.size:
        return _Column(
            text=_text_values(col),
            refusal=_text_refusal(what, label, col[text_rows[0]], int(text_rows[0])),
            categorical_dtype=True,
        )
    missing = _missing_cells(col).astype(bool)
    if missing.any():
        col = col.copy()
        col[missing] = np.nan
    try:
        values = col.astype(np.float64)
    except (TypeError, ValueError) as exc:
        raise TypeError(f"{what} {label} contains values that are not numbers: {exc}") from None
    # Python ints beyond 2**53 would be rounded.
    big = [v for v in col if isinstance(v, int) and abs(v) > _EXACT_INT_LIMIT]
    if big:
        raise ValueError(
            f"{what} {label} holds integers too large to represent exactly as 64-bit floats "
            f"(e.g. {big[0]})"
        )
    return _Column(numbers=values)


def _object_to_float(values: np.ndarray, names: Optional[Sequence[Any]], what: str) -> np.ndarray:
    """Convert an object array of numbers to float64, refusing anything else."""
    cols = values if values.ndim == 2 else values.reshape(-1, 1)
    out = []
    for j in range(cols.shape[1]):
        column = _object_column(cols[:, j], _column_label(names, j), what)
        if column.text is not None:
            raise TypeError(column.refusal)
        out.append(column.numbers)
    return np.column_stack(out).reshape(values.shape) if out else values.astype(np.float64)


def _array_to_float(arr: np.ndarray, names: Optional[Sequence[Any]], what: str) -> np.ndarray:
    """Convert a NumPy array of a numeric dtype to float64 without losing information."""
    kind = arr.dtype.kind
    if kind == "c":
        raise ValueError(f"Complex data not supported: {what} has dtype {arr.dtype}")
    if kind in "mM":
        raise TypeError(
            f"{what} holds dates or durations (dtype {arr.dtype}); convert them to numbers first"
        )
    if kind == "V":
        raise TypeError(f"{what} has a structured dtype {arr.dtype}; pass a plain 2-D array")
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
    # float64 input is kept as it is, not copied: nothing downstream writes
    # into the features (imputation and encodings make new arrays).
    out = arr.astype(np.float64, copy=False)
    if kind == "f" and arr.dtype.itemsize > 8:
        with np.errstate(invalid="ignore"):
            lost = (out != arr) & ~(np.isnan(out) & np.isnan(arr))
        if lost.any():
            raise ValueError(
                f"{what} has dtype {arr.dtype} whose values do not all fit float64 exactly"
            )
    return out


def _take_rows_fortran(matrix: np.ndarray, rows: np.ndarray) -> np.ndarray:
    """Rows ``rows`` of ``matrix`` as a column-major array (the engine's own
    layout, which it reads in place), gathered column by column so that no
    row-major copy is made on the way."""
    out = np.empty((len(rows), matrix.shape[1]), dtype=matrix.dtype, order="F")
    for j in range(matrix.shape[1]):
        np.take(matrix[:, j], rows, out=out[:, j])
    return out


def _array_table(raw: np.ndarray, what: str) -> FeatureTable:
    n, d = raw.shape
    kind = raw.dtype.kind
    if kind in "US":
        refusal = (
            f"{what} contains text (dtype {raw.dtype}); ostrel needs numeric features for "
            "columns that are not categorical. Encode text or categorical columns as numbers first."
        )
        columns = [
            _Column(text=_text_values(raw[:, j].tolist()), refusal=refusal, categorical_dtype=True)
            for j in range(d)
        ]
        return FeatureTable(None, n, columns, what)
    if kind == "O":
        columns = [_object_column(raw[:, j], _column_label(None, j), what) for j in range(d)]
        return _table_from_columns(None, n, columns, what)
    matrix = _array_to_float(raw, None, what)
    return _matrix_table(matrix, None, what)


def _matrix_table(matrix: np.ndarray, names: Optional[List[Any]], what: str) -> FeatureTable:
    n, d = matrix.shape
    columns = [_Column(numbers=matrix[:, j]) for j in range(d)]
    return FeatureTable(names, n, columns, what, _matrix=matrix)


def _table_from_columns(names: Optional[List[Any]], n: int, columns: List[_Column], what: str) -> FeatureTable:
    if columns and all(c.numbers is not None for c in columns):
        table = _matrix_table(np.column_stack([c.numbers for c in columns]), names, what)
        for j, c in enumerate(columns):
            table.columns[j].categorical_dtype = c.categorical_dtype
        return table
    return FeatureTable(names, n, columns, what)


def _pandas_column(col: Any, name: Any, what: str) -> _Column:
    import pandas as pd

    dtype = col.dtype
    label = f"column {name!r}"
    if isinstance(dtype, pd.CategoricalDtype):
        if dtype.categories.dtype.kind in "biuf":
            return _Column(numbers=col.astype("float64").to_numpy(), categorical_dtype=True)
        return _Column(
            text=_text_values(col.astype(object).to_numpy()),
            refusal=(
                f"{what} {label} is categorical; ostrel needs numeric features for columns that "
                "are not categorical. Encode it as numbers first (e.g. with .cat.codes or "
                "one-hot columns)."
            ),
            categorical_dtype=True,
        )
    if pd.api.types.is_complex_dtype(dtype):
        raise ValueError(f"Complex data not supported: {what} {label} is {dtype}")
    if pd.api.types.is_bool_dtype(dtype):
        return _Column(
            numbers=col.to_numpy(dtype=np.float64, na_value=np.nan), categorical_dtype=True
        )
    if pd.api.types.is_numeric_dtype(dtype):
        raw = col.to_numpy()
        if isinstance(raw, np.ndarray) and raw.dtype.kind in "iuf":
            return _Column(numbers=_array_to_float(raw, [name], what))
        # nullable integers and floats hold pd.NA for missing cells
        return _Column(numbers=col.to_numpy(dtype=np.float64, na_value=np.nan))
    if pd.api.types.is_datetime64_any_dtype(dtype) or pd.api.types.is_timedelta64_dtype(dtype):
        raise TypeError(
            f"{what} {label} holds dates or durations ({dtype}); convert them to numbers first"
        )
    if dtype == object:
        return _object_column(col.to_numpy(), label, what)
    if pd.api.types.is_string_dtype(dtype):
        return _Column(
            text=_text_values(col.to_numpy(dtype=object, na_value=np.nan)),
            refusal=(
                f"{what} {label} has non-numeric dtype {dtype}; ostrel needs numeric features "
                "for columns that are not categorical. Encode text or categorical columns as "
                "numbers first."
            ),
            categorical_dtype=True,
        )
    raise TypeError(
        f"{what} {label} has non-numeric dtype {dtype}; ostrel needs numeric features. "
        "Encode it as numbers first."
    )


def _refuse_duplicate_names(names: List[Any], what: str) -> None:
    """Columns are told apart by name (at predict, in model files): two of
    one name are refused, naming the name and where it stands."""
    seen: dict = {}
    for j, name in enumerate(names):
        try:
            first = seen.setdefault(name, j)
        except TypeError:  # an unhashable name: told apart by its text
            first = seen.setdefault(repr(name), j)
        if first != j:
            raise ValueError(
                f"{what} has two columns named {name!r} (columns {first} and {j}); "
                "give every column a name of its own"
            )


def _refuse_mixed_names(names: List[Any], what: str) -> None:
    """Column names are kept (and checked at predict) when they are all
    strings, and ignored when none is; a mix is refused."""
    text = [isinstance(name, str) for name in names]
    if any(text) and not all(text):
        kinds = ", ".join(sorted({type(name).__name__ for name in names}))
        raise TypeError(
            f"{what} has column names of mixed types ({kinds}); give every column a string name, "
            f"e.g. {what}.columns = {what}.columns.astype(str)"
        )


def _pandas_table(df: Any, what: str) -> FeatureTable:
    names = list(df.columns)
    _refuse_duplicate_names(names, what)
    _refuse_mixed_names(names, what)
    if names and all(
        isinstance(t, np.dtype) and t.kind == "f" and t.itemsize <= 8 for t in df.dtypes
    ):
        return _matrix_table(df.to_numpy(dtype=np.float64), names, what)  # one copy
    columns = [_pandas_column(df.iloc[:, j], name, what) for j, name in enumerate(names)]
    return _table_from_columns(names, len(df), columns, what)


def _polars_table(df: Any, what: str) -> FeatureTable:
    import polars as pl

    names = list(df.columns)
    if names and all(t in (pl.Float64, pl.Float32) for t in df.dtypes):
        # nulls become NaN
        return _matrix_table(np.asarray(df.to_numpy(), dtype=np.float64), names, what)
    columns = []
    for name in names:
        series = df.get_column(name)
        dtype = series.dtype
        label = f"column {name!r}"
        if dtype == pl.Boolean:
            columns.append(
                _Column(numbers=series.cast(pl.Float64).to_numpy().astype(np.float64),
                        categorical_dtype=True)
            )
        elif dtype.is_numeric():
            if dtype.is_integer() and series.null_count() == 0:
                columns.append(_Column(numbers=_array_to_float(series.to_numpy(), [name], what)))
            else:  # the cast turns nulls into NaN
                columns.append(_Column(numbers=series.cast(pl.Float64).to_numpy().astype(np.float64)))
        elif dtype.is_temporal():
            raise TypeError(
                f"{what} {label} holds dates or durations ({dtype}); convert them to numbers first"
            )
        elif dtype in (pl.String, pl.Categorical) or isinstance(dtype, (pl.Categorical, pl.Enum)):
            columns.append(
                _Column(
                    text=_text_values(series.cast(pl.String).to_list()),
                    refusal=(
                        f"{what} {label} has non-numeric dtype {dtype}; ostrel needs numeric "
                        "features for columns that are not categorical. Encode text or "
                        "categorical columns as numbers first."
                    ),
                    categorical_dtype=True,
                )
            )
        else:
            raise TypeError(
                f"{what} {label} has non-numeric dtype {dtype}; ostrel needs numeric features. "
                "Encode it as numbers first."
            )
    return _table_from_columns(names, df.height, columns, what)


def read_features(X: Any, *, what: str = "X", min_samples: int = 1) -> FeatureTable:
    """Read user input column by column, without encoding or imputing anything.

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
    FeatureTable
        Numeric columns as float64 (NaN for missing cells), text columns as
        strings; see :meth:`FeatureTable.check_values` for the value checks.

    Raises
    ------
    TypeError
        For sparse input, dates, and objects that are neither numbers nor text.
    ValueError
        For complex numbers, the wrong number of dimensions, too few rows and
        no columns.
    """
    _reject_sparse(X, what)
    if X is None:
        raise ValueError(f"{what} is None; expected a 2-D array or a DataFrame")
    if _is_series(X):
        raise ValueError(
            f"Expected a 2-D array or DataFrame for {what}, got a 1-D Series; "
            "use series.to_frame() for a single feature"
        )
    if _is_pandas_frame(X):
        table = _pandas_table(X, what)
    elif _is_polars_frame(X):
        table = _polars_table(X, what)
    else:
        if isinstance(X, (str, bytes)):
            raise TypeError(f"{what} must be a 2-D array or a DataFrame, got a string")
        try:
            raw = np.asarray(X)
        except ValueError as exc:
            raise ValueError(f"{what} could not be read as a 2-D array: {exc}") from None
        if raw.ndim != 2:
            _raise_dimension(raw, what)
        table = _array_table(raw, what)
    n, d = table.n_rows, table.n_columns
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
    return table


def to_feature_matrix(X: Any, *, what: str = "X", min_samples: int = 1) -> Tuple[np.ndarray, Optional[List[Any]]]:
    """Turn numeric user input into a finite float64 matrix (no missing values, no text).

    Returns
    -------
    matrix : ndarray of float64, shape (n_samples, n_features)
    column_names : list or None
        The DataFrame's column names, or None for other inputs.
    """
    table = read_features(X, what=what, min_samples=min_samples)
    table.refuse_text(range(table.n_columns))
    table.check_values("error")
    return table.numeric_matrix(), table.names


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
        text_rows = np.flatnonzero(_text_cells(arr).astype(bool))
        if text_rows.size:
            raise TypeError(
                f"y must hold numbers for regression, got text (e.g. {arr[text_rows[0]]!r} in row "
                f"{text_rows[0]}); use OstrelClassifier for class labels"
            )
        values = _object_to_float(arr.reshape(-1, 1), None, "y").ravel()
    else:
        values = _array_to_float(arr, None, "y")
    bad = ~np.isfinite(values)
    if bad.any():
        raise ValueError(
            f"y contains NaN or infinite values in {_plural(int(bad.sum()), 'row')} "
            f"({_rows(bad)}); drop those rows or fill in the target first."
        )
    huge = np.abs(values) > TARGET_LIMIT
    if huge.any():
        raise ValueError(
            f"y holds values beyond ±{TARGET_LIMIT:.0e} in {_plural(int(huge.sum()), 'row')} ({_rows(huge)}), "
            "whose squared errors overflow 64-bit floats; divide y by a constant first (the predictions "
            "scale with it)"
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
            f"y contains NaN labels in {_plural(int(np.isnan(arr).sum()), 'row')} "
            f"({_rows(np.isnan(arr))}); drop those rows first."
        )
    if arr.dtype.kind == "O":
        missing = _missing_cells(arr).astype(bool)
        if missing.any():
            raise ValueError(
                f"y contains missing labels (None or NaN) in {_plural(int(missing.sum()), 'row')} "
                f"({_rows(missing)}); drop those rows first."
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


def _float_array(values: Any, what: str) -> np.ndarray:
    """Per-row numbers (an array, a list, a Series) as float64; sparse input
    and anything that is not numbers are refused, naming ``what``."""
    _reject_sparse(values, what)
    if hasattr(values, "to_numpy"):
        values = values.to_numpy()
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError(f"{what} must hold numbers") from None


def read_sample_weight(sample_weight: Any, n_samples: int, what: str = "sample_weight") -> Optional[np.ndarray]:
    """Check per-row weights: None, or n finite non-negative numbers, not all 0;
    returned on unit scale (``unit_scale``).

    Raises
    ------
    ValueError
        Naming the problem and the rows.
    """
    if sample_weight is None:
        return None
    w = _float_array(sample_weight, what)
    if w.ndim == 0:
        w = np.full(n_samples, float(w))
    if w.ndim != 1:
        raise ValueError(f"{what} should be a 1d array with one weight per row, got shape {w.shape}")
    if w.shape[0] != n_samples:
        raise ValueError(f"{what} has {w.shape[0]} weights, but X has {n_samples} rows")
    bad = ~np.isfinite(w)
    if bad.any():
        raise ValueError(f"{what} contains NaN or infinite weights in {_rows(bad)}")
    negative = w < 0
    if negative.any():
        raise ValueError(f"{what} contains negative weights in {_rows(negative)}")
    if not (w > 0).any():
        raise ValueError(f"{what} weights are all zero; at least one row needs a positive weight")
    return unit_scale(w)


def read_init_score(init_score: Any, n_samples: int, n_outputs: int, what: str = "init_score",
                    rows_of: str = "X") -> Optional[np.ndarray]:
    """Check per-row offsets of the raw score: None, or finite numbers of
    shape (n,) for one output ((n, 1) is taken too) or (n, K) for K outputs;
    returned as an (n, K) float64 array.

    Raises
    ------
    ValueError
        Naming the shape expected or the rows of the bad values.
    """
    if init_score is None:
        return None
    o = np.array(_float_array(init_score, what))  # a copy: the caller's array stays theirs
    if o.ndim == 1 and n_outputs == 1:
        o = o[:, None]
    expected = f"({n_samples},)" if n_outputs == 1 else f"({n_samples}, {n_outputs})"
    if o.ndim != 2 or o.shape != (n_samples, n_outputs):
        raise ValueError(f"{what} must have shape {expected}, one raw score per row of {rows_of}"
                         + ("" if n_outputs == 1 else " and class") + f", got shape {o.shape}")
    bad = ~np.isfinite(o).all(axis=1)
    if bad.any():
        raise ValueError(f"{what} contains NaN or infinite values in {_rows(bad)}")
    return o


def _keep_positive(scaled: np.ndarray, w: np.ndarray) -> np.ndarray:
    """``scaled`` with the weights that were positive in ``w`` kept positive:
    one that underflowed becomes the smallest float, next to nothing beside
    the others, but its row stays in the fit."""
    return np.where((w > 0) & (scaled == 0), np.finfo(np.float64).smallest_subnormal, scaled)


def unit_scale(w: np.ndarray) -> np.ndarray:
    """Weights scaled by a power of two (exactly, but for weights below
    about 1e-308 of the largest) so that the largest lies in [1, 2):
    products and sums of weights of any finite scale stay finite."""
    top = w.max()
    if not top > 0:  # nothing to scale: left for the fit to refuse
        return w
    return _keep_positive(np.ldexp(w, 1 - int(np.frexp(top)[1])), w)


def relative_weights(w: np.ndarray) -> np.ndarray:
    """Weights are relative: the training weights on unit scale (see
    ``unit_scale``) divided by their mean, as the engine gets them.

    Multiplying every weight by one constant changes nothing in a fit:
    nothing at all for a power of two, no more than rounding otherwise; and
    weights that are all one value are all 1. A positive weight stays
    positive: one below about 1e-308 of the largest comes out as the
    smallest float, next to nothing, but its row is still part of the fit.
    """
    mean = w.mean()
    if not mean > 0:
        return w
    return _keep_positive(w / mean, w)
