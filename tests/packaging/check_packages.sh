#!/usr/bin/env bash
# Builds the Debian packages from a finished build tree and checks what a user
# gets: the files each package holds, its dependencies and maintainer
# scripts, an install into a scratch root where both programs run, the unit
# file, the manual pages, and the shell completion (which must never ask for
# a passphrase nor run what a nickname holds).
# Usage: check_packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
version=$(sed -n 's/^CPACK_PACKAGE_VERSION:[^=]*=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || version=$(grep -m1 -o 'set(CPACK_PACKAGE_VERSION "[^"]*"' "$build/CPackConfig.cmake" | cut -d'"' -f2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home"
mkdir -p "$HOME"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
has() {  # has FILE-LIST ENTRY
  grep -qxF -- "$2" <<<"$1" || fail "missing $2 in the package: $(printf '%s\n' "$1" | head -40)"
}

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
client=$(ls "$work"/out/qelvo_*.deb)
relay=$(ls "$work"/out/qelvo-relay_*.deb)

# What each package holds.
client_files=$(dpkg-deb -c "$client" | awk '{print $6}')
for f in ./usr/bin/qelvo ./usr/bin/qelvo-full ./usr/share/man/man1/qelvo.1.gz \
  ./usr/share/bash-completion/completions/qelvo ./usr/share/doc/qelvo/copyright; do
  has "$client_files" "$f"
done
relay_files=$(dpkg-deb -c "$relay" | awk '{print $6}')
for f in ./usr/bin/qelvo-relay ./usr/share/man/man8/qelvo-relay.8.gz \
  ./usr/lib/systemd/system/qelvo-relay.service ./etc/default/qelvo-relay \
  ./usr/share/doc/qelvo-relay/copyright; do
  has "$relay_files" "$f"
done
# Nothing of the one package in the other, and no test or benchmark program.
if grep -q 'relay' <<<"$(grep -v doc <<<"$client_files" | grep -v 'completions/qelvo$')"; then
  fail "relay files in the client package"
fi
if grep -Eq '_tests|bench_' <<<"$client_files$relay_files"; then
  fail "a test or benchmark program in a package"
fi

# Control fields: names, version, the libraries found by dpkg-shlibdeps.
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$client" Package)" = qelvo ] || fail "client package name"
[ "$(field "$relay" Package)" = qelvo-relay ] || fail "relay package name"
[ "$(field "$client" Version)" = "$version" ] || fail "client version $(field "$client" Version)"
[ "$(field "$relay" Version)" = "$version" ] || fail "relay version"
client_deps=$(field "$client" Depends)
for lib in libsodium23 libolm3 libsqlite3-0 libncursesw6 libssl3 libcbor0.8; do
  grep -q "$lib" <<<"$client_deps" || fail "client does not depend on $lib: $client_deps"
done
relay_deps=$(field "$relay" Depends)
for dep in adduser libsqlite3-0 libssl3; do
  grep -q "$dep" <<<"$relay_deps" || fail "relay does not depend on $dep: $relay_deps"
done
# The relay never links Olm or the terminal library.
if grep -Eq 'libolm|libncurses' <<<"$relay_deps"; then fail "relay depends on $relay_deps"; fi
# Read whole before matching: grep -q leaving early would fail the pipe.
relay_info=$(dpkg-deb -I "$relay")
grep -q ' postinst' <<<"$relay_info" || fail "relay package without postinst"
conffiles=$(dpkg-deb -I "$relay" conffiles)
grep -qx /etc/default/qelvo-relay <<<"$conffiles" || fail "settings not a conffile"

# Installed into a scratch root. The maintainer scripts run outside it and
# see DPKG_ROOT: they must leave this machine's users alone.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends \
  --no-triggers --log=/dev/null -i "$client" "$relay" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not install the packages"; }
[ "$("$root/usr/bin/qelvo" --version)" = "qelvo $version" ] || fail "installed qelvo --version"
[ "$("$root/usr/bin/qelvo-relay" --version)" = "qelvo-relay $version" ] ||
  fail "installed qelvo-relay --version"
