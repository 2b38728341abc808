"""From the user's columns to the engine's matrix.

The engine takes one float64 matrix. The preprocessing decides at fit, for
every user column, which engine columns it becomes:

- a numeric column: itself. With native missing values (``missing="native"``,
  the plain path's default) its missing cells stay NaN and each split of the
  engine learns where they go. Imputed (``missing="impute"``, the geometry
  path's way: it measures distances between rows) its missing cells are
  filled with the training median (the median of scikit-learn's
  ``SimpleImputer``), and when it had missing cells at fit a 0/1 column
  marking them follows it (``MissingIndicator``);
- a categorical column with at most ``max_onehot`` levels (missing cells
  count as one more level): one 0/1 column per level (``OneHotEncoder``), a
  single column for two levels;
- a categorical column with more levels: its target encoding
  (``TargetEncoder``), cross-fitted on the training rows so that no row sees
  its own target; one column per class with more than two classes.

The engine columns of a user column follow each other in the user's column
order, so a table of numeric columns without missing cells reaches the engine
unchanged.

Each kind of column is one part that fits, checks and applies its own
columns (``_NumericColumns``, ``_OneHotColumn``, ``_TargetColumn``); the
``Preprocessor`` composes them.

The fitted state is plain data (numbers, strings, lists) that a model file
stores as JSON. The scikit-learn objects that apply it at predict time are
rebuilt from that state, by a fresh fit as well as by a load, so a loaded
model transforms rows exactly like the model that was saved.
"""

from __future__ import annotations

import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from ._validation import FeatureTable, _column_label

STATE_VERSION = 1
MISSING_LEVEL = "<missing>"


def _level_name(value: Any) -> str:
    if isinstance(value, str):
        return value
    return np.format_float_positional(float(value), trim="-")


def _categories(levels: Sequence[Any], values: str, missing_level: bool) -> np.ndarray:
    """The category array of a scikit-learn encoder: the levels, then NaN."""
    if values == "text":
        cats = np.empty(len(levels) + missing_level, dtype=object)
        cats[: len(levels)] = list(levels)
    else:
        cats = np.empty(len(levels) + missing_level, dtype=np.float64)
        cats[: len(levels)] = levels
    if missing_level:
        cats[-1] = np.nan
    return cats


def _split_categories(cats: np.ndarray, values: str) -> Tuple[List[Any], bool]:
    """Inverse of :func:`_categories`: plain levels and whether NaN is one."""
    missing_level = bool(len(cats)) and bool(_is_nan(cats[-1]))
    levels = list(cats[:-1] if missing_level else cats)
    if values == "text":
        return [str(v) for v in levels], missing_level
    return [float(v) for v in levels], missing_level


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


def resolve_categorical(spec: Any, table: FeatureTable) -> np.ndarray:
    """The boolean mask of the categorical columns of ``table``.

    Raises
    ------
    ValueError
        For a name that is not a column, an index out of range or a mask of
        the wrong size; the message names the column or the size.
    TypeError
        When a text column is not categorical.
    """
    d = table.n_columns
    hint = ""
    if spec is None:
        mask = np.zeros(d, dtype=bool)
    elif isinstance(spec, str):  # "auto", checked with the other parameters
        mask = table.dtype_categorical()
    else:
        items = list(spec)
        hint = "; or list it in categorical_features"
        if items and all(isinstance(v, (bool, np.bool_)) for v in items):
            mask = _mask_of_booleans(items, table)
        elif items and isinstance(items[0], str):
            mask = _mask_of_names(items, table)
        else:
            mask = _mask_of_indices(items, table)
    table.refuse_text([j for j in range(d) if not mask[j]], hint)
    return mask


def _mask_of_booleans(items: List[Any], table: FeatureTable) -> np.ndarray:
    if len(items) != table.n_columns:
        raise ValueError(
            f"categorical_features is a boolean mask of {len(items)} entries but "
            f"{table.what} has {table.n_columns} columns"
        )
    return np.array(items, dtype=bool)


def _mask_of_names(items: List[str], table: FeatureTable) -> np.ndarray:
    if table.names is None:
        raise ValueError(
            f"categorical_features names columns ({items[0]!r}, ...) but {table.what} has "
            "no column names; pass a DataFrame or give column indices"
        )
    position = {str(name): j for j, name in enumerate(table.names)}
    mask = np.zeros(table.n_columns, dtype=bool)
    for name in items:
        if name not in position:
            raise ValueError(
                f"categorical_features names {name!r}, which is not a column of "
                f"{table.what} (columns: {', '.join(map(str, table.names))})"
            )
        mask[position[name]] = True
    return mask


