#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a prefix of the
# build tree: wine-run.sh PREFIX PROGRAM [ARGS...]
#
# The prefix is made on first use with the output of its first run sent to
# /dev/null: the services Wine starts then inherit that run's standard output
# and error, and a caller that reads them would wait for the services to end.
set -eu
prefix=$1
shift
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac
export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/.ready" ]; then
    wineboot -i >/dev/null 2>&1 </dev/null
    wineserver -w
    touch "$prefix/.ready"
  fi
) 9>"$prefix.lock"
exec wine "$@"
