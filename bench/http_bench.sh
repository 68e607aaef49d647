#!/usr/bin/env bash
# Serves the same files with this service and with nginx (2 workers, access log
# off) on loopback and runs wrk against both in the same run, alternating,
# printing for each the requests per second and the CPU time per request, and
# the ratios, for a 60 KB file, the /static/ listing, a missing file under
# /static/ and a path that nothing serves (nginx: `return 404`); then the
# service's idle RSS and its RSS with 10,000 open keep-alive connections.
#
# Usage: [CONNS=64] [SECS=5] [ROUNDS=3] bench/http_bench.sh [BUILD_DIR]
#        (BUILD_DIR built in Release; default build-release)
# Needs: nginx-light, wrk (Debian); ports 8100 and 8081 free on loopback.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
# shellcheck source=lib/side_by_side.sh
. "$here/bench/lib/side_by_side.sh"
enter_private_network "$build"
bin=$build/src/main/keltran-vexa-manager
hold=$build/bench/hold_connections_bench
conns=${CONNS:-64}
secs=${SECS:-5}
rounds=${ROUNDS:-3}
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
trap 'kill $svc $ngx 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/static/devdescs"
head -c 61440 /dev/urandom >"$work/static/file60k.bin"
for i in $(seq 1 20); do printf '<a/>' >"$work/static/devdescs/file$i.xml"; done
touch "$work/static/Devdesc.zip"

cat >"$work/nginx.conf" <<NGINX
$( [ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 20000; }
http {
  access_log off;
  include /etc/nginx/mime.types;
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

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$svc/status"; }
echo "idle RSS after start: $(rss)"
# CPU time (user + system, in clock ticks) of the processes in $1 (comma-separated).
ticks() { for p in ${1//,/ }; do awk '{print $14 + $15}' "/proc/$p/stat"; done | awk '{t += $1} END {print t}'; }
hz=$(getconf CLK_TCK)
# One wrk run against $1 while measuring the server processes $2: prints the
# requests per second and the server's CPU microseconds per request.
run() {
  local t0 out t1
  t0=$(ticks "$2")
  out=$(wrk -t2 -c"$conns" -d"${secs}s" "$1")
  t1=$(ticks "$2")
  echo "$out" | awk -v t=$((t1 - t0)) -v hz="$hz" '
    /requests in/ {n = $1} /Requests\/sec/ {r = $2} END {printf "%s %.2f\n", r, t * 1e6 / hz / n}'
}
ngx_pids=$(pgrep -P "$ngx" | paste -sd,)
# Each row alternates the two servers $rounds times and shows the medians and
# the median of the rounds' ratios, so that a change in the machine's load
# during a run shifts both sides alike. The servers' CPU time per request
# (nginx: its workers) depends far less on that load than the rates do.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
printf '%-20s %12s %12s %6s   %-16s %9s %9s %6s\n' "request" "service rps" "nginx rps" "ratio" "(each round)" \
  "svc us/r" "ngx us/r" "ratio"
for path in /static/file60k.bin /static/ /static/missing /nothing; do
  ss=() ns=() rs=() sc=() nc=() cr=()
  for _ in $(seq "$rounds"); do
    read -r s s_cpu < <(run "http://127.0.0.1:8100$path" "$svc")
    read -r n n_cpu < <(run "http://127.0.0.1:8081$path" "$ngx_pids")
    ss+=("$s") ns+=("$n") rs+=("$(echo "$s / $n" | bc -l)")
    sc+=("$s_cpu") nc+=("$n_cpu") cr+=("$(echo "$n_cpu / $s_cpu" | bc -l)")
  done
  printf '%-20s %12s %12s %6.2f   %-16s %9s %9s %6.2f\n' "$path" "$(printf '%s\n' "${ss[@]}" | median)" \
    "$(printf '%s\n' "${ns[@]}" | median)" "$(printf '%s\n' "${rs[@]}" | median)" \
    "$(printf '%.2f ' "${rs[@]}")" "$(printf '%s\n' "${sc[@]}" | median)" \
    "$(printf '%s\n' "${nc[@]}" | median)" "$(printf '%s\n' "${cr[@]}" | median)"
done
echo "(ratios: service/nginx for the rates, nginx/service for the CPU per request: above 1 is the service ahead)"

echo "idle RSS after the runs above: $(rss)"
exec 4> >("$hold" 10000 8100 /nothing >"$work/hold.out")
for _ in $(seq 600); do grep -q open "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
echo "holding: $(cat "$work/hold.out")"
echo "RSS with 10,000 keep-alive connections: $(rss)"
code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8100/static/ || true)
echo "a request while they are held: $code"
exec 4>&-
