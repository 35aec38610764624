#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders the application icon's PNG sizes for the hicolor theme from the SVG
# beside this script. The PNGs are committed, so a build needs no SVG renderer;
# run this again after changing the SVG (needs librsvg2-bin and optipng if present).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
id=io.github.kestrune.Kestrune
for size in 16 22 24 32 48 64 128 256; do
  out="$here/hicolor/${size}x${size}/apps/$id.png"
  mkdir -p "$(dirname "$out")"
  rsvg-convert -w "$size" -h "$size" -o "$out" "$here/$id.svg"
  if command -v optipng >/dev/null; then optipng -quiet -o7 -strip all "$out"; fi
done
