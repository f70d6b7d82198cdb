#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: optimised,
# and under AddressSanitizer + UndefinedBehaviorSanitizer; ends with a short
# fuzzing run of the packet decoders (relay replies and client packets).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in release sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -- -j"$jobs"
done

if [ -x scripts/fuzz.sh ] || [ -f scripts/fuzz.sh ]; then
  echo "== fuzzing the packet decoders (${QELVO_FUZZ_SECONDS:-60} s)"
  bash scripts/fuzz.sh "${QELVO_FUZZ_SECONDS:-60}"
fi

for preset in sanitize release; do
  echo "== $preset tests"
  ctest --preset "$preset" -j"$jobs"
done
