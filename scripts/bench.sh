#!/usr/bin/env bash
# Builds the benchmark (bench/) in Release mode, assembles the corpus with
# scripts/make-corpus.sh and runs the benchmark over it. Arguments go to the
# benchmark program (for example --only json,jpeg or --codecs vorl,zstd).
#
# Content paths: `scripts/bench.sh --only content` runs only the section
# "content paths" (a few minutes, after scripts/make-corpus.sh has installed
# the packages whose files make the sets): sets of JPEG photographs (cjpeg at
# qualities 75 to 92 from the machine's decoded wallpapers), PNG, gzip, jar
# and zip files made from this machine's files, each file compressed on its
# own by vorl max and ultra and by zstd -3, zstd -19 and xz -9e; size fraction,
# compress and restore MB/s (wall time) on all processors and on one, and
# vorl's speed as a ratio to each peer (bench/content_bench.cpp says how the
# sets are chosen). The section also ends a full run. Options after it:
#   --against OLD_BUILD_DIR   compare two builds instead: OLD_BUILD_DIR's
#                             libvorl.so against this tree's, alternately
#                             (old, new, old, new ...) on the same sets, as
#                             median ratios old time / new time per kind, level
#                             and thread setting, with a check that both store
#                             the same bytes
#   --rounds N                rounds of the comparison (3)
#   --mb N                    bytes a kind's set may hold, in MB (4)
#   --kinds LIST, --levels LIST   e.g. --kinds png,gzip --levels 3
#   --keep DIR                also write the sets to DIR (for stored-sums.sh)
# The comparison program can also be run by hand on any two builds:
#   build-bench/bench/content_bench --ab OLD/libvorl.so NEW/libvorl.so
# The Markdown report goes to standard output and to build-bench/bench.md,
# the CSV to build-bench/bench.csv. Installs the peers' Debian packages when
# they are missing; zpaq, bzip3, restic and borgbackup are left out where
# Debian has none.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${VORL_BENCH_BUILD:-$root/build-bench}
corpus=${VORL_BENCH_CORPUS:-$build/corpus}

pkgs=(cmake g++ make pkg-config zlib1g-dev libzstd-dev liblz4-dev liblzma-dev libbrotli-dev libsnappy-dev zpaq bzip3 restic borgbackup)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  available=()
  for p in "${missing[@]}"; do
    if apt-cache policy "$p" 2>/dev/null | grep -q 'Candidate: [^(]'; then
      available+=("$p")
    else
      echo "bench.sh: Debian has no $p here; it is left out"
    fi
  done
  if [ ${#available[@]} -gt 0 ]; then
    echo "installing: ${available[*]}"
    $sudo_cmd apt-get install -y -qq --no-install-recommends "${available[@]}" >/dev/null
  fi
fi

# The content paths: build the library and content_bench, make the sets and
# run them (arguments as in the header).
content_section() {
  local args=() against=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --against) against=$(cd "$2" && pwd); shift 2 ;;
      *) args+=("$1"); shift ;;
    esac
  done
  command -v cjpeg >/dev/null && command -v djpeg >/dev/null || {
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd=sudo
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends libjpeg-turbo-progs >/dev/null
  }
  cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target vorl content_bench >/dev/null
  echo
  echo "## Content paths: JPEG, PNG, gzip, jar and zip beside zstd and xz"
  echo
  if [ -n "$against" ]; then
    "$build/bench/content_bench" --ab "$against/libvorl.so" "$build/libvorl.so" "${args[@]}"
  else
    "$build/bench/content_bench" "$build/libvorl.so" "${args[@]}"
  fi
}

mkdir -p "$build"
if [ "${1:-}" = "--only" ] && [ "${2:-}" = "content" ]; then
  shift 2
  # The sets come from the machine's files: the corpus's packages (the
  # wallpapers, jars, documentation) must be there, as in a full run, or a
  # fresh machine makes other sets and no photographs.
  "$root/scripts/make-corpus.sh" "$corpus" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORL_BENCH=ON -DVORL_TESTS=OFF >/dev/null
  content_section "$@" | tee "$build/content.md"
  exit 0
fi
"$root/scripts/make-corpus.sh" "$corpus" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVORL_BENCH=ON -DVORL_TESTS=OFF >/dev/null
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target vorl_bench rezstd_bench >/dev/null
"$build/bench/vorl_bench" "$corpus" --csv "$build/bench.csv" "$@" | tee "$build/bench.md"
# The zstd re-creator beside libzstd, on the same corpus.
"$build/bench/rezstd_bench" "$corpus" | tee "$build/rezstd.md"

