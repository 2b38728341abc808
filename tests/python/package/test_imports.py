"""How the package's modules import each other: ``_native`` is the only one
that imports native code, the imports between modules form no cycle (not even
through imports inside functions), and every module imports on its own.

Sources are parsed when this file is collected, before any test starts
threads: on Python 3.11, ``ast.parse`` keeps its recursion
depth in state shared between threads and can fail spuriously with
"AST constructor recursion depth mismatch" while other threads (a finished
Dask test's lingering ones) parse too."""

import ast
import graphlib
import subprocess
import sys
from pathlib import Path

import pytest

import ostrel

PACKAGE = Path(ostrel.__file__).parent
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py"))
NATIVE = {"_ostrel_cpp", "ostrel._core"}


def imports(tree, known=MODULES + ["_core"]):
    """The modules a package module's parsed source imports, anywhere in the
    file, as absolute names; a name taken from a package is that submodule
    when the package has one, else the package itself."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = "ostrel" if node.level else ""
            base = ".".join(p for p in (base, node.module or "") if p)
            for alias in node.names:
                sub = alias.name if base == "ostrel" else None
                found.add(f"ostrel.{sub}" if sub in known else base)
        elif (
            isinstance(node, ast.Call)
            and getattr(node.func, "attr", getattr(node.func, "id", None)) in ("import_module", "__import__")
            and node.args
            and isinstance(node.args[0], ast.Constant)
        ):
            found.add(node.args[0].value)
    return found


TREES = {name: ast.parse((PACKAGE / f"{name}.py").read_text()) for name in MODULES}


def native(names):
    return {n for n in names if any(n == m or n.startswith(m + ".") for m in NATIVE)}


IMPORT_FORMS = [
    ("import _ostrel_cpp as m", {"_ostrel_cpp"}),
    ("from _ostrel_cpp import OstrelConfig", {"_ostrel_cpp"}),
    ("from . import _core, _params", {"ostrel._core"}),
    ("def f():\n    from ._core import fit", {"ostrel._core"}),
    ("from ostrel import _core", {"ostrel._core"}),
    ("import ostrel._core", {"ostrel._core"}),
    ("import importlib\nimportlib.import_module('_ostrel_cpp')", {"_ostrel_cpp"}),
    ("from . import _native\nfrom ._native import native\nimport numpy", set()),
]
FORM_TREES = {source: ast.parse(source) for source, _ in IMPORT_FORMS}


@pytest.mark.parametrize("source, expected", IMPORT_FORMS)
def test_every_form_of_native_import_is_seen(source, expected):
    assert native(imports(FORM_TREES[source])) == expected


def test_only_the_native_module_imports_native_code():
    found = {name: native(imports(TREES[name])) for name in MODULES}
    assert found.pop("_native") == NATIVE
    assert {name: hits for name, hits in found.items() if hits} == {}


def test_the_package_modules_import_each_other_without_a_cycle():
    graph = {}
    for name in MODULES:
        deps = imports(TREES[name])
        graph[name] = {
            "__init__" if dep == "ostrel" else dep.split(".", 1)[1]
            for dep in deps
            if dep == "ostrel" or (dep.startswith("ostrel.") and dep.split(".", 1)[1] in MODULES)
        }
    assert "_base" in graph["regressor"] and "classifier" in graph["_persistence"]
    try:
        list(graphlib.TopologicalSorter(graph).static_order())
    except graphlib.CycleError as exc:
        pytest.fail(f"import cycle between package modules: {' -> '.join(exc.args[1])}")
    assert graph["_native"] == set()


# Imports one module with the package's __init__ left out, so the module gets
# only what it imports itself; prints the package modules that got loaded.
ALONE = """
import importlib, importlib.util, sys, types
spec = importlib.util.find_spec("ostrel")
package = types.ModuleType("ostrel")
package.__path__ = list(spec.submodule_search_locations)
package.__spec__ = spec
sys.modules["ostrel"] = package
importlib.import_module("ostrel." + sys.argv[1])
print(" ".join(sorted(n for n in sys.modules if n.startswith("ostrel."))))
"""


@pytest.mark.parametrize("name", [m for m in MODULES if m != "__init__"] + ["_core"])
def test_each_module_imports_on_its_own_in_a_fresh_interpreter(name):
    out = subprocess.run(
        [sys.executable, "-c", ALONE, name], capture_output=True, text=True, cwd="/", timeout=120
    )
    assert out.returncode == 0, out.stderr
    loaded = set(out.stdout.split())
    assert f"ostrel.{name}" in loaded
    if name in ("_native", "_core"):
        assert loaded <= {"ostrel._native", "ostrel._core"}
    if name in ("_base", "classifier", "regressor", "_model_file"):
        assert not loaded & {"ostrel._persistence", "ostrel.cli"}


def test_the_package_imports_in_a_fresh_interpreter():
    code = "import ostrel, _ostrel_cpp; assert ostrel._ostrel_cpp is _ostrel_cpp; print(ostrel.__version__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd="/", timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ostrel.__version__
