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

# record_call ARGS...: appends [basename, ARGS...] to calls.log in one write.
record_call() {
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