def _mask_of_indices(items: List[Any], table: FeatureTable) -> np.ndarray:
    d = table.n_columns
    mask = np.zeros(d, dtype=bool)
    for j in items:
        if not -d <= int(j) < d:
            raise ValueError(
                f"categorical_features index {int(j)} is out of range for {table.what} "
                f"with {d} columns"
            )
        mask[int(j)] = True
    return mask


def resolve_monotonic_cst(
    spec: Any, n_columns: int, names: Optional[Sequence[Any]], categorical: np.ndarray, what: str = "X"
) -> Optional[np.ndarray]:
    """The direction (-1, 0 or 1) of every column of the user's table, or None
    when no column is constrained. ``spec`` passed the parameter check
    (None, a list of directions or a dict of column name -> direction).

    Raises
    ------
    ValueError
        For a list of the wrong length, a name that is not a column (or names
        without column names) and a constraint on a categorical column; the
        message names the column.
    """
    if spec is None:
        return None
    if isinstance(spec, dict):
        directions = _directions_by_name(spec, n_columns, names, what)
    else:
        directions = np.array([int(v) for v in spec], dtype=np.int8)
        if directions.shape[0] != n_columns:
            raise ValueError(
                f"monotonic_cst has {directions.shape[0]} entries but {what} has {n_columns} columns"
            )
    for j in np.flatnonzero((directions != 0) & categorical):
        raise ValueError(
            f"monotonic_cst constrains {what} {_column_label(names, int(j))}, which is categorical (one-hot "
            "or target encoded); monotone constraints apply to numeric columns only"
        )
    return directions if directions.any() else None


def _directions_by_name(spec: Dict[str, Any], n_columns: int, names: Optional[Sequence[Any]],
                        what: str) -> np.ndarray:
    if names is None:
        if not spec:
            return np.zeros(n_columns, dtype=np.int8)
        raise ValueError(
            f"monotonic_cst names columns ({next(iter(spec))!r}, ...) but {what} has no column names; "
            "pass a DataFrame or give one direction per column"
        )
    position = {str(name): j for j, name in enumerate(names)}
    directions = np.zeros(n_columns, dtype=np.int8)
    for name, value in spec.items():
        if name not in position:
            raise ValueError(
                f"monotonic_cst names {name!r}, which is not a column of {what} "
                f"(columns: {', '.join(map(str, names))})"
            )
        directions[position[name]] = int(value)
    return directions


def resolve_interaction_cst(
    spec: Any, n_columns: int, names: Optional[Sequence[Any]], what: str = "X"
) -> Optional[List[List[int]]]:
    """The groups of ``interaction_cst`` as column positions of the user's
    table, the columns in no group added as one more group; None without
    constraints. ``spec`` passed the parameter check.

    Raises
    ------
    ValueError
        For an index out of range, a name that is not a column, or names
        without column names.
    """
    if spec is None:
        return None
    if isinstance(spec, str):
        if spec == "no_interactions" or n_columns == 1:
            return [[j] for j in range(n_columns)]
        return [[i, j] for i in range(n_columns) for j in range(i + 1, n_columns)]
    position = None if names is None else {str(name): j for j, name in enumerate(names)}
    groups = [[_group_column(item, n_columns, names, position, what) for item in group] for group in spec]
    rest = sorted(set(range(n_columns)) - {j for group in groups for j in group})
    return groups + ([rest] if rest else [])


def _group_column(item: Any, n_columns: int, names: Optional[Sequence[Any]],
                  position: Optional[Dict[str, int]], what: str) -> int:
    if not isinstance(item, str):
        if not 0 <= int(item) < n_columns:
            raise ValueError(
                f"interaction_cst names column index {int(item)}, but {what} has {n_columns} columns"
            )
        return int(item)
    if position is None:
        raise ValueError(
            f"interaction_cst names column {item!r} but {what} has no column names; pass a DataFrame or "
            "give column indices"
        )
    if item not in position:
        raise ValueError(
            f"interaction_cst names {item!r}, which is not a column of {what} "
            f"(columns: {', '.join(map(str, names))})"
        )
    return position[item]


def _target_splitter(n_rows: int, y: np.ndarray, target_type: str, random_state: int) -> Any:
    from sklearn.model_selection import KFold, StratifiedKFold

    n_splits = min(5, n_rows)
    if target_type != "continuous" and np.bincount(y).max() >= n_splits:
        return StratifiedKFold(n_splits=n_splits, shuffle=True, random_state=random_state)
    return KFold(n_splits=n_splits, shuffle=True, random_state=random_state)


