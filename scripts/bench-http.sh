#!/usr/bin/env bash
# Builds the HTTP benchmark in a Release tree and runs it against its own nginx on loopback.
# Usage: scripts/bench-http.sh [benchmark flags...], for example --benchmark_filter=Small
# Quick run: QUILL_BENCH_BYTES=64M QUILL_BENCH_REQUESTS=200 QUILL_BENCH_REPEATS=1 scripts/bench-http.sh
# QUILL_BUILD_DIR picks the build tree (default build/bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${QUILL_BUILD_DIR:-$root/build/bench}
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_BENCH=ON \
  -DQUILL_BUILD_FRONT=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target HttpBench
exec "$dir/bench/HttpBench" "$@"
