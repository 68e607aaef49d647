# Simulated controllers for the tests of the example playbooks (sourced by
# inventory_test and set_address_test, which run inside sim/enter
# --private-net). Each controller is one instance of the service in a network
# namespace of its own, joined to the test's namespace by a veth pair: the
# test's end "kvm-cI" holds 10.77.I.1/24, the controller's end "ctl" the
# address given to start_controller (10.77.I.2 by default). Each has a state
# folder of its own ($scratch/stateI) and logs ($scratch/outI.log, errI.log).
#
# Needs: $binary, $src, $scratch, the array $emulator; sets up the cleanup.

controller_pids=()
helper_pids=()
cleanup() {
  local pid
  for pid in "${helper_pids[@]}" "${controller_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KVM_E2E_KEEP:-}" ] || rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The environment of ansible-playbook: its files in the scratch folder, no
# colours, no retry files, Debian's python, no lines for skipped tasks.
export LC_ALL=C.UTF-8 ANSIBLE_HOME=$scratch/ansible ANSIBLE_LOCAL_TEMP=$scratch/ansible/tmp \
  ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_LOCALHOST_WARNING=0 ANSIBLE_INVENTORY_UNPARSED_WARNING=0 \
  ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3 ANSIBLE_DISPLAY_SKIPPED_HOSTS=0

# controller_pid I: the process id of controller I's service.
declare -A controller_pid_of=()

# start_controller I [ADDRESS]: starts controller I with its state seeded
# (the caller may change $scratch/stateI before, through prepare_state I).
start_controller() {
  local i=$1 address=${2:-10.77.$1.2} work=$scratch/work$1
  mkdir -p "$work"
  (cd "$work" && KT_SIM_STATE=$scratch/state$i exec unshare -n -- "${emulator[@]}" "$binary" \
    >"$scratch/out$i.log" 2>"$scratch/err$i.log") &
  local pid=$!
  controller_pids+=("$pid")
  controller_pid_of[$i]=$pid
  # The service binds 0.0.0.0, so it takes the address given to its end of
  # the pair once that is up.
  for _ in $(seq 100); do
    [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.05
  done
  ip link add "kvm-c$i" type veth peer name ctl netns "$pid"
  ip addr add "10.77.$i.1/24" dev "kvm-c$i"
  ip link set "kvm-c$i" up
  nsenter -t "$pid" -n -- sh -c "ip link set lo up && ip addr add $address/24 dev ctl && ip link set ctl up"
  for _ in $(seq 600); do
    (exec 3<>"/dev/tcp/$address/8100") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: controller $i does not answer on $address:8100; its standard error:" >&2
  cat "$scratch/err$i.log" >&2
  exit 1
}

# sim_nmcli I ARGS...: the simulated nmcli of controller I (as its service
# runs it).
sim_nmcli() {
  local i=$1
  shift
  KT_SIM_STATE=$scratch/state$i PATH=$src/sim/bin:$PATH nmcli "$@"
}

# follow_address I: from now on, keeps the address of controller I's end of
# its pair the one its simulated eth0 shows (IP4.ADDRESS[1]), as
# NetworkManager changes the link's address when a change is applied or
# rolled back. Its nmcli runs also let a checkpoint whose time ran out roll
# back on time (see sim/bin/busctl).
follow_address() {
  local i=$1 pid=${controller_pid_of[$1]} now=10.77.$1.2/24 shown
  (
    while :; do
      shown=$(sim_nmcli "$i" device show eth0 2>/dev/null | sed -n 's|^IP4\.ADDRESS\[1\]: *\([0-9.]*/[0-9]*\).*|\1|p')
      if [ -n "$shown" ] && [ "$shown" != "$now" ]; then
        nsenter -t "$pid" -n -- sh -c "ip addr flush dev ctl && ip addr add $shown dev ctl" && now=$shown
      fi
      sleep 0.2
    done
  ) &
  helper_pids+=($!)
}

# http_get URL: the body of a GET of URL (status 200 only) on standard
# output; fails otherwise. (python3 is there with ansible-core; curl may not be.)
http_get() {
  python3 -c 'import sys, urllib.request
with urllib.request.urlopen(sys.argv[1], timeout=10) as r:
    sys.stdout.write(r.read().decode())' "$1"
}

# start_local_service: an instance of the service on this machine itself
# (the namespace ansible-playbook runs in), on port 8100 of every address
# here, with its state in $scratch/statelocal: a playbook that took this
# machine's address for a controller's would reach it.
start_local_service() {
  "$src/sim/state-init" "$scratch/statelocal"
  mkdir -p "$scratch/worklocal"
  (cd "$scratch/worklocal" && KT_SIM_STATE=$scratch/statelocal exec "${emulator[@]}" "$binary" \
    >"$scratch/outlocal.log" 2>"$scratch/errlocal.log") &
  controller_pids+=($!)
  for _ in $(seq 600); do
    (exec 3<>/dev/tcp/127.0.0.1/8100) 2>/dev/null && return 0
    sleep 0.05
  done
  echo "FAIL: the service on this machine does not answer on 127.0.0.1:8100; its standard error:" >&2
  cat "$scratch/errlocal.log" >&2
  exit 1
}

# local_asked: what the service on this machine was asked to run (nothing,
# when no playbook took its address for a controller's).
local_asked() { cat "$scratch/statelocal/calls.log" 2>/dev/null || true; }
