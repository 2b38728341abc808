"""Reading CSV files for the command-line tool, without pandas.

A table is read whole into text columns; columns are converted to numbers
(or kept as text for categorical columns) on request, with errors that name
the file, the column and the line.
"""

from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass
from typing import Collection, Dict, List, Optional, Sequence, Tuple

import numpy as np

# Cells read as missing values.
MISSING = {"", "na", "nan", "n/a", "null", "none", "?"}


class CsvError(ValueError):
    """A CSV file that cannot be used; the message is meant for the user."""


@dataclass
class Table:
    """A CSV file as text columns."""

    path: str
    names: List[str]
    columns: Dict[str, List[str]]

    @property
    def n_rows(self) -> int:
        return len(self.columns[self.names[0]]) if self.names else 0

    def require(self, names: Sequence[str]) -> None:
        """Raise CsvError naming every column of ``names`` the file lacks."""
        missing = [n for n in names if n not in self.columns]
        if missing:
            listed = ", ".join(repr(n) for n in missing)
            raise CsvError(
                f"{self.path}: no column {listed} (columns: {', '.join(self.names)})"
            )

    def _parse(self, name: str) -> Tuple[np.ndarray, Optional[int]]:
        """Column ``name`` as float64 (NaN for missing cells) and the row of
        its first cell that is not a number (None when there is none)."""
        values = np.empty(self.n_rows, dtype=np.float64)
        for i, cell in enumerate(self.columns[name]):
            text = cell.strip()
            if text.lower() in MISSING:
                values[i] = math.nan
                continue
            try:
                values[i] = float(text)
            except ValueError:
                return values, i
        return values, None

    def numeric(self, name: str) -> np.ndarray:
        """Column ``name`` as float64; missing cells become NaN."""
        values, bad = self._parse(name)
        if bad is not None:
            text = self.columns[name][bad].strip()
            raise CsvError(
                f"{self.path}: column {name!r} is not numeric ({text!r} on line {bad + 2}); "
                "list it in categorical_features or encode it as numbers"
            )
        return values

    def is_numeric(self, name: str) -> bool:
        return self._parse(name)[1] is None

    def text(self, name: str) -> np.ndarray:
        """Column ``name`` as an object array of stripped strings, NaN for missing cells."""
        out = np.empty(self.n_rows, dtype=object)
        for i, cell in enumerate(self.columns[name]):
            text = cell.strip()
            out[i] = math.nan if text.lower() in MISSING else text
        return out

    def missing_rows(self, name: str) -> np.ndarray:
        """Rows (0-based) whose cell of column ``name`` is missing."""
        return np.array(
            [i for i, cell in enumerate(self.columns[name]) if cell.strip().lower() in MISSING],
            dtype=np.int64,
        )

    def features(
        self, names: Sequence[str], text_columns: Collection[str] = (), *, missing: str
    ) -> np.ndarray:
        """The feature matrix of ``names``.

        Columns in ``text_columns`` are read as text, the others as numbers.
        Infinite values are refused, and so are missing cells when
        ``missing`` is "error". The result is float64 without text columns,
        otherwise an object array (numbers as floats, text as str, NaN for
        missing cells).
        """
        self.require(names)
        if not names:
            raise CsvError(f"{self.path}: there are no feature columns")
        columns = []
        for name in names:
            if name in text_columns:
                columns.append(self.text(name))
                bad = np.flatnonzero(np.array([v != v for v in columns[-1]], dtype=bool))
            else:
                columns.append(self.numeric(name))
                infinite = np.flatnonzero(np.isinf(columns[-1]))
                if infinite.size:
                    raise CsvError(
                        f"{self.path}: column {name!r} has {_count(infinite.size, 'infinite value')} "
                        f"(first on line {infinite[0] + 2}); replace them or drop those rows"
                    )
                bad = np.flatnonzero(np.isnan(columns[-1]))
            if missing == "error" and bad.size:
                raise CsvError(
                    f"{self.path}: column {name!r} has {_count(bad.size, 'missing value')} "
                    f"(first on line {bad[0] + 2}); impute or drop them first, or use missing=auto"
                )
        if not text_columns:
            return np.column_stack(columns)
        matrix = np.empty((self.n_rows, len(names)), dtype=object)
        for j, col in enumerate(columns):
            matrix[:, j] = col
        return matrix


def _count(n: int, what: str) -> str:
    return f"{n} {what}" if n == 1 else f"{n} {what}s"


def read_csv(path: str) -> Table:
    """Read a CSV file with a header line.

    Raises
    ------
    CsvError
        When the file is missing, unreadable, empty, has no data rows,
        repeats a column name or has rows of the wrong length.
    """
    rows = [r for r in _read_rows(path) if r and any(cell.strip() for cell in r)]
    if not rows:
        raise CsvError(f"{path}: the file is empty")
    names = [n.strip() for n in rows[0]]
    if not rows[1:]:
        raise CsvError(f"{path}: there is a header but no data rows")
    _check_shape(path, names, rows[1:])
    columns = {name: [row[j] for row in rows[1:]] for j, name in enumerate(names)}
    return Table(path, names, columns)


def _read_rows(path: str) -> List[List[str]]:
    """Every row of the file as read by the ``csv`` module."""
    if not os.path.exists(path):
        raise CsvError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CsvError(f"{path}: is a directory, not a CSV file")
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            return list(csv.reader(fh))
    except UnicodeDecodeError:
        raise CsvError(f"{path}: not a text CSV file (it is not UTF-8)") from None
    except csv.Error as exc:
        raise CsvError(f"{path}: not a valid CSV file ({exc})") from None
    except OSError as exc:
        raise CsvError(f"{path}: cannot read it ({exc.strerror})") from None


def _check_shape(path: str, names: List[str], rows: List[List[str]]) -> None:
    """Refuse a repeated column name and a data row of another width than the
    header (lines are counted over the rows that are not blank)."""
    seen = set()
    for name in names:
        if name in seen:
            raise CsvError(f"{path}: the column name {name!r} appears twice")
        seen.add(name)
    width = len(names)
    for line, row in enumerate(rows, start=2):
        if len(row) != width:
            raise CsvError(
                f"{path}: line {line} has {len(row)} fields but the header has {width}"
            )
