#!/usr/bin/env bash
# Writes the frozen forms into tests/data/forms (or DIR) with the library of
# an optimised build (BUILD, default ./build): compressed forms of every
# level and envelope kind, envelopes of the older kinds the readers still
# accept, a small store directory, and MANIFEST.sha256, which gives for every
# form the SHA-256 and length of what it restores to and how it was written.
# tests/forms_test.cpp restores them all and writes the committed originals
# again.
#
#   scripts/make-forms.sh [DIR [BUILD]]
#
# The forms are frozen: run this only for a deliberate, documented change of
# a stored format, never to make the test pass after a change that was meant
# to keep every stored byte (see README.md).
#
# Inputs come from files of the machine (Debian's common licences, perl
# modules, C headers, the record and Parquet fixtures of tests/data) and
# the producers on it (gzip, tar, zstd, cjpeg, python3's zlib and zipfile),
# with sorted file lists and fixed times, so that one machine writes the same
# set every time. Originals of up to about 50 KB are kept beside their forms;
# larger ones are given by a repeat of a kept file (FILE*N in the manifest)
# or, when they are neither, by their SHA-256 and length alone. The parallel
# forms of levels 4 and 5 are kept for an input of one chunk only: their
# chunks (16 and 32 MiB) would cost the tests too much time.
#
# Manifest lines: SHA-256 LENGTH FORM FUNCTION KEY=VALUE...
#   compress2 level=L records=R threads=T original=FILE|FILE*N|-
#   compress_with_base ultra=U base=FILE original=FILE
#   pack level=L objects=FILE,FILE,...      (whole pack, objects joined)
#   unpack_object index=I                   (one object of the pack FORM)
#   older magic=M original=FILE             (forms_writer's older envelope)
#   store_get id=N name=NAME                (FORM is the store directory)
#   store_deleted id=N                      (SHA-256 and LENGTH are "-")
#   store_count                             (LENGTH is vorl_store_count)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$here/tests/data/forms}
build=$(cd "${2:-$here/build}" && pwd)
[ -f "$build/libvorl.a" ] || { echo "no $build/libvorl.a: build the library first" >&2; exit 1; }
for need in gzip tar zstd cjpeg python3 sha256sum; do
  command -v "$need" >/dev/null || { echo "missing $need (scripts/deps.sh)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export LC_ALL=C TZ=UTC

# The writer (tests/forms_writer.cpp) is built with the tests, against the
# build's own library.
cmake --build "$build" --target forms_writer >/dev/null
w=$build/forms_writer

# An existing set is replaced whole; any other non-empty folder is left alone.
if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then
  [ -f "$dir/MANIFEST.sha256" ] || { echo "$dir holds no frozen set: not replacing it" >&2; exit 1; }
  rm -rf "$dir"
fi
mkdir -p "$dir"
cd "$dir"
manifest=$tmp/manifest

sum() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }
# The bytes an original names: a file, or FILE*N (the file N times).
expand() {
  local source=$1
  case $source in
    *\**) local f=${source%\**} n=${source##*\*} i; for ((i = 0; i < n; i++)); do cat "$f"; done ;;
    *) cat "$source" ;;
  esac
}
# row FORM TRUTH FUNCTION ARGS...: a manifest line for FORM, whose restored
# bytes must equal the file TRUTH.
row() {
  local form=$1 truth=$2
  shift 2
  echo "$(sum "$truth") $(size "$truth") $form $*" >> "$manifest"
}
# Restores FORM with this build and requires the bytes of TRUTH.
check() {
  "$w" restore "$1" "$tmp/back"
  cmp -s "$tmp/back" "$2" || { echo "$1 does not restore to its original" >&2; exit 1; }
}
# form NAME LEVEL RECORDS THREADS ORIGINAL [keep]: vorl_compress2; ORIGINAL
# is a kept file, FILE*N, or a path outside the set (recorded as "-"). A form
# equal to one written before is not kept twice: its line names the first.
declare -A written
form() {
  local name=$1 level=$2 records=$3 threads=$4 orig=$5 keep=${6:-yes}
  expand "$orig" > "$tmp/in"
  "$w" compress "$level" "$records" "$threads" "$tmp/in" "$name"
  check "$name" "$tmp/in"
  local h
  h=$(sum "$name")
  if [ -n "${written[$h]:-}" ]; then
    rm "$name"
    name=${written[$h]}
  else
    written[$h]=$name
  fi
  [ "$keep" = yes ] || orig=-
  row "$name" "$tmp/in" compress2 "level=$level" "records=$records" "threads=$threads" "original=$orig"
}

