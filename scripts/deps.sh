#!/usr/bin/env bash
# Installs the Debian packages that building and testing tovrik need, and only
# those that are missing. This is the one list of them.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config clang-format ccache
  # libraries
  libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  libhiredis-dev nlohmann-json3-dev libpugixml-dev libfmt-dev libboost-dev libsqlite3-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libxlsxwriter-dev
  redis-server redis-sentinel socat curl wrk
  # fuzzing (libFuzzer and the sanitizer runtimes of clang)
  clang-16 libclang-rt-16-dev
  # the display in a real browser
  chromium chromium-driver python3-selenium fonts-noto-cjk
  # the Debian package and its systemd unit
  dpkg-dev file systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
