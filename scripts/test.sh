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
  local name=$1 start=$SECONDS
  shift
  stage "$name"
  if "$@"; then
    echo "---- $name: passed ($((SECONDS - start)) s)"
  else
    echo "---- $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

# Configures, builds and tests one preset of CMakePresets.json; a second
# argument sets how many tests run at once.
preset_tests() {
  cmake --preset "$1" &&
    cmake --build --preset "$1" -j "$jobs" &&
    ctest --preset "$1" -j "${2:-$jobs}"
}

if have cmake && have ninja && have g++; then
  run_stage "linux" preset_tests linux
else
  skip "linux: needs cmake, ninja and g++"
fi

# The fuzzer runs for a minute in the background while the other stages run;
# its stage reports at the end. bash fuzz/run.sh SECONDS runs it longer.
fuzz_seconds=60
fuzz_log=build/fuzz-run.log
fuzz_pid=
have_libfuzzer() {
  have clang++ && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    clang++ -fsanitize=fuzzer -x c++ - -o /dev/null >/dev/null 2>&1
}
if have cmake && have ninja && have_libfuzzer; then
  mkdir -p build
  fuzz_start=$SECONDS
  bash fuzz/run.sh "$fuzz_seconds" >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
  printf '\n(fuzzing hex_parse for %s s in the background, log in %s)\n' "$fuzz_seconds" "$fuzz_log"
else
  skip "fuzz: needs cmake, ninja, clang++ and libFuzzer (libclang-rt-14-dev)"
fi

windows_tests() {
  local status=0
  # The Wine tests mostly wait for the device's pauses, so more of them run
  # side by side than there are cores.
  preset_tests windows $((jobs > 8 ? jobs : 8)) || status=$?
  wineserver_stop
  return $status
}
# Every Wine prefix of the build tree has its wineserver stopped afterwards.
wineserver_stop() {
  local prefix
  for prefix in build/windows/wineprefix build/windows/tests/*/wineprefix*; do
    [ -d "$prefix" ] && WINEPREFIX="$(pwd)/$prefix" wineserver -k 2>/dev/null
  done
  return 0
}
if have i686-w64-mingw32-g++-posix && have i686-w64-mingw32-windres && have wine &&
  [ -x /usr/lib/wine/wine ] && [ -d /usr/src/googletest ] && have python3; then
  run_stage "windows" windows_tests
else
  skip "windows: needs g++-mingw-w64-i686, googletest, wine, wine32:i386 and python3"
fi

if have cmake && have ninja && have g++; then
  run_stage "asan" preset_tests asan
else
  skip "asan: needs cmake, ninja and g++"
fi

if have valgrind && [ -x build/linux/platform/updater_sim ]; then
  run_stage "memcheck" bash scripts/memcheck.sh build/linux
else
  skip "memcheck: needs valgrind and the linux stage's build"
fi

if have clang-tidy && have python3 && [ -f build/linux/compile_commands.json ]; then
  run_stage "clang-tidy" bash scripts/static-analysis.sh tidy
else
  skip "clang-tidy: needs clang-tidy, python3 and the linux stage's build"
fi
if have cppcheck && have python3 && [ -f build/linux/compile_commands.json ]; then
  run_stage "cppcheck" bash scripts/static-analysis.sh cppcheck
else
  skip "cppcheck: needs cppcheck, python3 and the linux stage's build"
fi

fuzz_result() {
  local status=0
  wait "$fuzz_pid" || status=$?
  grep -E '^(Done|stat::|SUMMARY|==[0-9]+==ERROR|hex_parse_fuzz:|artifact_prefix)' "$fuzz_log" || tail -n 30 "$fuzz_log"
  [ $status -eq 0 ] || tail -n 60 "$fuzz_log"
  echo "corpus: $(find build/fuzz/corpus/hex_parse -type f 2>/dev/null | wc -l) inputs; ran $((SECONDS - fuzz_start)) s since start"
  return $status
}
if [ -n "$fuzz_pid" ]; then
  run_stage "fuzz" fuzz_result
fi

stage "summary"
[ ${#skipped[@]} -eq 0 ] || printf 'skipped stages: %s\n' "${skipped[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'failed stages: %s\n' "${failed[*]}"
  exit 1
fi
echo "all stages passed"
