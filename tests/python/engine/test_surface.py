"""The module's Python surface as one table: what every owner (the module,
OstrelConfig, the three estimator classes) registers, in registration order,
and for each member its parameter names, the annotation texts of its
parameters and result, and its docstring text. Only what the surface
promises is checked: the binding library's rendering around those texts
(module prefixes, typing wrappers, trailing newlines) is free."""

import pytest

import _ostrel_cpp as m
from test_module import FIELDS

MATRIX = ("numpy.float64", '"[m, n]"', '"flags.f_contiguous"')  # a matrix argument
VECTOR = ("numpy.float64", '"[m, 1]"')  # a vector argument
F64_VECTOR, I32_VECTOR = ("numpy.float64", '"[m, 1]"'), ("numpy.int32", '"[m, 1]"')
F64_MATRIX = ("numpy.float64", '"[m, n]"')
POSITIONAL = None  # a parameter without a keyword name
CFG = [("cfg", ("OstrelConfig",), "default")]
RHO = "\u03c1"

# A member: (name, [(parameter, annotation texts[, "default"])], result, docstring or None).
# An annotation given as a str must be the whole annotation; a tuple lists texts it contains.
SHARED_TAIL = [
    ("is_fitted", [], "bool", None),
    ("convergence_round", [], "int", None),
    ("last_noise_modulation", [], "float", None),
    ("rho_trace", [], "list[float]",
     f"Per-refit |{RHO}(geom, residuals)| trace. Empty if adaptive_y_weight=False."),
    ("yw_eff_trace", [], "list[float]", f"Per-refit effective y_weight trace (= y_weight * |{RHO}|)."),
    ("X_z", [], F64_MATRIX, None),
    ("partition_ids", [], I32_VECTOR, None),
    ("train_predictions", [], F64_VECTOR, None),
    ("to_z", [(POSITIONAL, MATRIX)], F64_MATRIX, None),
    ("apply", [(POSITIONAL, MATRIX)], I32_VECTOR, None),
    ("feature_importances", [], "list[float]", None),
    ("init_noise_modulation", [], "float", None),
    ("n_train", [], "int", None),
    ("n_init_reduced", [], "int", None),
    ("__repr__", [], "str", None),
]
XY = [("X", MATRIX), ("y", VECTOR)]
X = [("X", MATRIX)]

SURFACE = {
    "module": [
        ("variance_ordered_enable_timing", [("enable", "bool")], "None",
         "Enable/disable per-call timing prints inside variance_ordered()."),
        ("OstrelConfig", None, None, None),
        ("CppOstrelRegressor", None, None, None),
        ("CppOstrelClassifier", None, None, None),
        ("CppOstrelMulticlassClassifier", None, None, None),
    ],
    "OstrelConfig": [("__init__", [], "None", None)] + [
        (name, "property", typ.__name__, None) for name, typ, _ in FIELDS] + [("__repr__", [], "str", None)],
    "CppOstrelRegressor": [
        ("__init__", CFG, "None", None),
        ("fit", XY, "None", "Fit the regressor. X: (n, d) float64, y: (n,) float64"),
        ("predict", X, F64_VECTOR, "Predict continuous values. Returns ndarray (n,)."),
    ] + SHARED_TAIL,
    "CppOstrelClassifier": [
        ("__init__", CFG, "None", None),
        ("fit", XY, "None", "Fit the classifier. y must be float-encoded 0/1."),
        ("predict", X, I32_VECTOR, "Hard class labels (0 or 1). Returns ndarray (n,) int."),
        ("predict_proba", X, F64_MATRIX, "Class probabilities. Returns ndarray (n, 2) with [P(0), P(1)]."),
    ] + SHARED_TAIL,
    "CppOstrelMulticlassClassifier": [
        ("__init__", CFG, "None", None),
        ("fit", [("X", MATRIX), ("Y", MATRIX), ("class_weights", VECTOR)], "None",
         "Fit multiclass classifier. Y: (n, K) one-hot, class_weights: (K,)."),
        ("predict", X, I32_VECTOR, "Argmax class labels. Returns ndarray (n,) int."),
        ("predict_proba", X, F64_MATRIX, "Softmax probabilities. Returns ndarray (n, K)."),
        ("predict_raw", X, F64_MATRIX, "Raw logits. Returns ndarray (n, K)."),
        ("is_fitted", [], "bool", None),
        ("convergence_round", [], "int", None),
        ("last_noise_modulation", [], "float", None),
        ("n_classes", [], "int", None),
        ("X_z", [], F64_MATRIX, None),
        ("partition_ids", [], I32_VECTOR, None),
        ("to_z", [(POSITIONAL, MATRIX)], F64_MATRIX, None),
        ("apply", [(POSITIONAL, MATRIX)], I32_VECTOR, None),
        ("feature_importances", [], "list[float]", None),
        ("train_predictions_multi", [], F64_MATRIX, None),
        ("init_noise_modulation", [], "float", None),
        ("n_train", [], "int", None),
        ("n_init_reduced", [], "int", None),
        ("__repr__", [], "str", None),
    ],
}

