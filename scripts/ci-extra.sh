#!/usr/bin/env bash
# The parts of CI beyond the README's test command and the AddressSanitizer run: the threaded tests
# under ThreadSanitizer and every fuzz target for a bounded few seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

echo "=== ThreadSanitizer (threaded tests)"
dir=$root/build/tsan
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILL_SANITIZE=thread -DQUILL_BUILD_BENCH=OFF \
  -DBUILD_TESTING=ON
(cd "$dir" && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L threads)

echo "=== fuzz targets, ${QUILL_CI_FUZZ_SECONDS:-10} s each"
scripts/fuzz.sh "${QUILL_CI_FUZZ_SECONDS:-10}"
