#!/usr/bin/env bash
# What CI runs. Installs what is missing, then, each in its own build directory:
#   plain  the normal build and the whole suite through ctest;
#   asan   AddressSanitizer + UndefinedBehaviorSanitizer: the unit and end-to-end tests;
#   tsan   ThreadSanitizer: the suites that run tasks, the bus link, Redis and HTTP;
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

# The suites whose code runs on several threads or talks to other processes: tasks, the bus
# link and the master, Redis, HTTP, and every run of the built controller.
tsan_suites='^([A-Za-z]+/)?(PollTest|Turns|BusFaults|TaskTable|NormalModeTasks|RedisLink|'
tsan_suites+='RedisClient|RedisSubscriber|RedisOutage|RedisSentinel|RedisSentinelE2e|'
tsan_suites+='RedisTasks|Rtd|HttpService|HttpServiceE2e|'
tsan_suites+='HttpdTest|HttpdStarting|HttpdListen|HttpdStart|HttpHandlers|KzbSimulatorServing|'
tsan_suites+='SerialPortTest|Tx485Test|TxLog|DebugLog|AutoSave|AutoSaveDatFile|CtrlRequests|XtSync|'
tsan_suites+='TqybTest|TqybService|WebGet|WeatherStore|SettingsTest|PendingTest|StartStopTest|Energy|'
tsan_suites+='InverterE2e|Master|PlayedBoardTest|SimulatorProcess|SimulatorOnPtyPair|Startup|'
tsan_suites+='ControllerStop|DemoStop|SimulatorStop|AlarmEventWriter|AlarmsE2e|'
tsan_suites+='PromHistogram|MetricsE2e|'
tsan_suites+='HistoryRoutes|HistoryBinary|HistorianTask)\.'

# Left to the plain stage: tests that wait on real minutes, the browser and the package, and
# tests whose timing cannot hold under a sanitizer's slowdown (label nosanitize).
sanitizer_skip='slow|browser|package|nosanitize'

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
      build "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
      (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
      ;;
    asan)
      build build-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DTOVRIK_SANITIZE=address,undefined -DTOVRIK_BENCH=OFF
      sanitized_ctest build-asan -LE "$sanitizer_skip"
      ;;
    tsan)
      build build-tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
        -DTOVRIK_SANITIZE=thread -DTOVRIK_BENCH=OFF
      sanitized_ctest build-tsan -LE "$sanitizer_skip" -R "$tsan_suites"
      ;;
    fuzz)
      scripts/fuzz.sh "${TOVRIK_FUZZ_SECONDS:-20}"
      ;;
    *)
      echo "unknown stage $stage" >&2
      exit 2
      ;;
  esac
  echo "==== $stage took $((SECONDS - started)) s"
done
