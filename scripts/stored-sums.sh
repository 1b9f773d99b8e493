#!/usr/bin/env bash
# Checksums what the content-opening levels store for each file, with the
# library of one build, so that two builds can be compared byte for byte:
#
#   scripts/stored-sums.sh BUILD_DIR LEVELS FILE... > sums.txt
#   diff old.txt new.txt
#
# LEVELS is a comma-separated list of vorl_compress2 levels (3,4,6 for max,
# ultra and max_long; add 5 for cold). Files run one per processor; the lines
# come out sorted by path, level and thread argument (bench/stored_sums.c).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: stored-sums.sh BUILD_DIR LEVELS FILE...}" && pwd)
levels=${2:?usage: stored-sums.sh BUILD_DIR LEVELS FILE...}
shift 2
tool="$build/stored_sums"
cc -O2 -std=c99 -I"$root/include" "$root/bench/stored_sums.c" -L"$build" -lvorl -Wl,-rpath,"$build" -o "$tool"
printf '%s\0' "$@" | xargs -0 -r -n 1 -P "$(nproc)" "$tool" -l "$levels" | sort -k5,5 -k3,3n -k4,4