# What a property's getter returns and its setter takes, by field type.
PROPERTY_ANNOTATIONS = {
    "int": ("int", "typing.SupportsInt | typing.SupportsIndex"),
    "float": ("float", "typing.SupportsFloat | typing.SupportsIndex"),
    "bool": ("bool", "bool"),
    "str": ("str", "str"),
}


def split_top_level(text):
    """Splits a parameter list at the commas outside brackets and quotes."""
    parts, depth, quoted, start = [], 0, False, 0
    for i, ch in enumerate(text):
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "[(":
            depth += 1
        elif not quoted and ch in "])":
            depth -= 1
        elif not quoted and depth == 0 and ch == ",":
            parts.append(text[start:i].strip())
            start = i + 1
    rest = text[start:].strip()
    return parts + [rest] if rest else parts


def signature(func):
    """(parameters as (name, annotation, has default), result annotation,
    docstring text or None) from the rendered signature line."""
    first, _, body = func.__doc__.partition("\n")
    params_text, _, result = first.partition("(")[2].rpartition(") -> ")
    params = []
    for part in split_top_level(params_text):
        name, _, annotation = part.partition(": ")
        annotation, eq, _ = annotation.partition(" = ")
        if name != "self":
            params.append((name, annotation, bool(eq)))
    return params, result, body.strip() or None


def annotation_problem(where, got, want):
    """None when the annotation carries the promised text; a sentence otherwise."""
    if isinstance(want, str) and got != want:
        return f"{where} is {got!r}, not {want!r}"
    if isinstance(want, tuple) and not all(text in got for text in want):
        return f"{where} {got!r} lacks one of {want}"
    return None


def property_problems(prop, name, field_type):
    getter, setter = PROPERTY_ANNOTATIONS[field_type]
    (_, got_result, _) = signature(prop.fget)
    (((_, got_param, _),), _, _) = signature(prop.fset)
    return [annotation_problem(f"{name} getter result", got_result, getter),
            annotation_problem(f"{name} setter parameter", got_param, setter)]


def parameter_problems(name, got_params, params):
    if len(got_params) != len(params):
        return [f"{name} takes {[p[0] for p in got_params]}, not {[p[0] for p in params]}"]
    found = []
    for (got_name, got_annotation, got_default), (want_name, want_annotation, *default) in zip(got_params, params):
        if want_name is not POSITIONAL and got_name != want_name:
            found.append(f"{name}: parameter {got_name!r} where {want_name!r} is promised")
        found.append(annotation_problem(f"{name}({want_name})", got_annotation, want_annotation))
        if got_default != bool(default):
            found.append(f"{name}({want_name}) {'has' if got_default else 'lacks'} a default")
    return found


def member_problems(owner, name, params, result, doc):
    if params is None:  # a class of the module: its own row in the table
        return []
    if params == "property":
        return property_problems(getattr(owner, name), name, result)
    got_params, got_result, got_doc = signature(getattr(owner, name))
    found = parameter_problems(name, got_params, params)
    found.append(annotation_problem(f"{name} result", got_result, result))
    if got_doc != doc:
        found.append(f"{name} docstring is {got_doc!r}, not {doc!r}")
    return found


def registered_names(owner):
    """Names in registration order, without the binding library's own
    members (the module's dunders, a class's __doc__, __module__ and interop hook)."""
    if owner is m:
        return [k for k in vars(m) if not k.startswith("__")]
    names = [k for k in vars(owner) if not k.startswith("_") or k == "__repr__"]
    return (["__init__"] if "__init__" in vars(owner) else []) + names


def order_problem(registered, promised):
    if registered == promised:
        return None
    i = next(i for i, (a, b) in enumerate(zip(registered + [None], promised + [None])) if a != b)
    return (f"registration order differs at position {i}: "
            f"{(registered + [None])[i]!r} where {(promised + [None])[i]!r} is promised")


OWNER_DOCS = {"module": "Ostrel C++ backend \u2014 geometry-aware gradient boosting", "OstrelConfig": None}


@pytest.mark.parametrize("owner_name", list(SURFACE))
def test_registered_members_signatures_and_docstrings(owner_name):
    owner = m if owner_name == "module" else getattr(m, owner_name)
    problems = []
    if owner_name in OWNER_DOCS and owner.__doc__ != OWNER_DOCS[owner_name]:
        problems.append(f"docstring is {owner.__doc__!r}, not {OWNER_DOCS[owner_name]!r}")
    problems.append(order_problem(registered_names(owner), [row[0] for row in SURFACE[owner_name]]))
    for row in SURFACE[owner_name]:
        if hasattr(owner, row[0]):
            problems += member_problems(owner, *row)
    problems = [p for p in problems if p]
    assert not problems, f"{owner_name}:\n  " + "\n  ".join(problems)
