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
# A test that fails is run once more, since the sanitizer's slowdown on a machine busy with the other
# stages can stretch a wait past a test's limit; but a race report fails the stage whether or not
# the second run passed, so a race that shows only now and then is never passed over.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
rc=0
(cd "$dir" && QT_QPA_PLATFORM=offscreen TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -L threads --repeat until-pass:2) 2>&1 |
  tee "$log" || rc=$?
if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "ci-extra: ThreadSanitizer reported a race (above), in a run that failed and was repeated"
  exit 1
fi
# The tests that passed only when repeated, so that the log names them.
grep -E "Test +#[0-9]+: .*[*]{3}" "$log" | sed 's/^/ci-extra: run twice: /' || true
[ "$rc" = 0 ] || exit "$rc"

echo "=== fuzz targets, ${QUILL_CI_FUZZ_SECONDS:-10} s each"
scripts/fuzz.sh "${QUILL_CI_FUZZ_SECONDS:-10}"
