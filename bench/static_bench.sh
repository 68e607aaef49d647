#!/usr/bin/env bash
# Big files and slow readers, this service beside nginx serving the same
# folder on loopback in the same run:
#   1. a 1 GiB file fetched once: time to the first byte and to the last;
#   2. six readers of the 1 GiB file that read 1 MB/s: RSS growth per reader;
#   3. six such readers of a 100 MiB file: the RSS of each server (nginx:
#      master and workers together), and the time a listing request takes
#      meanwhile.
# Targets: first byte within 10 ms, under 2 MB per reader, six slow readers
# within nginx's RSS + 10 MB.
#
# Usage: bench/static_bench.sh [BUILD_DIR]   (default build-release)
#        KVM_BIN=/path/to/keltran-vexa-manager measures that binary instead
#        (an older build, say), with the same nginx beside it.
# Needs: nginx-light, curl (Debian); about 1.2 GB free in $TMPDIR.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
# shellcheck source=lib/side_by_side.sh
. "$here/bench/lib/side_by_side.sh"
enter_private_network "$build"
bin=${KVM_BIN:-$build/src/main/keltran-vexa-manager}
readers=6
rate=1M

work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" $svc $ngx 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/static"
dd if=/dev/urandom of="$work/static/big1g.bin" bs=1M count=1024 status=none
head -c 100M "$work/static/big1g.bin" >"$work/static/big100m.bin"

cat >"$work/nginx.conf" <<NGINX
$( [ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:8081;
    root $work;
    location /static/ { autoindex on; }
  }
}
NGINX

start_side_by_side
# Warm the page cache, so that both servers read the files from memory.
cat "$work/static/big1g.bin" "$work/static/big100m.bin" >/dev/null

rss_kb() {  # one process, or nginx's master and workers together
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '/VmRSS/ {print $2}' "/proc/$p/status"))); done
  echo $total
}
service_rss() { rss_kb $svc; }
nginx_rss() { rss_kb $ngx $(pgrep -P $ngx); }
mb() { echo "scale=1; $1 / 1024" | bc; }

# Starts $readers readers of URL that read $rate each; their pids in pids.
slow_readers() {
  pids=()
  for _ in $(seq $readers); do
    curl -s -o /dev/null --limit-rate $rate --max-time 60 "$1" &
    pids+=($!)
  done
  sleep 3
}
stop_readers() { kill "${pids[@]}" 2>/dev/null || true; wait "${pids[@]}" 2>/dev/null || true; pids=(); sleep 1; }

echo "service: $bin"
printf '%-44s %14s %14s\n' "" "service" "nginx"
first() { curl -s -o /dev/null -w '%{time_starttransfer} %{time_total}' "$1"; }
read -r s_first s_total <<<"$(first http://127.0.0.1:8100/static/big1g.bin)"
read -r n_first n_total <<<"$(first http://127.0.0.1:8081/static/big1g.bin)"
printf '%-44s %11.1f ms %11.1f ms\n' "1 GiB file: first byte" "$(echo "$s_first * 1000" | bc)" \
  "$(echo "$n_first * 1000" | bc)"
printf '%-44s %11.1f ms %11.1f ms\n' "1 GiB file: last byte" "$(echo "$s_total * 1000" | bc)" \
  "$(echo "$n_total * 1000" | bc)"

s_idle=$(service_rss) n_idle=$(nginx_rss)
printf '%-44s %11s MB %11s MB\n' "RSS before the readers" "$(mb $s_idle)" "$(mb $n_idle)"
slow_readers http://127.0.0.1:8100/static/big1g.bin
s_1g=$(service_rss)
stop_readers
slow_readers http://127.0.0.1:8081/static/big1g.bin
n_1g=$(nginx_rss)
stop_readers
printf '%-44s %11s kB %11s kB\n' "RSS growth per reader, $readers readers of 1 GiB" \
  "$(( (s_1g - s_idle) / readers ))" "$(( (n_1g - n_idle) / readers ))"

probe() { curl -s -o /dev/null -w '%{time_total}' "$1"; }
slow_readers http://127.0.0.1:8100/static/big100m.bin
s_100=$(service_rss)
s_probe=$(probe http://127.0.0.1:8100/static/)
stop_readers
slow_readers http://127.0.0.1:8081/static/big100m.bin
n_100=$(nginx_rss)
n_probe=$(probe http://127.0.0.1:8081/static/)
stop_readers
printf '%-44s %11s MB %11s MB\n' "RSS with $readers slow readers of 100 MiB" "$(mb $s_100)" "$(mb $n_100)"
printf '%-44s %11.1f ms %11.1f ms\n' "listing request meanwhile" "$(echo "$s_probe * 1000" | bc)" \
  "$(echo "$n_probe * 1000" | bc)"
echo "service - nginx with $readers slow readers: $(mb $((s_100 - n_100))) MB (target: at most 10 MB)"
