# Shared by the fake host programs in sim/bin (sourced, not run).
# Every fake records its argument vector first, so tests see each call, even a
# rejected one, as one JSON array per line in $KT_SIM_STATE/calls.log.
export LC_ALL=C

if [ -z "${KT_SIM_STATE:-}" ] || [ ! -d "$KT_SIM_STATE" ]; then
  echo "${0##*/}: simulated controller: KT_SIM_STATE does not name a folder (start it with sim/enter)" >&2
  exit 127
fi

# json_string TEXT: sets `json` to TEXT as a JSON string literal (backslash,
# quotation mark and the control characters escaped; every other byte unchanged).
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  if [[ $s == *[$'\x01'-$'\x1f']* ]]; then
    local out='' ch hex i
    for ((i = 0; i < ${#s}; i++)); do
      ch=${s:i:1}
      case $ch in
        $'\n') out+='\n' ;;
        $'\r') out+='\r' ;;
        $'\t') out+='\t' ;;
        [$'\x01'-$'\x1f'])
          printf -v hex '\\u%04x' "'$ch"
          out+=$hex ;;
        *) out+=$ch ;;
      esac
    done
    s=$out
  fi
  json="\"$s\""
}

# record_call ARGS...: appends [basename, ARGS...] to calls.log in one write
# (not for a fake that another fake runs for itself: KT_SIM_INTERNAL=1).
record_call() {
  [ -z "${KT_SIM_INTERNAL:-}" ] || return 0
  local line arg json
  json_string "${0##*/}"
  line="[$json"
  for arg in "$@"; do
    json_string "$arg"
    line+=",$json"
  done
  printf '%s]\n' "$line" >>"$KT_SIM_STATE/calls.log"
}

# load_state FILE NAME: fills the associative array NAME from the "key=value"
# lines of FILE (the first line of a key counts); empty when FILE is missing.
load_state() {
  local -n _state=$2
  local line key
  _state=()
  [ -f "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    key=${line%%=*}
    [ "$key" != "$line" ] || continue
    [ -n "${_state[$key]+set}" ] || _state[$key]=${line#*=}
  done <"$1"
}

# now_us: sets `now` to the time in microseconds since the epoch.
now_us() {
  now=${EPOCHREALTIME/./}
  now=$((10#$now))
}

# expire_checkpoints: rolls back every checkpoint whose time has run out (see
# sim/bin/busctl): its device and profile files are put back as they were
# when it was made. NetworkManager does this by itself on time; here it is
# done by the next nmcli or busctl, before it looks at any state, which is
# the same to anyone who asks. The fakes that run at once (a page asks about
# several devices together) take turns here, so that none of them reads the
# state while another one is putting it back.
expire_checkpoints() {
  local dir deadline claimed now lock
  [ -d "$KT_SIM_STATE/checkpoints" ] || return 0
  exec {lock}>"$KT_SIM_STATE/checkpoints/.lock"
  flock "$lock"
  now_us
  for dir in "$KT_SIM_STATE"/checkpoints/[0-9]*; do
    [[ ${dir##*/} =~ ^[0-9]+$ ]] && [ -f "$dir/deadline" ] || continue
    read -r deadline <"$dir/deadline" || continue
    ((now >= deadline)) || continue
    claimed=$dir.rolling.$$
    mv "$dir" "$claimed" 2>/dev/null || continue
    restore_checkpoint "$claimed"
    rm -rf "$claimed"
  done
  exec {lock}>&-
}

# restore_checkpoint DIR: puts the device and profile files saved in DIR back.
restore_checkpoint() {
  local f
  for f in "$1"/devices/* "$1"/connections/*; do
    [ -f "$f" ] || continue
    cp -f "$f" "$KT_SIM_STATE/${f#"$1"/}.tmp.$$"
    mv -f "$KT_SIM_STATE/${f#"$1"/}.tmp.$$" "$KT_SIM_STATE/${f#"$1"/}"
  done
}

# mirror_kernel: with a private network namespace (sim/enter --private-net),
# gives each simulated device a kernel device of its name (one end of a veth
# pair, up) that holds the IPv4 addresses and default gateway `nmcli device
# show` tells, as NetworkManager puts them into the kernel; so what the
# kernel shows (getifaddrs, /proc/net/route) follows the simulated state.
# Run by busctl before it answers `get-property ... Checkpoints`, right after
# which the service reads the kernel.
# Nothing without a private network namespace.
mirror_kernel() {
  [ -n "${KT_SIM_PRIVATE_NET:-}" ] || return 0
  local f dev line want have gw metric=100 a seen now
  # Nothing changed since the last mirror: nothing to do (one stat, not an
  # nmcli per device).
  now=$(stat -c '%n %y %s' "$KT_SIM_STATE"/devices/* "$KT_SIM_STATE"/connections/* 2>/dev/null)
  seen=$(cat "$KT_SIM_STATE/.kernel-mirror" 2>/dev/null)
  [ "$now" != "$seen" ] || return 0
  for f in "$KT_SIM_STATE"/devices/*; do
    [ -f "$f" ] || continue
    dev=${f##*/}
    case $dev in lo | docker* | br-* | can*) continue ;; esac  # never asked about
    # Only a device of its own (beside its peer): never lo, nor one the
    # namespace had already.
    if ! ip link show dev "${dev:0:10}-peer" >/dev/null 2>&1; then
      ip link show dev "$dev" >/dev/null 2>&1 && continue
      ip link add "$dev" type veth peer name "${dev:0:10}-peer" 2>/dev/null || continue
      ip link set "${dev:0:10}-peer" up
      ip link set "$dev" up
    fi
    want='' gw=''
    while IFS= read -r line; do
      case $line in
        IP4.ADDRESS*) a=${line#*:}; want+="${a// /} " ;;
        IP4.GATEWAY:*) gw=${line#*:}; gw=${gw// /} ;;
      esac
    done < <(KT_SIM_INTERNAL=1 "${BASH_SOURCE[0]%/*}/../bin/nmcli" device show "$dev" 2>/dev/null)
    have=''
    while read -r _ _ _ a _; do have+="$a "; done < <(ip -4 -o addr show dev "$dev")
    if [ "$want" != "$have" ]; then
      ip -4 addr flush dev "$dev"
      for a in $want; do ip addr add "$a" dev "$dev"; done
    fi
    ip -4 route del default dev "$dev" 2>/dev/null
    case $gw in
      '' | --) ;;
      *) ip route replace default via "$gw" dev "$dev" metric "$metric" onlink 2>/dev/null ;;
    esac
    metric=$((metric + 1))
  done
  printf '%s' "$now" >"$KT_SIM_STATE/.kernel-mirror"
}
