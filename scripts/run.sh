#!/usr/bin/env bash
# Installs what is missing, builds the downloader, starts the bundled demo server on loopback and
# opens the window with its URL. The demo server stops when the window closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir=${QUILL_BUILD_DIR:-$root/build/release}
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILL_BUILD_BENCH=OFF
if [ ! -x "$dir/front/quill-download" ]; then
  echo "run: the window is not built yet" >&2
  exit 1
fi
port_file=$(mktemp)
"$dir/tools/quill-demo-server" --port 0 --port-file "$port_file" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$port_file"' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")
"$dir/front/quill-download" --url "http://127.0.0.1:$port/demo.bin"
