#!/usr/bin/env bash
# Writes the fuzz targets' starting corpora into DIR (default build-fuzz/seeds):
# the library's own output at every level and form (fuzz/make_seeds.cpp),
# and raw deflate streams made on this machine by gzip and by zlib at many
# settings, for the deflate engine's targets. Seeds are made, never committed.
# Also JPEGs from cjpeg, zstd frames from zstd, the committed Parquet files,
# and Python-written safetensors files and pickles for the format readers.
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
inputs=(/usr/include/stdio.h /usr/share/common-licenses/GPL-3 "$root/CMakeLists.txt" "$root/src/block.cpp")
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

# JPEGs written by cjpeg at several settings (the model's own forms of them
# are made by the seed maker), over a small picture made here.
jpg="$out/.jpeg"
mkdir -p "$jpg"
python3 - "$jpg/in.ppm" "$jpg/grey.pgm" "$jpg/tall.ppm" <<'PY'
import sys
w, h = 48, 40
rgb = bytearray()
grey = bytearray()
for y in range(h):
    for x in range(w):
        v = (x * 5 + y * 3 + ((x * y) % 17) * 4) & 255
        rgb += bytes((v, (v * 3 + y) & 255, (x * 7) & 255))
        grey.append((v + y) & 255)
open(sys.argv[1], 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(rgb))
open(sys.argv[2], 'wb').write(b'P5\n%d %d\n255\n' % (w, h) + bytes(grey))
# Tall and narrow: 128 block rows, so that the compact form holds several
# coefficient chunks.
w, h = 16, 1024
tall = bytearray()
for y in range(h):
    for x in range(w):
        v = (x * 9 + y // 3 + ((x * y) % 13) * 5) & 255
        tall += bytes((v, (v + y) & 255, (x * 11 + y) & 255))
open(sys.argv[3], 'wb').write(b'P6\n%d %d\n255\n' % (w, h) + bytes(tall))
PY
n=0
for args in "-quality 75" "-quality 95 -optimize" "-progressive" "-restart 1" "-sample 1x1" "-quality 30 -sample 2x1"; do
  # shellcheck disable=SC2086
  cjpeg $args "$jpg/in.ppm" > "$jpg/c$n.jpg"
  # shellcheck disable=SC2086
  cjpeg $args -grayscale "$jpg/grey.pgm" > "$jpg/g$n.jpg"
  n=$((n + 1))
done
cjpeg -sample 1x1 -quality 25 "$jpg/tall.ppm" > "$jpg/tall.jpg"
cjpeg -restart 2 -quality 40 "$jpg/tall.ppm" > "$jpg/tall_restart.jpg"
rm -f "$jpg/in.ppm" "$jpg/grey.pgm" "$jpg/tall.ppm"

"$build/fuzz/make_seeds" "$out" "$raw" "$jpg" "$root/tests/data"
rm -rf "$raw" "$jpg"

# zstd frames written by zstd itself at the levels the re-creation follows,
# with and without the content checksum.
mkdir -p "$out/rezstd"
n=0
for f in /usr/include/stdio.h "$root/src/block.cpp" /usr/share/common-licenses/GPL-3; do
  [ -r "$f" ] || continue
  for size in 100 3000 20000; do
    for level in 1 3; do
      head -c "$size" "$f" | zstd -q -"$level" -c > "$out/rezstd/zstd_${n}_${size}_$level"
      head -c "$size" "$f" | zstd -q -"$level" --no-check -c > "$out/rezstd/zstd_${n}_${size}_${level}_nc"
    done
  done
  n=$((n + 1))
done

# Parquet files written by DuckDB and Polars (committed test data).
mkdir -p "$out/parquet"
cp "$root"/tests/data/parquet/*.parquet "$out/parquet/"

# Safetensors files and torch pickles: Python-written here, and the pickles
# of the committed torch archives.
python3 - "$out" "$root/tests/data/torch" <<'PY'
import collections, io, json, os, pickle, struct, sys, zipfile
out, torch_dir = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(out, 'safetensors'), exist_ok=True)
widths = {'F32': 4, 'F16': 2, 'BF16': 2, 'I64': 8, 'F64': 8, 'U8': 1, 'I32': 4}
for i, (dtypes, meta) in enumerate([(['F32'], None), (['F16', 'I64', 'BF16'], {'format': 'pt'}),
                                    (['F64', 'U8', 'F32', 'I32'], None), ([], None)]):
    header, data = {}, b''
    for j, dt in enumerate(dtypes):
        n = 4 * (j + 2)
        w = widths[dt]
        header['t%d.weight' % j] = {'dtype': dt, 'shape': [2, n // 2], 'data_offsets': [len(data), len(data) + n * w]}
        data += bytes((k * 7 + j) & 255 for k in range(n * w))
    if meta:
        header['__metadata__'] = meta
    h = json.dumps(header).encode()
    h += b' ' * (-len(h) % 8)
    open(os.path.join(out, 'safetensors', 'st%d' % i), 'wb').write(struct.pack('<Q', len(h)) + h + data)
os.makedirs(os.path.join(out, 'torch'), exist_ok=True)
for name in sorted(os.listdir(torch_dir)):
    if name.endswith('.pt'):
        with zipfile.ZipFile(os.path.join(torch_dir, name)) as z:
            for e in z.namelist():
                if e.endswith('data.pkl'):
                    open(os.path.join(out, 'torch', name + '.pkl'), 'wb').write(z.read(e))
class Storage:
    def __init__(self, cls, key):
        self.cls, self.key = cls, key
class Pickler(pickle.Pickler):
    def persistent_id(self, obj):
        if isinstance(obj, Storage):
            return ('storage', obj.cls, obj.key, 'cpu', 4)
        return None
import types
fake = types.ModuleType('torch')
class FloatStorage: pass
class HalfStorage: pass
FloatStorage.__module__ = HalfStorage.__module__ = 'torch'
fake.FloatStorage, fake.HalfStorage = FloatStorage, HalfStorage
sys.modules['torch'] = fake
obj = collections.OrderedDict([('a', (Storage(FloatStorage, '0'), 0, (2, 2), (2, 1))),
                               ('b', [Storage(HalfStorage, '1'), 1.5, None, True, b'xy'])])
for proto in (2, 4):
    buf = io.BytesIO()
    Pickler(buf, protocol=proto).dump(obj)
    open(os.path.join(out, 'torch', 'made_p%d.pkl' % proto), 'wb').write(buf.getvalue())
PY

# Small containers for the walker: gzip members, zlib, a tar.gz, zstd frames,
# a PDF written with python's zlib and the smallest PNG files of the machine.
walk="$out/container_walk"
wraw="$out/.walk"
mkdir -p "$walk" "$wraw"
head -c 6000 /usr/share/common-licenses/GPL-3 > "$wraw/in"
gzip -n -6 -c "$wraw/in" > "$walk/gzip"
{ gzip -n -1 -c "$wraw/in"; gzip -n -9 -c "$wraw/in"; printf 'xyz'; } > "$walk/gzip_two"
zstd -q -c -3 "$walk/gzip" > "$walk/zstd_gzip"
zstd -q -c -1 "$wraw/in" > "$walk/zstd"
mkdir -p "$wraw/t" && cp "$walk/gzip" "$wraw/in" "$wraw/t/"
tar -C "$wraw" -cf - t | gzip -n -6 > "$walk/tar_gz"
tar -C "$wraw" -cf "$walk/tar" t
rm -rf "$wraw/t"
python3 - "$walk" "$wraw/in" <<'PY'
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
# Zip archives (deflated, stored, ZIP64, streamed to a pipe), the torch
# archives, and a torch archive against its renamed copy.
zc="$out/zip_container"
mkdir -p "$zc"
python3 - "$zc" "$wraw/in" <<'PY'
import sys, zipfile, io
out, data = sys.argv[1], open(sys.argv[2], 'rb').read()[:3000]
for name, kind, z64 in (('deflated', zipfile.ZIP_DEFLATED, False), ('stored', zipfile.ZIP_STORED, False),
                        ('zip64', zipfile.ZIP_DEFLATED, True)):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', kind) as z:
        with z.open('a.txt', 'w', force_zip64=z64) as f: f.write(data)
        z.writestr('b.txt', data[::-1])
    open(out + '/' + name, 'wb').write(b.getvalue())
PY
python3 -c "import zipfile,sys
z=zipfile.ZipFile(sys.stdout.buffer,'w',zipfile.ZIP_DEFLATED)
with z.open('a','w') as f: f.write(open('$wraw/in','rb').read()[:3000])
z.close()" | cat > "$zc/streamed"
cp "$root/tests/data/torch/weights_p2.pt" "$zc/torch"
{ sed 's/weights_p2/weights_q2/g' "$root/tests/data/torch/weights_p2.pt"; printf '\n--base--\n'; cat "$root/tests/data/torch/weights_p2.pt"; } > "$zc/torch_against"
# The zip archives again behind a setting byte (the feed's room: all of it,
# or 12 KiB), and one whose plain data passes a max block (256 KiB) while its
# members are opened; a gzip file, a tar.gz (whose first stream, the tar, is
# opened further) and a PNG image, which hand on their first stream.
zf="$out/zip_feed"
mkdir -p "$zf"
for f in deflated stored zip64 streamed; do
  { printf '\x80'; cat "$zc/$f"; } > "$zf/${f}_all"
  { printf '\x03'; cat "$zc/$f"; } > "$zf/${f}_small"
done
{ printf '\x80'; cat "$walk/gzip"; } > "$zf/gzip"
{ printf '\x80'; cat "$walk/tar_gz"; } > "$zf/tar_gz"
if [ -f "$walk/png_0" ]; then { printf '\x80'; cat "$walk/png_0"; } > "$zf/png"; fi
python3 - "$zf/long" "$wraw/in" <<'PY'
import sys, zipfile, io
out, data = sys.argv[1], open(sys.argv[2], 'rb').read()[:3000]
b = io.BytesIO()
with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in range(6):
        z.writestr('m%d.txt' % i, (data + b'%d' % i) * 40)
open(out, 'wb').write(b'\x81' + b.getvalue())
PY
rm -rf "$wraw"
for d in "$out"/*; do echo "seeds: $(basename "$d") $(ls "$d" | wc -l)"; done
