#!/usr/bin/env bash
# Installs what is needed, builds the optimised program and runs it with the
# arguments given. Build output goes to build/run-build.log unless it fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" >&2
mkdir -p "$root/build"
log="$root/build/run-build.log"
if ! { (cd "$root" && cmake --preset release) && cmake --build "$root/build/release" --target qelvo; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed (log: $log)" >&2
  exit 1
fi
exec "$root/build/release/app/qelvo" "$@"
