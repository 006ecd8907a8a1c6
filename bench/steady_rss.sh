#!/usr/bin/env bash
# Steady resident memory of the controller with one boiler: the board simulator over a pty
# pair, a private Redis, the controller polling; after a bounded HTTP load (data, plant page
# and control routes) and some minutes of polling, prints the controller's resident memory,
# its threads and where the memory lies (heap, thread stacks, the rest).
#
#   bench/steady_rss.sh [seconds of polling, default 180]
#
# TOVRIK_BINARY names the program to measure (default build/tovrik).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bin=${TOVRIK_BINARY:-$root/build/tovrik}
seconds=${1:-180}

. scripts/one-boiler-rig.sh
rig_up "$bin" rss
# A weather key and a service address where nothing answers: the controller starts its fetch
# program every minute, as at a plant that is offline.
sed -i "s|^token =.*|token = 0123456789abcdef0123456789abcdef\nhost = http://127.0.0.1:$(rig_free_port)|" \
  "$work/plant/tovrik.ini"
(cd "$work/plant" && exec "$bin" -start-485=COM1:1 -httpd="127.0.0.1:$http_port/gl") \
  >"$work/controller.log" 2>&1 &
ctl=$!
pids+=($ctl)

base="http://127.0.0.1:$http_port/gl"
for _ in $(seq 100); do curl -fs "$base/health/" >/dev/null 2>&1 && break; sleep 0.2; done

# A bounded HTTP load: a few hundred requests over the routes a plant display uses, a few
# clients at once.
load() {
  for _ in $(seq 100); do
    curl -fs "$base/rtd" >/dev/null || true
    curl -fs "$base/html/gl1.htm" >/dev/null || true
    curl -fs "$base/bpqkz?gl=l1&sb=1&sdpl=3000" >/dev/null || true
  done
}
load &
l1=$!
load &
l2=$!
load
wait $l1 $l2

sleep "$seconds"

if ! kill -0 "$ctl" 2>/dev/null; then
  echo "the controller is not running:" >&2
  cat "$work/controller.log" >&2
  exit 1
fi
echo "controller after ${seconds}s of polling and a bounded HTTP load:"
python3 - "$ctl" <<'PY'
import re, sys
pid = sys.argv[1]
status = dict(l.split(":", 1) for l in open(f"/proc/{pid}/status"))
print(f"  VmRSS      {status['VmRSS'].strip()}   threads {status['Threads'].strip()}")
# Resident memory by mapping: each library and the program by file name, anonymous memory by
# kind (heap, thread stacks as the 8 MiB / small reservations glibc makes, malloc arenas).
groups = {}
name = None
for line in open(f"/proc/{pid}/smaps"):
    m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$", line)
    if m:
        size = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
        path = m.group(3).strip()
        if path.startswith("/"):
            name = path.rsplit("/", 1)[-1]
        elif path:
            name = path
        elif size in (8192, 8188, 8196):
            name = "anonymous: thread stacks (8 MiB)"
        elif size >= 60 * 1024:
            name = "anonymous: malloc arenas"
        else:
            name = "anonymous: other"
    elif line.startswith("Rss:"):
        groups[name] = groups.get(name, 0) + int(line.split()[1])
for n, kib in sorted(groups.items(), key=lambda g: -g[1]):
    if kib:
        print(f"  {kib:7d} KiB  {n}")
PY
