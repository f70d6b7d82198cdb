#!/usr/bin/env bash
# Installs what is needed, builds the optimised relay and runs it in the
# foreground with the arguments given (Ctrl-C stops it cleanly). Build output
# goes to build/relay-build.log unless it fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh" >&2
mkdir -p "$root/build"
log="$root/build/relay-build.log"
if ! { (cd "$root" && cmake --preset release) && cmake --build "$root/build/release" --target qelvo-relay; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed (log: $log)" >&2
  exit 1
fi
exec "$root/build/release/relay/qelvo-relay" "$@"
