#!/usr/bin/env bash
# Builds the two Debian packages, qelvo and qelvo-relay, from the optimised
# build and writes them to build/packages/.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -- -j"$(nproc)"
mkdir -p build/packages
cpack --config build/release/CPackConfig.cmake -B build/packages
# CPack's own working files stay out of the way.
rm -rf build/packages/_CPack_Packages
ls -1 build/packages/*.deb
