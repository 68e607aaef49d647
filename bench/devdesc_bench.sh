#!/usr/bin/env bash
# POST /devdesc end to end (generation of every file and the archive) against
# running the same zip command alone on the same files, one request at a time,
# on the simulated controller's EtherCAT model (three documents, the largest set).
#
# Usage: bench/devdesc_bench.sh [BUILD_DIR]   (default build-release; needs wrk)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
if [ -z "${KVM_BENCH_INSIDE:-}" ]; then
  export KVM_BENCH_INSIDE=1
  exec "$here/sim/enter" --private-net -- "$0" "$build"
fi
secs=${SECS:-10}
printf 'tmx-ec1\n' >"$KT_SIM_STATE/model"
work=$(mktemp -d)
trap 'kill $svc 2>/dev/null || true; rm -rf "$work"' EXIT
cd "$work"
"$build/src/main/keltran-vexa-manager" >service.out 2>&1 &
svc=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/8100) 2>/dev/null && break; sleep 0.1; done

printf 'wrk.method = "POST"\n' >post.lua
service=$(wrk -t1 -c1 -d"${secs}s" -s post.lua http://127.0.0.1:8100/devdesc | awk '/Requests\/sec/ {print $2}')
: >calls.log
n=0
start=$(date +%s%N)
end=$((start + secs * 1000000000))
while [ "$(date +%s%N)" -lt "$end" ]; do
  rm -f ./static/Devdesc.zip
  sh -c "zip -j ./static/Devdesc.zip ./static/devdescs/*.xml" >/dev/null
  n=$((n + 1))
done
zip_alone=$(echo "$n * 1000000000 / ($(date +%s%N) - $start)" | bc -l)
# The request also runs `dpkg -l` (here the simulated one) to learn the model.
n=0
start=$(date +%s%N)
end=$((start + secs * 1000000000))
while [ "$(date +%s%N)" -lt "$end" ]; do dpkg -l >/dev/null; n=$((n + 1)); done
dpkg_ms=$(echo "($(date +%s%N) - $start) / $n / 1000000" | bc -l)
printf 'POST /devdesc:   %8.2f per second (%6.1f ms each)\n' "$service" "$(echo "1000 / $service" | bc -l)"
printf 'zip alone:       %8.2f per second (%6.1f ms each)\n' "$zip_alone" "$(echo "1000 / $zip_alone" | bc -l)"
printf 'dpkg -l alone:   %8.2f per second (%6.1f ms each)\n' "$(echo "1000 / $dpkg_ms" | bc -l)" "$dpkg_ms"
printf 'ratio POST /devdesc / zip alone: %.2f; without the dpkg run: %.2f\n' \
  "$(echo "$zip_alone / $service" | bc -l)" \
  "$(echo "(1000 / $service - $dpkg_ms) / (1000 / $zip_alone)" | bc -l)"
