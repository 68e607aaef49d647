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
