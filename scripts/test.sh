#!/usr/bin/env bash
# What CI runs. Installs what is missing, then, each in its own build directory:
#   plain  the normal build and the whole suite through ctest;
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer: the unit and end-to-end tests;
#   tsan   ThreadSanitizer: the suites labelled `threads` (tasks, the bus link, Redis, HTTP,
#          logs written from several tasks, the controller run as a process);
#   fuzz   every fuzz target for a short while (scripts/fuzz.sh).
# A failing test, a sanitizer report (in a test or in a controller the test started) or a
# fuzzing finding fails the run. TOVRIK_TEST_STAGES picks stages, e.g. "plain asan".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/deps.sh
stages=${TOVRIK_TEST_STAGES:-plain asan tsan fuzz}
jobs=$(nproc)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

# The ThreadSanitizer stage runs the tests labelled `threads`: each suite that starts threads
# or processes declares it beside itself with TOVRIK_SUITE_LABELS(Suite, threads)
# (tests/support/suite_labels.h).
tsan_label='threads'

# Optimisation and debug information per stage, chosen for build time: four full builds share
# CI's two cores. Line tables (-g1) are all a sanitizer report or a backtrace needs, and cost a
# fraction of full debug information. GCC takes about three times as long at -O1 as at -O0
# to build with AddressSanitizer and UndefinedBehaviorSanitizer, while the tests, which mostly
# wait on the bus, Redis and sockets, run about as fast; ThreadSanitizer wants -O1 to keep its
# run time bearable and builds quickly at it.
plain_flags='-O2 -g1 -DNDEBUG'
asan_flags='-O0 -g1'
tsan_flags='-O1 -g1'

# Left to the plain stage: tests that wait on real minutes, the browser and the package.
sanitizer_skip='slow|browser|package'

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

# Runs ctest in a sanitizer build with every report written under <dir>/sanitizer-reports,
# so a report from a controller process that a test started is not lost in its output.
sanitized_ctest() {
  local dir=$1
  shift
  local reports="$root/$dir/sanitizer-reports"
  local tsan_supp="suppressions=$root/tests/sanitizers/tsan.supp"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  (cd "$dir" && ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan" \
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:$tsan_supp" \
    ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=$?
  if compgen -G "$reports/*" >/dev/null; then
    echo "sanitizer reports in $dir:"
    for f in "$reports"/*; do
      echo "---- $f"
      head -n 80 "$f"
    done
    status=1
  fi
  return $status
}

for stage in $stages; do
  echo "==== $stage"
  started=$SECONDS
  case $stage in
    plain)
      dir=${TOVRIK_BUILD_DIR:-build}
      build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$plain_flags"
      (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
      ;;
    asan)
      build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$asan_flags" \
        -DTOVRIK_SANITIZE=address,undefined -DTOVRIK_BENCH=OFF
      sanitized_ctest build-asan -LE "$sanitizer_skip"
      ;;
    tsan)
      build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$tsan_flags" \
        -DTOVRIK_SANITIZE=thread -DTOVRIK_BENCH=OFF
      sanitized_ctest build-tsan -L "$tsan_label" -LE "$sanitizer_skip"
      ;;
    fuzz)
      # A short run: the build, not the fuzzing, is most of the stage.
      TOVRIK_FUZZ_OPT=${TOVRIK_FUZZ_OPT:--O0} scripts/fuzz.sh "${TOVRIK_FUZZ_SECONDS:-20}"
      ;;
    *)
      echo "unknown stage $stage" >&2
      exit 2
      ;;
  esac
  echo "==== $stage took $((SECONDS - started)) s"
done
