#!/usr/bin/env bash
# examples/inventory.yml against 20 simulated controllers (each an instance of
# the service in a network namespace of its own, tests/examples/controllers.sh),
# none of them busy: wall time and CPU time (user + system, ansible-playbook
# and everything it starts) of the whole run, median of ROUNDS (default 3).
# With BEFORE=REV, the examples of that git revision are run the same way,
# alternating with this tree's, for a before/after comparison.
#
# Usage: [BEFORE=REV] [ROUNDS=N] [CONTROLLERS=N] bench/fleet_inventory_bench.sh [BUILD_DIR]
#        (default build-release; needs ansible-core)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build-release}" && pwd)
if [ -z "${KVM_BENCH_INSIDE:-}" ]; then
  export KVM_BENCH_INSIDE=1
  exec "$src/sim/enter" --private-net -- "$0" "$build"
fi
binary=$build/src/main/keltran-vexa-manager
rounds=${ROUNDS:-3} count=${CONTROLLERS:-20}
emulator=()
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kvm-fleet-bench.XXXXXX")
source "$src/tests/examples/controllers.sh"

{
  echo "controllers:"
  echo "  hosts:"
  for i in $(seq "$count"); do
    "$src/sim/state-init" "$scratch/state$i"
    start_controller "$i"
    printf '    plc-%02d:\n      kvm_address: 10.77.%d.2\n' "$i" "$i"
  done
} >"$scratch/controllers.yml"

variants=(after)
cp -r "$src/examples" "$scratch/after"
if [ -n "${BEFORE:-}" ]; then
  mkdir "$scratch/before"
  git -C "$src" archive "$BEFORE" examples | tar -x -C "$scratch/before" --strip-components=1
  variants=(before after)
fi

declare -A walls cpus
TIMEFORMAT='%R %U %S'
for round in $(seq "$rounds"); do
  for v in "${variants[@]}"; do
    { time ansible-playbook -i "$scratch/controllers.yml" "$scratch/$v/inventory.yml" \
        -e "inventory_table=$scratch/$v.csv" >"$scratch/$v.log" 2>&1; } 2>"$scratch/time"
    read -r wall user sys <"$scratch/time"
    ok=$(grep -c '"ok"' "$scratch/$v.csv" || true)
    [ "$ok" = "$count" ] || { echo "$v: only $ok of $count controllers read; see $scratch/$v.log" >&2; exit 1; }
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.2f", u + s}')
    walls[$v]+="$wall "
    cpus[$v]+="$cpu "
    echo "round $round $v: wall ${wall} s, cpu ${cpu} s"
  done
done
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
for v in "${variants[@]}"; do
  echo "$v: $count controllers, median of $rounds: wall $(median <<<"${walls[$v]}") s, cpu $(median <<<"${cpus[$v]}") s"
done
