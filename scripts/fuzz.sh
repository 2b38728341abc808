#!/usr/bin/env bash
# Fuzzes the readers of untrusted bytes for a given time each, all at once:
#
#   model_bytes     the engine's model bytes as saved (frame, checksum, codecs)
#   model_payload   the engine's codecs behind a valid frame and checksum
#   model_file      the package's model file (header JSON, preprocessing, engine)
#   pickle_state    the engine bytes of a pickled estimator's state
#   csv             the command-line tool's CSV reader
#
# The first two are libFuzzer targets (tests/fuzz/*_fuzz.cpp) built by Clang
# with AddressSanitizer and UndefinedBehaviorSanitizer in build/fuzz; the
# others run under atheris (tests/fuzz/python_readers_fuzz.py). Each starts
# from the committed seeds (valid inputs of every format version,
# tests/fuzz/make_seeds.py) and keeps its corpus in build/fuzz/corpus/NAME;
# an input that crashes, leaks, trips a sanitizer or raises what the reader
# does not document goes to build/fuzz/findings/NAME/.
#
#   bash scripts/fuzz.sh [SECONDS_EACH] [NAME...]     (default: 60 s, every target)
#
# Prints the executions of each target and exits non-zero on any finding.
# Installs Clang and its fuzzer runtime (Debian) and atheris (into .venv)
# when missing; run scripts/setup.sh first for the package itself.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SECONDS_EACH="${1:-60}"
shift || true
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=(model_bytes model_payload model_file pickle_state csv)
OUT="$ROOT/build/fuzz"

DEB_PACKAGES=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${DEB_PACKAGES[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "== installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c "import ostrel" 2>/dev/null; then
  echo "scripts/fuzz.sh: run scripts/setup.sh first (the Python targets need the package)" >&2
  exit 2
fi
.venv/bin/python -c "import atheris" 2>/dev/null || .venv/bin/python -m pip install -q atheris

echo "== building the fuzz targets (Clang, address + undefined sanitizers)"
GENERATOR=()
[ -x .venv/bin/ninja ] && GENERATOR=(-G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja")
CC=clang-14 CXX=clang++-14 .venv/bin/cmake -S . -B "$OUT/build" "${GENERATOR[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_BUILD_MODULE=OFF -DOSTREL_BUILD_FUZZERS=ON \
  -DOSTREL_SANITIZE=address,undefined >/dev/null
.venv/bin/cmake --build "$OUT/build" --target model_bytes_fuzz model_payload_fuzz -j"$(nproc)" >/dev/null

seeds_of() {
  case "$1" in
    pickle_state) echo tests/fuzz/seeds/model_bytes ;;
    *) echo "tests/fuzz/seeds/$1" ;;
  esac
}

command_of() {
  case "$1" in
    model_bytes|model_payload) echo "$OUT/build/${1}_fuzz" ;;
    *) echo ".venv/bin/python tests/fuzz/python_readers_fuzz.py $1" ;;
  esac
}

# A leak report at exit needs the process's own ptrace-free leak checker;
# undefined behaviour stops the run (the build sets no recovery).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== fuzzing ${TARGETS[*]} for ${SECONDS_EACH} s each"
pids=()
for name in "${TARGETS[@]}"; do
  mkdir -p "$OUT/corpus/$name" "$OUT/findings/$name"
  # shellcheck disable=SC2046
  $(command_of "$name") -max_total_time="$SECONDS_EACH" -rss_limit_mb=4096 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$OUT/findings/$name/" \
    "$OUT/corpus/$name" "$(seeds_of "$name")" >"$OUT/$name.log" 2>&1 &
  pids+=($!)
done

status=0
clean=0
for i in "${!TARGETS[@]}"; do
  name="${TARGETS[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$OUT/$name.log" | tail -1 | grep -o '[0-9]*$' || true)
  [ -n "$runs" ] || runs=$(grep -o 'Done [0-9]* runs' "$OUT/$name.log" | tail -1 | grep -o '[0-9]\+' || echo "?")
  reports=$(grep -c -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|Uncaught Python exception' \
    "$OUT/$name.log" || true)
  findings=$(find "$OUT/findings/$name" -type f | wc -l)
  printf '%-14s executions %-10s exit %-3s sanitizer or exception reports %s, inputs kept as findings %s\n' \
    "$name" "$runs" "$rc" "$reports" "$findings"
  if [ "$rc" -ne 0 ] || [ "$reports" -ne 0 ] || [ "$findings" -ne 0 ]; then
    status=1
    echo "   see $OUT/$name.log"
  else
    clean=$((clean + 1))
  fi
done
echo "fuzz: $clean passed, $((${#TARGETS[@]} - clean)) failed"
exit $status
