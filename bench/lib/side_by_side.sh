# Sourced by the benchmarks that compare the service with nginx on loopback.
#
# enter_private_network BUILD_DIR: as root, runs the calling script again
# (with BUILD_DIR as its argument) in a private network namespace with its
# loopback up, so the ports stay apart from anything else running here (a user
# namespace would stop nginx from switching users). Returns in that copy, and
# as another user.
enter_private_network() {
  if [ "$(id -u)" = 0 ] && [ -z "${KVM_BENCH_INSIDE:-}" ]; then
    export KVM_BENCH_INSIDE=1
    exec unshare -n -- bash -c 'ip link set lo up && exec "$0" "$1"' "$0" "$1"
  fi
}
#
# start_side_by_side: starts the service ($bin) in $work (its output in
# $work/service.out) on port 8100 and nginx with $work/nginx.conf (which the
# caller wrote, listening on 127.0.0.1:8081), sets $svc and $ngx to their
# process ids, and waits until both ports take connections.
start_side_by_side() {
  (cd "$work" && exec "$bin" >"$work/service.out" 2>&1) &
  svc=$!
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  ngx=$!
  local _
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/8100) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the service or nginx did not start listening" >&2
  return 1
}
