# Sourced by the demo and the memory benchmark: the one-boiler set-up around a controller.
# `rig_up BINARY NAME` makes a private directory ($work, "tovrik-NAME-..." in the temporary
# directory) with a Redis that keeps nothing on disk ($redis_port), two serial ports joined
# back to back by socat (the controller's COM1, the simulated board's COM2, exported as
# TOVRIK_SERIAL_DIR), the board simulator serving COM2, and $work/plant with the one-boiler
# configuration pointed at that Redis; $http_port is free for the controller. Every process
# started is in $pids; `rig_down` (set as the exit trap) stops them and removes the directory.

rig_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

rig_down() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

rig_up() {
  local bin=$1 name=$2 root
  root=$(pwd)
  work=$(mktemp -d -t "tovrik-$name-XXXXXX")
  pids=()
  trap rig_down EXIT INT TERM
  redis_port=$(rig_free_port)
  http_port=$(rig_free_port)

  redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
    --dir "$work" --daemonize no >"$work/redis.log" 2>&1 &
  pids+=($!)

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
}
