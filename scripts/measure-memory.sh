#!/usr/bin/env bash
# Peak resident memory of every level, compress and restore, on one thread and
# on all the processors the process may use: one fresh process per call
# (bench/memhost.c, which reads the process's maximum resident set through
# getrusage once the call has returned), so each figure is what one call costs
# a host, the host's input and output buffers and the loaded library included.
#
#   scripts/measure-memory.sh [--build DIR] [--levels "0 1 2 3 4 5 6"]
#       [--sizes "65536 1048576 33554432"] [--kinds "text zip"] [FILE...]
#
# Inputs: text (the Perl modules of /usr/share/perl5 and the headers of
# /usr/include, joined and cut to each size), a zip file of the same files as
# members (Python's zipfile, zlib level 6: a container that max, ultra and cold
# open) holding that many bytes of plain data, and every FILE given, as it
# stands. --kinds "text zip" picks the made inputs ("" for the FILEs alone).
# Compress is vorl_compress2 with threads 1 and 0; restore is vorl_decompress2,
# once pinned to one processor (taskset) and once with all. Every restore is
# compared with its input. Prints a Markdown table.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
levels="0 1 2 3 4 5 6"
sizes="65536 1048576 33554432"
kinds="text zip"
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    --sizes) sizes="$2"; shift 2 ;;
    --kinds) kinds="$2"; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) files+=("$(realpath "$1")"); shift ;;
  esac
done

if [ ! -e "$build/libvorl.so" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target vorl >/dev/null
fi
for tool in cc python3 taskset; do
  command -v "$tool" >/dev/null || { echo "measure-memory: $tool is missing" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
host="$work/memhost"
cc -O2 -Wall -I"$root/include" "$root/bench/memhost.c" -o "$host" -L"$build" -lvorl -Wl,-rpath,"$build"

# The text: the same files in the same order on every run of one machine.
{ find /usr/share/perl5 -type f -name '*.p[ml]' | LC_ALL=C sort
  find /usr/include -type f -name '*.h' | LC_ALL=C sort; } > "$work/list"
xargs cat < "$work/list" > "$work/all" 2>/dev/null || true
# zip LIST BYTES OUT: the listed files as members, in order, the last one cut
# so that the members hold BYTES in all.
make_zip='
import sys, zipfile
paths, left = open(sys.argv[1]).read().split("\n"), int(sys.argv[2])
with zipfile.ZipFile(sys.argv[3], "w") as z:
    for p in paths:
        if left == 0 or not p:
            break
        try:
            data = open(p, "rb").read()[:left]
        except OSError:
            continue
        z.writestr(zipfile.ZipInfo(p.lstrip("/"), (2026, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED, 6)
        left -= len(data)
'
inputs=()
for s in $sizes; do
  if [ "$(stat -c %s "$work/all")" -lt "$s" ]; then
    echo "measure-memory: less than $s bytes of text on this machine" >&2
    exit 1
  fi
  for kind in $kinds; do
    case "$kind" in
      text) head -c "$s" "$work/all" > "$work/text-$s"
            inputs+=("text:$work/text-$s") ;;
      zip)  python3 -c "$make_zip" "$work/list" "$s" "$work/zip-$s.zip"
            inputs+=("zip of $s bytes:$work/zip-$s.zip") ;;
      *)    echo "measure-memory: no input kind $kind" >&2; exit 1 ;;
    esac
  done
done
for f in "${files[@]}"; do inputs+=("$(basename "$f"):$f"); done

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# run ARGS...: prints "KiB seconds" of one call, the call's output in $work/out.
run() {
  local line
  line="$("$@")" || { echo "measure-memory: failed: $*" >&2; exit 1; }
  set -- $line
  echo "$4 $3"
}

procs="$(nproc)"
# "One thread" for a restore: pinned to the first processor of this process's
# mask, where the library's worker count (the processors allowed) is 1.
first_cpu="$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')"
head -c 1 "$work/all" > "$work/one"
none="$(run "$host" none "$work/one")"
echo "The host alone (the library loaded, no call): $(mib "${none%% *}") MiB."
echo
echo "$procs processors, $(LC_ALL=C date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')."
echo "Peak resident MiB of the whole process (one thread / all $procs), and wall seconds of the call:"
echo
echo "| input | bytes | level | compress MiB 1 / $procs | restore MiB 1 / $procs | compress s 1 / $procs | restore s 1 / $procs |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for entry in "${inputs[@]}"; do
  name="${entry%%:*}"
  path="${entry#*:}"
  bytes="$(stat -c %s "$path")"
  for level in $levels; do
    r="$(run "$host" compress2 "$level" 0 1 "$path" "$work/c1")"; read -r c1 ct1 <<< "$r"
    r="$(run "$host" compress2 "$level" 0 0 "$path" "$work/c0")"; read -r c0 ct0 <<< "$r"
    r="$(run taskset -c "$first_cpu" "$host" decompress2 "$work/c1" "$work/d1")"; read -r d1 dt1 <<< "$r"
    r="$(run "$host" decompress2 "$work/c0" "$work/d0")"; read -r d0 dt0 <<< "$r"
    cmp -s "$path" "$work/d1" && cmp -s "$path" "$work/d0" || { echo "measure-memory: $name level $level did not restore" >&2; exit 1; }
    echo "| $name | $bytes | $level | $(mib "$c1") / $(mib "$c0") | $(mib "$d1") / $(mib "$d0") | $ct1 / $ct0 | $dt1 / $dt0 |"
  done
done
