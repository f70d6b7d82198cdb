#!/usr/bin/env bash
# Usage: scripts/fuzz.sh SECONDS
# Builds the libFuzzer targets with the "fuzz" preset (clang 16, ASan +
# UBSan) and fuzzes relay packet decoding for SECONDS seconds. Exits non-zero
# when the fuzzer finds a crash; the crashing input lands in build/fuzz/artifacts/.
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j 2 --target relay_packet_fuzz relay_packet_seeds

corpus=build/fuzz/corpus/relay_packet
artifacts=build/fuzz/artifacts/
mkdir -p "$corpus" "$artifacts"
# The seeds are regenerated from the current codec every run; what the
# fuzzer added to the corpus earlier is kept.
build/fuzz/fuzz/relay_packet_seeds "$corpus"

# The fuzzer reports every new input; keep that in a log and show only the
# final figures, or the log's end when something was found.
log=build/fuzz/last-run.log
if build/fuzz/fuzz/relay_packet_fuzz -max_total_time="$seconds" -max_len=4096 \
  -dict=fuzz/relay_packet.dict -artifact_prefix="$artifacts" -print_final_stats=1 "$corpus" \
  >"$log" 2>&1; then
  grep -E '^(Done|stat::)' "$log" || true
else
  status=$?
  tail -n 80 "$log"
  echo "the fuzzer found a problem (full log: $log)" >&2
  exit "$status"
fi
