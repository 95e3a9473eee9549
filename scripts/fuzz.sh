#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and runs each of them.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 300 s, every target)
# New inputs go to fuzz-corpus/<target>/ (not committed); crashes are written as crash-* files into
# fuzz-corpus/ and make the script fail. Copy a crash into tests/fuzz/corpus/<target>/ to keep it as
# a regression case once it is mended.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-300}
shift || true
"$root/scripts/setup.sh"
dir=${QUILL_FUZZ_BUILD_DIR:-$root/build/fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILL_FUZZ=ON -DQUILL_SANITIZE=address -DQUILL_BUILD_FRONT=OFF -DQUILL_BUILD_BENCH=OFF -DBUILD_TESTING=ON >/dev/null
cmake --build "$dir" --parallel "${QUILL_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
status=0
for t in "${targets[@]}"; do
  bin="$dir/tests/fuzz/$t"
  [ -x "$bin" ] || { echo "fuzz: $t is not built" >&2; status=1; continue; }
  work="$root/fuzz-corpus/$t"
  mkdir -p "$work"
  echo "=== fuzz $t for ${seconds}s"
  log="$work.log"
  rc=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$root/fuzz-corpus/" \
    -print_final_stats=1 "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  tail -n 12 "$log"
  [ $rc -eq 0 ] || { echo "fuzz: $t failed (exit $rc); see $log" >&2; status=1; }
done
exit $status