def _target_encoder(splitter: Any, target_type: str) -> Any:
    from sklearn.preprocessing import TargetEncoder

    if TargetEncoder().get_params().get("shuffle") == "deprecated":
        return TargetEncoder(target_type=target_type, cv=splitter)
    # scikit-learn before 1.9 takes the number of folds and the shuffling seed
    return TargetEncoder(
        target_type=target_type,
        cv=splitter.get_n_splits(),
        shuffle=True,
        random_state=splitter.random_state,
    )


class _Target(NamedTuple):
    """What the target encoding of a fit needs to know of the target."""

    y: np.ndarray
    target_type: str
    class_names: Optional[Sequence[Any]]
    random_state: int


def _quiet_overflow() -> Any:
    """scikit-learn's finiteness check sums a table first, which overflows
    on values near ±1.8e308 and warns; the cells themselves are checked
    one by one (``check_values``), so that warning says nothing."""
    return np.errstate(over="ignore", invalid="ignore")


def _column_medians(matrix: np.ndarray, skip_missing: bool, n_threads: int) -> np.ndarray:
    """Every column's ``np.median`` (``np.nanmedian`` with ``skip_missing``),
    the columns shared out among up to ``n_threads`` threads (NumPy's selection
    runs without the interpreter lock).

    Each thread selects in place in a copy of one column at a time, in a
    buffer made here, on the calling thread: a buffer a worker thread
    allocated and freed would stay resident in that thread's heap after the
    fit, out of reach of everything else.

    Every column of finite values has a finite median: the mean of the two
    middle values of an even count overflows past 8.9e307, so such a
    column's median is taken of its halves (exact: halving and doubling a
    float64 above the subnormals is) and doubled.
    """
    n_rows, n_columns = matrix.shape
    median = np.nanmedian if skip_missing else np.median
    workers = min(max(int(n_threads), 1), n_columns)
    buffers = [np.empty(n_rows, dtype=np.float64) for _ in range(workers)]
    medians = np.empty(n_columns, dtype=np.float64)

    def share(first: int, step: int) -> None:
        buffer = buffers[first]
        with np.errstate(over="ignore"):
            for k in range(first, n_columns, step):
                np.copyto(buffer, matrix[:, k])
                value = median(buffer, overwrite_input=True)
                if not np.isfinite(value):
                    np.multiply(matrix[:, k], 0.5, out=buffer)
                    value = 2.0 * median(buffer, overwrite_input=True)
                medians[k] = value

    if workers > 1:
        try:
            with ThreadPoolExecutor(max_workers=workers) as pool:
                list(pool.map(share, range(workers), [workers] * workers))
            return medians
        except RuntimeError:
            # A thread could not be started (the process is short of memory
            # or of threads); the threads that did start have finished (the
            # pool waits for them), and the calling thread takes every column.
            pass
    share(0, 1)
    return medians


