#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when they are missing
# and this runs as root with apt-get. Otherwise it only names what is missing.
set -uo pipefail

# command that shows the package is there -> package
declare -A wanted=(
  [cmake]=cmake
  [ninja]=ninja-build
  [g++]=g++
  [python3]=python3
  [clang++]=clang
  [clang-tidy]=clang-tidy
  [cppcheck]=cppcheck
  [valgrind]=valgrind
)
gtest_header=/usr/include/gtest/gtest.h
# libFuzzer's runtime, which the clang package does not pull in.
libfuzzer_runtime=(/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a)

missing=()
for cmd in "${!wanted[@]}"; do
  command -v "$cmd" >/dev/null 2>&1 || missing+=("${wanted[$cmd]}")
done
[ -f "$gtest_header" ] || missing+=(libgtest-dev)
[ -f "${libfuzzer_runtime[0]}" ] || missing+=(libclang-rt-14-dev)

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
  echo "missing packages (install them to run every test): ${missing[*]}"
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null && apt-get install -y -q "${missing[@]}" >/dev/null
