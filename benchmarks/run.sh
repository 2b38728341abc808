#!/usr/bin/env bash
# Runs a benchmark suite after building ostrel and installing the
# benchmark-only peers (LightGBM, XGBoost, CatBoost, scikit-learn, the
# bundled tables) into the project venv:
#   bash benchmarks/run.sh SUITE [options]     (no SUITE: the list of suites)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/setup.sh
.venv/bin/python -m pip install -q -r benchmarks/requirements.txt
exec .venv/bin/python benchmarks/run.py "$@"
