#!/usr/bin/env bash
# Installs what the project needs and builds it: Debian packages (when
# missing), a project virtual environment in .venv, then the native module,
# the Python package, the C++ tests and the C++ benchmarks (built so that
# they keep compiling; run them from build/py) in one CMake build under build/py.
# Sourced by the other scripts; safe to run again (later runs are incremental).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

DEB_PACKAGES=(g++ make libeigen3-dev libgtest-dev)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

PY="${PYTHON:-python3}"
if [ ! -x .venv/bin/python ]; then
  echo "== creating .venv with $($PY --version)"
  "$PY" -m venv .venv
fi
REQS="scripts/requirements-dev.txt"
STAMP=".venv/.reqs-installed"
if [ ! -f "$STAMP" ] || ! cmp -s "$REQS" "$STAMP"; then
  echo "== installing Python packages into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r "$REQS"
  cp "$REQS" "$STAMP"
fi

echo "== building the engine, the module and the C++ tests"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps \
  -Cbuild-dir=build/py \
  -Ccmake.define.OSTREL_BUILD_TESTS=ON \
  -Ccmake.define.OSTREL_BUILD_BENCHMARKS=ON \
  .