# ---- originals
cp /usr/share/common-licenses/Apache-2.0 text.txt
: > empty.bin
head -c 32768 /bin/bash > code.bin
cp "$here/tests/data/records/sqlite.csv" table.csv
cp "$here/tests/data/parquet/polars_snappy.parquet" snappy.parquet
cp "$here/tests/data/parquet/duckdb_zstd_v1.parquet" zstd.parquet
cat /usr/share/common-licenses/GPL-2 /usr/share/common-licenses/LGPL-2.1 | gzip -6 -n > text.gz
# From a file: the tool's frames of standard input (no content size) are not
# the kind the re-creator takes.
cp /usr/share/common-licenses/LGPL-2.1 "$tmp/LGPL-2.1"
zstd -q -3 -c "$tmp/LGPL-2.1" > text.zst
perl5=$(cd /usr/share/perl5 && find . -type f -name '*.pm' | sort | head -n 24)
(cd /usr/share/perl5 && tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - $perl5) | gzip -6 -n > perl.tar.gz
"$w" ppm 128 96 0 3 "$tmp/pic.ppm"
python3 - "$tmp/pic.ppm" picture.png <<'EOF'
import struct, sys, zlib
raw = open(sys.argv[1], "rb").read()
head, _, rest = raw.partition(b"\n")
dims, _, rest = rest.partition(b"\n")
_, _, pixels = rest.partition(b"\n")
w, h = map(int, dims.split())
rows = b"".join(b"\x01" + bytes((pixels[y * w * 3 + i] - (pixels[y * w * 3 + i - 3] if i >= 3 else 0)) & 255
                                 for i in range(w * 3)) for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
idat = zlib.compress(rows, 6)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
png += b"".join(chunk(b"IDAT", idat[i:i + 8192]) for i in range(0, len(idat), 8192)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
EOF
python3 - text.gz picture.png nested.zip <<'EOF'
import io, sys, zipfile
def entry(name):
    info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    return info
inner = io.BytesIO()
with zipfile.ZipFile(inner, "w") as z:
    z.writestr(entry("licenses/LGPL-2.1"), open("/usr/share/common-licenses/LGPL-2.1", "rb").read())
    z.writestr(entry("licenses/Apache-2.0"), open("/usr/share/common-licenses/Apache-2.0", "rb").read())
open("files.zip", "wb").write(inner.getvalue())
with zipfile.ZipFile(sys.argv[3], "w") as z:
    z.writestr(entry("text.gz"), open(sys.argv[1], "rb").read())
    z.writestr(entry("picture.png"), open(sys.argv[2], "rb").read())
    z.writestr(entry("files.zip"), inner.getvalue())
EOF
for s in "1x1 0" "2x2 1" "2x1 5b" "1x1 3"; do
  set -- $s
  cjpeg -quality 85 -sample "$1" ${2:+-restart "$2"} "$tmp/pic.ppm" > "photo-$1-r$2.jpg"
done
cjpeg -quality 75 -grayscale "$tmp/pic.ppm" > photo-grey.jpg
python3 - text.txt text-edited.txt <<'EOF'
import sys
t = open(sys.argv[1], "rb").read()
mid = len(t) // 2
t = t[:len(t) // 3] + b"an inserted paragraph of the edited copy\n" + t[len(t) // 3:mid] + t[mid + 700:]
open(sys.argv[2], "wb").write(t.replace(b"software", b"SOFTWARE", 9))
EOF

# ---- every level: threads 1, and the parallel form (threads 0) on an input
# of one chunk and on inputs over one chunk (2 MiB for levels 0 to 2, 8 MiB
# for levels 3 and 6).
for level in 0 1 2 3 4 5 6; do
  form "text.l$level.t1.vorl" "$level" 0 1 text.txt
  form "text.l$level.t0.vorl" "$level" 0 0 text.txt
  form "empty.l$level.t1.vorl" "$level" 0 1 empty.bin
  form "table.l$level.t1.r1.vorl" "$level" 1 1 table.csv
  form "text.gz.l$level.t1.vorl" "$level" 0 1 text.gz
done
for level in 0 1 2; do form "text200.l$level.t0.vorl" "$level" 0 0 'text.txt*200'; done
form text760.l3.t0.vorl 3 0 0 'text.txt*760'
form text760.l6.t0.vorl 6 0 0 'text.txt*760'
form table.l3.t0.r1.vorl 3 1 0 table.csv
for level in 3 4; do form "code.l$level.t1.vorl" "$level" 0 1 code.bin; done

# ---- containers and content (small containers open at the ultra level; the
# max level keeps them as they stand)
for f in perl.tar.gz picture.png files.zip text.zst; do form "$f.l4.t1.vorl" 4 0 1 "$f"; done
for f in nested.zip snappy.parquet zstd.parquet; do form "$f.l3.t1.vorl" 3 0 1 "$f"; done
for f in photo-*.jpg; do form "$f.l3.t1.vorl" 3 0 1 "$f"; done
form photo-2x2-r1.jpg.l0.t1.vorl 0 0 1 photo-2x2-r1.jpg
form photo-2x2-r1.jpg.l5.t1.vorl 5 0 1 photo-2x2-r1.jpg
# zlib streams of more than 400 KB of plain data with small windows (the
# streams themselves are not kept).
(cd /usr/include && find . -maxdepth 1 -name '*.h' -type f | sort | xargs cat) | head -c 420000 > "$tmp/plain" || true
[ "$(size "$tmp/plain")" = 420000 ] || { echo "too few C headers in /usr/include" >&2; exit 1; }
for bits in 9 10 11; do
  python3 -c 'import sys, zlib
c = zlib.compressobj(6, zlib.DEFLATED, int(sys.argv[1]))
sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush())' "$bits" < "$tmp/plain" > "$tmp/w$bits.zlib"
  form "zlib-w$bits.l3.t1.vorl" 3 0 1 "$tmp/w$bits.zlib" no
done

# ---- base, pack and the older kinds
for ultra in 0 1; do
  "$w" base "$ultra" text.txt text-edited.txt "text-edited.base$ultra.vorl"
  row "text-edited.base$ultra.vorl" text-edited.txt compress_with_base "ultra=$ultra" base=text.txt \
    original=text-edited.txt
done
objects=(text.txt empty.bin table.csv photo-grey.jpg text.gz)
for level in 3 5; do
  name=pack.l$level.vorl
  "$w" pack "$level" "$name" "${objects[@]}"
  cat "${objects[@]}" > "$tmp/joined"
  check "$name" "$tmp/joined"
  row "$name" "$tmp/joined" pack "level=$level" "objects=$(IFS=,; echo "${objects[*]}")"
  for i in "${!objects[@]}"; do row "$name" "${objects[$i]}" unpack_object "index=$i"; done
done
for magic in VORLGZIP VORLDEFL VORLDEF2; do
  "$w" older "$magic" text.gz "text.gz.$magic.vorl"
  check "text.gz.$magic.vorl" text.gz
  row "text.gz.$magic.vorl" text.gz older "magic=$magic" original=text.gz
done

# ---- a store: small objects (packed at the flush), two large similar ones
# (the second a delta of the first), a flush, a delete and a rebase.
expand 'text.txt*24' > "$tmp/large"
python3 -c 'import sys
t = sys.stdin.buffer.read()
sys.stdout.buffer.write(t[:100000] + b"one changed stretch\n" + t[100100:])' < "$tmp/large" > "$tmp/large2"
"$w" store store "put:licence:text.txt" "put:table:table.csv" "put:photo:photo-grey.jpg" "put:empty:empty.bin" \
  "put:large:$tmp/large" "put:large-two:$tmp/large2" flush delete:table rebase:large-two > "$tmp/store.log"
cat "$tmp/store.log"
deleted=$(awk '$1 == "delete" { print $2 }' "$tmp/store.log")
while read -r what id name file; do
  [ "$what" = put ] || continue
  if [ "$id" = "$deleted" ]; then
    echo "- - store store_deleted id=$id" >> "$manifest"
  else
    row store "$file" store_get "id=$id" "name=$name"
  fi
done < "$tmp/store.log"
echo "- $(awk '$1 == "count" { print $2 }' "$tmp/store.log") store store_count" >> "$manifest"

{
  echo "# What every form restores to and how it was written: see scripts/make-forms.sh."
  echo "# sha256 length form function key=value..."
  cat "$manifest"
} > MANIFEST.sha256
du -sb "$dir"
