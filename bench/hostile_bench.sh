#!/usr/bin/env bash
# What hostile clients cost this service and nginx (2 workers, access log off)
# side by side on loopback: the resident memory of each server's processes
# before and at its peak, and how each answered.
#   - header-field flood: 4 connections, each a request line and 24 MiB of
#     "a:\r\n" in one write
#   - trailer flood: 2 chunked POST /close whose trailer section is the same
#     24 MiB
#   - stalled ignored bodies: N connections (default 15,000), each stalled
#     after 48 KiB of a 64 KiB body that its route ignores (POST /devdesc)
#   - pipelined requests behind unread answers: N connections (default
#     8,000), each 32 KiB of GET /static/big.bin (1 MiB) it never reads
#   - idle connections: N (default 10,000), each kept alive after one
#     answered request
#   - memory 10 s after the stalled, pipelined and idle connections closed
#   - the HTTP/1.1 framing cases: the answer and how long it took
# Each row runs against the service and then nginx, back to back.
#   - this service only: 140 GET / each closed at once, then the time until
#     the operator's page is answered
#
# Usage: [STALLED=15000] [PIPELINED=8000] [IDLE=10000] bench/hostile_bench.sh [BUILD_DIR]
#        (Release; default build-release)
# Needs: nginx-light (Debian; scripts/setup bench); ports 8100 and 8081 free on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
# shellcheck source=lib/side_by_side.sh
. "$here/bench/lib/side_by_side.sh"
enter_private_network "$build"
bin=$build/src/main/keltran-vexa-manager
clients=$build/bench/hostile_clients_bench
stalled=${STALLED:-15000}
pipelined=${PIPELINED:-8000}
idle=${IDLE:-10000}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
trap 'kill $svc $ngx 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/static"
head -c 1048576 /dev/zero >"$work/static/big.bin"
cat >"$work/nginx.conf" <<NGINX
$( [ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
worker_rlimit_nofile 100000;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 40000; }
http {
  access_log off;
  keepalive_timeout 5s;
  server {
    listen 127.0.0.1:8081 backlog=1024;
    root $work;
    location /static/ { autoindex on; }
    location / { return 404; }
  }
}
NGINX

start_side_by_side
ngx_pids="$ngx,$(pgrep -P "$ngx" | paste -sd,)"

# Each row runs against the service and then nginx, back to back, so that a
# change in the machine's load between rows weighs on both alike.
row() {
  local server port pids
  for server in service nginx; do
    if [ $server = service ]; then port=8100 pids=$svc; else port=8081 pids=$ngx_pids; fi
    printf '%-8s ' "$server"
    "$clients" "$1" $port "$pids" "${@:2}"
  done
}
echo "=== header-field flood";            row flood header 4
echo "=== trailer flood";                 row flood trailer 2
echo "=== stalled ignored bodies";        row stall "$stalled"
echo "=== pipelines behind unread answers"; row pipeline "$pipelined"
echo "=== idle kept-alive connections";   row idle "$idle"
for server in service nginx; do
  if [ $server = service ]; then port=8100; else port=8081; fi
  echo "=== framing: $server"
  "$clients" framing $port
done
echo "=== service: the page after a burst"
"$clients" burst 8100 140 /
