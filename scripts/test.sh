#!/usr/bin/env bash
# Builds and runs every test of the updater: the Linux build over the
# simulated platform, and more stages as the project has them. Installs what
# it needs when run as root where apt-get exists; otherwise a stage whose
# tools are missing prints a SKIPPED line and the others still run. With
# CI=true (as CI sets it) such a stage fails the run instead, naming what is
# missing: a green CI run has run every stage.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
failed=()
skipped=()

stage() { printf '\n==== %s ====\n' "$*"; }
ci() { [ "${CI:-}" = true ]; }
# skip STAGE WHAT-IT-NEEDS: after need found something missing.
skip() {
  if ci; then
    printf 'FAILED: %s cannot run, missing: %s (it needs %s); with CI=true no stage is skipped\n' \
      "$1" "${missing[*]}" "$2"
    failed+=("$1")
  else
    printf 'SKIPPED: %s: missing %s (it needs %s)\n' "$1" "${missing[*]}" "$2"
    skipped+=("$1")
  fi
}

# Files outside build/ that git does not track, ignored ones included: a test
# run must add none (no __pycache__, no scratch files in the source tree).
source_extras() { git ls-files --others -- . ':(exclude)build' 2>/dev/null || true; }
extras_before=$(source_extras)

bash scripts/install-deps.sh || echo "warning: could not install every package; stages that need them are skipped"

