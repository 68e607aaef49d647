#!/usr/bin/env bash
# The service beside nginx on the simulated controller, in a private network
# namespace:
#   - memory at rest (VmRSS, summed over nginx's master and workers) with 2,
#     4 and 8 workers, after one GET / (the service counts its workers from
#     the processors it may run on; a preloaded shim, bench/lib/
#     cpu_count_shim.c, makes it see N of them on a smaller machine);
#   - GET / sent as it is and gzip-compressed: bytes on the wire, median time
#     of RUNS requests, and the service's CPU time per page (user + system,
#     from /proc, over the same requests);
#   - that page compressed at zlib levels 1, 6 (the service's) and 9: bytes
#     and CPU time per page (bench/page_gzip_bench.cpp);
#   - the service's peak memory while a host program prints 100 MB: dpkg
#     (one run per page) and nmcli (one per interface and connection), each
#     a fake ahead of the simulated ones on PATH.
# Targets: memory at rest not growing with the worker count; the page on the
# wire <= 20 KB; peak while a program floods <= before + 10 MB.
#
# Usage: bench/rest_bench.sh [BUILD_DIR] [RUNS]
#        (Release or RelWithDebInfo; default build-release; RUNS default 40)
# Needs: nginx-light and curl (scripts/setup bench), gcc for the shim.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" != --inside ]; then
  build=$(cd "${1:-$here/build-release}" && pwd)
  runs=${2:-40}
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  gcc -O2 -shared -fPIC -o "$work/cpu_count_shim.so" "$here/bench/lib/cpu_count_shim.c"
  exec "$here/sim/enter" --private-net -- "$0" --inside "$build" "$runs" "$work"
fi
build=$2 runs=$3 work=$4
bin=$build/src/main/keltran-vexa-manager
rss_kb() { # summed VmRSS of the pids given
  local total=0 pid v
  for pid in "$@"; do
    v=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
wait_port() {
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# Starts the service in $work/svc with PATH and workers as given; sets $svc.
start_service() {
  local workers=$1 path=$2
  mkdir -p "$work/svc"
  (cd "$work/svc" && PATH=$path KVM_BENCH_CPUS=$workers LD_PRELOAD=$work/cpu_count_shim.so \
     exec "$bin" >"$work/service.out" 2>&1) &
  svc=$!
  wait_port 8100
}
stop_service() { kill "$svc"; wait "$svc" 2>/dev/null || true; }

echo "=== memory at rest, after one GET / (MB)"
printf '%-8s %10s %10s\n' workers service nginx
for workers in 2 4 8; do
  start_service "$workers" "$PATH"
  curl -fsS -o /dev/null http://127.0.0.1:8100/
  cat >"$work/nginx.conf" <<NGINX
$( [ "$(id -u)" = 0 ] && echo "user root;")
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http { access_log off; server { listen 127.0.0.1:8081; root $work; location / { return 404; } } }
NGINX
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  ngx=$!
  wait_port 8081
  curl -s -o /dev/null http://127.0.0.1:8081/ || true
  sleep 2
  printf '%-8s %10s %10s\n' "$workers" "$(mb "$(rss_kb "$svc")")" "$(mb "$(rss_kb "$ngx" $(pgrep -P "$ngx"))")"
  kill "$ngx"; wait "$ngx" 2>/dev/null || true
  stop_service
done

echo
echo "=== GET / on the wire ($runs requests each; 2 workers)"
start_service 2 "$PATH"
printf '%-12s %10s %12s %14s\n' form bytes "median ms" "CPU ms/page"
for form in plain gzip; do
  header=()
  [ $form = gzip ] && header=(-H 'Accept-Encoding: gzip')
  bytes=$(curl -fsS "${header[@]}" -o /dev/null -w '%{size_download}' http://127.0.0.1:8100/)
  before=$(cpu_ticks "$svc")
  for _ in $(seq "$runs"); do
    curl -fsS "${header[@]}" -o /dev/null -w '%{time_total}\n' http://127.0.0.1:8100/
  done >"$work/times"
  after=$(cpu_ticks "$svc")
  hz=$(getconf CLK_TCK)
  printf '%-12s %10s %12s %14s\n' "$form" "$bytes" \
    "$(awk '{ print $1 * 1000 }' "$work/times" | median)" \
    "$(awk -v t=$((after - before)) -v hz="$hz" -v n="$runs" 'BEGIN { printf "%.2f", t * 1000 / hz / n }')"
done
stop_service

echo
echo "=== the page as served (2 workers, plain), compressed by the service's gzip at levels 1, 6 and 9"
start_service 2 "$PATH"
curl -fsS -o "$work/page.html" http://127.0.0.1:8100/
stop_service
"$build/bench/page_gzip_bench" "$work/page.html" 200

echo
echo "=== a host program printing 100 MB during GET / (MB)"
printf '%-8s %10s %10s %8s %s\n' program before peak status answer
mkdir -p "$work/flood"
for program in dpkg nmcli; do
  rm -f "$work/flood/"*
  printf '#!/bin/sh\nhead -c 100000000 /dev/zero | tr "\\000" a\n' >"$work/flood/$program"
  chmod +x "$work/flood/$program"
  start_service 2 "$work/flood:$PATH"
  curl -fsS -o /dev/null http://127.0.0.1:8100/static/
  sleep 1
  before=$(rss_kb "$svc")
  peak=$before
  curl -sS -o /dev/null -w '%{http_code} %{time_total}s\n' --max-time 120 http://127.0.0.1:8100/ >"$work/answer" &
  page=$!
  while kill -0 "$page" 2>/dev/null; do
    now=$(rss_kb "$svc")
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.01
  done
  wait "$page" || true
  printf '%-8s %10s %10s %8s %s\n' "$program" "$(mb "$before")" "$(mb "$peak")" "$(cut -d' ' -f1 "$work/answer")" \
    "$(cut -d' ' -f2 "$work/answer"); $(grep -c 'wrote more than' "$work/service.out") reason lines"
  stop_service
done