class _NumericColumns:
    """The numeric columns: each one itself, its missing cells filled with its
    training median, followed by a 0/1 column of its missing cells when it had
    any at fit.

    Its state is one entry per column: ``kind`` "numeric", ``median`` (None
    for a model that does not impute) and ``indicator``.
    """

    def __init__(self, positions: List[int], entries: List[Dict[str, Any]], impute: bool,
                 native: bool = False) -> None:
        from sklearn.impute import MissingIndicator

        self.positions = positions
        self.flagged = [bool(c["indicator"]) for c in entries]
        self._medians = self._indicator = None
        self.native = native
        if not impute or native:
            return
        # The fill values themselves: any finite float64, up to ±1.8e308.
        self._medians = np.array([c["median"] for c in entries], dtype=np.float64)
        if any(self.flagged):
            row = np.where(self.flagged, np.nan, 0.0).reshape(1, -1)
            self._indicator = MissingIndicator(features="missing-only", error_on_new=False)
            self._indicator.fit(row)

    @property
    def adds_indicators(self) -> bool:
        return self._indicator is not None

    @staticmethod
    def fit(table: FeatureTable, positions: List[int], n_threads: int = 1,
            native: bool = False) -> List[Dict[str, Any]]:
        """The state entries of the numeric columns ``positions`` of the training rows.

        The medians are taken on up to ``n_threads`` threads, a column each
        (NumPy's selection runs without the interpreter lock); with
        ``native`` missing values there are none to take.

        Raises
        ------
        ValueError
            When a column holds only missing values.
        """
        from sklearn.impute import MissingIndicator

        matrix = table.numeric_matrix(positions)
        missing = np.isnan(matrix)
        empty = np.flatnonzero(missing.all(axis=0))
        if empty.size:
            raise ValueError(
                f"{table.what} {table.label(positions[empty[0]])} holds only missing values; "
                "drop it or fill it in"
            )
        if native:
            return [{"kind": "numeric", "median": None, "indicator": False} for _ in positions]
        # The statistics SimpleImputer(strategy="median") computes, without
        # its masked-array pass, which costs seconds on large tables; a
        # column at a time, so that the selection copies one column, not the
        # whole table.
        medians = _column_medians(matrix, bool(missing.any()), n_threads)
        flagged = np.zeros(len(positions), dtype=bool)
        if missing.any():
            indicator = MissingIndicator(features="missing-only", error_on_new=False)
            with _quiet_overflow():
                flagged[indicator.fit(matrix).features_] = True
        return [
            {"kind": "numeric", "median": float(medians[k]), "indicator": bool(flagged[k])}
            for k in range(len(positions))
        ]

    @staticmethod
    def check(entry: Dict[str, Any], impute: bool, native: bool = False) -> bool:
        """Whether a stored entry is well-formed."""
        if not isinstance(entry["indicator"], bool):
            return False
        median = entry["median"]
        if native:
            return median is None and not entry["indicator"]
        return not impute or (isinstance(median, (int, float)) and bool(np.isfinite(median)))

    @staticmethod
    def names(name: str, entry: Dict[str, Any]) -> List[str]:
        return [name] + ([f"{name}[missing]"] if entry["indicator"] else [])

    def transform(self, table: FeatureTable) -> Tuple[np.ndarray, Optional[np.ndarray]]:
        """The numeric columns with missing cells filled, and the indicator columns."""
        for j in self.positions:
            col = table.columns[j]
            if col.text is not None:
                row = int(np.flatnonzero(np.array([isinstance(v, str) for v in col.text]))[0])
                raise ValueError(
                    f"{table.what} {table.label(j)} held numbers at fit but holds text now "
                    f"(e.g. {col.text[row]!r} in row {row})"
                )
        matrix = table.numeric_matrix(self.positions)
        indicator = None
        if self._indicator is not None:
            with _quiet_overflow():
                indicator = self._indicator.transform(matrix).astype(np.float64)
        missing = np.isnan(matrix)
        if missing.any() and not self.native:
            if self._medians is None:
                j = self.positions[int(np.flatnonzero(missing.any(axis=0))[0])]
                raise ValueError(
                    f"{table.what} has missing values ({table.label(j)} and maybe others); this "
                    "model was saved by an older version of ostrel that cannot fill them, so "
                    "impute or drop them first"
                )
            matrix = np.where(missing, self._medians, matrix)
        return matrix, indicator

    def blocks(self, table: FeatureTable) -> Dict[int, List[np.ndarray]]:
        """The engine columns of every numeric column, by user column."""
        matrix, indicator = self.transform(table)
        blocks: Dict[int, List[np.ndarray]] = {}
        k = 0
        for i, j in enumerate(self.positions):
            blocks[j] = [matrix[:, i : i + 1]]
            if self.flagged[i]:
                blocks[j].append(indicator[:, k : k + 1])
                k += 1
        return blocks


def _column_values(table: FeatureTable, j: int) -> Tuple[str, np.ndarray]:
    """Whether categorical column ``j`` holds "text" or "number" levels, and its cells."""
    col = table.columns[j]
    if col.text is not None:
        return "text", col.text.reshape(-1, 1)
    return "number", col.numbers.reshape(-1, 1)


class _OneHotColumn:
    """A categorical column of few levels: one 0/1 column per level (the missing
    level included), a single column for two levels; unseen levels are all 0.

    Its state entry: ``values`` ("text" or "number"), ``levels``,
    ``missing_level`` and ``kind`` "onehot".
    """

    def __init__(self, entry: Dict[str, Any]) -> None:
        from sklearn.preprocessing import OneHotEncoder

        self.entry = entry
        cats = _categories(entry["levels"], entry["values"], entry["missing_level"])
        self._encoder = OneHotEncoder(
            categories=[cats], handle_unknown="ignore", sparse_output=False, dtype=np.float64,
        ).fit(cats.reshape(-1, 1))

    def names(self, name: str) -> List[str]:
        levels = [_level_name(v) for v in self.entry["levels"]]
        levels += [MISSING_LEVEL] if self.entry["missing_level"] else []
        return [f"{name}={v}" for v in (levels[1:] if len(levels) == 2 else levels)]

    def transform(self, data: np.ndarray) -> np.ndarray:
        onehot = self._encoder.transform(data)
        return onehot[:, 1:] if onehot.shape[1] == 2 else onehot


