#!/bin/sh
# Renders the hicolor PNGs (16, 48, 128 px) from the scalable icon. Run after
# changing the SVG and commit the PNGs; needs rsvg-convert (librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 16 48 128; do
  mkdir -p "${size}x${size}"
  rsvg-convert -w "$size" -h "$size" org.kx2740.MemoryReader.svg \
    -o "${size}x${size}/org.kx2740.MemoryReader.png"
done
