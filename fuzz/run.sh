#!/usr/bin/env bash
# Builds the fuzz preset and fuzzes hex_parse for SECONDS (default 60).
#   bash fuzz/run.sh [SECONDS]
# The corpus grows in build/fuzz/corpus/hex_parse and is kept between runs;
# an input that breaks a property is saved under build/fuzz/artifacts/ and
# the script exits non-zero. Seeds are the .hex fixtures of the tests and
# the two ends of the shipped release (the whole of it is too big to mutate).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
build=build/fuzz
release=image/firmware_8.43_standin.hex

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target hex_parse_fuzz

seeds=$build/seeds/hex_parse
corpus=$build/corpus/hex_parse
artifacts=$build/artifacts
mkdir -p "$seeds" "$corpus" "$artifacts"
for hex in tests/*/fixtures/*.hex; do
  cp "$hex" "$seeds/$(basename "$(dirname "$(dirname "$hex")")")_$(basename "$hex")"
done
# The first records, and the last 64 KiB segment's address record with the
# records that end the release.
{ head -n 24 "$release"; echo ":00000001FF"; } >"$seeds/release_head.hex"
{ grep ':02000004' "$release" | tail -n 1; tail -n 20 "$release"; } >"$seeds/release_tail.hex"

# -rss_limit_mb: each input parses into a few MiB of vectors; more means a leak.
exec "$build/fuzz/hex_parse_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=1024 -print_final_stats=1 -dict=fuzz/hex.dict \
  -artifact_prefix="$artifacts/" "$corpus" "$seeds"