have() { command -v "$1" >/dev/null 2>&1; }
# need TOOL...: true when each is here (a command, or a path with a slash);
# else false, with the absent ones in missing.
missing=()
need() {
  missing=()
  local tool
  for tool; do
    case $tool in
      */*) [ -e "$tool" ] || missing+=("$tool") ;;
      *) have "$tool" || missing+=("$tool") ;;
    esac
  done
  [ ${#missing[@]} -eq 0 ]
}

# Each stage's line of the summary: its name, result and time (a stage run
# in the background: from its start to its end, and when that was).
summary=()
run_stage() {  # name, command...
  local name=$1 start=$SECONDS result=passed took
  shift
  stage "$name"
  background_span=
  "$@" || result=FAILED
  took=$((SECONDS - start))
  echo "---- $name: $result ($took s)"
  [ $result = passed ] || failed+=("$name")
  if [ -n "$background_span" ]; then
    read -r from to <<<"$background_span"
    summary+=("$(printf '%-16s %-7s %5d s  (in the background, %d-%d s)' "$name" "$result" $((to - from)) "$from" "$to")")
  else
    summary+=("$(printf '%-16s %-7s %5d s  (%d-%d s)' "$name" "$result" "$took" "$start" "$SECONDS")")
  fi
}
# background NAME COMMAND...: runs COMMAND in the background, its end's time
# (in this script's seconds) written to build/NAME.ended; its pid in bg_pid.
background() {
  local name=$1
  shift
  mkdir -p build
  rm -f "build/$name.ended"
  { "$@"; local status=$?; echo "$SECONDS" >"build/$name.ended"; exit $status; } &
  bg_pid=$!
}
# The span of a background stage that began at second $1, for run_stage.
background_ended() { background_span="$1 $(cat "build/$2.ended" 2>/dev/null || echo "$SECONDS")"; }

# Configures and builds one preset of CMakePresets.json.
preset_build() { cmake --preset "$1" && cmake --build --preset "$1" -j "$jobs"; }
# build_ahead PRESET: builds it in the background at the lowest priority,
# while the stage before its own runs its tests (which mostly wait), its
# output in build/build-PRESET.log; preset_built PRESET then waits for that
# build and shows its output, or builds PRESET now where none was started.
declare -A ahead_pid=()
build_ahead() {
  mkdir -p build
  nice -n 19 bash -c 'cmake --preset "$1" && cmake --build --preset "$1" -j "$2"' build_ahead "$1" "$jobs" \
    >"build/build-$1.log" 2>&1 &
  ahead_pid[$1]=$!
}
preset_built() {
  local status=0
  [ -n "${ahead_pid[$1]-}" ] || { preset_build "$1"; return; }
  wait "${ahead_pid[$1]}" || status=$?
  unset "ahead_pid[$1]"
  echo "(built in the background, its output in build/build-$1.log:)"
  cat "build/build-$1.log"
  return $status
}
# ctest_preset PRESET JOBS [CTEST-ARGS...]: its tests, JOBS at once, the
# output also in build/ctest-PRESET.log. With CI=true a test that skipped
# itself fails too.
ctest_preset() {
  local preset=$1 at_once=$2 log=build/ctest-$1.log status=0
  shift 2
  mkdir -p build
  ctest --preset "$preset" -j "$at_once" --no-tests=error "$@" 2>&1 | tee "$log" || status=$?
  if ci && grep -q '(Skipped)' "$log"; then
    echo "with CI=true no test may skip itself; skipped:"
    grep '(Skipped)' "$log"
    status=1
  fi
  return $status
}
# Configures, builds and tests one preset; a second argument sets how many
# tests run at once.
preset_tests() { preset_build "$1" && ctest_preset "$1" "${2:-$jobs}"; }
# Most tests mostly wait: for the device's pauses (the stand-in's, the
# station's, Wine's) or for qemu-user's start, so more of them run side by
# side than there are cores. On two cores this takes the linux, ARM and
# asan stages' tests from 130-190 s each to about 40-90 s.
waiting_jobs=$((jobs > 8 ? jobs : 8))

if need cmake ninja g++; then
  run_stage "linux" preset_tests linux "$waiting_jobs"
else
  skip linux "cmake, ninja and g++"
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
if need cmake ninja clang++ && { have_libfuzzer || { missing=("libFuzzer (clang++ -fsanitize=fuzzer)") && false; }; }; then
  mkdir -p build
  fuzz_start=$SECONDS
  background fuzz bash fuzz/run.sh "$fuzz_seconds" >"$fuzz_log" 2>&1
  fuzz_pid=$bg_pid
  printf '\n(fuzzing hex_parse for %s s in the background, log in %s)\n' "$fuzz_seconds" "$fuzz_log"
else
  skip fuzz "cmake, ninja, clang++ and libFuzzer (libclang-rt-14-dev)"
fi

# The Wine runs that hold their full 600 s and then check the exit status
# (ctest label full_hold) take ten minutes: they start in the background
# once the Windows program is built, on a prefix of their own, and their
# stage reports at the end.
hold_log=build/wine-full-hold.log
hold_prefix=build/windows/tests/wine/wineprefix-hold
hold_pid=
windows_tests() {
  local status=0
  if preset_build windows; then
    hold_start=$SECONDS
    background full-hold ctest --preset windows -L full_hold -j 2 --no-tests=error -V >"$hold_log" 2>&1
    hold_pid=$bg_pid
    printf '\n(the Wine runs that hold their full 600 s run in the background, log in %s)\n' "$hold_log"
    # The Wine tests mostly wait for the device's pauses, so more of them run
    # side by side than there are cores.
    ctest_preset windows "$waiting_jobs" -LE full_hold || status=$?
  else
    status=1
  fi
  wineserver_stop "$hold_prefix"
  return $status
}
# The USB tier (tests/usbvm) boots a virtual machine per case, x86-64, arm64
# and armhf, for about 8 minutes on two cores: it runs in the background
# beside the full holds and the stages after the ARM ones, once the builds
# it runs are there, and its stage reports at the end.
usbvm_log=build/usb-vm.log
usbvm_config=build/linux/tests/usbvm/usbvm.json
usbvm_arm64_config=build/linux-arm64/tests/usbvm/usbvm.json
usbvm_armhf_config=build/linux-armhf/tests/usbvm/usbvm.json
usbvm_pid=
usbvm_web_go=build/usbvm-web-go
usbvm_start() {
  if need qemu-system-x86_64 qemu-system-aarch64 qemu-system-arm apt-get dpkg-deb /bin/busybox wine /usr/bin/python3 \
      "$usbvm_config" "$usbvm_arm64_config" "$usbvm_armhf_config" build/windows/updater/ZRM362_374_386_398_Updater.exe \
      chromium build/web/page/index.html /lib/systemd/systemd; then
    usbvm_start_time=$SECONDS
    # Three machines on a small machine (most of a case is the device's
    # pauses: two left a third of the CPUs idle); four where there are cores
    # to spare. A web case's machine (Chromium) takes the room of two, on a
    # small machine all of it, and on every machine starts only once the
    # other stages that keep time are done, after the other cases: beside
    # them its guest was starved until its USB transfers outlasted the
    # page's 250 ms (on a small machine with one device, and beside two
    # other machines; with four, a page starved by two busy loops on its
    # cores timed out on three of them).
    local web_after=(--web-after "$usbvm_web_go") usbvm_jobs=(--jobs 4)
    [ "$jobs" -ge 8 ] || usbvm_jobs=(--jobs 3 --web-room 3)
    rm -f "$usbvm_web_go"
    background usb-vm /usr/bin/python3 -B tests/usbvm/usbvm.py "$usbvm_config" --windows-build build/windows \
      --web-build build/web --arm64-config "$usbvm_arm64_config" --armhf-config "$usbvm_armhf_config" \
      "${usbvm_jobs[@]}" "${web_after[@]}" >"$usbvm_log" 2>&1
    usbvm_pid=$bg_pid
    printf '\n(the USB tier runs its virtual machines in the background, log in %s)\n' "$usbvm_log"
  else
    skip "usb vm" "qemu-system-x86, qemu-system-arm, linux-image-amd64, busybox-static, apt and dpkg (the ARM machines' kernels and busybox), wine, chromium, systemd and the linux, windows, web, linux-arm64 and linux-armhf builds"
  fi
}
# Every Wine prefix of the build tree but the one named has its wineserver
# stopped.
wineserver_stop() {
  local prefix
  for prefix in build/windows/wineprefix build/windows/tests/*/wineprefix*; do
    [ "$prefix" != "${1:-}" ] && [ -d "$prefix" ] && WINEPREFIX="$(pwd)/$prefix" wineserver -k 2>/dev/null
  done
  return 0
}
if need i686-w64-mingw32-g++-posix i686-w64-mingw32-windres wine /usr/lib/wine/wine /usr/src/googletest python3; then
  run_stage "windows" windows_tests