[ -x "$root/usr/bin/qelvo-full" ] || fail "qelvo-full not installed beside qelvo"

# The unit, checked by systemd where it can be (it looks for the program in
# the scratch root).
unit="$root/usr/lib/systemd/system/qelvo-relay.service"
for key in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  PrivateDevices=yes 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' \
  MemoryDenyWriteExecute=yes SystemCallFilter=@system-service CapabilityBoundingSet= \
  StateDirectory=qelvo-relay User=qelvo-relay 'EnvironmentFile=-/etc/default/qelvo-relay'; do
  grep -qxF -- "$key" "$unit" || fail "unit lacks $key"
done
if command -v systemd-analyze >/dev/null && [ -e /usr/lib/systemd/system/sysinit.target ]; then
  # Checked against this machine's units, with the program path pointing at
  # the scratch root's copy (the unit names the installed one).
  mkdir -p "$work/unit"
  sed "s|/usr/bin/qelvo-relay|$root/usr/bin/qelvo-relay|" "$unit" >"$work/unit/qelvo-relay.service"
  systemd-analyze verify --man=no "$work/unit/qelvo-relay.service" >"$work/verify.log" 2>&1 || true
  if [ -s "$work/verify.log" ]; then
    # What the unit says is checked; a machine that cannot run every check
    # (a container, say) only says so.
    if grep -Eiq 'unknown|invalid|parse|not executable|bad|missing|ignoring|deprecated' \
      "$work/verify.log"; then
      cat "$work/verify.log"
      fail "systemd-analyze verify finds fault with the unit"
    fi
    echo "systemd-analyze verify could not check everything here:"
    cat "$work/verify.log"
  fi
else
  echo "systemd-analyze or systemd's units are not installed here: the unit is not verified"
fi

# The manual pages format without a warning.
for page in "$root/usr/share/man/man1/qelvo.1.gz" "$root/usr/share/man/man8/qelvo-relay.8.gz"; do
  out=$(zcat "$page" | LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z 2>&1) || fail "groff on $page"
  [ -z "$out" ] || fail "groff warns on $page: $out"
done

# Completion: commands, then for send the contacts' nicknames and addresses,
# read without the passphrase; a nickname is only ever a word.
export PATH="$root/usr/bin:$PATH"
db="$work/v.db"
address=$(QELVO_PASSPHRASE=pw qelvo --db "$db" init | sed -n 's/^Address: *//p' | head -1)
[ -n "$address" ] || address=$(QELVO_PASSPHRASE=pw qelvo --db "$db" whoami)
QELVO_PASSPHRASE=pw qelvo --db "$db" contacts add "$address" --name 'Bob Smith' >/dev/null
other=$(QELVO_PASSPHRASE=pw qelvo --db "$work/w.db" init >/dev/null &&
  QELVO_PASSPHRASE=pw qelvo --db "$work/w.db" whoami)
QELVO_PASSPHRASE=pw qelvo --db "$db" contacts add "$other" --name '$(touch '"$work"'/ran)' >/dev/null
complete_words() {  # the words typed, the last being completed
  # No terminal and no input: a prompt would fail the timeout, not wait.
  timeout 20 bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("${@}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _qelvo
    printf "%s\n" "${COMPREPLY[@]}"
  ' "$root/usr/share/bash-completion/completions/qelvo" "$@" </dev/null
}
words=$(complete_words qelvo se)
[ "$words" = send ] || fail "completing 'se': $words"
words=$(complete_words qelvo --db "$db" send '')
grep -qxF 'Bob\ Smith' <<<"$words" || fail "no nickname offered: $words"
grep -qxF "$address" <<<"$words" || fail "no address offered: $words"
words=$(complete_words qelvo --db "$db" chat B)
[ "$words" = 'Bob\ Smith' ] || fail "completing a chat with 'B': $words"
[ ! -e "$work/ran" ] || fail "completion ran what a nickname holds"
words=$(complete_words qelvo --db "$work/none.db" send '')
[ -z "$words" ] || fail "contacts offered without a vault: $words"

echo "packages: $(basename "$client") $(basename "$relay"): all checks passed"
