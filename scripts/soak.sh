#!/usr/bin/env bash
# The long soak: many sequential requests from one client to nginx over keep-alive connections and
# reconnects, checking that open descriptors and heap memory do not grow.
# Usage: scripts/soak.sh [REQUESTS] [cmake options...]   (default 10000 requests)
#   scripts/soak.sh 10000 -DQUILL_SANITIZE=address   runs it under AddressSanitizer as well.
# QUILL_SOAK_BUILD_DIR picks the build tree (default build/soak, or build/soak-<sanitizer>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
requests=${1:-10000}
shift || true
"$root/scripts/setup.sh"
suffix=""
for option in "$@"; do
  case $option in -DQUILL_SANITIZE=*) suffix="-${option#-DQUILL_SANITIZE=}" ;; esac
done
dir=${QUILL_SOAK_BUILD_DIR:-$root/build/soak$suffix}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DQUILL_BUILD_FRONT=OFF -DQUILL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target SoakTest
echo "=== soak: $requests requests"
QUILL_SOAK_REQUESTS=$requests "$dir/tests/Protocols/SoakTest"
