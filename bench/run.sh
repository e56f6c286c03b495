#!/usr/bin/env bash
# Benchmarks of the running program and of the camera layers. Usage: bench/run.sh <build folder>
# Everything runs on loopback. Prints one table per area.
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
duration=${BENCH_SECONDS:-5}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the program ---------------------------------------------------------------------------------
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" CVM_ASSETS_DIR="$work/assets"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$CVM_ASSETS_DIR/web"
python3 -c "import sys; sys.stdout.write((\"let x = 0;\\n\" * 10240)[:102400])" > "$CVM_ASSETS_DIR/web/static100k.js"
port=$(free_port)
"$build/set_setting" port "$port" http_https http

start=$(date +%s%N)
"$build/xov_linux" > "$work/program.log" 2>&1 &
pid=$!
until curl -s -o /dev/null "http://127.0.0.1:$port/api/getEulaStatus"; do sleep 0.002; done
first_ms=$(( ($(date +%s%N) - start) / 1000000 ))
sleep 1
rss_kb=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$nginx_port; root $CVM_ASSETS_DIR/web; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &

measure() {  # url connections -> "rps p99"
  local out
  out=$(wrk -t "$(( $2 < 4 ? 1 : 4 ))" -c "$2" -d "${duration}s" --latency "$1")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  echo "$rps $p99"
}
sleep 0.5
printf '\n%-46s %14s %10s\n' "web service (loopback, ${duration}s each)" "requests/s" "p99"
for c in 1 64; do
  read -r rps p99 < <(measure "http://127.0.0.1:$port/api/getEulaStatus" $c)
  printf '%-46s %14s %10s\n' "/api/getEulaStatus, $c connection(s)" "$rps" "$p99"
done
for c in 1 64; do
  read -r rps p99 < <(measure "http://127.0.0.1:$port/static100k.js" $c)
  printf '%-46s %14s %10s\n' "100 KB static file, $c connection(s)" "$rps" "$p99"
  read -r rps p99 < <(measure "http://127.0.0.1:$nginx_port/static100k.js" $c)
  printf '%-46s %14s %10s\n' "  nginx (1 worker), same file, $c" "$rps" "$p99"
done
printf '%-46s %14s\n' "idle resident memory" "$((rss_kb / 1024)) MB"
printf '%-46s %14s\n' "launch to first answered request" "${first_ms} ms"
kill -TERM $pid; wait $pid 2>/dev/null || true

# --- camera and ONVIF layers (Google Benchmark) ---------------------------------------------------
for b in "$build"/bench_*; do
  [ -x "$b" ] || continue
  echo
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=1 2>/dev/null | grep -vE '^(-|\*\*\*)' || true
done
