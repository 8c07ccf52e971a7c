#!/usr/bin/env bash
# Runs the host program under valgrind memcheck on the successful run and on
# each way out of it that fails: no memory errors, no definite leaks, and the
# exit status the run is meant to end with.
#   bash scripts/memcheck.sh [BUILD_DIR]   (default build/linux, already built)
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/linux}
program=$build/host/updater_sim
if [ ! -x "$program" ]; then
  echo "memcheck: $program is not built" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# A status valgrind gives only for its own findings; the program gives 0, 1 or 2.
VALGRIND_ERROR=97

# expected status | options (all with the virtual clock)
cases=(
  "0|"
  "0|--decoy --flash-out $out/flash.bin --log $out/log.txt"
  "0|--slow-ms 200"
  "1|--no-device"
  "1|--fail-block 7 --fail-mode timeout --flash-out $out/flash.bin --log $out/log.txt"
  "1|--fail-block 1 --fail-mode refuse"
  "1|--fail-block 3 --fail-mode zero-bytes"
  "1|--fail-block 2 --fail-mode wait-failed"
  "1|--fail-block 213 --fail-mode result-error"
  "1|--slow-ms 300"
)

failed=0
for row in "${cases[@]}"; do
  expected=${row%%|*}
  read -r -a options <<<"${row#*|}"
  valgrind --tool=memcheck --quiet --error-exitcode=$VALGRIND_ERROR --leak-check=full \
    --errors-for-leak-kinds=definite --show-leak-kinds=definite --track-origins=yes \
    "$program" --virtual-clock "${options[@]}" >"$out/stdout" 2>"$out/stderr"
  status=$?
  if [ "$status" -eq "$expected" ]; then
    echo "ok:     updater_sim --virtual-clock ${options[*]} (status $status)"
  else
    echo "FAILED: updater_sim --virtual-clock ${options[*]}: status $status, expected $expected"
    cat "$out/stderr"
    failed=1
  fi
done
exit $failed
