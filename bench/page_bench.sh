#!/usr/bin/env bash
# GET / against the real host programs: the page's answer time next to its
# longest single chain of host programs.
#   The page runs `dpkg -l` and, per interface, `nmcli device show IFACE`
#   followed (for a connected one) by `nmcli connection show id CONNECTION`.
#   The longest chain is the slowest of these: `dpkg -l` alone, or one
#   interface's device show plus its connection show, each timed by itself.
#   Target: page median <= 1.5 x the longest chain's median.
# Runs in tests/real/enter --network-manager (root and the packages it
# names): a private NetworkManager with eth0..eth3, two of them connected, so
# a page runs seven programs; dpkg reads the host's own package list.
#
# Usage: bench/page_bench.sh [BUILD_DIR] [RUNS] [BINARY]
#        (BUILD_DIR built in Release or RelWithDebInfo; default build-release;
#        RUNS per median, default 20; BINARY another build of the service to
#        measure instead, e.g. an older one for a before/after figure).
# On a shared machine, `nice -n -10 bench/page_bench.sh` keeps other work
# from deciding the figures (every program here inherits the priority).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [ "${1:-}" = --inside ]; then
  binary=$2 runs=$3
  median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  # Milliseconds that the command line takes, once.
  ms() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f\n", (b - a) * 1000 }'
  }
  # The page's runs for interface $1: its device, then (when it is connected)
  # its connection, found once beforehand so only the two programs are timed.
  declare -A connection_of=()
  chain() {
    nmcli device show "$1"
    [ -z "${connection_of[$1]}" ] || nmcli connection show id "${connection_of[$1]}"
  }
  ifaces=()
  for path in /sys/class/net/*; do
    name=${path##*/}
    [ "$name" = lo ] && continue
    ifaces+=("$name")
    out=$(nmcli device show "$name")
    connection_of[$name]=
    if grep -q '^GENERAL.STATE:.*(connected)' <<<"$out"; then
      connection_of[$name]=$(sed -n 's/^GENERAL.CONNECTION: *//p' <<<"$out")
    fi
  done

  work=$(mktemp -d)
  (cd "$work" && exec "$binary") >"$work/out.log" 2>"$work/err.log" &
  service=$!
  trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null http://127.0.0.1:8100/static/ && break
    sleep 0.05
  done
  curl -sf -o /dev/null http://127.0.0.1:8100/ || { echo "page_bench: the service does not answer" >&2; cat "$work/err.log" >&2; exit 1; }

  # Each round times every chain alone, then one page, so that both see the
  # same machine (other load comes and goes on a shared one).
  samples=$work/samples
  mkdir "$samples"
  for _ in $(seq "$runs"); do
    ms dpkg -l >>"$samples/dpkg -l"
    for name in "${ifaces[@]}"; do ms chain "$name" >>"$samples/nmcli chain of $name"; done
    curl -s -o /dev/null -w '%{time_total}\n' http://127.0.0.1:8100/ | awk '{ printf "%.2f\n", $1 * 1000 }' >>"$work/page"
  done

  longest=0 longest_name=
  echo "host programs alone, median of $runs:"
  for file in "$samples/dpkg -l" "${ifaces[@]/#/$samples/nmcli chain of }"; do
    m=$(median <"$file")
    printf '  %-34s %8.2f ms\n' "${file##*/}" "$m"
    if awk -v a="$m" -v b="$longest" 'BEGIN { exit !(a > b) }'; then longest=$m longest_name=${file##*/}; fi
  done
  page=$(median <"$work/page")
  echo
  echo "interfaces: ${#ifaces[@]} (${ifaces[*]})"
  printf 'longest chain (%s): %.2f ms\n' "$longest_name" "$longest"
  printf 'GET / median of %s:  %.2f ms\n' "$runs" "$page"
  awk -v p="$page" -v l="$longest" 'BEGIN { printf "ratio: %.2f (target <= 1.5)\n", p / l }'
  exit 0
fi

build=$(cd "${1:-$here/build-release}" && pwd)
runs=${2:-20}
binary=${3:-$build/src/main/keltran-vexa-manager}
[ -n "${3:-}" ] || cmake --build "$build" -j2 --target keltran-vexa-manager >/dev/null
command -v curl >/dev/null || { echo "page_bench: needs curl" >&2; exit 1; }
exec "$here/tests/real/enter" --network-manager -- "$here/bench/page_bench.sh" --inside "$binary" "$runs"
