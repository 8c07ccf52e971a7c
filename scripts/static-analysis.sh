#!/usr/bin/env bash
# Static analysis of the project's own sources: clang-tidy with .clang-tidy,
# and cppcheck with scripts/cppcheck-suppressions.txt, over the files of the
# Linux build's compile_commands.json (the generated image sources left out),
# plus the two sources that build has not: the Windows entry point and the
# fuzz target; and the web page's C++ against Emscripten's headers, where
# they are installed.
#   bash scripts/static-analysis.sh [tidy|cppcheck|all]   (needs build/linux configured)
set -uo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
build=build/linux
jobs=$(nproc 2>/dev/null || echo 2)
db=$build/compile_commands.json
if [ ! -f "$db" ]; then
  echo "static analysis: $db is missing; configure with cmake --preset linux first" >&2
  exit 1
fi
extra=(programs/windows_main.cpp fuzz/hex_parse_fuzz.cpp)
extra_flags=(-std=c++17 -Iupdater -Iconsole -Iimage -Idevice)
mapfile -t sources < <(python3 - "$db" "$PWD" <<'PY'
import json, os, sys
db, root = sys.argv[1], os.path.realpath(sys.argv[2])
for entry in json.load(open(db)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if path.startswith(root + "/") and not path.startswith(root + "/build/"):
        print(os.path.relpath(path, root))
PY
)
# The web page's sources, which only the web build compiles.
web=(device/web/webhid.cpp platform/web/pause.cpp programs/web_entry.cpp)
sysroot=/usr/share/emscripten/cache/sysroot
web_flags=(-std=c++17 --target=wasm32-unknown-emscripten -D__EMSCRIPTEN__ -isystem "$sysroot/include/c++/v1"
           -isystem "$sysroot/include" -Iupdater -Iconsole -Idevice -Iimage -I"$build/updater/generated")
if [ ! -f "$sysroot/include/emscripten.h" ]; then
  echo "static analysis: no Emscripten headers in $sysroot: the web page's sources are left out"
  web=()
fi
if [ ${#sources[@]} -eq 0 ]; then
  echo "static analysis: no sources found in $db" >&2
  exit 1
fi

status=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if [ "$what" = all ] || [ "$what" = tidy ]; then
  echo "clang-tidy: ${#sources[@]} + ${#extra[@]} + ${#web[@]} files"
  if ! printf '%s\n' "${sources[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1; then
    status=1
  fi
  # The files outside the database get their flags here: a command inferred
  # from the database's neighbours depends on which files it happens to list.
  for source in "${extra[@]}"; do
    clang-tidy --quiet "$source" -- "${extra_flags[@]}" >>"$log" 2>&1 || status=1
  done
  for source in "${web[@]}"; do
    clang-tidy --quiet "$source" -- "${web_flags[@]}" >>"$log" 2>&1 || status=1
  done
  # clang-tidy counts the warnings it hid in system headers; only ours matter.
  grep -v -E '^[0-9]+ warnings? generated\.$' "$log" || true
  [ $status -eq 0 ] && echo "clang-tidy: clean" || echo "clang-tidy: FINDINGS"
fi

if [ "$what" = all ] || [ "$what" = cppcheck ]; then
  cppcheck_status=0
  common=(--enable=warning,style,performance,portability --std=c++17 --library=googletest
          --library=posix --inline-suppr --error-exitcode=1 --quiet
          --suppressions-list=scripts/cppcheck-suppressions.txt
          --template='{file}:{line}: {severity}: {message} [{id}]')
  cppcheck "${common[@]}" --project="$db" -i build/ -j "$jobs" || cppcheck_status=1
  cppcheck "${common[@]}" -Iimage -Iupdater -Iconsole "${extra[@]}" || cppcheck_status=1
  [ ${#web[@]} -eq 0 ] || cppcheck "${common[@]}" -D__EMSCRIPTEN__ -Iimage -Iupdater -Iconsole -Idevice "${web[@]}" ||
    cppcheck_status=1
  [ $cppcheck_status -eq 0 ] && echo "cppcheck: clean" || echo "cppcheck: FINDINGS"
  [ $cppcheck_status -eq 0 ] || status=1
fi
exit $status