else
  skip windows "g++-mingw-w64-i686, googletest, wine, wine32:i386 and python3"
fi

# The web page: the program as WebAssembly, its fast tier in node against a
# stand-in WebHID, and its download (built in a scratch tree by its tests,
# tests/release/web_release_test.py).
web_tests() {
  preset_build web && ctest_preset web "$jobs" || return 1
  # hex2image ran as WebAssembly under node: the image source it made must
  # be the native converter's, byte for byte.
  if [ -f build/linux/image/firmware_image_data.cpp ]; then
    cmp build/linux/image/firmware_image_data.cpp build/web/image/firmware_image_data.cpp || return 1
    echo "the web build's image source is the native build's"
  fi
  ls -l build/web/page/updater.wasm build/web/page/updater.js build/web/page/ZRM362_374_386_398_Updater-*.html \
    build/web/tests/release/downloads/unsigned/*.zip
  printf 'gzipped: updater.wasm %s bytes, updater.js %s bytes\n' \
    "$(gzip -9n <build/web/page/updater.wasm | wc -c)" "$(gzip -9n <build/web/page/updater.js | wc -c)"
}
if need cmake ninja emcc node /usr/bin/python3 msgfmt /usr/lib/python3/dist-packages/polib.py; then
  run_stage "web" web_tests
else
  skip web "emscripten, binaryen, nodejs, cmake, ninja, python3, gettext and python3-polib"
fi
# The page in headless Chromium (tests/web/browser_test.py): a real click,
# the DOM, the page's worker in a background tab, the question before
# leaving; on the page the web stage has just built (not one left from an
# earlier run). CHROMIUM names another browser than Debian's chromium.
# axe-core, pinned in tests/web/axe/package-lock.json, is installed into
# build/axe by npm ci first; where it cannot be, the cases run without it
# (with CI=true the stage fails instead).
browser_tests() {
  local axe_args=()
  if ! python3 -B tests/web/axe.py --install build/axe; then
    if ci; then
      echo "FAILED: axe-core could not be installed into build/axe (npm ci); with CI=true the browser cases need it"
      return 1
    fi
    echo "SKIPPED: axe-core: npm ci could not install it into build/axe; the browser cases run without it"
    skipped+=("axe")
    axe_args=(--no-axe)
  fi
  if [ ${#axe_args[@]} -eq 0 ]; then
    AXE_CORE=build/axe python3 -B tests/web/axe_selftest.py || return 1
  fi
  # The page in each of its other languages (tests/web/languages_test.py),
  # a browser each started in it, all six at once and beside the English
  # cases: each mostly waits for its whole update's pauses (on two cores the
  # two take about 100 s together, 160 s one after the other). Its lines
  # come after the English cases'.
  local languages_log=build/languages-test.log status=0 languages_pid
  AXE_CORE=build/axe python3 -B tests/web/languages_test.py build/web/page --jobs 6 "${axe_args[@]}" \
    >"$languages_log" 2>&1 &
  languages_pid=$!
  AXE_CORE=build/axe python3 -B tests/web/browser_test.py build/web/page "${axe_args[@]}" || status=1
  wait "$languages_pid" || status=1
  echo "-- the page in its other languages:"
  cat "$languages_log"
  return $status
}
if [[ " ${failed[*]-} ${skipped[*]-} " == *" web "* ]]; then
  missing=("a page built by this run's web stage")
  skip browser "the web stage's page"
elif need "${CHROMIUM:-chromium}" python3 build/web/page/index.html; then
  run_stage "browser" browser_tests
else
  skip browser "chromium, python3 and the web stage's page (build/web/page)"
fi

# The Linux program for ARM, cross-built; its tests run under qemu-user.
# While they run, the next stage's tree is built (armhf's during arm64's
# tests, asan's during armhf's).
armhf_tools=(cmake ninja arm-linux-gnueabihf-g++ qemu-arm-static /usr/src/googletest python3)
arm64_tests() {
  preset_build linux-arm64 || return 1
  if need "${armhf_tools[@]}"; then build_ahead linux-armhf; fi
  ctest_preset linux-arm64 "$waiting_jobs"
}
armhf_tests() {
  preset_built linux-armhf || return 1
  if need cmake ninja g++; then build_ahead asan; fi
  ctest_preset linux-armhf "$waiting_jobs"
}
if need cmake ninja aarch64-linux-gnu-g++ qemu-aarch64-static /usr/src/googletest python3; then
  run_stage "linux-arm64" arm64_tests
else
  skip linux-arm64 "g++-aarch64-linux-gnu, qemu-user-static, googletest and python3"
fi
if need "${armhf_tools[@]}"; then
  run_stage "linux-armhf" armhf_tests
else
  skip linux-armhf "g++-arm-linux-gnueabihf, qemu-user-static, googletest and python3"
fi
# The APT repository of the three Linux trees' packages, which their release
# tests have just built: an entry for each architecture, apt fetching each
# and installing this computer's, in a throwaway root.
apt_configs=(build/linux build/linux-arm64 build/linux-armhf)
apt_configs=("${apt_configs[@]/%//tests/release/linux_release_tests.json}")
if [ "$(id -u)" -ne 0 ]; then
  missing=(root)
  skip "apt repository" "root (dpkg installs only as root, even into a root of its own)"
elif need gpg apt-get dpkg python3 "${apt_configs[@]}"; then
  run_stage "apt repository" python3 -B tests/release/apt_repository_test.py "${apt_configs[0]}" three_architectures \
    "${apt_configs[@]:1}"
else
  skip "apt repository" "gpg, apt, dpkg and the linux, linux-arm64 and linux-armhf stages' release tests"
fi
# The USB tier starts now, when the builds it runs are there (linux,
# windows, web and the two ARM ones). What is left beside it are the asan
# build and tests, valgrind's runs (on the simulated clock) and the static
# analysis: the asan build runs at the lowest priority and, on a small
# machine, the rest, which keeps no time, only when a CPU would be idle
# (SCHED_IDLE), so that the machines, whose timeouts are the device's
# 250 ms, keep their CPUs.
usbvm_start
idle=()
[ "$jobs" -ge 8 ] || idle=(chrt --idle 0)

# The tests that build the release in scratch trees of their own (label
# scratch_build) build and check there what the linux stage's did, with none
# of the asan tree's flags: they run in the linux stage alone.
# Its tree, where the armhf stage did not build it ahead, is built now the
# same way, beside the machines.
asan_tests() {
  [ -n "${ahead_pid[asan]-}" ] || build_ahead asan
  preset_built asan && ctest_preset asan "$waiting_jobs" -LE scratch_build
}
if need cmake ninja g++; then
  run_stage "asan" asan_tests
else
  skip asan "cmake, ninja and g++"
fi
# The asan tests were the last that keep time: the USB tier's web cases
# may start.
mkdir -p build && touch "$usbvm_web_go"

if need valgrind build/linux/host/updater_sim; then
  run_stage "memcheck" "${idle[@]}" bash scripts/memcheck.sh build/linux
else
  skip memcheck "valgrind and the linux stage's build"
fi

if need clang-tidy python3 build/linux/compile_commands.json; then
  run_stage "clang-tidy" "${idle[@]}" bash scripts/static-analysis.sh tidy
else
  skip clang-tidy "clang-tidy, python3 and the linux stage's build"
fi
if need cppcheck python3 build/linux/compile_commands.json; then
  run_stage "cppcheck" "${idle[@]}" bash scripts/static-analysis.sh cppcheck
else
  skip cppcheck "cppcheck, python3 and the linux stage's build"
fi

fuzz_result() {
  local status=0
  wait "$fuzz_pid" || status=$?
  grep -E '^(Done|stat::|SUMMARY|==[0-9]+==ERROR|hex_parse_fuzz:|artifact_prefix)' "$fuzz_log" || tail -n 30 "$fuzz_log"
  [ $status -eq 0 ] || tail -n 60 "$fuzz_log"
  background_ended "$fuzz_start" fuzz
  echo "corpus: $(find build/fuzz/corpus/hex_parse -type f 2>/dev/null | wc -l) inputs; ran from $fuzz_start s to ${background_span#* } s"
  return $status
}
if [ -n "$fuzz_pid" ]; then
  run_stage "fuzz" fuzz_result
fi

full_hold_result() {
  local status=0
  wait "$hold_pid" || status=$?
  grep -E 'Test +#[0-9]+: |tests passed|tests failed|\(Skipped\)|its last line|it ended|^[0-9]+: PASS ' "$hold_log" || true
  if [ $status -eq 0 ] && ci && grep -q '(Skipped)' "$hold_log"; then
    echo "with CI=true no test may skip itself"
    status=1
  fi
  [ $status -eq 0 ] || tail -n 80 "$hold_log"
  wineserver_stop
  background_ended "$hold_start" full-hold
  echo "ran from $hold_start s to ${background_span#* } s"
  return $status
}
if [ -n "$hold_pid" ]; then
  run_stage "wine full hold" full_hold_result
fi

# What the USB tier's run gave, once it has ended with status usbvm_status.
usbvm_result() {
  grep -E '^(PASS|FAIL|kernel|made|[0-9]+ of [0-9]+ cases)' "$usbvm_log" || tail -n 30 "$usbvm_log"
  [ "$usbvm_status" -eq 0 ] || tail -n 150 "$usbvm_log"
  background_ended "$usbvm_start_time" usb-vm
  echo "ran from $usbvm_start_time s to ${background_span#* } s"
  return "$usbvm_status"
}
if [ -n "$usbvm_pid" ]; then
  usbvm_status=0
  wait "$usbvm_pid" || usbvm_status=$?
  # 77: something the machine needs is missing (usbvm.py names it).
  if [ "$usbvm_status" -eq 77 ]; then
    missing=("$(sed -n 's/^the USB tier cannot run: missing //p' "$usbvm_log" | head -n 1)")
    skip "usb vm" "qemu-system-x86, qemu-system-arm, linux-image-amd64, busybox-static, the ARM packages, chromium, udev and the web build"
  else
    run_stage "usb vm" usbvm_result
  fi
fi

source_tree_untouched() {
  local added
  added=$(comm -13 <(printf '%s\n' "$extras_before") <(source_extras))
  [ -z "$added" ] && return 0
  echo "the test run wrote into the source tree (outside build/):"
  printf '%s\n' "$added"
  return 1
}
run_stage "source tree" source_tree_untouched

stage "summary"
printf '%s\n' "${summary[@]}"
echo "the whole run: $SECONDS s"
[ ${#skipped[@]} -eq 0 ] || printf 'skipped stages: %s\n' "${skipped[*]}"
if [ ${#failed[@]} -ne 0 ]; then
  printf 'failed stages: %s\n' "${failed[*]}"
  exit 1
fi
echo "all stages passed"
