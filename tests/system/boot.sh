# Boots systemd as PID 1 of private PID, mount, network, UTS and IPC
# namespaces, over an overlay of this machine's root (tests/system/boot-inside),
# and drives it from outside. Sourced by the system test; needs root.
#   system_boot SCRATCH   boots; sets system_pid (systemd's pid here)
#   in_system CMD ARGS... runs CMD inside (all its namespaces and its root)
#   system_cleanup        ends it all and removes the cgroups; safe to call
#                         more than once and at any point of the boot
# Nothing is left behind: the mounts, the veths and every process belong to
# the namespaces, which end with systemd; the two cgroups made here are
# removed, deepest first, by system_cleanup.

system_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
system_pid= system_unshare= system_cgroups=()

system_fail() {
  echo "system test: $*" >&2
  return 1
}

# Removes the cgroups of earlier runs that were killed before they could
# (SIGKILL, a time-out): those whose test has ended and that hold no process.
system_remove_stale_cgroups() {
  local cg owner dir
  for cg in /sys/fs/cgroup/unified/kvm-system-* /sys/fs/cgroup/systemd/kvm-system-*; do
    [ -d "$cg" ] || continue
    owner=${cg##*-}
    ! kill -0 "$owner" 2>/dev/null || continue
    [ -z "$(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] || continue
    while read -r dir; do rmdir "$dir" 2>/dev/null || true; done < <(find "$cg" -depth -type d 2>/dev/null)
  done
}

system_boot() {
  local scratch=$1 name="kvm-system-$$" h
  system_remove_stale_cgroups
  for h in unified systemd; do
    mkdir "/sys/fs/cgroup/$h/$name"
    system_cgroups+=("/sys/fs/cgroup/$h/$name")
  done
  unshare --pid --fork --mount --net --uts --ipc -- "$system_dir/boot-inside" "$scratch" "$name" \
    >"$scratch/console.log" 2>&1 </dev/null &
  system_unshare=$!
  # A guard outside this process tree cleans up after a test that was killed
  # (a time-out's SIGKILL) or that cannot run its trap: once the test's shell
  # has gone, it ends whatever still runs in the test's cgroups (the
  # namespaces' PID 1 first) and removes them and the scratch folder.
  (setsid bash -c '
    owner=$1 scratch=$2
    shift 2
    while kill -0 "$owner" 2>/dev/null; do sleep 1; done
    for _ in $(seq 50); do
      left=
      for cg in "$@"; do
        [ -d "$cg" ] || continue
        left=1
        for pid in $(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
        find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      done
      [ -n "$left" ] || break
      sleep 0.2
    done
    rm -rf "$scratch"' kvm-system-guard "$$" "$scratch" "${system_cgroups[@]}" </dev/null >/dev/null 2>&1 &)
  local deadline=$((SECONDS + 60))
  until [ -n "$system_pid" ]; do
    system_pid=$(cat "/proc/$system_unshare/task/$system_unshare/children" 2>/dev/null | awk '{ print $1 }')
    kill -0 "$system_unshare" 2>/dev/null || { cat "$scratch/console.log" >&2; system_fail "the namespaces ended at once"; return 1; }
    [ $SECONDS -lt $deadline ] || { system_fail "no first process within 60 s"; return 1; }
    [ -n "$system_pid" ] || sleep 0.1
  done
  # Booted once systemd answers and its start-up jobs are done.
  deadline=$((SECONDS + 120))
  local state=
  until [ -f "$scratch/ready" ] && state=$(in_system systemctl is-system-running 2>/dev/null) ||
        [ "$state" = degraded ]; do
    kill -0 "$system_unshare" 2>/dev/null || { tail -50 "$scratch/console.log" >&2; system_fail "systemd ended while it started"; return 1; }
    [ $SECONDS -lt $deadline ] || { tail -50 "$scratch/console.log" >&2; system_fail "systemd not up within 120 s (state '$state')"; return 1; }
    sleep 0.2
  done
}

in_system() {
  nsenter -t "$system_pid" -a -r -w \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 SYSTEMD_PAGER= \
    SYSTEMD_COLORS=0 "$@"
}

system_cleanup() {
  if [ -n "$system_unshare" ]; then
    # SIGKILL to the namespace's PID 1 ends every process in it; the mount
    # and network namespaces (mounts, veths, the peers' namespace) go with
    # the last of them.
    [ -z "$system_pid" ] || kill -KILL "$system_pid" 2>/dev/null || true
    kill -KILL "$system_unshare" 2>/dev/null || true
    wait "$system_unshare" 2>/dev/null || true
    system_unshare=
  fi
  local cg dir
  for cg in "${system_cgroups[@]}"; do
    # The kernel frees a cgroup only once its last process has gone.
    for _ in $(seq 100); do
      while read -r dir; do rmdir "$dir" 2>/dev/null || true; done < <(find "$cg" -depth -type d 2>/dev/null)
      [ -d "$cg" ] || break
      sleep 0.1
    done
    [ ! -d "$cg" ] || echo "system test: could not remove the cgroup $cg" >&2
  done
  system_cgroups=()
}
