#!/usr/bin/env bash
# The benchmark suite: builds Release, starts its own nginx on loopback (and stops it), and prints
# one table: quill-get, the library at its defaults (bench/QuillPeer.cpp), curl, libcurl
# (bench/CurlPeer.c) and wget against the receive and splice loops for a large file into a file
# and into /dev/null (median of several interleaved runs, as ratios, with spread and CPU time),
# the library into each kind of stream a caller passes; the library against libcurl and the plain
# blocking C loop (bench/BlockingLoop.c) for small GETs over one connection, a chunked
# body, 64 downloads at once, 10,000 small GETs over 64 threads, small GETs over TLS (one
# connection, and a resumed one each), the start-up of one GET against curl and wget, and a PUT of
# the large file from a file against curl -T to a loopback server that drops it; the peak
# memory of each; the window's event latency with 8 downloads running; and every microbenchmark of
# bench/, run briefly. Then a second table: quill-get --split
# against aria2c on a server limited per connection, and -j against curl --parallel. Then -r
# against wget -r on a generated site of a few hundred files. Then a large https GET, quill-get against curl with the same authority and cipher, with kTLS's offer,
# then 200 small https files at -j 64, -j 8 and -j 1 against curl -Z --parallel-max 64, and one https
# file with -s 16 against -s 1.
#
# Sizes for a quick run:
#   QUILL_BENCH_SIZE_MB=256 QUILL_BENCH_RUNS=3 QUILL_BENCH_REQUESTS=500 QUILL_BENCH_WINDOW_MB=64 scripts/bench.sh
# QUILL_BENCH_SIZE_MB (1024): the large file; QUILL_BENCH_RUNS (5): rounds; QUILL_BENCH_REQUESTS
# (2000): small GETs; QUILL_BENCH_WINDOW_MB (256): each of the window's 8 downloads;
# QUILL_BENCH_CHUNKED_MB (100), QUILL_BENCH_PARALLEL (64), QUILL_BENCH_PARALLEL_MB (16),
# QUILL_BENCH_PARALLEL_REQUESTS (10000): the chunked body and the transfers at once;
# QUILL_BENCH_DIR: where the downloaded files go (default the temporary folder);
# QUILL_BUILD_DIR: the build tree (default build/bench-suite).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${QUILL_BUILD_DIR:-$root/build/bench-suite}
# Some microbenchmarks use the test support library, which is built with the tests enabled; only
# the programs below are built, not the tests.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILL_BUILD_BENCH=ON -DQUILL_BUILD_FRONT=ON \
  -DBUILD_TESTING=ON >/dev/null
# Every Google Benchmark program of bench/ (HttpBench runs once, for the small GETs).
mapfile -t programs < <(grep -oE '^quill_add_bench\([A-Za-z0-9_]+' "$root/bench/CMakeLists.txt" | sed 's/.*(//')
cmake --build "$dir" --parallel "$(nproc)" --target quill-get quill-bench quill-peer curl-peer blocking-loop WindowBench quill-split-bench quill-crawl-bench quill-tls-bench \
  "${programs[@]}"

micro=()
for program in "${programs[@]}"; do
  [ "$program" = HttpBench ] || micro+=(--micro "$dir/bench/$program")
done
window=()
[ -x "$dir/bench/WindowBench" ] && window=(--window-bench "$dir/bench/WindowBench")

"$dir/bench/quill-bench" --quill-get "$dir/cli/quill-get" --http-bench "$dir/bench/HttpBench" \
  --quill-peer "$dir/bench/quill-peer" --curl-peer "$dir/bench/curl-peer" --blocking-loop "$dir/bench/blocking-loop" \
  "${window[@]}" "${micro[@]}"
# quill-get over several connections: --split against aria2c on a rate-limited server, -j against
# curl --parallel (bench/SplitBench.cpp; QUILL_SPLIT_BENCH_MB, _RATE, _RUNS, _FILES, _FILE_KB).
echo
"$dir/bench/quill-split-bench" --quill-get "$dir/cli/quill-get"
# Recursive download: -r -np against wget on the tests' generated site (bench/CrawlBench.cpp;
# QUILL_CRAWL_BENCH_RUNS).
echo
"$dir/bench/quill-crawl-bench" --quill-get "$dir/cli/quill-get"
# https: the same file size over TLS 1.3, then many small files and a split file (bench/TlsBench.cpp;
# QUILL_TLS_BENCH_MB, _RUNS, _CIPHER, _FILES, _FILE_KB, _SPLIT_MB).
echo
QUILL_TLS_BENCH_MB=${QUILL_TLS_BENCH_MB:-${QUILL_BENCH_SIZE_MB:-1024}} QUILL_TLS_BENCH_RUNS=${QUILL_TLS_BENCH_RUNS:-${QUILL_BENCH_RUNS:-5}} \
  exec "$dir/bench/quill-tls-bench" --quill-get "$dir/cli/quill-get"
