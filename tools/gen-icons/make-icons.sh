#!/bin/sh
# Draws the Orvia app icon and writes every size the packages and the window
# need into icons/. Run from anywhere; needs ImageMagick 6 (/usr/bin/convert).
#
# The mark: a rounded square with an indigo-to-teal gradient, a bold white ring
# (the "O") and a small orbiting dot in a gap of the ring. It is drawn large
# and scaled down; the 32 px size is drawn on its own with a heavier ring so it
# stays crisp in a tray or title bar.
set -eu
CONVERT=${CONVERT:-/usr/bin/convert}
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../icons}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# draw_icon SIZE RING_RADIUS RING_WIDTH DOT_RADIUS OUTPUT
# All geometry is given on a 1024 canvas and scaled to SIZE at the end.
draw_icon() {
  size=$1 ring_r=$2 ring_w=$3 dot_r=$4 dest=$5
  c=512
  # Gap in the ring around the dot, at the upper right (45 degrees).
  dot_x=$(awk "BEGIN{printf \"%d\", $c + $ring_r * 0.7071}")
  dot_y=$(awk "BEGIN{printf \"%d\", $c - $ring_r * 0.7071}")
  gap_r=$(awk "BEGIN{printf \"%d\", $dot_r + $ring_w * 0.55}")
  # Background: diagonal gradient clipped to a rounded square, with a soft
  # light from the top for depth.
  "$CONVERT" -size 1024x1024 -define gradient:direction=SouthEast \
    gradient:'#4338CA'-'#0EA5A4' \
    \( -size 1024x1024 gradient:'rgba(255,255,255,0.14)'-'rgba(255,255,255,0)' \) \
    -compose over -composite \
    \( -size 1024x1024 xc:black -fill white -draw "roundrectangle 40,40 983,983 210,210" \) \
    -alpha off -compose copy_opacity -composite "$tmp/bg.png"
  # The mark as a coverage mask: the ring, a gap cut at the upper right, the
  # dot inside the gap; then white with that coverage as its alpha.
  "$CONVERT" -size 1024x1024 xc:black \
    -fill none -stroke white -strokewidth "$ring_w" \
    -draw "circle $c,$c $((c + ring_r)),$c" \
    -stroke none -fill black -draw "circle $dot_x,$dot_y $((dot_x + gap_r)),$dot_y" \
    -fill white -draw "circle $dot_x,$dot_y $((dot_x + dot_r)),$dot_y" \
    -background white -alpha shape "$tmp/mark.png"
  # A faint shadow under the mark keeps it legible on the light end.
  "$CONVERT" "$tmp/mark.png" -background 'rgba(15,23,42,0.30)' -shadow 50x10+0+8 \
    "$tmp/shadow.png"
  "$CONVERT" "$tmp/bg.png" \
    \( "$tmp/shadow.png" -gravity center -crop 1024x1024+0+0 +repage \) \
    -gravity center -compose src_atop -composite \
    "$tmp/mark.png" -compose over -composite "$tmp/full.png"
  "$CONVERT" "$tmp/full.png" -filter Lanczos -resize "${size}x${size}" \
    -define png:exclude-chunks=date,time -strip "PNG32:$dest"
}

draw_icon 256 270 120 62 "$out/128x128@2x.png"
draw_icon 128 270 124 64 "$out/128x128.png"
draw_icon 32 280 160 78 "$out/32x32.png"
draw_icon 16 290 190 80 "$tmp/16.png"
draw_icon 48 275 140 70 "$tmp/48.png"
draw_icon 64 272 132 66 "$tmp/64.png"
"$CONVERT" "$tmp/16.png" "$out/32x32.png" "$tmp/48.png" "$tmp/64.png" \
  "$out/128x128.png" "$out/128x128@2x.png" "$out/icon.ico"
