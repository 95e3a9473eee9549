#!/usr/bin/env bash
# Installs what is missing, builds Quill with its tests and runs every test.
# Usage: scripts/test.sh [cmake options...]; QUILL_BUILD_DIR picks the build tree (default build/test).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${QUILL_BUILD_DIR:-$root/build/test}
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_WERROR=$werror -DBUILD_TESTING=ON "$@"
export QT_QPA_PLATFORM=offscreen
cd "$dir"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
