#!/usr/bin/env bash
# Builds and runs every test of the updater: the Linux build over the
# simulated platform, and more stages as the project has them. Installs what
# it needs when run as root where apt-get exists; otherwise a stage whose
# tools are missing prints a SKIPPED line and the others still run.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
failed=()
skipped=()

stage() { printf '\n==== %s ====\n' "$*"; }
skip() {
  printf 'SKIPPED: %s\n' "$*"
  skipped+=("$1")
}

bash scripts/install-deps.sh || echo "warning: could not install every package; stages that need them are skipped"

have() { command -v "$1" >/dev/null 2>&1; }

run_stage() {  # name, command...
  local name=$1
  shift
  stage "$name"
  if "$@"; then
    echo "---- $name: passed"
  else
    echo "---- $name: FAILED"
    failed+=("$name")
  fi
}

linux_tests() {
  cmake --preset linux &&
    cmake --build --preset linux -j "$jobs" &&
    ctest --preset linux -j "$jobs"
}

if have cmake && have ninja && have g++; then
  run_stage "linux" linux_tests
else
  skip "linux: needs cmake, ninja and g++"
fi

stage "summary"
[ ${#skipped[@]} -eq 0 ] || printf 'skipped stages: %s\n' "${skipped[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'failed stages: %s\n' "${failed[*]}"
  exit 1
fi
echo "all stages passed"
