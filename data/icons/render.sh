#!/usr/bin/env bash
# Renders the PNG sizes of the application icon from its SVG. The PNGs are
# kept in the tree, so building never needs this; run it after editing the
# SVG (needs rsvg-convert, Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/hicolor"
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" scalable/apps/quillbay.svg -o "${size}x${size}/apps/quillbay.png"
done