class _LevelColumn:
    """A categorical column whose levels the trees split on by sets: one
    column of level codes 0, 1, 2, ... in the order of ``levels``, NaN for a
    missing cell (the trees place those), -1 for a level not seen at fit
    (every split on levels sends it right).

    Its state entry: ``values``, ``levels``, ``missing_level`` (whether it had
    missing cells at fit) and ``kind`` "levels".
    """

    def __init__(self, entry: Dict[str, Any]) -> None:
        from sklearn.preprocessing import OrdinalEncoder

        self.entry = entry
        # The missing level last, which the encoder codes as NaN.
        cats = _categories(entry["levels"], entry["values"], True)
        self._encoder = OrdinalEncoder(
            categories=[cats], handle_unknown="use_encoded_value", unknown_value=-1,
            encoded_missing_value=np.nan, dtype=np.float64,
        ).fit(cats.reshape(-1, 1))

    def names(self, name: str) -> List[str]:
        return [name]

    def level_names(self) -> List[str]:
        return [_level_name(v) for v in self.entry["levels"]]

    def transform(self, data: np.ndarray) -> np.ndarray:
        return self._encoder.transform(data)


class _TargetColumn:
    """A categorical column of many levels: its target encoding, one column
    per output (per class with more than two classes); unseen levels get the
    prior. At fit, the training rows get the cross-fitted encoding instead,
    so that no row sees its own target.

    Its state entry: ``values``, ``levels``, ``missing_level``, ``kind``
    "target", ``encodings`` (per output, one value per level, the missing
    level last), ``prior`` and ``outputs`` (the class names, or "").
    """

    def __init__(self, entry: Dict[str, Any]) -> None:
        from sklearn.preprocessing import OrdinalEncoder

        self.entry = entry
        cats = _categories(entry["levels"], entry["values"], entry["missing_level"])
        self._encoder = OrdinalEncoder(
            categories=[cats], handle_unknown="use_encoded_value", unknown_value=-1,
            encoded_missing_value=-2, dtype=np.float64,
        ).fit(cats.reshape(-1, 1))
        encodings = entry["encodings"]
        self._encodings = np.array(encodings, dtype=np.float64).reshape(len(encodings), -1)
        self._prior = np.array(entry["prior"], dtype=np.float64)

    @staticmethod
    def fit(data: np.ndarray, values: str, target: _Target) -> Tuple[Dict[str, Any], np.ndarray]:
        """The state entry of a column and its cross-fitted encoding of the training rows."""
        splitter = _target_splitter(len(data), target.y, target.target_type, target.random_state)
        encoder = _target_encoder(splitter, target.target_type)
        with warnings.catch_warnings():
            # few rows of a class for the folds: scikit-learn's warning
            # is about our internal folds, not the user's data
            warnings.filterwarnings("ignore", message="The least populated class")
            cross_fitted = encoder.fit_transform(data, target.y)
        levels, missing_level = _split_categories(encoder.categories_[0], values)
        if target.target_type == "multiclass" and target.class_names is not None:
            outputs = [_level_name(c) if not isinstance(c, str) else c for c in target.class_names]
        else:
            outputs = [""] * len(encoder.encodings_)
        entry = {
            "values": values,
            "levels": levels,
            "missing_level": missing_level,
            "kind": "target",
            "encodings": [[float(v) for v in e] for e in encoder.encodings_],
            "prior": [float(v) for v in np.atleast_1d(encoder.target_mean_)],
            "outputs": outputs,
        }
        return entry, cross_fitted

    @staticmethod
    def check(entry: Dict[str, Any]) -> bool:
        """Whether the encoding part of a stored entry is well-formed."""
        n_cats = len(entry["levels"]) + entry["missing_level"]
        encodings, prior, outputs = entry["encodings"], entry["prior"], entry["outputs"]
        return (
            isinstance(encodings, list) and bool(encodings)
            and len(prior) == len(encodings) == len(outputs)
            and all(isinstance(e, list) and len(e) == n_cats for e in encodings)
        )

    def names(self, name: str) -> List[str]:
        return [f"{name}[target={o}]" if o else f"{name}[target]" for o in self.entry["outputs"]]

    def transform(self, data: np.ndarray) -> np.ndarray:
        codes = self._encoder.transform(data).ravel().astype(np.intp)
        codes[codes == -2] = self._encodings.shape[1] - 1  # the missing level
        known = (codes >= 0)[:, None]
        return np.where(known, self._encodings.T[np.maximum(codes, 0)], self._prior)


_CATEGORICAL_KINDS = {"onehot": _OneHotColumn, "target": _TargetColumn, "levels": _LevelColumn}

