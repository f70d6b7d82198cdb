#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing, fuzzing and
# benchmarking qelvo needs. Idempotent: when everything is present it only
# asks dpkg and returns.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  clang clang-16 libclang-rt-16-dev clang-format
  libboost1.81-dev libssl-dev libsodium-dev libolm-dev libsqlite3-dev
  libcbor-dev libcli11-dev libfmt-dev nlohmann-json3-dev libncurses-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ca-certificates sqlite3 python3 tmux
  dpkg-dev groff-base bash-completion
  libpq-dev postgresql-15 haproxy procps iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
