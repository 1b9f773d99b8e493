#!/usr/bin/env bash
# Speed of every level by kind of content, in processor time on one thread:
# each call is vorl_compress2 (threads 1, records 0) or vorl_decompress2 in a
# process pinned to one processor (bench/speedhost.c, which repeats a call
# until it has taken a second). Rounds are interleaved (round r runs every
# level on every file once) and the median of the rounds is printed, so a
# shared machine's load moves all levels alike.
#
#   scripts/measure-speed.sh [--build DIR] [--rounds 3] [--cpu 0] [--levels "0 1 2 3 4 5 6"]
#
# Files: text (2 MiB of the Perl modules and C headers scripts/measure-memory.sh
# joins), binary (libstdc++.so.6), container (the guava jar of libguava-java,
# a zip that max, ultra and cold open) and JPEG (the 2560x1600 baseline
# photograph FallenLeaf of plasma-workspace-wallpapers). Prints a Markdown
# table: MB of input per second of processor time, compress / restore, and
# the ratio.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
rounds=3
cpu=0
levels="0 1 2 3 4 5 6"
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$(cd "$2" && pwd)"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --cpu) cpu="$2"; shift 2 ;;
    --levels) levels="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "measure-speed: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [ ! -e "$build/libvorl.so" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j4 --target vorl >/dev/null
fi
jar=/usr/share/java/guava.jar
jpeg=/usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg
elf=$(realpath /usr/lib/x86_64-linux-gnu/libstdc++.so.6)
for f in "$jar" "$jpeg" "$elf"; do
  [ -f "$f" ] || { echo "measure-speed: $f is missing (libguava-java, plasma-workspace-wallpapers)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
host="$work/speedhost"
cc -O2 -Wall -I"$root/include" "$root/bench/speedhost.c" -o "$host" -L"$build" -lvorl -Wl,-rpath,"$build"
{ find /usr/share/perl5 -type f -name '*.p[ml]' | LC_ALL=C sort
  find /usr/include -type f -name '*.h' | LC_ALL=C sort; } | xargs cat 2>/dev/null | head -c 2097152 > "$work/text" || true
cp "$elf" "$work/binary"
cp "$jar" "$work/container"
cp "$jpeg" "$work/JPEG"
kinds="text binary container JPEG"

for r in $(seq "$rounds"); do
  for level in $levels; do
    for kind in $kinds; do
      echo "$level $kind $(taskset -c "$cpu" "$host" "$level" "$work/$kind")" >> "$work/runs"
    done
  done
done

python3 - "$work/runs" "$kinds" <<'EOF'
import statistics, sys
runs, kinds = {}, sys.argv[2].split()
def fmt(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.2f}" if x < 1 else f"{x:.1f}"
for line in open(sys.argv[1]):
    level, kind, n, out, c, d = line.split()
    runs.setdefault((int(level), kind), []).append((float(c), float(d), int(n) / int(out)))
print("| level | " + " | ".join(f"{k} MB/s (ratio)" for k in kinds) + " |")
print("|---:|" + "---|" * len(kinds))
for level in sorted({l for l, _ in runs}):
    cells = []
    for k in kinds:
        v = runs[(level, k)]
        c, d = statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)
        cells.append(f"{fmt(c)} / {fmt(d)} ({v[0][2]:.2f})")
    print(f"| {level} | " + " | ".join(cells) + " |")
EOF