# Most levels a column split on by sets may have (its codes are one byte).
MAX_SPLIT_LEVELS = 255
# Most levels of a column split on by sets under categorical_splits="auto"
# (on plain boosting): every column of one byte's worth of levels
# (docs/categorical.md has the evidence against a lower cap).
AUTO_SPLIT_LEVELS = MAX_SPLIT_LEVELS


def _fit_categorical(
    table: FeatureTable, j: int, max_onehot: int, target: _Target, split_levels: int = 0
) -> Tuple[Dict[str, Any], Optional[np.ndarray]]:
    """The state entry of categorical column ``j`` and, when it is target
    encoded, its cross-fitted encoding of the training rows. A column of at
    most ``split_levels`` levels is one column of level codes that the trees
    split on by sets of levels.

    Raises
    ------
    ValueError
        When the column holds only missing values.
    """
    from sklearn.preprocessing import OneHotEncoder

    values, data = _column_values(table, j)
    cats = OneHotEncoder(handle_unknown="ignore").fit(data).categories_[0]
    levels, missing_level = _split_categories(cats, values)
    if not levels:
        raise ValueError(
            f"{table.what} {table.label(j)} is categorical but holds only missing "
            "values; drop it or fill it in"
        )
    if len(levels) <= min(split_levels, MAX_SPLIT_LEVELS):
        return {"values": values, "levels": levels, "missing_level": missing_level, "kind": "levels"}, None
    if len(cats) > max_onehot:
        return _TargetColumn.fit(data, values, target)
    entry = {"values": values, "levels": levels, "missing_level": missing_level, "kind": "onehot"}
    return entry, None


def _check_categorical(entry: Dict[str, Any]) -> bool:
    """Whether a stored categorical entry is well-formed."""
    kind = entry["kind"]
    if kind not in _CATEGORICAL_KINDS or entry["values"] not in ("text", "number"):
        return False
    levels = entry["levels"]
    want = str if entry["values"] == "text" else (int, float)
    if not isinstance(levels, list) or not levels or not all(isinstance(v, want) for v in levels):
        return False
    if not isinstance(entry["missing_level"], bool):
        return False
    if kind == "levels" and len(levels) > MAX_SPLIT_LEVELS:
        return False
    return kind != "target" or _TargetColumn.check(entry)


