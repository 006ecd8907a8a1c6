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

work=$(mktemp -d -t tovrik-demo-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}
redis_port=$(free_port)
http_port=$(free_port)

# A private Redis that keeps nothing on disk.
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$work" --daemonize no >"$work/redis.log" 2>&1 &
pids+=($!)

# Two serial ports joined back to back: the controller on COM1, the simulated board on COM2.
mkdir -p "$work/dev"
socat "pty,raw,echo=0,link=$work/dev/COM1" "pty,raw,echo=0,link=$work/dev/COM2" &
pids+=($!)
for _ in $(seq 50); do [ -e "$work/dev/COM1" ] && [ -e "$work/dev/COM2" ] && break; sleep 0.1; done

export TOVRIK_SERIAL_DIR="$work/dev"

mkdir -p "$work/board"
(cd "$work/board" && exec "$bin" -start-kzb=COM2:1) >"$work/board.log" 2>&1 &
pids+=($!)

mkdir -p "$work/plant"
cp examples/one-boiler/tovrik.ini examples/one-boiler/formular.ini "$work/plant/"
# The configuration file wins over the flags for Redis: point it at the private server.
sed -i "s|^addr = .*|addr = 127.0.0.1:$redis_port|" "$work/plant/tovrik.ini"
ln -s "$root/html" "$work/plant/html"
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
