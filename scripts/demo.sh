#!/usr/bin/env bash
# Shows two identities talking on one machine: starts qelvo-relay on a free
# loopback port with a throw-away store, creates Alice and Bob in a temporary
# directory, publishes both, sends messages both ways (first messages, which
# open sessions, then replies) and prints what each side received. Everything
# it made is removed when it ends, however it ends.
# Uses the release build in build/release (built here if missing).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$root/build/release"
if [[ ! -x "$bin/app/qelvo" || ! -x "$bin/relay/qelvo-relay" ]]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build build/release -j2 --target qelvo qelvo-relay >/dev/null)
fi

work=$(mktemp -d)
relay_pid=
cleanup() {
  if [[ -n "$relay_pid" ]]; then kill "$relay_pid" 2>/dev/null || true; wait "$relay_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Port 0: the relay picks a free port and names it in its log.
"$bin/relay/qelvo-relay" --listen 127.0.0.1:0 --db "$work/relay.db" 2>"$work/relay.log" &
relay_pid=$!
port=
for _ in $(seq 100); do
  port=$(grep -o 'event=listening [^ ]* port=[0-9]*' "$work/relay.log" 2>/dev/null | grep -o '[0-9]*$' || true)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "the relay did not start:" >&2; cat "$work/relay.log" >&2; exit 1; }
relay="ws://127.0.0.1:$port"
echo "relay listening at $relay"

export HOME="$work" QELVO_PASSPHRASE="demo passphrase"
alice() { "$bin/app/qelvo" --db "$work/alice.db" "$@"; }
bob() { "$bin/app/qelvo" --db "$work/bob.db" "$@"; }

alice init >/dev/null
bob init >/dev/null
A=$(alice whoami)
B=$(bob whoami)
echo "Alice is $A"
echo "Bob   is $B"
echo
alice publish --relay "$relay"
bob publish --relay "$relay"
echo
# Alice's first message opens the session; Bob answers on it.
alice send "$B" "Hi Bob, it's Alice." --relay "$relay"
echo "== Bob receives"
bob receive --relay "$relay"
bob send "$A" "Hello Alice! Bob here." --relay "$relay"
echo "== Alice receives"
alice receive --relay "$relay"
echo
alice send "$B" "Good to hear from you." --relay "$relay"
alice send "$B" "Lunch tomorrow?" --relay "$relay"
bob send "$A" "Yes, noon works." --relay "$relay"
echo
echo "== Bob receives"
bob receive --relay "$relay"
echo "== Alice receives"
alice receive --relay "$relay"
echo "== Bob receives again"
bob receive --relay "$relay"
