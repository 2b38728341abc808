"""Reading CSV files for the command-line tool, without pandas.

A table is read whole into text columns; columns are converted to numbers on
request, with errors that name the file, the column and the line.
"""

from __future__ import annotations

import csv
import math
import os
from dataclasses import dataclass
from typing import Dict, List, Sequence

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

    def numeric(self, name: str) -> np.ndarray:
        """Column ``name`` as float64; missing cells become NaN."""
        values = np.empty(self.n_rows, dtype=np.float64)
        for i, cell in enumerate(self.columns[name]):
            text = cell.strip()
            if text.lower() in MISSING:
                values[i] = math.nan
                continue
            try:
                values[i] = float(text)
            except ValueError:
                raise CsvError(
                    f"{self.path}: column {name!r} is not numeric ({text!r} on line {i + 2}); "
                    "ostrel needs numeric features, so encode it as numbers first"
                ) from None
        return values

    def is_numeric(self, name: str) -> bool:
        try:
            self.numeric(name)
        except CsvError:
            return False
        return True

    def features(self, names: Sequence[str]) -> np.ndarray:
        """The feature matrix of ``names``; missing values are an error."""
        self.require(names)
        matrix = np.column_stack([self.numeric(n) for n in names]) if names else None
        if matrix is None:
            raise CsvError(f"{self.path}: there are no feature columns")
        for j, name in enumerate(names):
            bad = np.flatnonzero(~np.isfinite(matrix[:, j]))
            if bad.size:
                raise CsvError(
                    f"{self.path}: column {name!r} has {bad.size} missing or infinite "
                    f"value{'s' if bad.size > 1 else ''} (first on line {bad[0] + 2}); "
                    "impute or drop them first"
                )
        return matrix


def read_csv(path: str) -> Table:
    """Read a CSV file with a header line.

    Raises
    ------
    CsvError
        When the file is missing, unreadable, empty, has no data rows,
        repeats a column name or has rows of the wrong length.
    """
    if not os.path.exists(path):
        raise CsvError(f"{path}: no such file")
    if os.path.isdir(path):
        raise CsvError(f"{path}: is a directory, not a CSV file")
    try:
        with open(path, newline="", encoding="utf-8-sig") as fh:
            rows = list(csv.reader(fh))
    except UnicodeDecodeError:
        raise CsvError(f"{path}: not a text CSV file (it is not UTF-8)") from None
    except csv.Error as exc:
        raise CsvError(f"{path}: not a valid CSV file ({exc})") from None
    except OSError as exc:
        raise CsvError(f"{path}: cannot read it ({exc.strerror})") from None
    rows = [r for r in rows if r and any(cell.strip() for cell in r)]
    if not rows:
        raise CsvError(f"{path}: the file is empty")
    names = [n.strip() for n in rows[0]]
    if not rows[1:]:
        raise CsvError(f"{path}: there is a header but no data rows")
    seen = set()
    for name in names:
        if name in seen:
            raise CsvError(f"{path}: the column name {name!r} appears twice")
        seen.add(name)
    width = len(names)
    for line, row in enumerate(rows[1:], start=2):
        if len(row) != width:
            raise CsvError(
                f"{path}: line {line} has {len(row)} fields but the header has {width}"
            )
    columns = {name: [row[j] for row in rows[1:]] for j, name in enumerate(names)}
    return Table(path, names, columns)
