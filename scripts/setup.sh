#!/usr/bin/env bash
# Installs the Debian packages the project needs, then configures and builds into build/.
# Extra arguments go to cmake (for example -DKELVANE_SANITIZE=address).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
cmake -S . -B build -G Ninja -DKELVANE_WERROR="$WERROR" "$@"
cmake --build build -j"$(nproc)"
echo "built: build/bin/"
