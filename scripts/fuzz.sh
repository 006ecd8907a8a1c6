#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer,
# clang) in their own build directory and runs each for a given time on its seeds. Findings
# go to <build>/artifacts; any crash, leak or sanitizer report fails the run.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target …]   (targets: all by default)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
seconds=${1:-60}
shift || true
build=${TOVRIK_FUZZ_BUILD_DIR:-build-fuzz}
clang=${TOVRIK_FUZZ_CXX:-clang++-16}

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t%_fuzz}")
  done
fi

# -O1 with line tables: what libFuzzer's own guide builds with, and quicker to build than -O2 -g.
# TOVRIK_FUZZ_OPT=-O0 builds in about two thirds of the time, for a short run; it tries three
# to seven times fewer inputs a second.
# Only the fuzz targets and the seed writer are built, not the controller and its tools.
opt=${TOVRIK_FUZZ_OPT:--O1}
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt -gline-tables-only" \
  -DTOVRIK_FUZZ=ON -DTOVRIK_SANITIZE=address,undefined -DTOVRIK_TESTS=OFF -DTOVRIK_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_seeds "${targets[@]/#/fuzz_}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz_seeds" "$seeds"
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its status is the fuzzer's.
fuzz_one() {
  local t=$1
  # The corpus grows in the build tree; the checked-in and generated seeds stay as they are.
  local corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "tests/fuzz/corpus/$t" ] && dirs+=("$root/tests/fuzz/corpus/$t")
  [ -d "$seeds/$t" ] && dirs+=("$seeds/$t")
  # Standard output is closed: the code under test prints console lines at fuzzing rates.
  "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "${dirs[@]}" >"$build/fuzz-$t.log" 2>&1
}

# A fuzzer keeps one core busy: as many run at once as there are cores.
declare -A pids
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n || true; done
  echo "fuzz: $t for ${seconds}s"
  fuzz_one "$t" &
  pids[$t]=$!
done

failed=()
for t in "${targets[@]}"; do
  if ! wait "${pids[$t]}"; then
    failed+=("$t")
    echo "fuzz: $t found something:"
    tail -n 60 "$build/fuzz-$t.log"
  fi
  echo "fuzz: $t: $(grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$t.log" | tr '\n' ' ')"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs in $build/artifacts)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no findings"