# The parallel forms on 1, 2, 4 and 8 processors, over the corpus joined.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target scaling_bench >/dev/null
{
  echo
  echo "## Parallel forms: scaling with processors"
  echo
  "$build/bench/scaling_bench" "$corpus"
} | tee -a "$build/bench.md"

# The JPEG model on the machine's photographs and a generated set.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target jpeg_bench >/dev/null
"$build/bench/jpeg_bench" /usr/share/wallpapers | tee "$build/jpeg.md"

# The stream re-creators on the machine's gzip files: the deflate engine and
# the zlib-model re-encoder, side by side.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target trevane_bench reflate_bench >/dev/null
{
  echo
  echo "## Re-creators: gzip members under /usr/share/doc"
  echo
  echo "### deflate engine (trevane)"
  echo '```'
  "$build/bench/trevane_bench" 2>/dev/null
  echo '```'
  echo "### zlib-model re-encoder (reflate)"
  echo '```'
  "$build/bench/reflate_bench" 2>/dev/null
  echo '```'
} | tee -a "$build/bench.md"

# The record model alone on the corpus's line-oriented texts: the kind each
# takes (or none), its image size, and transform and inverse_into speeds.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target record_bench >/dev/null
{
  echo
  echo "## Record model: transform and inverse_into"
  echo
  "$build/bench/record_bench" "$corpus"/dump.sql "$corpus"/mysqldump.sql "$corpus"/unicode_data.csv \
    "$corpus"/access.log "$corpus"/access.jsonl "$corpus"/syslog.log "$corpus"/delimited/*
} | tee -a "$build/bench.md"

# Parquet pages and tensor planes: the corpus's DuckDB and Polars files and
# its torch archive.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target structured_bench >/dev/null
{
  echo
  echo "## Structured data: Parquet pages and tensors"
  echo
  "$build/bench/structured_bench" "$corpus/parquet" "$corpus/tensors/model.pt"
} | tee -a "$build/bench.md"

# The object store beside restic and borg: twenty versions of a tar and a
# 64 MiB edit. restic's password is made afresh inside store_bench.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target store_bench >/dev/null
{
  echo
  echo "## Object store: versions and edits beside restic and borg"
  echo
  "$build/bench/store_bench" "$build/store-work"
} | tee -a "$build/bench.md"

# Deflate containers: the corpus's gzip changelogs, PNG files, PDF and jar,
# a tar.gz of its .gz files, a sample of the machine's .zip and .whl files,
# the torch, safetensors and Parquet files, opened against closed; then the
# deltas of a newer torch archive and safetensors file against the older.
cmake --build "$build" -j "${VORL_BENCH_JOBS:-3}" --target container_bench >/dev/null
tar -C "$corpus" -cf - gzip | gzip -9 -n > "$build/gzip-files.tar.gz"
mapfile -t all_archives < <(find /usr/share /usr/lib/python3 \( -name '*.zip' -o -name '*.whl' \) -type f -size -4M 2>/dev/null |
  LC_ALL=C sort)
archives=()
step=$(( (${#all_archives[@]} + 9) / 10 ))
for ((i = 0; i < ${#all_archives[@]}; i += step)); do archives+=("${all_archives[i]}"); done
mkdir -p "$build/tensors"
/usr/bin/python3 "$root/scripts/make-tensors.py" "$build/tensors" --newer
{
  echo
  echo "## Deflate containers: opened against closed, and xz -9e"
  echo
  "$build/bench/container_bench" "$corpus"/gzip/*.gz "$corpus"/png/*.png "$corpus"/gnuplot.pdf "$build/gzip-files.tar.gz" \
    "$corpus"/guava.jar "${archives[@]}" "$corpus"/tensors/model.pt "$corpus"/tensors/model.safetensors \
    "$corpus"/parquet/*.parquet \
    --delta "$build/tensors/model.pt" "$build/tensors/model2.pt" \
    --delta "$build/tensors/model.safetensors" "$build/tensors/model2.safetensors"
} | tee -a "$build/bench.md"

# The content paths (JPEG, PNG, gzip, jar, zip) beside zstd and xz.
content_section | tee "$build/content.md" | tee -a "$build/bench.md"
