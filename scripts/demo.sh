#!/usr/bin/env bash
# Runs the controller against the board simulator over a pty pair, with a private Redis,
# and prints the address of the plant display. Ctrl-C stops everything and removes the
# demo's directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# TOVRIK_BINARY names a program already built to run as it is; otherwise the build directory
# TOVRIK_BUILD_DIR (relative to the source tree, or absolute; default build) is brought up to
# date, keeping the configuration an existing one has.
if [ -n "${TOVRIK_BINARY:-}" ]; then
  bin=$TOVRIK_BINARY
else
  scripts/deps.sh
  build=${TOVRIK_BUILD_DIR:-build}
  case $build in /*) ;; *) build="$root/$build" ;; esac
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" >/dev/null
  else
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$build" -j "$(nproc)" --target tovrik
  bin="$build/tovrik"
fi

. scripts/one-boiler-rig.sh
rig_up "$bin" demo
echo
echo "plant display: http://127.0.0.1:$http_port/   (opens the first boiler's page)"
echo "overview:      http://127.0.0.1:$http_port/gl/html/"
echo "live data:     http://127.0.0.1:$http_port/gl/rtd"
echo "redis:         redis-cli -p $redis_port -n 1 keys 'l1_*'"
echo "board log:     $work/board.log"
echo
cd "$work/plant"
"$bin" -start-485=COM1:1 -httpd="127.0.0.1:$http_port/gl" &
pids+=($!)
wait "${pids[-1]}"
