#!/usr/bin/env bash
# Runs a Python benchmark script after building ostrel and installing the
# benchmark-only peers (LightGBM, scikit-learn) into the project venv.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r benchmarks/requirements.txt
exec .venv/bin/python "benchmarks/$1" "${@:2}"
