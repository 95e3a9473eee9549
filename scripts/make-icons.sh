#!/usr/bin/env bash
# Draws the three 16 x 16 list icons of the download window with ImageMagick and writes them to
# front/icons/. The PNGs are committed; run this only to change the artwork.
#   downloading.png  a blue circular badge with a white downward arrow
#   finished.png     a document page with a folded corner
#   failed.png       a red circular badge with a white exclamation mark
# Each icon is drawn at 8 times its size and scaled down, which gives smooth edges.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/front/icons
mkdir -p "$out"
command -v convert >/dev/null || { echo "make-icons: ImageMagick's convert is needed" >&2; exit 1; }

big=128
# Common finish: scale to 16 x 16, keep the alpha channel, drop metadata so the files are stable.
finish() { convert "$1" -filter Lanczos -resize 16x16 -depth 8 -strip -define png:color-type=6 "$2"; rm -f "$1"; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Blue badge, white arrow pointing down: a shaft and a head.
convert -size ${big}x${big} xc:none \
  -fill '#1f6fd1' -stroke '#0f4c99' -strokewidth 6 -draw "circle 64,64 64,5" \
  -fill white -stroke none \
  -draw "rectangle 52,26 76,66" \
  -draw "polygon 30,60 98,60 64,102" \
  "$tmp/downloading.png"
finish "$tmp/downloading.png" "$out/downloading.png"

# A white page with a grey outline, a folded top-right corner and three text lines.
convert -size ${big}x${big} xc:none \
  -fill white -stroke '#5a5a5a' -strokewidth 6 \
  -draw "polygon 22,6 82,6 108,32 108,122 22,122" \
  -fill '#d8d8d8' -draw "polygon 82,6 82,32 108,32" \
  -stroke '#7a8ca8' -strokewidth 7 \
  -draw "line 38,56 92,56" -draw "line 38,76 92,76" -draw "line 38,96 78,96" \
  "$tmp/finished.png"
finish "$tmp/finished.png" "$out/finished.png"

# Red badge, white exclamation mark: a bar and a dot.
convert -size ${big}x${big} xc:none \
  -fill '#d42a2a' -stroke '#9c1414' -strokewidth 6 -draw "circle 64,64 64,5" \
  -fill white -stroke none \
  -draw "roundrectangle 54,24 74,80 6,6" \
  -draw "circle 64,98 64,88" \
  "$tmp/failed.png"
finish "$tmp/failed.png" "$out/failed.png"

echo "make-icons: wrote $out/downloading.png, finished.png, failed.png"
