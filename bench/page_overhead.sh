#!/usr/bin/env bash
# The page request's own overhead on the simulated controller, and the
# service's memory under the load tests' load.
#   1. page_overhead_bench: GET / through the application's handler with
#      instant stand-ins for dpkg and nmcli, minus those calls alone (target:
#      the page's own work <= 1 ms);
#   2. the load tests (tests/e2e/load_test.cpp) print the service's RSS
#      while 10,000 kept-alive connections are held and the page answers, and
#      its peak RSS after 50 concurrent POST /devdesc and page requests.
#
# Usage: bench/page_overhead.sh [BUILD_DIR] [ITERATIONS]
#        (BUILD_DIR built in Release or RelWithDebInfo; default build-release)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$here/build-release}" && pwd)
iterations=${2:-300}
cmake --build "$build" -j2 --target page_overhead_bench e2e_tests keltran-vexa-manager >/dev/null

"$here/sim/enter" -- "$build/bench/page_overhead_bench" "$iterations"
echo
echo "service memory under load (each test in its own simulated controller):"
for t in Load.TenThousandKeptAliveConnectionsAreHeldWhileThePageAnswers \
         Load.FiftyConcurrentDevdescAndPageRequestsAllAnswerWithWholeArchives; do
  "$build/tests/e2e/e2e_tests" --gtest_filter="$t" | grep -E '^\[ info \]|^\[  (PASSED|FAILED)' || true
done
