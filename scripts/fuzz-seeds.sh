#!/usr/bin/env bash
# Writes the fuzz targets' starting corpora into DIR (default build-fuzz/seeds):
# the library's own output at every level and form (fuzz/make_seeds.cpp),
# and raw deflate streams made on this machine by gzip and by zlib at many
# settings, for the deflate engine's targets. Seeds are made, never committed.
#   scripts/fuzz-seeds.sh [BUILD_DIR] [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-fuzz}
out=${2:-$build/seeds}
rm -rf "$out"
mkdir -p "$out"
raw="$out/.deflate"
mkdir -p "$raw"

# Inputs of a few shapes from files of the machine.
inputs=(/usr/include/stdio.h /usr/share/common-licenses/GPL-3 "$root/CMakeLists.txt" "$root/src/lib/block.cpp")
n=0
for f in "${inputs[@]}"; do
  [ -r "$f" ] || continue
  head -c 20000 "$f" > "$raw/in"
  for level in 1 6 9; do
    # gzip -n writes a 10-byte header and an 8-byte trailer around the raw stream.
    gzip -n -"$level" -c "$raw/in" | tail -c +11 | head -c -8 > "$raw/gzip_${n}_$level"
  done
  n=$((n + 1))
done
python3 - "$raw" "${inputs[@]}" <<'PY'
import sys, zlib, os
out = sys.argv[1]
for i, path in enumerate(sys.argv[2:]):
    if not os.access(path, os.R_OK):
        continue
    data = open(path, 'rb').read()[:20000]
    for level in (0, 1, 3, 5, 9):
        for mem in (1, 8, 9):
            for strategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_HUFFMAN_ONLY, zlib.Z_FIXED):
                c = zlib.compressobj(level, zlib.DEFLATED, -15, mem, strategy)
                open(os.path.join(out, f'zlib_{i}_{level}_{mem}_{strategy}'), 'wb').write(c.compress(data) + c.flush())
PY
rm -f "$raw/in"

# Small containers for the walker: gzip members, zlib, a tar.gz, zstd frames,
# a PDF written with python's zlib and the smallest PNG files of the machine.
walk="$out/container_walk"
mkdir -p "$walk"
head -c 6000 /usr/share/common-licenses/GPL-3 > "$raw/in"
gzip -n -6 -c "$raw/in" > "$walk/gzip"
{ gzip -n -1 -c "$raw/in"; gzip -n -9 -c "$raw/in"; printf 'xyz'; } > "$walk/gzip_two"
zstd -q -c -3 "$walk/gzip" > "$walk/zstd_gzip"
zstd -q -c -1 "$raw/in" > "$walk/zstd"
mkdir -p "$raw/t" && cp "$walk/gzip" "$raw/in" "$raw/t/"
tar -C "$raw" -cf - t | gzip -n -6 > "$walk/tar_gz"
tar -C "$raw" -cf "$walk/tar" t
rm -rf "$raw/t"
python3 - "$walk" "$raw/in" <<'PY'
import sys, zlib
out, data = sys.argv[1], open(sys.argv[2], 'rb').read()
open(out + '/zlib', 'wb').write(zlib.compress(data, 6))
z = zlib.compress(data[:3000], 9)
pdf = b'%PDF-1.4\n1 0 obj\n<< /Filter /FlateDecode >>\nstream\n' + z + b'\nendstream\nendobj\n%%EOF\n'
open(out + '/pdf', 'wb').write(pdf)
PY
n=0
for f in $(find /usr/share -name '*.png' -size -4k 2>/dev/null | sort | head -4); do
  cp "$f" "$walk/png_$n"
  n=$((n + 1))
done
rm -f "$raw/in"
"$build/fuzz/make_seeds" "$out" "$raw"
rm -rf "$raw"
for d in "$out"/*; do echo "seeds: $(basename "$d") $(ls "$d" | wc -l)"; done
