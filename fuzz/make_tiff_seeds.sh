#!/usr/bin/env bash
# Remakes the seed corpora of the TIFF pixel, CCITT and LZW fuzz targets from small pictures
# (ImageMagick and libtiff's tiffcp): every compression and layout the reader decodes.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
load=corpus/tiffload ccitt=corpus/tiffccitt lzw=corpus/tifflzw
mkdir -p "$load" "$ccitt" "$lzw"
convert -seed 3 -size 13x9 plasma: -depth 8 -compress none "$tmp/rgb.tif"
convert "$tmp/rgb.tif" -colorspace Gray "$tmp/gray.tif"
convert "$tmp/rgb.tif" -depth 16 "$tmp/rgb16.tif"
convert "$tmp/rgb.tif" -colors 7 -type Palette "$tmp/pal.tif"
convert -seed 4 -size 40x12 plasma: -threshold 50% -type Bilevel -depth 1 "$tmp/bw.tif"
convert "$tmp/rgb.tif" -alpha set -channel A -evaluate set 60% +channel "$tmp/rgba.tif"
convert "$tmp/rgb.tif" -colorspace CMYK "$tmp/cmyk.tif"
convert "$tmp/rgb.tif" -colorspace Lab "$tmp/lab.tif"
convert "$tmp/rgb.tif" -colorspace Gray -define quantum:format=floating-point -depth 32 -compress none "$tmp/float.tif" || true
n=0
seed() { tiffcp "$@" "$load/s$n.tif" 2>/dev/null || true; n=$((n + 1)); }
for o in "-c none" "-c lzw" "-c lzw:2 -r 3" "-c zip:2" "-c packbits" "-c jpeg -r 8" "-c jpeg:r -t -w 16 -l 16" \
         "-c lzw -p separate" "-c zip -t -w 16 -l 16" "-B -c lzw:2"; do
  seed $o "$tmp/rgb.tif"
done
for f in gray rgb16 pal rgba cmyk lab float; do seed -c lzw:2 "$tmp/$f.tif"; done
seed -c jpeg "$tmp/gray.tif"
convert "$tmp/rgb.tif" -colorspace CMYK -compress jpeg "$load/cmykjpeg.tif"
for o in "-c g3" "-c g3:2d:fill" "-c g4" "-c g4 -f lsb2msb" "-c none -f lsb2msb" "-c packbits"; do
  seed $o "$tmp/bw.tif"
done
# The raw strips for the decoders alone: 3 bytes of settings (coding, width), then the data.
python3 - "$load" "$ccitt" "$lzw" <<'PY'
import struct, sys, glob, os
load, ccitt, lzw = sys.argv[1:4]
def tags(d):
    le = d[:2] == b'II'
    e = '<' if le else '>'
    off = struct.unpack(e + 'I', d[4:8])[0]
    n = struct.unpack(e + 'H', d[off:off + 2])[0]
    t = {}
    for i in range(n):
        tag, typ, cnt, val = struct.unpack(e + 'HHII', d[off + 2 + 12 * i: off + 14 + 12 * i])
        size = {3: 2, 4: 4}.get(typ, 1)
        if size * cnt <= 4:
            raw = d[off + 10 + 12 * i: off + 14 + 12 * i]
        else:
            raw = d[val: val + size * cnt]
        fmt = e + ('H' if size == 2 else 'I' if size == 4 else 'B') * cnt
        t[tag] = list(struct.unpack(fmt, raw[:size * cnt]))
    return t
k = 0
for f in sorted(glob.glob(load + '/*.tif')):
    d = open(f, 'rb').read()
    if d[:2] not in (b'II', b'MM') or d[2:4] not in (b'*\0', b'\0*'):
        continue
    t = tags(d)
    comp = t.get(259, [1])[0]
    offs, counts = t.get(273) or t.get(324), t.get(279) or t.get(325)
    if not offs:
        continue
    strip = d[offs[0]:offs[0] + counts[0]]
    if comp in (2, 3, 4):
        w = t[256][0]
        opt = (t.get(292, [0])[0] & 1) << 2
        fill = 0x80 if t.get(266, [1])[0] == 2 else 0
        open(f'{ccitt}/c{k}.bin', 'wb').write(bytes([(comp - 2) | opt | fill | 0x30, w & 255, w >> 8]) + strip)
    elif comp == 5:
        open(f'{lzw}/l{k}.bin', 'wb').write(bytes([12]) + strip)
    k += 1
PY
# Old-style LZW: GIF code data of 8-bit symbols, least significant bit first.
convert -seed 9 -size 40x20 plasma: -colors 256 "$tmp/x.gif"
python3 - "$tmp/x.gif" "$lzw/old.bin" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
p = 13 + (3 << ((d[10] & 7) + 1) if d[10] & 0x80 else 0)
while d[p] != 0x2C:
    p += 2
    while d[p]:
        p += d[p] + 1
    p += 1
p += 10
p += 1  # minimum code size
out = bytearray()
while d[p]:
    out += d[p + 1:p + 1 + d[p]]
    p += d[p] + 1
open(sys.argv[2], 'wb').write(bytes([0x1C]) + bytes(out))
PY
