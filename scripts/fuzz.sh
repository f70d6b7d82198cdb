#!/usr/bin/env bash
# Usage: scripts/fuzz.sh SECONDS
# Builds the libFuzzer targets with the "fuzz" preset (clang 16, ASan +
# UBSan) and fuzzes each packet decoder (relay replies, then client packets)
# for half of SECONDS. Exits non-zero when a fuzzer finds a crash; the
# crashing input lands in build/fuzz/artifacts/.
set -euo pipefail

seconds=${1:?usage: scripts/fuzz.sh SECONDS}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

targets=(relay_packet client_packet)
each=$(( seconds / ${#targets[@]} ))
(( each >= 1 )) || each=1

cmake --preset fuzz >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("${t}_fuzz" "${t}_seeds"); done
cmake --build build/fuzz -j 2 --target "${build_targets[@]}"

artifacts=build/fuzz/artifacts/
mkdir -p "$artifacts"
for t in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$t
  mkdir -p "$corpus"
  # The seeds are regenerated from the current codec every run; what the
  # fuzzer added to the corpus earlier is kept.
  "build/fuzz/fuzz/${t}_seeds" "$corpus"

  # The fuzzer reports every new input; keep that in a log and show only the
  # final figures, or the log's end when something was found.
  log=build/fuzz/last-run-$t.log
  echo "== $t ($each s)"
  if "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$each" -max_len=4096 \
    -dict="fuzz/$t.dict" -artifact_prefix="$artifacts$t-" -print_final_stats=1 "$corpus" \
    >"$log" 2>&1; then
    grep -E '^(Done|stat::)' "$log" || true
  else
    status=$?
    tail -n 80 "$log"
    echo "the $t fuzzer found a problem (full log: $log)" >&2
    exit "$status"
  fi
done
