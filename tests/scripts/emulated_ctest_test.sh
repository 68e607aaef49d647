#!/usr/bin/env bash
# Tests of scripts/emulated-ctest (and scripts/emulator-stall-watch) on a small
# ctest project of shell tests, with bash standing in for the emulator: a bash
# subshell that sleeps is a copy of its parent that has not exec'd, just like
# a child stuck in qemu-user's emulated fork.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
script=$here/../../scripts/emulated-ctest
bash_exe=$(readlink -f "$(command -v bash)")
work=$(mktemp -d "${TMPDIR:-/tmp}/kvm-emulated-ctest.XXXXXX")
outsider='' copy=''
cleanup() {
  for pid in $copy $outsider; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The stuck copy: a subshell that waits in a builtin (read on a FIFO nobody
# writes to) and so stays bash with no child of its own, like a child stuck in
# the emulator; the watch kills it long before it ends by itself.
mkdir -p "$work/src"
mkfifo "$work/fifo"
stuck="( read -r -t 600 <>$work/fifo; : )"
# A test that appears during the run (as the package's discovered tests do)
# comes before the others and moves their numbers.
echo "add_test(Late/appears $(command -v true))" >"$work/late.ready"
echo "if(EXISTS $work/late.cmake)
  include($work/late.cmake)
endif()" >"$work/late_guard.cmake"
mkdir -p "$work/src/cases"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(fake NONE)
enable_testing()
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES $work/late_guard.cmake)
add_subdirectory(cases)
CMAKE
cat >"$work/src/cases/CMakeLists.txt" <<CMAKE
function(fake_test name filter script)
  add_test(NAME \${name} COMMAND $bash_exe -c "\${script}" "--gtest_filter=\${filter}")
  set_tests_properties(\${name} PROPERTIES TIMEOUT 30)
endfunction()
# The ctest names differ from the filters, as a parameter's value in a name does.
fake_test(Stall/once Stall.Once "if [ ! -e $work/once ]; then touch $work/once; $stuck || exit 1; fi")
fake_test(Stall/always Stall.Always "$stuck || exit 1")
fake_test(Stall/ignored Stall.Ignored "$stuck; exit 0")
fake_test(Plain/fails Plain.Fails "exit 1")
fake_test(Stall/moved Stall.Moved "cp $work/late.ready $work/late.cmake; if [ ! -e $work/once ]; then touch $work/once; $stuck || exit 1; fi")
fake_test(Plain/passes Plain.Passes "exit 0")
CMAKE
cmake -S "$work/src" -B "$work/build" >/dev/null

# A copy of the same kind outside the ctest run (another build's tests): never touched.
bash -c "$stuck" --gtest_filter=Outsider.Copy </dev/null >/dev/null 2>&1 &
outsider=$!
disown "$outsider"

# Cases: name % tests (ctest -R) % expected status (0 or "fail") % lines the
# output must hold, separated by ";" % a line it must not hold
cases=(
  "a test whose child got stuck is retried once and passes%^Stall/once$%0%retrying Stall/once: a child stayed $bash_exe with its parent's command line;Stall.Once	$bash_exe%failed again"
  "a failed test without a stuck child is not retried, even beside one with%^(Stall/once|Plain/fails)$%fail%failed without an emulator stall, not retried: Plain/fails%retrying"
  "a retried test that fails again fails the run%^Stall/always$%fail%retrying Stall/always;failed again when retried after an emulator stall: Stall/always%no emulator stall seen"
  "a test that passes despite its stuck child is reported, nothing is retried%^Stall/ignored$%0%Stall.Ignored	$bash_exe%retrying"
  "a plain failure alone fails the run%^Plain/fails$%fail%failed without an emulator stall, not retried: Plain/fails%retrying"
  "a retried test is the one that stalled, though tests that appeared meanwhile moved the numbers%^Stall/moved$%0%retrying Stall/moved%Plain/fails"
  "a run without a stall says so%^Plain/passes$%0%no emulator stall seen%retrying"
)

failures=0
for case in "${cases[@]}"; do
  IFS='%' read -r name tests expected must must_not <<<"$case"
  rm -f "$work/once" "$work/late.cmake"
  status=0
  out=$(KVM_STALL_AGE=1 KVM_STALL_POLL=0.2 "$script" "$work/build" "$bash_exe" -R "$tests" 2>&1) || status=$?
  problems=()
  if [ "$expected" = 0 ] && [ "$status" -ne 0 ]; then problems+=("status $status, expected 0"); fi
  if [ "$expected" = fail ] && [ "$status" -eq 0 ]; then problems+=("status 0, expected a failure"); fi
  IFS=';' read -r -a lines <<<"$must"
  for line in "${lines[@]}"; do
    grep -qF -- "$line" <<<"$out" || problems+=("no line with: $line")
  done
  if [ -n "$must_not" ] && grep -qF -- "$must_not" <<<"$out"; then problems+=("a line with: $must_not"); fi
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    failures=$((failures + 1))
    echo "FAILED: $name"
    printf '  %s\n' "${problems[@]}"
    echo "  output:"
    while IFS= read -r line; do echo "    | $line"; done <<<"$out"
  fi
done

# The outsider's stuck copy (its only child) is still there.
copy=$(cat "/proc/$outsider/task/$outsider/children" 2>/dev/null || true)
copy=${copy% }
if [ -z "$copy" ] || ! kill -0 "$copy" 2>/dev/null; then
  failures=$((failures + 1))
  echo "FAILED: a stuck copy outside the ctest run was killed"
else
  echo "ok: a stuck copy outside the ctest run is left alone"
fi
[ "$failures" -eq 0 ]
