#!/usr/bin/env bash
# Makes docs/screenshot.png, the README's picture of the window during a download, and beside it
# docs/screenshot-menu.png (a row's context menu) and docs/screenshot-tooltip.png (its tooltip):
# builds the window, starts the bundled demo server on loopback, and runs a download from it on a
# virtual X display (Xvfb), where the window takes the pictures a few seconds in.
# Usage: scripts/screenshot.sh [milliseconds into the download, default 3000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
after=${1:-3000}
"$root/scripts/setup.sh"
dir=${QUILL_BUILD_DIR:-$root/build/release}
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUILL_BUILD_BENCH=OFF

port_file=$(mktemp)
"$dir/tools/quill-demo-server" --port 0 --port-file "$port_file" &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$port_file"' EXIT
for _ in $(seq 50); do [ -s "$port_file" ] && break; sleep 0.1; done
[ -s "$port_file" ] || { echo "screenshot: the demo server did not start" >&2; exit 1; }
port=$(cat "$port_file")

mkdir -p "$root/docs"
xvfb-run -a -s "-screen 0 1024x768x24" \
  "$dir/front/quill-download-screenshot" --url "http://127.0.0.1:$port/demo.bin" \
  --out "$root/docs/screenshot.png" --after "$after" \
  --menu-out "$root/docs/screenshot-menu.png" --hint-out "$root/docs/screenshot-tooltip.png"
echo "screenshot: wrote $root/docs/screenshot.png, screenshot-menu.png and screenshot-tooltip.png"
