#!/usr/bin/env bash
# Builds everything and runs every test: the C++ engine tests (CTest) and the
# Python tests (pytest). Exits non-zero when a test fails or none ran.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh

echo "== C++ engine tests"
cpp_status=0
.venv/bin/ctest --test-dir build/py --output-on-failure --no-tests=error -j2 || cpp_status=$?

# The Dask tests run in their own interpreter, after the others: local
# clusters can leave threads behind for a while, and on Python 3.11 a thread
# that compiles code while pytest parses a test's source for its report
# breaks the parser's shared depth counter ("AST constructor recursion depth
# mismatch"), which aborts the whole session.
echo "== Python tests"
py_status=0
.venv/bin/python -m pytest -q tests/python/engine tests/python/package || py_status=$?
echo "== Python tests on a local Dask cluster"
.venv/bin/python -m pytest -q tests/python/dask || py_status=$?

if [ $cpp_status -ne 0 ] || [ $py_status -ne 0 ]; then
  echo "FAILED: ctest exit $cpp_status, pytest exit $py_status"
  exit 1
fi
echo "all tests passed"
