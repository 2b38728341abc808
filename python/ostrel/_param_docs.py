"""Texts made from the parameter table: the estimators' docstring sections,
the command line's ``--set`` help and ``docs/parameters.md``.

``python -m ostrel._param_docs`` prints the page; a test holds the committed
file to it.
"""

from __future__ import annotations

import textwrap
from typing import Any, List

from ._param_table import ESTIMATORS, GROUPS, TABLE, Param, in_group_order, parameters_of

_INDENT = " " * 4
_ENGINE_KINDS = ("int", "float", "bool", "str")


def _value_text(value: Any) -> str:
    return f'"{value}"' if isinstance(value, str) else repr(value)


def _type_text(param: Param) -> str:
    if param.type_text:
        return param.type_text
    if isinstance(param.constraint, tuple):
        return "{" + ", ".join(_value_text(v) for v in param.constraint) + "}"
    return {"int_or_none": "int or None"}.get(param.kind, param.kind)


def _description(param: Param) -> str:
    return f"{param.doc} {param.more}".strip()


def _docstring_entry(param: Param, estimator: str) -> str:
    head = f"{_INDENT}{param.name} : {_type_text(param)}, default={_value_text(param.default_for(estimator))}\n"
    body = textwrap.fill(_description(param), width=76, initial_indent=2 * _INDENT, subsequent_indent=2 * _INDENT)
    return head + body + "\n"


def parameter_docs(estimator: str) -> str:
    """The "Parameters" section of ``estimator``'s docstring, and its
    research settings under "Other Parameters"."""
    params = parameters_of(estimator)
    everyday = "".join(_docstring_entry(p, estimator) for p in params if not p.advanced)
    advanced = "".join(_docstring_entry(p, estimator) for p in params if p.advanced)
    return (
        f"{_INDENT}Parameters\n{_INDENT}----------\n{everyday}\n"
        f"{_INDENT}Other Parameters\n{_INDENT}----------------\n{advanced}"
    )


def set_help() -> str:
    """Help of the command line's ``--set`` option."""
    names = ", ".join(p.name for p in in_group_order(TABLE) if not p.advanced)
    return (
        "an estimator parameter, e.g. --set n_rounds=300, --set missing=error or "
        "--set categorical_features=city,zone (auto: columns that are not all numbers; none); "
        f"repeatable. Parameters: {names}; the advanced ones are listed in docs/parameters.md"
    )


def _default_cell(param: Param) -> str:
    values = {e: param.default_for(e) for e in ESTIMATORS if param.belongs_to(e)}
    shown = {_value_text(v) for v in values.values()}
    if len(shown) == 1:
        return f"`{shown.pop()}`"
    return ", ".join(f"`{_value_text(v)}` ({e})" for e, v in values.items())


def _valid_cell(param: Param) -> str:
    if isinstance(param.constraint, tuple):
        return ", ".join(f"`{_value_text(v)}`" for v in param.constraint)
    if param.kind == "float_or_none":
        return f"None or {param.constraint}"
    if param.constraint is not None:
        return str(param.constraint)
    return {"columns": '`"auto"`, None, names, indices or a boolean mask',
            "auto_bool": '`"auto"`, `"cv"`, True or False',
            "int_or_none": "None or a non-zero integer",
            "class_weight": 'None, `"balanced"` or a dict of label -> weight',
            "monotonic_cst": "None, a list of -1/0/1 (one per column) or a dict of column name -> -1/0/1",
            "interaction_cst": '`"pairwise"`, `"no_interactions"`, None or a list of lists of column '
                               "indices or names",
            "metric": "None, a metric name (see the description) or a callable",
            "int": "any integer", "float": "any number", "bool": "True or False"}[param.kind]


def _markdown_entry(param: Param) -> str:
    scope = "" if param.only is None else f" ({param.only} only)"
    kind = param.type_text if param.kind not in _ENGINE_KINDS else param.kind
    head = f"- **`{param.name}`**{scope}: {kind}; default {_default_cell(param)}; valid: {_valid_cell(param)}."
    body = textwrap.fill(_description(param), width=100, initial_indent="  ", subsequent_indent="  ")
    return f"{head}\n{body}\n"


def parameters_markdown() -> str:
    """The text of docs/parameters.md."""
    parts: List[str] = [
        "# Parameters\n",
        "The keyword parameters of `OstrelRegressor` and `OstrelClassifier` (and of their Dask "
        "counterparts), group by group. A value outside what a parameter accepts is refused at `fit`, "
        "before anything runs, in one line that names the parameter, the value and what is valid; a "
        "fitted estimator stays as it was. The command line takes the same parameters as "
        "`--set NAME=VALUE`.\n",
        "The parameters under \"Advanced\" are research settings: keyword parameters like the others "
        "(so `get_params`, `set_params` and `clone` see them), listed last in the signatures and under "
        "\"Other Parameters\" in the docstrings. Their defaults are the everyday choice.\n",
        "This page is generated from the parameter table (`python -m ostrel._param_docs`); edit the "
        "table, not the page.\n",
    ]
    for group, title in GROUPS:
        rows = [p for p in TABLE if p.group == group]
        parts.append(f"## {title}\n")
        parts.append("\n".join(_markdown_entry(p) for p in rows))
    return "\n".join(parts)


if __name__ == "__main__":  # pragma: no cover - the page's generator
    print(parameters_markdown(), end="")