class Preprocessor:
    """A fitted mapping from the user's columns to the engine's columns.

    Composed of the numeric columns' part and one encoder per categorical
    column, each mapping its own columns; the engine columns of a user column
    follow each other in the user's column order.

    Build it with :meth:`fit` or from a saved state with :meth:`from_state`;
    :meth:`transform` maps new rows. Pickling stores the plain state only.
    """

    def __init__(self, state: Dict[str, Any]) -> None:
        self._state = state
        self._build()

    # -- fitting ----------------------------------------------------------------

    @classmethod
    def fit(
        cls,
        table: FeatureTable,
        y: np.ndarray,
        *,
        categorical: np.ndarray,
        max_onehot: int,
        target_type: str,
        class_names: Optional[Sequence[Any]] = None,
        random_state: int = 0,
        n_threads: int = 1,
        missing: str = "impute",
        split_levels: int = 0,
    ) -> Tuple["Preprocessor", np.ndarray]:
        """Fit the preprocessing on the training rows.

        Parameters
        ----------
        table : FeatureTable
            The training features, already checked for infinite values.
        y : ndarray
            The regression target, or the class codes 0 .. K-1.
        categorical : ndarray of bool
            Which columns are categorical (see :func:`resolve_categorical`).
        max_onehot : int
            Most levels (counting missing) of a one-hot encoded column.
        target_type : {"continuous", "binary", "multiclass"}
            The kind of target, for the target encoding.
        class_names : sequence, optional
            The class labels, naming the multiclass target-encoding columns.
        random_state : int
            Seed of the target encoding's folds.
        n_threads : int
            Threads the column statistics may use.
        missing : {"native", "impute"}
            Whether the numeric columns' missing cells reach the engine as
            NaN, or filled with the medians and marked.
        split_levels : int
            Categorical columns of at most that many levels (and at most
            ``MAX_SPLIT_LEVELS``) become one column of level codes each,
            which the trees split on by sets of levels, instead of one-hot or
            target encodings.

        Returns
        -------
        preprocessor : Preprocessor
        matrix : ndarray of float64
            The engine's training matrix; target-encoded columns hold the
            cross-fitted encoding.

        Raises
        ------
        ValueError
            When a column holds only missing values.
        """
        columns: List[Dict[str, Any]] = [{} for _ in range(table.n_columns)]
        numeric = [j for j in range(table.n_columns) if not categorical[j]]
        if numeric:
            native = missing == "native"
            for j, entry in zip(numeric, _NumericColumns.fit(table, numeric, n_threads, native)):
                columns[j] = entry
        target = _Target(y, target_type, class_names, random_state)
        cross_fitted: Dict[int, np.ndarray] = {}
        for j in np.flatnonzero(categorical):
            columns[j], encoded = _fit_categorical(table, int(j), max_onehot, target, split_levels)
            if encoded is not None:
                cross_fitted[int(j)] = encoded
        state = {
            "version": STATE_VERSION,
            "names": None if table.names is None else [str(n) for n in table.names],
            "impute": True,
            "columns": columns,
        }
        if missing == "native":
            state["missing"] = "native"
        pre = cls(state)
        return pre, pre.transform(table, cross_fitted=cross_fitted)

    @classmethod
    def numeric_only(cls, n_columns: int, names: Optional[Sequence[Any]], native: bool = False) -> "Preprocessor":
        """The preprocessing of a model file of format 1: numbers, no
        imputation (with ``native``: missing cells passed on to trees that
        place them); checked as :meth:`from_state` checks a stored state."""
        state: Dict[str, Any] = {
            "version": STATE_VERSION,
            "names": None if names is None else list(names),
            "impute": False,
            "columns": [{"kind": "numeric", "median": None, "indicator": False} for _ in range(n_columns)],
        }
        if native:
            state["missing"] = "native"
        return cls.from_state(state, n_columns)

    # -- the parts that apply the state ------------------------------------------

    def _build(self) -> None:
        columns = self._state["columns"]
        self._numeric = [j for j, c in enumerate(columns) if c["kind"] == "numeric"]
        self._numeric_part = None
        if self._numeric:
            entries = [columns[j] for j in self._numeric]
            self._numeric_part = _NumericColumns(self._numeric, entries, self._state["impute"], self.native_missing)
        self._categorical = {
            j: _CATEGORICAL_KINDS[c["kind"]](c) for j, c in enumerate(columns) if c["kind"] != "numeric"
        }
        names = self._state["names"] or [f"x{j}" for j in range(len(columns))]
        engine_names: List[str] = []
        owners: List[int] = []
        for j, c in enumerate(columns):
            part = self._categorical.get(j)
            new = _NumericColumns.names(names[j], c) if part is None else part.names(names[j])
            engine_names += new
            owners += [j] * len(new)
        self.engine_feature_names = engine_names
        self.engine_to_user = np.array(owners, dtype=np.intp)

    # -- applying it ---------------------------------------------------------------

    @property
    def n_columns(self) -> int:
        return len(self._state["columns"])

    def engine_categorical(self) -> Optional[List[bool]]:
        """Per engine column whether the trees split it by sets of levels, or
        None when no column is split so."""
        flags = [False] * self.n_engine_features
        for k, j in enumerate(self.engine_to_user):
            flags[k] = isinstance(self._categorical.get(int(j)), _LevelColumn)
        return flags if any(flags) else None

    def engine_levels(self, k: int) -> Optional[List[str]]:
        """The level names of engine column ``k`` when the trees split it by
        sets of levels (its codes index them), else None."""
        part = self._categorical.get(int(self.engine_to_user[k]))
        return part.level_names() if isinstance(part, _LevelColumn) else None

    @property
    def native_missing(self) -> bool:
        """Whether the numeric columns' missing cells reach the engine as NaN
        (its splits learn where they go) rather than filled and marked."""
        return self._state.get("missing") == "native"

    @property
    def n_engine_features(self) -> int:
        return len(self.engine_feature_names)

    def fold_matrix(self) -> np.ndarray:
        """The 0/1 matrix (engine columns x user columns) that sums each
        engine column into the user column it came from: a numeric column's
        missing-value indicator, a one-hot column's levels and a target
        encoding's outputs all fold into their own column. Additive
        quantities over engine columns (contributions, importances) become
        the user's by ``values @ fold_matrix()``."""
        fold = np.zeros((self.n_engine_features, self.n_columns), dtype=np.float64)
        fold[np.arange(self.n_engine_features), self.engine_to_user] = 1.0
        return fold

    def column_kinds(self) -> List[str]:
        """Per user column: "numeric", or "text" / "number" for categorical ones."""
        return [
            "numeric" if c["kind"] == "numeric" else c["values"] for c in self._state["columns"]
        ]

    def categorical_mask(self) -> np.ndarray:
        return np.array([c["kind"] != "numeric" for c in self._state["columns"]], dtype=bool)

    def engine_directions(self, spec: Any) -> Optional[List[int]]:
        """``monotonic_cst`` per engine column, or None when no column is
        constrained: a numeric column's own engine column takes its
        direction; its missing-value indicator, which follows it, stays
        free (see :func:`resolve_monotonic_cst` for the refusals)."""
        directions = resolve_monotonic_cst(
            spec, self.n_columns, self._state["names"], self.categorical_mask()
        )
        if directions is None:
            return None
        owners = self.engine_to_user
        first = np.ones(owners.shape[0], dtype=bool)
        first[1:] = owners[1:] != owners[:-1]
        return [int(directions[j]) if first[k] else 0 for k, j in enumerate(owners)]

    def engine_groups(self, spec: Any) -> Optional[List[List[int]]]:
        """``interaction_cst`` as groups of engine columns, or None: every
        engine column a user column made is in that column's groups (see
        :func:`resolve_interaction_cst` for the refusals)."""
        groups = resolve_interaction_cst(spec, self.n_columns, self._state["names"])
        if groups is None:
            return None
        columns_of: List[List[int]] = [[] for _ in range(self.n_columns)]
        for k, j in enumerate(self.engine_to_user):
            columns_of[int(j)].append(k)
        return [sorted(k for j in group for k in columns_of[j]) for group in groups]

    def transform(
        self, table: FeatureTable, *, cross_fitted: Optional[Dict[int, np.ndarray]] = None
    ) -> np.ndarray:
        """Map rows to the engine's matrix.

        Raises
        ------
        ValueError
            When a column holds text where it held numbers at fit (or the
            other way round), and for missing cells the model cannot fill.
        """
        blocks: Dict[int, List[np.ndarray]] = {}
        if self._numeric_part is not None:
            if not self._categorical and not self._numeric_part.adds_indicators:
                # numbers only, nothing flagged: the engine sees them as they are
                return self._numeric_part.transform(table)[0]
            blocks = self._numeric_part.blocks(table)
        for j, part in self._categorical.items():
            if cross_fitted is not None and j in cross_fitted:
                blocks[j] = [cross_fitted[j]]
                continue
            data = self._categorical_values(table, j, part.entry["values"]).reshape(-1, 1)
            blocks[j] = [part.transform(data)]
        return np.hstack([b for j in range(self.n_columns) for b in blocks[j]])

    @staticmethod
    def _categorical_values(table: FeatureTable, j: int, values: str) -> np.ndarray:
        col = table.columns[j]
        if values == "text":
            if col.text is not None:
                return col.text
            if np.isnan(col.numbers).all():  # an all-missing column of any dtype
                return np.full(table.n_rows, np.nan, dtype=object)
            raise ValueError(
                f"{table.what} {table.label(j)} held text at fit but holds numbers now; "
                "pass it as text"
            )
        if col.numbers is not None:
            return col.numbers
        raise ValueError(
            f"{table.what} {table.label(j)} held numbers at fit but holds text now; pass it as "
            "numbers"
        )

    # -- state -----------------------------------------------------------------------

    def state(self) -> Dict[str, Any]:
        """The fitted state as plain data (JSON-able)."""
        return self._state

    @classmethod
    def from_state(cls, state: Any, n_columns: int) -> "Preprocessor":
        """Rebuild from :meth:`state` output read from a file.

        Raises
        ------
        ValueError
            When the state is malformed or does not describe ``n_columns``
            columns.
        """
        try:
            _check_state(state, n_columns)
            return cls(state)
        except (KeyError, TypeError, IndexError) as exc:
            raise ValueError(f"the preprocessing state is malformed ({exc!r})") from None

    def __getstate__(self) -> Dict[str, Any]:
        return {"state": self._state}

    def __setstate__(self, data: Dict[str, Any]) -> None:
        self._state = data["state"]
        self._build()


def _check_state(state: Any, n_columns: int) -> None:
    """Refuse a stored state that is not of this version, not of ``n_columns``
    columns, or has a column entry its part cannot read."""
    bad = ValueError("the preprocessing state is malformed")
    if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
        raise bad
    columns = state["columns"]
    if not isinstance(columns, list) or len(columns) != n_columns:
        raise ValueError(
            f"the preprocessing state describes {len(columns) if isinstance(columns, list) else '?'} "
            f"columns, the model has {n_columns}"
        )
    names = state["names"]
    if names is not None and (len(names) != n_columns or not all(isinstance(n, str) for n in names)):
        raise bad
    if not isinstance(state["impute"], bool) or state.get("missing", "impute") not in ("native", "impute"):
        raise bad
    native = state.get("missing") == "native"
    for c in columns:
        if c["kind"] == "numeric":
            well_formed = _NumericColumns.check(c, state["impute"], native)
        else:
            well_formed = _check_categorical(c)
        if not well_formed:
            raise bad
